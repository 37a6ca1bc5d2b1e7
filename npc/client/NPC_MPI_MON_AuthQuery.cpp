/*
 * Asks the network which account server holds a user, whether a user exists, and whether a server
 * accepts connections. The full search has two stages: a name is resolved and the same UDP query
 * goes to its addresses in turn until one names an account server, then that server is asked over
 * TCP whether it serves the user itself or names another. The Build and Parse helpers make and
 * check the UDP and user-exists messages, while the code here looks after sockets, timing,
 * resending and the sender check. Nothing is remembered from one call to the next.
 */
#include "npc/client/NPC_MPI_MON_AuthQuery.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"

namespace {

static_assert(NPC_D_MPI_MON_QUAS_CLOUD_QUERY_SIZE == 248);
static_assert(NPC_D_MPI_MON_QUAS_UDP_QUERY_SIZE == 152);
static_assert(NPC_D_MPI_MON_QUAS_EXIST_QUERY_SIZE == 76);


size_t Len(const char* s, size_t cap) { return s ? strnlen(s, cap) : 0; }

void Text(NPC_BYTE* p, size_t width, const char* s) {
  npc::WrFixedStr(p, width, s ? std::string_view(s, Len(s, width)) : "");
}

// Cuts the text to fit and terminates it: with cap 16, a 16-character string gives 15 characters
// and out[15] = 0. A null out is skipped, so callers can leave out results they do not want.
void CopyOut(char* out, size_t cap, const std::string& s) {
  if (!out || cap == 0) return;
  const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  if (n) std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// A UDP socket bound to any local port, non-blocking; 0 (logged) on failure.
NPC_INT UdpSocket(const char* fn, NPC_INT* code) {
  // On failure no socket is left open; *code is 102 when none could be made and 103 when the bind
  // or the mode change failed.
  const NPC_INT s = NPC_F_SYS_SOCKET_Create(1);
  if (s <= 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", fn);
    if (code) *code = 102;
    return 0;
  }
  if (!NPC_F_SYS_SOCKET_Bind(s, "0.0.0.0", 0)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Bind fail.", fn);
    NPC_F_SYS_SOCKET_Close(s);
    if (code) *code = 103;
    return 0;
  }
  if (!NPC_F_SYS_SOCKET_SetBlockMode(s, 0)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_SetBlockMode fail.", fn);
    NPC_F_SYS_SOCKET_Close(s);
    if (code) *code = 103;
    return 0;
  }
  return s;
}

}  // namespace

// ================================================================ queries

NPC_INT NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                 const NPC_CHAR* userId, NPC_INT* sameServer,
                                                 NPC_CHAR* text32, NPC_CHAR* addr16) {
  // Request and answer are both 84 bytes. The request fills the first 32 with the user id and
  // leaves 52 zero; the answer has the flag at 32, the text at 36 and the address at 68, and 68 +
  // 16 = 84.
  NPC_BYTE body[84] = {};
  Text(body, 32, userId);
  NPC_INT result = 0, cap = 0, len = 0;
  NPC_BYTE* ans = nullptr;
  const NPC_INT ret = NPC_F_SMP_COM_TRANS_DirectCallRemoteProcess(
      serverAddr, port, 0x3011D, body, sizeof body, &result, &ans, &cap, &len, 30000);
  // A failed call gives 2, a nonzero server result is handed on as it is, and an answer of another
  // length gives 3. Each exit releases the answer buffer if there is one.
  if (ret != 0) {
    if (ans) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(ans);
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr call fail (%d).", ret);
    return 2;
  }
  if (result != 0) {
    if (ans) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(ans);
    return result;
  }
  if (!ans || len != 84) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr answer of %d bytes.", ans ? len : 0);
    if (ans) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(ans);
    return 3;
  }
  if (sameServer) *sameServer = NPC_INT(npc::RdLe32(ans + 32));
  CopyOut(text32, 32, npc::RdFixedStr(ans + 36, 32));
  CopyOut(addr16, 16, npc::RdFixedStr(ans + 68, 16));
  NPC_F_SMP_COM_TRANS_ReleaseDataBuf(ans);
  return 0;
}

