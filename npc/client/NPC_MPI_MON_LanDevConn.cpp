// LAN device connection: a broadcast link to one device by its id, with the
// LAN broadcast link messages under the head of the LAN search's first
// family. Every message goes from the connection's own UDP socket to the
// limited broadcast address, port 28450.
//
// The link's exchange number comes from the private generator, and only
// datagrams from the address that answered the connect are taken, so a host
// that cannot see the broadcast cannot guess the link and another host on
// the LAN cannot speak for the device once it is connected.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrFixedStr;
using npc::WrLe32;

namespace {

using Conn = _NPC_S_MPI_MON_DNCW_CONN;

// Connect and its answer share type 2; the answer is told apart by flag 1 in the head, since
// requests go out with flag 0. Types 3 and 4 are sent to the device, types 5 and 6 are accepted
// from it.
constexpr NPC_BYTE kConnect = 2;
constexpr NPC_BYTE kDisconnect = 3;
constexpr NPC_BYTE kSendData = 4;
constexpr NPC_BYTE kDevDisconnect = 5;
constexpr NPC_BYTE kDevSendData = 6;
constexpr NPC_INT kConnectLen = 180;
// A 16-byte head, 32 bytes of device id and 4 of link id make 52; a 4-byte data length brings the
// data head to 56. The connect message has two 64-byte text fields after the ids, at 52 and 116,
// which ends it at 180.
constexpr NPC_INT kIdsLen = 52;       // head, device id, link id
constexpr NPC_INT kDataHeadLen = 56;  // ... and the data length
constexpr NPC_INT kTextAOff = 52;
constexpr NPC_INT kTextBOff = 116;
// Larger than any UDP payload, so a received datagram is never cut and its length can be compared
// with the length it states.
constexpr NPC_INT kRecvBufLen = 65536;
constexpr NPC_INT kSendWaitMs = 3000;
constexpr NPC_INT kConnectRecvSliceMs = 1000;
constexpr const char* kBroadcast = "255.255.255.255";

// The total counts the head itself and is narrowed to 16 bits, so callers must keep it at or below
// 65535.
void PutHead(NPC_BYTE* p, NPC_INT total, NPC_BYTE type, NPC_DWORD trans) {
  _NPC_S_NSCOMMN_HEAD h;
  h.usTotalLen = NPC_USHORT(total);
  h.ucMsgType = type;
  h.ucFlag = 0;
  h.dwTransValue = trans;
  h.dwResult = 0;
  NPC_F_NSCOMMN_WriteHead(p, h);
}

// True means only that the send succeeded; nothing here waits for the device to confirm it.
bool SendMsg(NPC_INT sock, const NPC_BYTE* data, NPC_INT len) {
  NPC_INT result = 0;
  char err[128] = {};
  return NPC_F_SYS_SOCKET_SendTo_WaitSend(sock, data, len, kBroadcast,
                                          NPC_D_MPI_MON_SEARCH_DEV_PORT, &result, err, sizeof err,
                                          kSendWaitMs) != 0;
}

// One datagram within ms of clock time: its length, 0 for none, -1 on error.
NPC_INT RecvOne(NPC_INT sock, std::vector<NPC_BYTE>& buf, NPC_INT ms, char* ip) {
  // A timeout (0) and a poll error (negative) pass straight through. A receive that fails after a
  // successful poll counts as no datagram, so the callers keep waiting instead of giving up. The
  // ip buffer must hold a dotted IPv4 address, 16 bytes with its NUL.
  int w = npc::PollSocketFor(sock, POLLIN, ms);
  if (w <= 0) return w;
  NPC_INT len = NPC_INT(buf.size());
  NPC_USHORT port = 0;
  char err[128] = {};
  ip[0] = 0;
  if (!NPC_F_SYS_SOCKET_RecvFrom(sock, buf.data(), &len, ip, &port, err, sizeof err)) return 0;
  return len;
}

// Copies the NUL-ended text of a fixed field as far as it was received.
void CopyText(NPC_CHAR* out, const NPC_BYTE* field, NPC_INT avail) {
  // The field may lack a NUL or be cut short by the datagram's end, so the copy stops at the first
  // NUL, at avail or at 63 bytes. Clearing all 64 bytes first supplies the terminator.
  if (!out) return;
  std::memset(out, 0, NPC_D_MPI_MON_DNCW_TEXT_LEN);
  NPC_INT n = 0;
  const NPC_INT max = std::min<NPC_INT>(avail, NPC_D_MPI_MON_DNCW_TEXT_LEN - 1);
  while (n < max && field[n] != 0) ++n;
  if (n > 0) std::memcpy(out, field, size_t(n));
}

// A 32-byte id on the wire may fill its field without a NUL; the 33rd byte of the copy ends it.
// Bytes after the first NUL do not count in the comparison.
bool SameId(const NPC_BYTE* field, const NPC_CHAR* id) {
  char got[33] = {};
  std::memcpy(got, field, 32);
  return std::strncmp(got, id, 32) == 0;
}

}  // namespace

