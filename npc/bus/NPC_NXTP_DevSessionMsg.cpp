// Bounded codecs of the device-session messages.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_NXTP_DevSession.h"

namespace {

// Leaves the last byte of a field out of the text, so a 16-byte address field yields at most 15
// characters even when the sender filled it without a terminator.
std::string Text(const NPC_BYTE* p, size_t size) { return npc::RdFixedStr(p, size - 1); }

// Lays a table out in 72 bytes: four 16-byte texts, the count at 64, the ports at 68 and 70. The
// count goes out as it stands in the table; only ReadTable cuts it.
void WriteTable(NPC_BYTE* p, const _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE& t) {
  for (int i = 0; i < 4; ++i)
    npc::WrFixedStr(p + i * 16, 16, Text(reinterpret_cast<const NPC_BYTE*>(t.szIpaddr[i]), 16));
  npc::WrLe32(p + 64, NPC_DWORD(t.iIpaddrNum));
  npc::WrLe16(p + 68, t.usUdpPort);
  npc::WrLe16(p + 70, t.usTcpPort);
}

// Reads a table; the count is cut to 0..4. Returns the count as sent.
NPC_INT ReadTable(const NPC_BYTE* p, _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE* t) {
  *t = {};
  // All four slots are read whatever the count says, so a slot past iIpaddrNum may hold text that
  // is not to be used.
  for (int i = 0; i < 4; ++i)
    npc::WrFixedStr(reinterpret_cast<uint8_t*>(t->szIpaddr[i]), 16, Text(p + i * 16, 16));
  // Taken as a signed number, so 0xFFFFFFFF reads as -1 and is cut to 0 and not to 4.
  NPC_INT raw = NPC_INT(npc::RdLe32(p + 64));
  t->iIpaddrNum = raw < 0 ? 0 : raw > 4 ? 4 : raw;
  t->usUdpPort = npc::RdLe16(p + 68);
  t->usTcpPort = npc::RdLe16(p + 70);
  return raw;
}

}  // namespace

// The counter stands last and so loses its digits first. With a 31-character id and a 10-digit
// random number the text is 31+8+5+8+10+5 = 67 characters; the field holds 63 and a terminator, so
// the last four are lost.
void NPC_F_NXTP_SESS_MakeSessionFlag(NPC_CHAR out[NPC_D_NXTP_SESSION_FLAG_SIZE],
                                     const std::string& devId, NPC_DWORD mappedIpHost,
                                     NPC_USHORT mappedPort, NPC_DWORD nowSec, NPC_DWORD rnd,
                                     NPC_DWORD counter) {
  // 31 characters of id and the 31 of the minimum widths make 62, which still fits the 63 the
  // field can hold.
  std::string id = devId.substr(0, 31);
  // The widths are minimums: a long id and large numbers are cut at the field.
  std::snprintf(out, NPC_D_NXTP_SESSION_FLAG_SIZE, "%s%8.8x%5.5u%8.8x%5.5u%5.5u", id.c_str(),
                unsigned(mappedIpHost), unsigned(mappedPort), unsigned(nowSec),
                unsigned(rnd & 0x7FFFFFFFu), unsigned(counter));
}

// Zeroing comes first because the fields leave gaps, such as bytes 328 to 489 between the table
// and the flags; these go out as zeros and not as old memory.
void _NPC_S_NXTP_SETUP_CONNECT_REQU::Encode(NPC_BYTE out[NPC_D_NXTP_SETUP_CONNECT_BODY]) const {
  std::memset(out, 0, NPC_D_NXTP_SETUP_CONNECT_BODY);
  npc::WrFixedStr(out, 32, sDevId);
  npc::WrFixedStr(out + 32, 128, sClientId);
  npc::WrFixedStr(out + 160, 64, sSessionFlag);
  npc::WrLe32(out + 224, dwSessionId);
  npc::WrLe32(out + 228, dwNatValue1);
  npc::WrLe32(out + 232, dwNatValue2);
  npc::WrFixedStr(out + 236, 16, sMappedAddr);
  npc::WrLe16(out + 252, usMappedPort);
  WriteTable(out + 256, localTable);
  npc::WrLe16(out + 490, usFlags);
}