NPC_INT NPC_F_MPI_MON_CLT_UdpQueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                    const NPC_CHAR* userId, NPC_INT* sameServer,
                                                    NPC_CHAR* text32, NPC_CHAR* addr16) {
  static const char* fn = "NPC_F_MPI_MON_CLT_UdpQueryUserOfAuthSrvAddr";
  // Each later return has to be matched by NPC_F_SYS_SOCKET_UninitSocketLib, including any early
  // exit added here.
  if (!NPC_F_SYS_SOCKET_InitSocketLib()) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_InitSocketLib fail.", fn);
    return 101;
  }
  std::vector<NPC_BYTE> rbuf;
  try {
    rbuf.resize(64 * 1024);
  } catch (...) {
    npc::LogF(2, "%s malloc fail.", fn);
    NPC_F_SYS_SOCKET_UninitSocketLib();
    return 109;
  }
  NPC_INT code = 0;
  const NPC_INT s = UdpSocket(fn, &code);
  if (s <= 0) {
    NPC_F_SYS_SOCKET_UninitSocketLib();
    return code;
  }
  // Both addends are at most 0x7FFFFFFF, so the sum stays within 0xFFFFFFFE and does not wrap.
  // Resends keep the same id, so a late answer to an earlier send still fits.
  const NPC_DWORD trans =
      NPC_DWORD(npc::Random32() >> 1) + NPC_DWORD(npc::Clock::WallSec() & 0x7FFFFFFF);
  NPC_BYTE q[NPC_D_MPI_MON_QUAS_UDP_QUERY_SIZE];
  NPC_F_MPI_MON_PR_QUAS_BuildUdpQuery(userId, trans, q);
  const uint64_t start = npc::Clock::NowMs();
  NPC_INT ret = 107;
  bool done = false;
  // Sends again every 2 seconds for 20 seconds, about ten times. The limit is tested before a
  // send, so the last wait may run slightly past it; ret stays 107 if no answer is accepted.
  while (!done && npc::Clock::NowMs() - start < 20000) {
    NPC_INT r = 0;
    if (!NPC_F_SYS_SOCKET_SendTo_WaitSend(s, q, sizeof q, serverAddr, port, &r, nullptr, 0, 1000)) {
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_SendTo fail.", fn);
      ret = 104;
      break;
    }
    const uint64_t waitEnd = npc::Clock::NowMs() + 2000;
    while (!done) {
      const uint64_t now = npc::Clock::NowMs();
      if (now >= waitEnd) break;
      NPC_INT n = NPC_INT(rbuf.size());
      char ip[32] = {};
      NPC_USHORT from = 0;
      if (npc::PollSocketFor(s, POLLIN, int64_t(waitEnd - now)) <= 0 ||
          !NPC_F_SYS_SOCKET_RecvFrom(s, rbuf.data(), &n, ip, &from, nullptr, 0))
        continue;
      // The sender is compared as text, so serverAddr must be in the numeric form that RecvFrom
      // writes; a host name would not match.
      if (std::strcmp(ip, serverAddr ? serverAddr : "") != 0 || from != port) {
        npc::LogF(2, "%s datagram from %s:%u ignored.", fn, ip, unsigned(from));
        continue;
      }
      NPC_INT result = 0;
      if (!NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(rbuf.data(), size_t(n), trans, &result, sameServer,
                                                text32, addr16))
        continue;
      // An accepted answer ends the query even when its result is an error code.
      ret = result;
      done = true;
    }
  }
  NPC_F_SYS_SOCKET_Close(s);
  NPC_F_SYS_SOCKET_UninitSocketLib();
  return ret;
}

NPC_INT NPC_F_MPI_MON_RTS_QueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                 const NPC_CHAR* userId, NPC_INT* sameServer,
                                                 NPC_CHAR* text32, NPC_CHAR* addr16) {
  return NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr(serverAddr, port, userId, sameServer, text32,
                                                  addr16);
}

NPC_INT NPC_F_MPI_MON_RTS_UdpQueryUserOfAuthSrvAddr(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                    const NPC_CHAR* userId, NPC_INT* sameServer,
                                                    NPC_CHAR* text32, NPC_CHAR* addr16) {
  return NPC_F_MPI_MON_CLT_UdpQueryUserOfAuthSrvAddr(serverAddr, port, userId, sameServer, text32,
                                                     addr16);
}

