/*
 * Turns requests into wire messages and received bytes back into packets. A builder gets a zeroed
 * message with its head filled in, writes its body fields behind the head and moves the result to
 * the caller last, so a refused argument leaves the caller's buffer as it was. On the way in,
 * ParserNextProPacket finds a packet at the front of the stream buffer, ParserSinglePacket picks
 * the reply handler by opcode, and CreateProDataPacket copies the packet into an output of the
 * size the handler asks for. The buffer belongs to the caller, who appends received bytes and
 * calls again until the result is 0. The preamble settings are the one thing shared between calls.
 */
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_ProPacket.h"

#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace gz = npc::gzjk;

// Needs 36 writable bytes at out. The zeroing comes first because the five fields cover only bytes
// 0-3 and 8-23.
void _NPC_S_GZJK_PROTOCOL_HEAD::Write(uint8_t* out) const {
  std::memset(out, 0, kSize);
  npc::WrLe32(out + 0, dwMagic);
  npc::WrLe32(out + 8, dwOpcode);
  npc::WrLe32(out + 12, dwBodyLen);
  npc::WrLe32(out + 16, dwFrameLen);
  npc::WrLe32(out + 20, dwFrameType);
}

// Checks the length only, not the magic, so a caller must test dwMagic itself. On false the fields
// of out keep their old values.
bool _NPC_S_GZJK_PROTOCOL_HEAD::Read(const uint8_t* in, size_t len, _NPC_S_GZJK_PROTOCOL_HEAD* out) {
  if (in == nullptr || len < kSize || out == nullptr) return false;
  out->dwMagic = npc::RdLe32(in + 0);
  out->dwOpcode = npc::RdLe32(in + 8);
  out->dwBodyLen = npc::RdLe32(in + 12);
  out->dwFrameLen = npc::RdLe32(in + 16);
  out->dwFrameType = npc::RdLe32(in + 20);
  return true;
}

// ---- preambles ------------------------------------------------------------

namespace {

// The spaces and line ends here are bytes on the wire. kAccept brings its own line end, so the
// "\r\n\r\n" added after it in the short form makes three line ends in a row.
constexpr const char* kRequestLine = "GET /cgi-bin/video_stream.cgi HTTP/1.1 \r\n";
constexpr const char* kAccept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";

}  // namespace

// One object, built at the first call and handed out by reference: a change made through it shows
// in long preambles built afterwards, not in texts already returned.
NPC_S_PVM_DP_GZJK_PreambleSettings& NPC_F_PVM_DP_GZJK_PreambleSettings() {
  static NPC_S_PVM_DP_GZJK_PreambleSettings s;
  return s;
}

std::string NPC_F_PVM_DP_GZJK_ShortPreamble() {
  std::string s = kRequestLine;
  s += "Host: 127.0.0.1 Connection: keep-alive  ";
  s += kAccept;
  s += "\r\n\r\n";
  return s;
}

std::string NPC_F_PVM_DP_GZJK_LongPreamble() {
  const NPC_S_PVM_DP_GZJK_PreambleSettings& set = NPC_F_PVM_DP_GZJK_PreambleSettings();
  std::string s = kRequestLine;
  s += "Host: " + set.sHost + " Connection: keep-alive  ";
  s += kAccept;
  s += "User-Agent: " + set.sUserAgent + "\r\n";
  s += "Accept-Encoding: gzip,deflate,sdch\r\n";
  s += "Accept-Language: en-US,en;q=0.8\r\n";
  s += "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.3\r\n";
  s += "Cookie: language=simple_chinese; pc=0; noshow=0; browser=1\r\n";
  s += "\r\n\r\n";
  return s;
}

// ---- builders ---------------------------------------------------------------