// Wants the full 524 bytes although the last field read ends at 492; a longer body is accepted and
// its rest ignored. On false, out is left as it was.
bool _NPC_S_NXTP_SETUP_CONNECT_REQU::Decode(const NPC_BYTE* body, size_t len,
                                            _NPC_S_NXTP_SETUP_CONNECT_REQU* out) {
  if (!body || !out || len < size_t(NPC_D_NXTP_SETUP_CONNECT_BODY)) return false;
  out->sDevId = Text(body, 32);
  out->sClientId = Text(body + 32, 128);
  out->sSessionFlag = Text(body + 160, 64);
  out->dwSessionId = npc::RdLe32(body + 224);
  out->dwNatValue1 = npc::RdLe32(body + 228);
  out->dwNatValue2 = npc::RdLe32(body + 232);
  out->sMappedAddr = Text(body + 236, 16);
  out->usMappedPort = npc::RdLe16(body + 252);
  ReadTable(body + 256, &out->localTable);
  out->usFlags = npc::RdLe16(body + 490);
  return true;
}

// Accepts a body from 494 bytes on, because the extra ports behind the mode word vary in number.
// On false out is unchanged; otherwise it is reset first, so ports that were not sent read as 0.
bool _NPC_S_NXTP_SETUP_CONNECT_RESP::Decode(const NPC_BYTE* body, size_t len,
                                            _NPC_S_NXTP_SETUP_CONNECT_RESP* out) {
  if (!body || !out || len < size_t(NPC_D_NXTP_SETUP_ANSWER_MIN_BODY)) return false;
  *out = {};
  out->dwSessionId = npc::RdLe32(body + 224);
  out->dwDevSessionId = npc::RdLe32(body + 328);
  out->dwDevNat1 = npc::RdLe32(body + 332);
  out->dwDevNat2 = npc::RdLe32(body + 336);
  out->sDevPublicAddr = Text(body + 340, 16);
  out->usDevPublicPort = npc::RdLe16(body + 356);
  out->usDevPort2 = npc::RdLe16(body + 358);
  out->iRawLocalCount = ReadTable(body + 360, &out->localTable);
  out->dwRelayDirect = npc::RdLe32(body + 432);
  out->dwWord464 = npc::RdLe32(body + 464);
  out->dwWord468 = npc::RdLe32(body + 468);
  out->sOtherAddr = Text(body + 472, 16);
  out->usOtherPort = npc::RdLe16(body + 488);
  out->usModeWord = npc::RdLe16(body + 490);
  // Extra ports exist only in mode 1. Mode word 0x0301 announces three, but a body of 498 bytes
  // has room for (498 - 494) / 2 = 2, so two are read and iExtraPortNum is 2.
  if (out->ModeNibble() == 1) {
    NPC_INT want = (out->usModeWord >> 8) & 0x0F;
    // The length check above keeps this subtraction from wrapping; an odd last byte is left out by
    // the division.
    NPC_INT room = NPC_INT((len - 494) / 2);
    NPC_INT n = want < NPC_D_NXTP_MAX_EXTRA_PORTS ? want : NPC_D_NXTP_MAX_EXTRA_PORTS;
    if (n > room) n = room;
    for (NPC_INT i = 0; i < n; ++i) out->usExtraPorts[i] = npc::RdLe16(body + 494 + i * 2);
    out->iExtraPortNum = n;
  }
  return true;
}

// A buffer under 494 bytes is left untouched, with no sign to the caller. Otherwise all len bytes
// are zeroed, not just those up to the mode word.
void _NPC_S_NXTP_SETUP_CONNECT_RESP::Encode(NPC_BYTE* out, size_t len) const {
  if (!out || len < size_t(NPC_D_NXTP_SETUP_ANSWER_MIN_BODY)) return;
  std::memset(out, 0, len);
  npc::WrLe32(out + 224, dwSessionId);
  npc::WrLe32(out + 328, dwDevSessionId);
  npc::WrLe32(out + 332, dwDevNat1);
  npc::WrLe32(out + 336, dwDevNat2);
  npc::WrFixedStr(out + 340, 16, sDevPublicAddr);
  npc::WrLe16(out + 356, usDevPublicPort);
  npc::WrLe16(out + 358, usDevPort2);
  WriteTable(out + 360, localTable);
  npc::WrLe32(out + 432, dwRelayDirect);
  npc::WrLe32(out + 464, dwWord464);
  npc::WrLe32(out + 468, dwWord468);
  npc::WrFixedStr(out + 472, 16, sOtherAddr);
  npc::WrLe16(out + 488, usOtherPort);
  npc::WrLe16(out + 490, usModeWord);
  // Ports that do not fit whole are dropped: with len 497 the first ends at 496 and goes in, the
  // second would end at 498 and does not. The mode word is not derived from iExtraPortNum, so the
  // caller must set its nibble and bits 8-11 for Decode to find the ports.
  for (NPC_INT i = 0; i < iExtraPortNum && i < NPC_D_NXTP_MAX_EXTRA_PORTS &&
                      494 + size_t(i) * 2 + 2 <= len;
       ++i)
    npc::WrLe16(out + 494 + i * 2, usExtraPorts[i]);
}