NPC_INT NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer(const NPC_CHAR* serverName, NPC_USHORT port,
                                                    const NPC_CHAR* userId, const NPC_CHAR* text,
                                                    NPC_CHAR* outAddr16, NPC_USHORT* outPort) {
  static const char* fn = "NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer";
  _NPC_S_SYS_IPADDR* table = nullptr;
  NPC_INT count = 0;
  if (NPC_F_SYS_SOCKET_GetDomainIpAddrTable(serverName, &table, &count) != 0) {
    npc::LogF(2, "%s DNS fail.", fn);
    free(table);
    return 16;
  }
  std::vector<std::string> addrs;
  // The addresses are copied so that the table can be freed at once. A null table or a zero count
  // leaves the list empty and ends in code 16.
  for (NPC_INT i = 0; table && i < count; ++i)
    addrs.emplace_back(table[i].szIpaddr, Len(table[i].szIpaddr, sizeof table[i].szIpaddr));
  free(table);
  if (addrs.empty()) {
    npc::LogF(2, "%s DNS ip table error.", fn);
    return 16;
  }
  // UdpSocket logs under the name given here, not under fn, and its own code is dropped because a
  // socket failure is reported as 10.
  const NPC_INT s = UdpSocket("NPC_F_MPI_MON_PR_QUAS_StartUdpListen", nullptr);
  if (s <= 0) {
    npc::LogF(2, "%s Start udp port fail.", fn);
    return 10;
  }
  NPC_BYTE q[NPC_D_MPI_MON_QUAS_CLOUD_QUERY_SIZE];
  NPC_F_MPI_MON_PR_QUAS_BuildCloudQuery(userId, text, q);
  const size_t n = addrs.size();
  // The clock picks the first address: with 3 addresses and second 1000 the start is 1000 % 3 = 1,
  // followed by 2, 0, 1.
  size_t next = size_t(npc::Clock::WallSec() % time_t(n));
  size_t sends = 0;
  uint64_t lastSend = 0;
  bool haveSent = false;
  char authAddr[16] = {};
  NPC_USHORT authPort = 0;
  bool answered = false;
  NPC_BYTE rbuf[1024];
  while (!answered) {
    const uint64_t now = npc::Clock::NowSec();
    // NowSec counts whole seconds, so a difference above 1 means at least 2: a query sent at
    // second 10 is followed by one at 12. haveSent lets the first go out at once.
    if (!haveSent || now - lastSend > 1) {
      // Allows two sends per address. The test comes when the next send is due, so the last query
      // gets its waiting time too: 3 addresses mean 6 sends and failure after about 12 seconds.
      if (sends >= 2 * n) {
        NPC_F_SYS_SOCKET_Close(s);
        npc::LogF(2, "%s Query fail.", fn);
        return 2;
      }
      NPC_INT r = 0;
      if (!NPC_F_SYS_SOCKET_SendTo_WaitSend(s, q, sizeof q, addrs[next].c_str(), port, &r, nullptr,
                                            0, 1000)) {
        NPC_F_SYS_SOCKET_Close(s);
        npc::LogF(2, "%s Send query msg fail.", fn);
        return 10;
      }
      ++sends;
      haveSent = true;
      lastSend = now;
      next = (next + 1) % n;
    }
    NPC_INT len = NPC_INT(sizeof rbuf);
    char ip[32] = {};
    NPC_USHORT from = 0;
    if (npc::PollSocketFor(s, POLLIN, 200) <= 0 ||
        !NPC_F_SYS_SOCKET_RecvFrom(s, rbuf, &len, ip, &from, nullptr, 0)) {
      // Keeps the loop from spinning when the poll or the receive fails at once.
      npc::Clock::SleepMs(100);
      continue;
    }
    bool known = false;
    // An answer may come from any resolved address, since a slow server can reply after the query
    // has moved on to the next.
    for (const auto& a : addrs) known = known || a == ip;
    if (!known || from != port) {
      npc::LogF(2, "%s datagram from %s:%u ignored.", fn, ip, unsigned(from));
      continue;
    }
    answered = NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(rbuf, size_t(len), authAddr, &authPort);
  }
  NPC_F_SYS_SOCKET_Close(s);

  NPC_INT same = 0;
  char t[32] = {}, serving[16] = {};
  const NPC_INT r = NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr(authAddr, authPort, userId, &same, t,
                                                             serving);
  switch (r) {
    case 0:
      // With same == 0 the asked server named another one for the user, and that address is
      // returned; otherwise it is the asked server's own. The port is authPort in both cases.
      CopyOut(outAddr16, 16, same == 0 ? serving : authAddr);
      if (outPort) *outPort = authPort;
      return 0;
    case 2:
      npc::LogF(2, "%s no connection to the account server %s:%u.", fn, authAddr,
                unsigned(authPort));
      return 2;
    case 3:
    case 5:
      npc::LogF(2, "%s the user does not exist (%d).", fn, r);
      return 101;
    case 22:
    case 15:
      npc::LogF(2, "%s user name empty or of a wrong format (%d).", fn, r);
      return 17;
    case 21:
      npc::LogF(2, "%s wrong packet format.", fn);
      return 12;
    default:
      npc::LogF(2, "%s 查询用户所在帐号服务器失败，错误码：%d。", fn, r);
      return 9;
  }
}