// The connect is broadcast once and not repeated; datagrams that fail a check are skipped without
// ending the wait. Both texts are cleared first, so they are empty on every failure. The caller
// owns the result and must release it with NPC_F_MPI_MON_DNCW_DisconnectDev.
_NPC_S_MPI_MON_DNCW_CONN* NPC_F_MPI_MON_DNCW_ConnectDev(const NPC_CHAR* devId, NPC_CHAR* textA,
                                                        NPC_CHAR* textB) {
  if (textA) std::memset(textA, 0, NPC_D_MPI_MON_DNCW_TEXT_LEN);
  if (textB) std::memset(textB, 0, NPC_D_MPI_MON_DNCW_TEXT_LEN);
  if (!devId || !*devId) return nullptr;
  auto* c = new (std::nothrow) Conn;
  if (!c) return nullptr;
  WrFixedStr(reinterpret_cast<NPC_BYTE*>(c->sDevId), sizeof c->sDevId, devId);
  NPC_F_SYS_SOCKET_InitSocketLib();
  c->hUdpSock = NPC_F_SYS_SOCKET_Create(1);
  // Sending to the limited broadcast address needs the broadcast option, and binding to port 0
  // lets the system pick a free port for the answers. The socket is non-blocking, so waiting is
  // done by polling.
  if (c->hUdpSock <= 0 || !NPC_F_SYS_SOCKET_SetBlockMode(c->hUdpSock, 0) ||
      !NPC_F_SYS_SOCKET_SetBroadcastParam(c->hUdpSock, 1) ||
      !NPC_F_SYS_SOCKET_Bind(c->hUdpSock, nullptr, 0)) {
    npc::LogF(2, "NPC_F_MPI_MON_DNCW_ConnectDev socket fail.");
    if (c->hUdpSock > 0) NPC_F_SYS_SOCKET_Close(c->hUdpSock);
    delete c;
    return nullptr;
  }
  // The answer must echo this number, and later data messages carry it again.
  c->dwExchangeNo = npc::Random32();
  NPC_BYTE msg[kConnectLen] = {};
  PutHead(msg, kConnectLen, kConnect, c->dwExchangeNo);
  std::memcpy(msg + 16, c->sDevId, 32);
  // Usable only once the socket is open, as it closes the socket before freeing the connection.
  auto fail = [&]() -> Conn* {
    NPC_F_SYS_SOCKET_Close(c->hUdpSock);
    delete c;
    return nullptr;
  };
  if (!SendMsg(c->hUdpSock, msg, kConnectLen)) {
    npc::LogF(2, "NPC_F_MPI_MON_DNCW_ConnectDev send fail.");
    return fail();
  }
  std::vector<NPC_BYTE> buf(kRecvBufLen);
  const uint64_t end = npc::Clock::NowMs() + NPC_D_MPI_MON_DNCW_CONNECT_WAIT_MS;
  for (;;) {
    uint64_t now = npc::Clock::NowMs();
    if (now >= end) break;
    char ip[16];
    NPC_INT len = RecvOne(c->hUdpSock, buf,
                          NPC_INT(std::min<uint64_t>(kConnectRecvSliceMs, end - now)), ip);
    if (len < 0) break;
    _NPC_S_NSCOMMN_HEAD h;
    if (len < kIdsLen || !NPC_F_NSCOMMN_ReadHead(buf.data(), len, &h)) continue;
    if (h.ucMsgType != kConnect || h.ucFlag != 1 || h.dwTransValue != c->dwExchangeNo) continue;
    if (!SameId(buf.data() + 16, c->sDevId)) continue;
    // Tested after type, number and id have matched, so only an answer to this connect can end the
    // wait as a refusal.
    if (h.dwResult != 0) {
      npc::LogF(2, "NPC_F_MPI_MON_DNCW_ConnectDev device %s refused the link (%u).", c->sDevId,
                h.dwResult);
      return fail();
    }
    // Both values are needed later: outgoing messages carry the link id, and RecvData compares
    // each sender with the stored address.
    c->dwDevLinkId = RdLe32(buf.data() + 48);
    WrFixedStr(reinterpret_cast<NPC_BYTE*>(c->sPeerIpaddr), sizeof c->sPeerIpaddr, ip);
    // The texts are optional, as 52 bytes already make a valid answer. With 100 bytes received,
    // textA has 48 bytes to read from and textB stays empty.
    if (len > kTextAOff) CopyText(textA, buf.data() + kTextAOff, len - kTextAOff);
    // The second text is a password: handed to the caller only, never kept.
    if (len > kTextBOff) CopyText(textB, buf.data() + kTextBOff, len - kTextBOff);
    explicit_bzero(buf.data(), size_t(len));
    return c;
  }
  npc::LogF(2, "NPC_F_MPI_MON_DNCW_ConnectDev no answer from device %s.", c->sDevId);
  return fail();
}