void _NPC_S_NXTP_TEST_MSG::Encode(NPC_BYTE out[NPC_D_NXTP_TEST_MSG_BODY]) const {
  std::memset(out, 0, NPC_D_NXTP_TEST_MSG_BODY);
  npc::WrFixedStr(out, 64, sSessionFlag);
  npc::WrLe32(out + 64, dwRecvSessionId);
  npc::WrLe32(out + 68, dwSendSessionId);
  npc::WrFixedStr(out + 72, 16, sTargetAddr);
  npc::WrLe16(out + 88, usTargetPort);
  // A negative code keeps its bits here and comes back negative through the cast in Decode.
  npc::WrLe32(out + 92, NPC_DWORD(iCode));
}

// Checks nothing but the pointers and the length; comparing the flag and the session ids with a
// session is left to the caller.
bool _NPC_S_NXTP_TEST_MSG::Decode(const NPC_BYTE* body, size_t len, _NPC_S_NXTP_TEST_MSG* out) {
  if (!body || !out || len < size_t(NPC_D_NXTP_TEST_MSG_BODY)) return false;
  out->sSessionFlag = Text(body, 64);
  out->dwRecvSessionId = npc::RdLe32(body + 64);
  out->dwSendSessionId = npc::RdLe32(body + 68);
  out->sTargetAddr = Text(body + 72, 16);
  out->usTargetPort = npc::RdLe16(body + 88);
  out->iCode = NPC_INT(npc::RdLe32(body + 92));
  return true;
}

// The device's session id goes before this side's own, the same order as in the relay set-up
// message below.
void NPC_F_NXTP_SESS_EncodeCloseSession(NPC_BYTE out[NPC_D_NXTP_CLOSE_SESSION_BODY],
                                        const std::string& devId, const std::string& flag,
                                        NPC_DWORD devSessionId, NPC_DWORD sessionId) {
  std::memset(out, 0, NPC_D_NXTP_CLOSE_SESSION_BODY);
  npc::WrFixedStr(out, 32, devId);
  npc::WrFixedStr(out + 32, 64, flag);
  npc::WrLe32(out + 96, devSessionId);
  npc::WrLe32(out + 100, sessionId);
}

// The first 228 bytes are laid out as in the setup request (device id, client id, flag, session
// id); the other 24 stay zero.
void NPC_F_NXTP_SESS_EncodeTcpTransRequ(NPC_BYTE out[NPC_D_NXTP_TCP_TRANS_BODY],
                                        const std::string& devId, const std::string& clientId,
                                        const std::string& flag, NPC_DWORD sessionId) {
  std::memset(out, 0, NPC_D_NXTP_TCP_TRANS_BODY);
  npc::WrFixedStr(out, 32, devId);
  npc::WrFixedStr(out + 32, 128, clientId);
  npc::WrFixedStr(out + 160, 64, flag);
  npc::WrLe32(out + 224, sessionId);
}

// The session id sits at 224, as in the request. The relay address is handed on as text, without a
// check that it is an IPv4 address.
bool _NPC_S_NXTP_TCP_TRANS_RESP::Decode(const NPC_BYTE* body, size_t len,
                                        _NPC_S_NXTP_TCP_TRANS_RESP* out) {
  if (!body || !out || len < size_t(NPC_D_NXTP_TCP_TRANS_BODY)) return false;
  out->dwSessionId = npc::RdLe32(body + 224);
  out->sRelayAddr = Text(body + 228, 16);
  out->usRelayPort = npc::RdLe16(body + 244);
  out->dwDevSessionId = npc::RdLe32(body + 248);
  return true;
}

void NPC_F_NXTP_SESS_EncodeTrspSetup(NPC_BYTE out[NPC_D_NXTP_TRSP_SETUP_BODY],
                                     const std::string& flag, NPC_DWORD devSessionId,
                                     NPC_DWORD sessionId) {
  std::memset(out, 0, NPC_D_NXTP_TRSP_SETUP_BODY);
  npc::WrFixedStr(out, 64, flag);
  npc::WrLe32(out + 64, devSessionId);
  npc::WrLe32(out + 68, sessionId);
}

bool NPC_F_NXTP_SESS_IsDottedIpv4(const std::string& text) {
  in_addr a{};
  return !text.empty() && text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}