// Returns 1 when an answer was read, and writes *exists just in that case; 0 means the question
// stayed open, not that the user is missing.
NPC_BOOL NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                                const NPC_CHAR* userId, NPC_INT* exists) {
  static const char* fn = "NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist";
  const NPC_INT s = NPC_F_SYS_SOCKET_Create(0);
  if (s <= 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", fn);
    return 0;
  }
  NPC_BOOL ok = 0;
  NPC_BYTE q[NPC_D_MPI_MON_QUAS_EXIST_QUERY_SIZE];
  NPC_F_MPI_MON_PR_QUAS_BuildExistQuery(userId, q);
  NPC_INT r = 0;
  if (!NPC_F_SYS_SOCKET_Connect(s, serverAddr, port, 20000)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Connect fail.", fn);
  } else if (!NPC_F_SYS_SOCKET_WaitSend(s, q, sizeof q, &r, nullptr, 0, 5000)) {
    npc::LogF(2, "%s send fail.", fn);
  } else {
    std::vector<NPC_BYTE> buf;
    size_t used = 0;
    const uint64_t start = npc::Clock::NowMs();
    while (npc::Clock::NowMs() - start < 20000) {
      // Keeps 4096 bytes free behind the unread data: with used = 100 the buffer grows to 4196.
      // Growing may move the bytes, so buf.data() is taken afresh afterwards.
      if (buf.size() < used + 4096) buf.resize(used + 4096);
      NPC_INT n = NPC_INT(buf.size() - used);
      NPC_INT res = 0;
      if (!NPC_F_SYS_SOCKET_WaitRecv(s, buf.data() + used, &n, &res, nullptr, 0, 1000)) {
        if (res == 2 || res == 1) continue;
        npc::LogF(2, "%s connection closed.", fn);
        break;
      }
      used += size_t(n);
      NPC_BYTE replies[512];
      size_t replyLen = 0;
      NPC_INT found = 0;
      // Complete packets leave the front and used shrinks, so a partial packet stays at the start
      // and the next receive adds to it.
      const NPC_INT got = NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer(buf.data(), &used, &found, replies,
                                                                sizeof replies, &replyLen);
      // Sent before got is looked at, so heartbeats are answered even in the pass that finds the
      // answer.
      if (replyLen) NPC_F_SYS_SOCKET_WaitSend(s, replies, NPC_INT(replyLen), &r, nullptr, 0, 5000);
      if (got) {
        if (exists) *exists = found;
        ok = 1;
        break;
      }
    }
  }
  NPC_F_SYS_SOCKET_Close(s);
  return ok;
}

// A result of 1 proves just that a connection was made within ms; no query is sent over it.
NPC_BOOL NPC_F_MPI_MON_CLT_ConnectAuthSrvTest(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT ms) {
  static const char* fn = "NPC_F_MPI_MON_CLT_ConnectAuthSrvTest";
  const NPC_INT s = NPC_F_SYS_SOCKET_Create(0);
  if (s <= 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", fn);
    return 0;
  }
  NPC_BOOL ok = 0;
  if (!NPC_F_SYS_SOCKET_SetBlockMode(s, 0)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_SetBlockMode fail.", fn);
  } else if (!NPC_F_SYS_SOCKET_Connect(s, addr, port, ms)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Connect fail.", fn);
  } else {
    ok = 1;
  }
  NPC_F_SYS_SOCKET_Close(s);
  return ok;
}