// The disconnect is sent once, its outcome is ignored and no reply is awaited. The connection is
// freed in either case and must not be used afterwards; null does nothing.
void NPC_F_MPI_MON_DNCW_DisconnectDev(_NPC_S_MPI_MON_DNCW_CONN* conn) {
  if (!conn) return;
  NPC_BYTE msg[kIdsLen] = {};
  PutHead(msg, kIdsLen, kDisconnect, npc::Random32());
  std::memcpy(msg + 16, conn->sDevId, 32);
  WrLe32(msg + 48, conn->dwDevLinkId);
  SendMsg(conn->hUdpSock, msg, kIdsLen);
  NPC_F_SYS_SOCKET_Close(conn->hUdpSock);
  delete conn;
}

NPC_BOOL NPC_F_MPI_MON_DNCW_SendData(_NPC_S_MPI_MON_DNCW_CONN* conn, const NPC_BYTE* data,
                                     NPC_INT len) {
  // At most 65479 bytes of data, so that with the 56-byte head the total still fits the head's
  // 16-bit length. Zero length is allowed, even with null data.
  if (!conn || len < 0 || (len > 0 && !data) || len > 0xFFFF - kDataHeadLen) return NPC_FALSE;
  std::vector<NPC_BYTE> msg(size_t(kDataHeadLen + len), 0);
  PutHead(msg.data(), NPC_INT(msg.size()), kSendData, conn->dwExchangeNo);
  std::memcpy(msg.data() + 16, conn->sDevId, 32);
  WrLe32(msg.data() + 48, conn->dwDevLinkId);
  WrLe32(msg.data() + 52, NPC_DWORD(len));
  if (len > 0) std::memcpy(msg.data() + kDataHeadLen, data, size_t(len));
  bool ok = SendMsg(conn->hUdpSock, msg.data(), NPC_INT(msg.size()));
  // Packets on the link may carry passwords.
  explicit_bzero(msg.data(), msg.size());
  return ok ? NPC_TRUE : NPC_FALSE;
}

// *buffer must be null or come from malloc or realloc, with *capacity its true size, and the
// caller frees it. A socket error, a null argument or a failed allocation also gives 0.
NPC_BOOL NPC_F_MPI_MON_DNCW_RecvData(_NPC_S_MPI_MON_DNCW_CONN* conn, NPC_BYTE** buffer,
                                     NPC_INT* capacity, NPC_INT* len, NPC_INT* moved,
                                     NPC_INT waitMs) {
  if (!conn || !buffer || !capacity || !len || !moved) return NPC_FALSE;
  *len = 0;
  *moved = 0;
  std::vector<NPC_BYTE> buf(kRecvBufLen);
  // A zero or negative wait puts the deadline at now, so the call returns 0 before looking at the
  // socket.
  const uint64_t end = npc::Clock::NowMs() + uint64_t(waitMs > 0 ? waitMs : 0);
  for (;;) {
    uint64_t now = npc::Clock::NowMs();
    if (now >= end) return NPC_FALSE;
    char ip[16];
    NPC_INT n = RecvOne(conn->hUdpSock, buf, NPC_INT(end - now), ip);
    if (n < 0) return NPC_FALSE;
    _NPC_S_NSCOMMN_HEAD h;
    if (n < kIdsLen || !NPC_F_NSCOMMN_ReadHead(buf.data(), n, &h)) continue;
    // The head is read first so that only device message types from a foreign address are logged;
    // other strays are dropped silently.
    if (std::strcmp(ip, conn->sPeerIpaddr) != 0) {
      if (h.ucMsgType == kDevSendData || h.ucMsgType == kDevDisconnect)
        npc::LogF(2, "NPC_F_MPI_MON_DNCW_RecvData message from %s, not the device's address %s, "
                     "refused.", ip, conn->sPeerIpaddr);
      continue;
    }
    if (!SameId(buf.data() + 16, conn->sDevId)) continue;
    const NPC_DWORD link = RdLe32(buf.data() + 48);
    // Accepted whatever link id it carries, whereas data must match this link. *len stays 0 and
    // the caller's buffer is untouched.
    if (h.ucMsgType == kDevDisconnect) {
      *moved = 1;
      return NPC_TRUE;
    }
    if (h.ucMsgType != kDevSendData || link != conn->dwDevLinkId || n < kDataHeadLen) continue;
    const NPC_DWORD dataLen = RdLe32(buf.data() + 52);
    // The stated length must equal what follows the head: a 60-byte datagram must say 4. This also
    // bounds dataLen, so adding one for the NUL cannot overflow.
    if (dataLen != NPC_DWORD(n - kDataHeadLen)) continue;
    const NPC_INT want = NPC_INT(dataLen) + 1;
    // 100 bytes of data need a capacity of 101, and even an empty message needs 1. If realloc
    // fails, the old buffer and capacity remain valid and the message is lost.
    if (!*buffer || *capacity < want) {
      auto* b = static_cast<NPC_BYTE*>(std::realloc(*buffer, size_t(want)));
      if (!b) return NPC_FALSE;
      *buffer = b;
      *capacity = want;
    }
    if (dataLen > 0) std::memcpy(*buffer, buf.data() + kDataHeadLen, dataLen);
    (*buffer)[dataLen] = 0;
    *len = NPC_INT(dataLen);
    explicit_bzero(buf.data(), size_t(n));
    return NPC_TRUE;
  }
}