namespace {

// A zeroed message of the given body length with its head filled in.
gz::Bytes Message(uint32_t opcode, size_t bodyLen, uint32_t magic = gz::kMagicOrder) {
  // Body bytes that a builder does not set go out as zero, and so do the head's frame length and
  // frame type.
  gz::Bytes m(gz::kHeadSize + bodyLen, 0);
  _NPC_S_GZJK_PROTOCOL_HEAD h;
  h.dwMagic = magic;
  h.dwOpcode = opcode;
  h.dwBodyLen = uint32_t(bodyLen);
  h.Write(m.data());
  return m;
}

// A text into its zero-filled field; false when it does not fit with its terminator.
bool PutText(gz::Bytes& m, size_t off, size_t size, const std::string& text) {
  // A 14-byte field takes at most 13 characters, since the zero behind them comes from the
  // message's zero fill. A text with a zero byte inside is refused too, because it would read back
  // shorter than it was given.
  if (text.size() >= size || text.find('\0') != std::string::npos) return false;
  std::memcpy(m.data() + off, text.data(), text.size());
  return true;
}

// Last step of the builders. A null out is noticed only here, after the message was built, and the
// message is then discarded.
NPC_BOOL Give(gz::Bytes&& m, gz::Bytes* out) {
  if (out == nullptr) return NPC_FALSE;
  *out = std::move(m);
  return NPC_TRUE;
}

NPC_BOOL Bare(uint32_t opcode, gz::Bytes* out) { return Give(Message(opcode, 0), out); }

NPC_BOOL OneByte(uint32_t opcode, uint8_t b, gz::Bytes* out) {
  gz::Bytes m = Message(opcode, 1);
  // Index 36 is the first body byte, right behind the head.
  m[36] = b;
  return Give(std::move(m), out);
}

// The position in this table is the code on the wire ("WEP" is 2, "WPA_AES" is 4), and both
// directions of the conversion use it. A name inserted in the middle would shift the codes behind
// it.
constexpr const char* kAuthNames[] = {"INVALID",  "NONE",     "WEP",          "WPA_TKIP",
                                      "WPA_AES",  "WPA2_TKIP", "WPA2_AES",    "WPA_PSK_TKIP",
                                      "WPA_PSK_AES", "WPA2_PSK_TKIP", "WPA2_PSK_AES"};
constexpr const char* kModeNames[] = {"NULL", "MANAGED", "ADHOC"};

}  // namespace

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_LOGIN_REQ(NPC_GZJK_BYTES* out) { return Bare(gz::kOpLoginReq, out); }
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_KEEPALIVE_REQ(NPC_GZJK_BYTES* out) { return Bare(gz::kOpKeepAlive, out); }
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_VIDEO_REQ(NPC_GZJK_BYTES* out) { return Bare(gz::kOpStopVideo, out); }
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_AUDIO_REQ(NPC_GZJK_BYTES* out) {
  return OneByte(gz::kOpStartAudio, 0, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_AUDIO_REQ(NPC_GZJK_BYTES* out) { return Bare(gz::kOpStopAudio, out); }
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_TALK(NPC_GZJK_BYTES* out) { return Bare(gz::kOpStopTalk, out); }
NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_WIFIAP_LIST(NPC_GZJK_BYTES* out) {
  return Bare(gz::kOpGetWifiList, out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_USER_VERIFY_REQ(const std::string& user, const std::string& pwd,
                                                        NPC_GZJK_BYTES* out) {
  // Two 14-byte fields: the user at 36, the password at 50, together 28 bytes.
  gz::Bytes m = Message(gz::kOpVerifyReq, 28);
  if (!PutText(m, 36, gz::kShortText, user) || !PutText(m, 50, gz::kShortText, pwd)) return NPC_FALSE;
  return Give(std::move(m), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD(const std::string& user, const std::string& oldPwd,
                                                       const std::string& newPwd, NPC_GZJK_BYTES* out) {
  // Three 14-byte fields at 36, 50 and 64, so the new password comes last.
  gz::Bytes m = Message(gz::kOpModifyPwd, 42);
  if (!PutText(m, 36, gz::kShortText, user) || !PutText(m, 50, gz::kShortText, oldPwd) ||
      !PutText(m, 64, gz::kShortText, newPwd))
    return NPC_FALSE;
  return Give(std::move(m), out);
}

// The match is exact and case-sensitive. Any other text, the empty one included, becomes 2, the
// code of "ADHOC"; "managed" in lower case is such a text.
NPC_BYTE NPC_F_PVM_DP_GZJK_WifiModeCode(const std::string& mode) {
  if (mode == "NULL") return 0;
  if (mode == "MANAGED") return 1;
  return 2;
}

// An unknown text becomes 4, the code of "WPA_AES", and not an error. Turning the code back into
// text therefore need not give the text that was passed in.
NPC_BYTE NPC_F_PVM_DP_GZJK_WifiAuthCode(const std::string& auth) {
  for (size_t i = 0; i < std::size(kAuthNames); ++i)
    if (auth == kAuthNames[i]) return NPC_BYTE(i);
  return 4;
}

const char* NPC_F_PVM_DP_GZJK_WifiModeText(NPC_BYTE code) { return code < 3 ? kModeNames[code] : ""; }
const char* NPC_F_PVM_DP_GZJK_WifiAuthText(NPC_BYTE code) {
  return code < std::size(kAuthNames) ? kAuthNames[code] : "";
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI(const std::string& ssid, const std::string& key,
                                                 const std::string& mode, const std::string& auth,
                                                 NPC_GZJK_BYTES* out) {
  // The texts take 32 bytes each at 36 and 68, mode and authentication one byte each at 100 and
  // 101. That is 66 of the 76 body bytes; the last ten stay zero.
  gz::Bytes m = Message(gz::kOpSetWifi, 76);
  if (!PutText(m, 36, gz::kWifiText, ssid) || !PutText(m, 68, gz::kWifiText, key)) return NPC_FALSE;
  m[100] = NPC_F_PVM_DP_GZJK_WifiModeCode(mode);
  m[101] = NPC_F_PVM_DP_GZJK_WifiAuthCode(auth);
  return Give(std::move(m), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_VIDEO_REQ(NPC_BYTE, NPC_INT, NPC_GZJK_BYTES* out) {
  return OneByte(gz::kOpStartVideo, 0, out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_START_TALK(NPC_INT, NPC_INT, NPC_INT, NPC_GZJK_BYTES* out) {
  return OneByte(gz::kOpStartTalk, 1, out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_REQ(NPC_INT code, NPC_INT, NPC_GZJK_BYTES* out) {
  // Only the low 8 bits of the code survive the cast: 256 goes out as 0, -1 as 255.
  return OneByte(gz::kOpPtz, uint8_t(code), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_C2_REQ(NPC_INT type, NPC_INT value, NPC_GZJK_BYTES* out) {
  gz::Bytes m = Message(gz::kOpPtzC2, 2);
  m[36] = uint8_t(type);
  m[37] = uint8_t(value);
  return Give(std::move(m), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_VIDEO_PARAM_REQ(NPC_INT type, NPC_GZJK_BYTES* out) {
  return OneByte(gz::kOpGetVideoParam, uint8_t(type), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_QUERY_RECFILE(const _NPC_S_TD_DATE_TIME*, const _NPC_S_TD_DATE_TIME*,
                                                      NPC_INT, NPC_GZJK_BYTES* out) {
  return Bare(gz::kOpQueryRecFile, out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(NPC_GZJK_BYTES* out) {
  return NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(npc::Clock::WallSec(), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(time_t when, NPC_GZJK_BYTES* out) {
  std::tm t{};
  // localtime_r fills the caller's own struct, so a localtime call elsewhere cannot change the
  // value halfway. It fails when the year does not fit, and then no message is made.
  if (localtime_r(&when, &t) == nullptr) return NPC_FALSE;
  gz::Bytes m = Message(gz::kOpSyncTime, 36);
  // Nine 32-bit values make the 36-byte body. Month and year are shifted to calendar values: March
  // is tm_mon 2 and goes out as 3, tm_year 100 as 2000. Weekday (Sunday is 0) and day of the year
  // (from 0) go out unshifted.
  const int32_t v[9] = {t.tm_sec, t.tm_min,  t.tm_hour, t.tm_mday, t.tm_mon + 1,
                        t.tm_year + 1900, t.tm_wday, t.tm_yday, t.tm_isdst};
  for (int i = 0; i < 9; ++i) npc::WrLe32(m.data() + 36 + 4 * i, uint32_t(v[i]));
  return Give(std::move(m), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(const uint8_t* pcm, size_t bytes,
                                                               NPC_GZJK_BYTES* out) {
  gz::Bytes m = Message(gz::kOpMediaTalk, gz::kTalkSamples, gz::kMagicMedia);
  // Caps the input at 2,048 bytes and drops an odd last byte: 5 bytes count as 4, two samples.
  // Input beyond the cap is not sent and not reported, so a caller with more audio has to split it
  // first. Null or empty input still gives a full-size message with a zero body.
  const size_t n = std::min(bytes, 2 * gz::kTalkSamples) & ~size_t(1);
  if (pcm != nullptr && n > 0) G711_EnCode(m.data() + gz::kHeadSize, pcm, NPC_INT(n));
  return Give(std::move(m), out);
}

// ---- parser -------------------------------------------------------------------

namespace {

// Reads four bytes without a length check; both callers make sure they are there.
bool IsMagic(const uint8_t* p) {
  const uint32_t m = npc::RdLe32(p);
  return m == gz::kMagicOrder || m == gz::kMagicMedia;
}

void Log2(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// bodySize is what the handler wants to hand on, whatever the packet carries: a 4-byte reply that
// arrives with one body byte gets three zero bytes added, and a longer one is cut. The length test
// stands before the copy because the copy always reads 36 bytes of head.
NPC_BOOL Reply(const char* name, const uint8_t* packet, size_t len, size_t bodySize, gz::Bytes& out) {
  const size_t avail = len > gz::kHeadSize ? len - gz::kHeadSize : 0;
  if (len < gz::kHeadSize ||
      NPC_F_PVM_DP_GZJK_PPR_CreateProDataPacket(packet, packet + gz::kHeadSize, avail, bodySize, out) == nullptr) {
    std::string line = std::string(name) + " NPC_F_PVM_DP_GZJK_PPR_CreateProDataPacket fail.";
    Log2(line.c_str());
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// Body size for replies of variable length: the smaller of the announced and the received length.
// With 100 announced and 76 bytes given it is 40. It runs before Reply tests the length, hence its
// own check for a short packet.
size_t BodyOf(const uint8_t* packet, size_t len) {
  return len >= gz::kHeadSize ? std::min<size_t>(npc::RdLe32(packet + 12), len - gz::kHeadSize) : 0;
}

}  // namespace

uint8_t* NPC_F_PVM_DP_GZJK_PPR_CreateProDataPacket(const uint8_t* head, const uint8_t* body, size_t avail,
                                                   size_t bodySize, NPC_GZJK_BYTES& out) {
  if (head == nullptr) return nullptr;
  try {
    // Overwrites out before anything is copied, so head and body must not point into it. A failed
    // allocation becomes a null result here instead of an exception passing through the parser.
    out.assign(gz::kHeadSize + bodySize, 0);
  } catch (const std::bad_alloc&) {
    Log2("NPC_F_PVM_DP_GZJK_PPR_CreateProDataPacket NPC_F_MEM_MG_AllocDataBuf fail.");
    out.clear();
    return nullptr;
  }
  // The head is copied as received, so its body length still tells what the device announced, not
  // bodySize. A login reply announcing 10 bytes comes out with 28 body bytes and a head that says
  // 10.
  std::memcpy(out.data(), head, gz::kHeadSize);
  const size_t n = std::min(avail, bodySize);
  if (n > 0 && body != nullptr) std::memcpy(out.data() + gz::kHeadSize, body, n);
  // With bodySize 0 this points just past the head and is still not null, so an empty body is not
  // taken for a failure.
  return out.data() + gz::kHeadSize;
}

// This and the next six handlers differ only in the body size they ask for. The fixed size lets a
// reader of out reach any field within it even when the device sent less.
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_LOGIN_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_LOGIN_RESPONSE", p, len, 28, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_VERIFY_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_VERIFY_RESPONSE", p, len, 4, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_VIDEO_START_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_VIDEO_START_RESPONSE", p, len, 8, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_AUDIO_START_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_AUDIO_START_RESPONSE", p, len, 8, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_START_TALK_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_START_TALK_RESPONSE", p, len, 8, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_GET_CAMERA_PARAM_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_GET_CAMERA_PARAM_RESPONSE", p, len, 2, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_MODIFY_DEV_PWD_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_MODIFY_DEV_PWD_RESPONSE", p, len, 4, out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_GET_WIFIAP_LIST_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  // A list has no fixed size, so its body is handed on as long as it came; the next two handlers
  // do the same.
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_GET_WIFIAP_LIST_RESPONSE", p, len, BodyOf(p, len), out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_SET_WIFI_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_SET_WIFI_RESPONSE", p, len, BodyOf(p, len), out);
}
NPC_BOOL NPC_F_PVM_DP_GZJK_PROTOCOL_QUERY_RECFILE_RESPONSE(const uint8_t* p, size_t len, NPC_GZJK_BYTES& out) {
  return Reply("NPC_F_PVM_DP_GZJK_PROTOCOL_QUERY_RECFILE_RESPONSE", p, len, BodyOf(p, len), out);
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_ParserSinglePacket(const uint8_t* packet, size_t len, NPC_GZJK_BYTES& out) {
  _NPC_S_GZJK_PROTOCOL_HEAD h;
  if (!_NPC_S_GZJK_PROTOCOL_HEAD::Read(packet, len, &h)) return NPC_FALSE;
  // Media must be split off before the switch because the opcode numbers overlap: 1 is a video
  // packet under the media magic and a login reply under the order magic. Media packets are copied
  // whole, with no size adjustment.
  if (h.dwMagic == gz::kMagicMedia) {
    try {
      out.assign(packet, packet + len);
    } catch (const std::bad_alloc&) {
      Log2("NPC_F_PVM_DP_GZJK_PPR_ParserSinglePacket NPC_F_MEM_MG_SetDataToBuf fail.");
      out.clear();
      return NPC_FALSE;
    }
    return NPC_TRUE;
  }
  switch (h.dwOpcode) {
    case gz::kOpLoginResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_LOGIN_RESPONSE(packet, len, out);
    case gz::kOpVerifyResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_VERIFY_RESPONSE(packet, len, out);
    case gz::kOpStartVideoResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_VIDEO_START_RESPONSE(packet, len, out);
    case gz::kOpStartAudioResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_AUDIO_START_RESPONSE(packet, len, out);
    case gz::kOpStartTalkResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_START_TALK_RESPONSE(packet, len, out);
    case gz::kOpGetVideoParamResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_GET_CAMERA_PARAM_RESPONSE(packet, len, out);
    case gz::kOpModifyPwdResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_MODIFY_DEV_PWD_RESPONSE(packet, len, out);
    case gz::kOpGetWifiListResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_GET_WIFIAP_LIST_RESPONSE(packet, len, out);
    case gz::kOpSetWifiResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_SET_WIFI_RESPONSE(packet, len, out);
    case gz::kOpQueryRecFileResp: return NPC_F_PVM_DP_GZJK_PROTOCOL_QUERY_RECFILE_RESPONSE(packet, len, out);
    // An unknown opcode counts as success so that the caller removes just this packet. A false
    // result would make it drop the whole buffer.
    default:
      out.clear();  // consumed, nothing to hand on
      return NPC_TRUE;
  }
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_GetErrorNextFullPacket(NPC_GZJK_BYTES& buf) {
  const size_t n = buf.size();
  // Tries each offset that still has a full head behind it, which also keeps n - p below from
  // wrapping.
  for (size_t p = 0; p + gz::kHeadSize <= n; ++p) {
    if (!IsMagic(buf.data() + p)) continue;
    const uint32_t body = npc::RdLe32(buf.data() + p + 12);
    // A length this large is taken as a chance match of the magic inside other data, and the
    // search goes on one byte further.
    if (body >= gz::kMaxSearchBody) continue;
    // The first plausible head ends the search even if its packet is incomplete. With 100 bytes
    // buffered, a head at 10 and a body of 60, 90 bytes are there and 96 are needed: the result is
    // 0 and the garbage stays. Six bytes later the same search succeeds and removes the 10 bytes
    // in front.
    if (n - p < size_t(body) + gz::kHeadSize) return NPC_FALSE;
    if (p > 0) buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(p));
    return NPC_TRUE;
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(NPC_GZJK_BYTES& buf, NPC_GZJK_BYTES& out) {
  // out is empty whenever the result is 0. It can be empty with result 1 as well, so a caller's
  // loop must go by the result and not by out.
  out.clear();
  if (buf.size() < 4) return NPC_FALSE;
  if (!IsMagic(buf.data())) {
    if (!NPC_F_PVM_DP_GZJK_PPR_GetErrorNextFullPacket(buf)) {
      if (buf.size() >= gz::kMaxGarbage) {
        // No packet start in 2 MB: keep only a tail that may begin a head.
        Log2("NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket no packet start in 2 MB, dropped.");
        // A head needs 36 bytes, so one beginning in the last 35 is not complete yet and the
        // search does not test those offsets. Keeping them lets a head split between two receives
        // be found later.
        const size_t keep = gz::kHeadSize - 1;
        buf.erase(buf.begin(), buf.end() - std::ptrdiff_t(keep));
      }
      return NPC_FALSE;
    }
  }
  if (buf.size() < gz::kHeadSize) return NPC_FALSE;
  // Added in 64 bits because the length comes from the wire: 0xFFFFFFFF plus 36 would wrap to 35
  // in 32 bits and pass for a tiny packet that is already complete.
  const uint64_t packetLen = uint64_t(npc::RdLe32(buf.data() + 12)) + gz::kHeadSize;
  if (buf.size() < packetLen) {
    // The limit counts only for a packet that is still incomplete; one already whole in the buffer
    // is taken at any size. A body of 2,097,115 bytes is waited for, one byte more reaches the
    // limit with the head and drops the buffer.
    if (packetLen < gz::kMaxPacket) return NPC_FALSE;
    Log2("NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket iPacketLen >= 1024*1024*2.");
    NPC_F_PVM_DP_GZJK_PPR_ReleasePacketBuf(buf);
    return NPC_FALSE;
  }
  // Reads straight from buf, so the packet may be removed only after this call, and out must be a
  // different vector. On failure everything buffered goes, including packets behind this one.
  if (!NPC_F_PVM_DP_GZJK_PPR_ParserSinglePacket(buf.data(), size_t(packetLen), out)) {
    Log2("NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket NPC_F_PVM_DP_GZJK_PPR_ParserSinglePacket fail.");
    NPC_F_PVM_DP_GZJK_PPR_ReleasePacketBuf(buf);
    return NPC_FALSE;
  }
  buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(packetLen));
  return NPC_TRUE;
}

void NPC_F_PVM_DP_GZJK_PPR_ReleasePacketBuf(NPC_GZJK_BYTES& buf) {
  // clear alone keeps the capacity, which may have grown to megabytes; shrink_to_fit asks for that
  // memory to be given back.
  buf.clear();
  buf.shrink_to_fit();
}

// ---- G.711 A-law ---------------------------------------------------------------

uint8_t encode(int16_t sample) { return linear2alaw_mag(sample); }
int16_t decode(uint8_t code) { return alaw2linear(code); }

NPC_INT G711_EnCode(uint8_t* out, const uint8_t* pcm, NPC_INT bytes) {
  if (out == nullptr || pcm == nullptr || bytes <= 0) return 0;
  const NPC_INT n = bytes / 2;
  // The cast to int16_t restores the sign: 0xFFFF is sample -1. An odd last byte is ignored, so 3
  // bytes give one sample. out may be the same buffer as pcm, since the write position i does not
  // overtake the read position 2 * i.
  for (NPC_INT i = 0; i < n; ++i) out[i] = encode(int16_t(npc::RdLe16(pcm + 2 * i)));
  return n;
}

NPC_INT G711_Decode(uint8_t* out, const uint8_t* alaw, NPC_INT bytes) {
  if (out == nullptr || alaw == nullptr || bytes <= 0) return 0;
  // out needs room for twice the input and must not be the input buffer: the first sample written
  // would already overwrite the second code.
  for (NPC_INT i = 0; i < bytes; ++i) npc::WrLe16(out + 2 * i, uint16_t(decode(alaw[i])));
  return bytes * 2;
}
