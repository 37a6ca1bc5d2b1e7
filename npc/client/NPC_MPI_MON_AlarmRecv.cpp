/*
 * Keeps a worker thread linked to an alarm server and turns the server's pushes into fixed-size
 * records that callers fetch from a queue. The worker resolves the host name, asks over UDP for
 * the server's address, connects to it by TCP, logs in and then exchanges heartbeats; a failure on
 * the way takes it back to idle, where it starts again. Each pass runs a receive step and then a
 * state step, so sockets, buffers and timers belong to the worker alone. Other threads share only
 * the atomics, the stop condition and the queue. Stopping frees the handle, so it must be the last
 * call made with it.
 */
#include "npc/client/NPC_MPI_MON_AlarmRecv.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Counted from tLastAttempt, which both the start of an attempt and the end of a link set.
constexpr NPC_INT kRetrySec = 10;
constexpr NPC_INT kQueryGapSec = 2;
// At one send every 2 seconds, 3599 sends last about 7198 seconds, just under two hours; the step
// after that drops the query and returns to idle, where the host name is looked up afresh.
constexpr NPC_INT kQueryMaxSends = 3599;
constexpr NPC_INT kConnectLimitSec = 20;
constexpr NPC_INT kLoginLimitSec = 30;
// Three heartbeat periods: if nothing arrives after login, heartbeats go out at about 20 and 40
// seconds, and at 60 the link is dropped.
constexpr NPC_INT kSilenceSec = 60;
constexpr NPC_INT kHeartbeatSec = 20;
constexpr NPC_INT kSendWaitMs = 8000;

// Null becomes an empty text, and one byte of the width is kept for the terminator: width 32 keeps
// at most 31 characters. The width must be at least 1.
std::string Cut(const NPC_CHAR* text, size_t width) {
  std::string s = text ? text : "";
  return s.substr(0, width - 1);
}

// State of one receiver, returned to callers as the opaque handle. The configuration is written
// before the thread is created and only read afterwards, so it needs no lock. The plain fields
// below it are for the worker, and for Free once no worker runs.
struct Work {
  // configuration
  std::string sHost;
  NPC_USHORT usPort = 0;
  std::string sUser;
  NPC_INT iValue = 0;
  std::string sText;
  std::string sText1, sText2, sText3;

  std::atomic<NPC_INT> iTrace{0};
  // Set before the thread is created and cleared under stopMu; the socket waits are handed its
  // address as well.
  std::atomic<NPC_BOOL> bRun{0};
  NPC_HANDLE hThread = nullptr;
  // Idle waits end at once when Stop clears the run flag.
  std::mutex stopMu;
  std::condition_variable stopCv;

  // Set by a query answer or a login redirect, and cleared only by login result 3. A lost link
  // keeps it, so the next attempt connects directly without DNS or a query.
  NPC_INT bAddrKnown = 0;
  std::string sSrvAddr;
  NPC_USHORT usSrvPort = 0;

  // Owned here and released with free in FreeTable; iAddrNum is reset along with it, so a count
  // above zero implies a table.
  _NPC_S_SYS_IPADDR* pAddrTable = nullptr;
  NPC_INT iAddrNum = 0;
  NPC_INT iNextAddr = 0;
  // The address and port of the last query sent: only they may answer.
  std::string sAskedAddr;
  NPC_USHORT usAskedPort = 0;

  NPC_INT hUdp = 0;
  uint64_t tQuerySend = 0;
  // Tells "no query sent yet" apart from a send at clock value 0, so the first query goes out
  // without waiting for the gap.
  bool bQuerySent = false;
  NPC_INT iQuerySends = 0;
  NPC_INT hTcp = 0;
  NPC_DWORD dwLoginValue = 0;

  NPC_HANDLE hQueue = nullptr;
  // Bytes received but not yet handled. After framing, at most one incomplete packet stays at its
  // front.
  std::vector<NPC_BYTE> recvBuf;

  // Written by the worker, and read by other threads through NPC_F_MPI_MON_AS_QuerySrvConnState.
  std::atomic<NPC_INT> iState{0};
  // When the current state began; the connect and login limits are measured from it.
  uint64_t tState = 0;
  uint64_t tLastAttempt = 0;
  bool bAttempted = false;
  uint64_t tHeartbeat = 0;
  uint64_t tLastRecv = 0;
  bool bSockLib = false;

  void Trace(const std::string& text) const {
    if (iTrace.load()) NPC_F_LOG_SR_ShowInfo(text.c_str());
  }
};

uint64_t Now() { return npc::Clock::NowSec(); }

// Works on an empty table too, since free accepts null, so callers need not check first.
void FreeTable(Work& w) {
  std::free(w.pAddrTable);
  w.pAddrTable = nullptr;
  w.iAddrNum = 0;
}

// Ends the UDP phase without touching iState; the caller sets the next state itself. Repeated
// calls do no harm because the socket is zeroed.
void StopQuery(Work& w) {
  if (w.hUdp > 0) NPC_F_SYS_SOCKET_Close(w.hUdp);
  w.hUdp = 0;
  FreeTable(w);
}

// Common end of a TCP link, whatever the cause. It restarts the retry wait and empties recvBuf, so
// pointers into that buffer are dead once it returns. The known server address and the UDP socket
// stay as they are.
void Disconnect(Work& w) {
  if (w.hTcp > 0) NPC_F_SYS_SOCKET_Close(w.hTcp);
  w.hTcp = 0;
  w.tState = w.tLastAttempt = Now();
  w.bAttempted = true;
  w.tHeartbeat = 0;
  w.tLastRecv = 0;
  w.recvBuf.clear();
  w.dwLoginValue = 0;
  w.tQuerySend = 0;
  w.bQuerySent = false;
  w.iQuerySends = 0;
  w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_IDLE);  // last: its fields are set
}

// On failure the link is already closed and the state is idle when this returns false. Callers
// must then leave the state alone and stop using data from recvBuf.
bool SendTcp(Work& w, const NPC_BYTE* data, size_t len, NPC_INT waitMs) {
  NPC_INT result = 0;
  if (w.hTcp <= 0 ||
      !NPC_F_SYS_SOCKET_WaitSend(w.hTcp, data, NPC_INT(len), &result, nullptr, 0, waitMs)) {
    Disconnect(w);
    return false;
  }
  return true;
}

// The 40-byte front of a request without body coding.
void WriteFront(NPC_BYTE* out, NPC_WORD type, NPC_DWORD funcId, size_t bodyLen) {
  _NPC_S_SMP_COM_NET_HEAD net;
  // The packet size counts the front as well as the body: a query body of 180 gives 220, a
  // heartbeat without body gives 40.
  net.dwPacketSize = uint32_t(NPC_D_SMP_COM_FRONT_SIZE + bodyLen);
  NPC_F_COM_PACKET_WriteNetHead(out, net);
  _NPC_S_SMP_COM_PACKET_HEAD head;
  head.usPacketType = type;
  head.dwFuncId = funcId;
  head.dwBodyLen = uint32_t(bodyLen);
  NPC_F_COM_PACKET_WritePacketHead(out + NPC_D_SMP_COM_NET_HEAD_SIZE, head);
}

// Looks up the host and opens a non-blocking UDP socket on a port the system chooses. On failure
// the state stays idle and everything acquired is released; since the idle step has already
// stamped tLastAttempt, the next try comes 10 seconds later.
bool StartQuery(Work& w) {
  FreeTable(w);
  NPC_INT n = 0;
  NPC_INT r = NPC_F_SYS_SOCKET_GetDomainIpAddrTable(w.sHost.c_str(), &w.pAddrTable, &n);
  if (r != 0) {
    NPC_F_LOG_SR_WriteLog("DNS fail.", 2);
    FreeTable(w);
    return false;
  }
  if (n <= 0 || !w.pAddrTable) {
    NPC_F_LOG_SR_WriteLog("DNS ip table error.", 2);
    FreeTable(w);
    return false;
  }
  w.iAddrNum = n;
  // The first address to ask depends on the wall clock: at second 1000000003 with 4 addresses it
  // is index 3, and later sends go round from there.
  w.iNextAddr = NPC_INT(uint64_t(npc::Clock::WallSec()) % uint64_t(n));
  if (w.hUdp > 0) NPC_F_SYS_SOCKET_Close(w.hUdp);
  w.hUdp = NPC_F_SYS_SOCKET_Create(1);
  const char* fail = nullptr;
  if (w.hUdp <= 0)
    fail = "NPC_F_MPI_MON_PR_ARWD_StartUdpListen NPC_F_SYS_SOCKET_Create fail.";
  else if (!NPC_F_SYS_SOCKET_Bind(w.hUdp, "0.0.0.0", 0))
    fail = "NPC_F_MPI_MON_PR_ARWD_StartUdpListen NPC_F_SYS_SOCKET_Bind fail.";
  else if (!NPC_F_SYS_SOCKET_SetBlockMode(w.hUdp, 0))
    fail = "NPC_F_MPI_MON_PR_ARWD_StartUdpListen NPC_F_SYS_SOCKET_SetBlockMode fail.";
  if (fail) {
    NPC_F_LOG_SR_WriteLog(fail, 2);
    NPC_F_LOG_SR_WriteLog("Alarm server start udp listen fail.", 2);
    StopQuery(w);
    return false;
  }
  w.iQuerySends = 0;
  w.bQuerySent = false;
  w.tState = Now();
  // Set only when table and socket are both ready, because the query step needs the two of them.
  w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_QUERYING);
  w.Trace("Start query auth server addr.");
  return true;
}

// Only begins the connect. The socket is non-blocking, so the result is collected by the
// connecting state in StateStep. Failures go through Disconnect, which starts the retry wait.
bool StartConnect(Work& w) {
  if (w.hTcp > 0) NPC_F_SYS_SOCKET_Close(w.hTcp);
  w.hTcp = NPC_F_SYS_SOCKET_Create(0);
  if (w.hTcp <= 0) {
    w.hTcp = 0;
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_StartConnectServer NPC_F_SYS_SOCKET_Create fail.", 2);
    Disconnect(w);
    return false;
  }
  if (!NPC_F_SYS_SOCKET_SetBlockMode(w.hTcp, 0) ||
      !NPC_F_SYS_SOCKET_StartConnect(w.hTcp, w.sSrvAddr.c_str(), w.usSrvPort)) {
    NPC_F_LOG_SR_WriteLog(
        "NPC_F_MPI_MON_PR_ARWD_StartConnectServer NPC_F_SYS_SOCKET_StartConnect fail.", 2);
    Disconnect(w);
    return false;
  }
  w.tState = Now();
  w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_CONNECTING);
  w.Trace("Start connect auth server.");
  return true;
}

bool SendLogin(Work& w) {
  // Zeroed first, so body bytes that no field covers go out as zero.
  NPC_BYTE pkt[NPC_D_MPI_MON_AS_LOGIN_LEN] = {};
  WriteFront(pkt, 0, NPC_D_MPI_MON_AS_ALARM_LOGIN, NPC_D_MPI_MON_AS_LOGIN_LEN - 40);
  NPC_BYTE* b = pkt + 40;
  npc::WrFixedStr(b, 32, w.sUser);
  npc::WrLe32(b + 32, NPC_DWORD(w.iValue));
  npc::WrFixedStr(b + 36, 128, w.sText);
  npc::WrFixedStr(b + 164, 32, w.sText1);
  npc::WrFixedStr(b + 196, 32, w.sText2);
  // This field has 28 bytes, not 32: it starts at 228 and the 16-bit value follows at 256.
  npc::WrFixedStr(b + 228, 28, w.sText3);
  npc::WrLe16(b + 256, 2);
  return SendTcp(w, pkt, sizeof pkt, kSendWaitMs);
}

// A record the queue does not take is logged and lost; the link goes on.
void PutRecord(Work& w, const NPC_BYTE* record, const char* handler) {
  if (!NPC_F_TOOLS_QUEUE_SetData(w.hQueue, record, NPC_INT(NPC_D_MPI_MON_PUSH_MSG_SIZE), 100))
    npc::LogF(2, "%s NPC_F_TOOLS_QUEUE_SetData fail.", handler);
}

// One whole packet; false when it ended the link.
bool HandlePacket(Work& w, const NPC_BYTE* p, size_t len) {
  _NPC_S_SMP_COM_PACKET_HEAD head;
  // A packet with an unreadable head is skipped. Its length is known from framing, so the packets
  // after it can still be read.
  if (!NPC_F_COM_PACKET_ReadPacketHead(p + NPC_D_SMP_COM_NET_HEAD_SIZE,
                                       len - NPC_D_SMP_COM_NET_HEAD_SIZE, &head))
    return true;
  const NPC_BYTE* body = p + NPC_D_SMP_COM_FRONT_SIZE;
  // Cannot wrap below zero: NPC_F_MPI_MON_PR_ARWD_NextPacket returns no packet shorter than the
  // front.
  size_t bodyLen = len - NPC_D_SMP_COM_FRONT_SIZE;
  switch (head.dwFuncId) {
    case NPC_D_SMP_COM_FUNC_HEARTBEAT: {
      // Only requests are echoed. A response to our own heartbeat needs no action, as its arrival
      // has already renewed tLastRecv; echoing it too could make the two sides answer each other
      // endlessly.
      if (head.usPacketType != NPC_D_SMP_COM_PACKET_TYPE_REQUEST) return true;
      // The echo is a copy with the packet type changed to response; the receive buffer itself
      // stays unchanged.
      std::vector<NPC_BYTE> echo(p, p + len);
      npc::WrLe16(echo.data() + NPC_D_SMP_COM_NET_HEAD_SIZE + 2,
                  NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
      return SendTcp(w, echo.data(), echo.size(), 100);
    }
    case NPC_D_MPI_MON_AS_ALARM_LOGIN: {
      // A login answer counts only while one is awaited; a late or repeated one must not reset the
      // timers or end a working link.
      if (w.iState.load() != NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGING_IN) return true;
      std::string user = bodyLen >= 32 ? npc::RdFixedStr(body, 32) : std::string();
      if (head.iResult == 0) {
        NPC_F_LOG_SR_ShowInfo("报警客户端登录报警服务器成功。");
        // The value takes bytes 260 to 263, so a body shorter than 264 yields 0 instead of a read
        // past its end.
        w.dwLoginValue = bodyLen >= 264 ? npc::RdLe32(body + 260) : 0;
        w.tState = w.tHeartbeat = Now();
        w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGED_IN);
        return true;
      }
      if (head.iResult == 3) {
        npc::LogF(2, "报警客户端登录失败，原因：用户名错误，用户名：%s.", user.c_str());
        // Makes the next attempt start with DNS and a new address query instead of going back to
        // the same server.
        w.bAddrKnown = 0;
      } else if (head.iResult == 11 && bodyLen >= 282) {
        std::string addr = npc::RdFixedStr(body + 264, 16);
        NPC_USHORT port = npc::RdLe16(body + 280);
        npc::LogF(2, "报警客户端登录失败，需要重定向服务器：%s:%d.", addr.c_str(), int(port));
        w.sSrvAddr = addr;
        w.usSrvPort = port;
        w.bAddrKnown = 1;
      } else {
        npc::LogF(2, "Login server fail, code: %ld.", long(head.iResult));
      }
      // Disconnect keeps the address fields set above, so after a redirect the next attempt, 10
      // seconds later, connects straight to the new server.
      Disconnect(w);
      return false;
    }
    case NPC_D_MPI_MON_AS_PUSH_DEV_ALARM:
    case NPC_D_MPI_MON_AS_PUSH_DEV_ALARM_VILLAGE:
    case NPC_D_MPI_MON_AS_PUSH_ANNO_MSG:
    case NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG:
    case NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG_V2: {
      NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
      // A push that is too short is dropped alone; returning true keeps the link and the packets
      // behind it.
      if (!NPC_F_MPI_MON_PR_ARWD_MapPush(head.dwFuncId, body, bodyLen, rec)) {
        npc::LogF(2, "NPC_F_MPI_MON_PR_ARWD_DoHisRecvData push 0x%x of %zu bytes dropped.",
                  unsigned(head.dwFuncId), bodyLen);
        return true;
      }
      const char* handler =
          head.dwFuncId == NPC_D_MPI_MON_AS_PUSH_DEV_ALARM ? "NPC_F_MPI_MON_PR_ARWD_DoMsg_MONA_PUSH_DEV_ALARM"
          : head.dwFuncId == NPC_D_MPI_MON_AS_PUSH_DEV_ALARM_VILLAGE
              ? "NPC_F_MPI_MON_PR_ARWD_DoMsg_MONA_PUSH_DEV_ALARM_VILLAGE"
          : head.dwFuncId == NPC_D_MPI_MON_AS_PUSH_ANNO_MSG ? "NPC_F_MPI_MON_PR_ARWD_DoMsg_MONA_PUSH_ANNO_MSG"
          : head.dwFuncId == NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG
              ? "NPC_F_MPI_MON_PR_ARWD_DoMsg_MONA_PUSH_CAMERA_ALARM_MSG"
              : "NPC_F_MPI_MON_PR_ARWD_DoMsg_MONA_PUSH_CAMERA_ALARM_MSG_V2";
      PutRecord(w, rec, handler);
      return true;
    }
    default:
      return true;
  }
}

// Handles every complete packet in the buffer and keeps the rest for the next read. With 100 bytes
// holding two 40-byte packets, pos ends at 80 and the last 20 bytes move to the front.
void FrameBuffer(Work& w) {
  // Any received bytes count as a sign of life, even part of a packet.
  w.tLastRecv = Now();
  size_t pos = 0;
  while (true) {
    bool error = false;
    size_t n = NPC_F_MPI_MON_PR_ARWD_NextPacket(w.recvBuf.data() + pos, w.recvBuf.size() - pos,
                                                &error);
    if (error) {
      Disconnect(w);
      return;
    }
    if (n == 0) break;
    if (!HandlePacket(w, w.recvBuf.data() + pos, n)) return;  // the buffer went with the link
    pos += n;
  }
  w.recvBuf.erase(w.recvBuf.begin(), w.recvBuf.begin() + std::ptrdiff_t(pos));
}

// Waits up to 100 ms for whatever the current state expects, which also sets the pace of the
// worker loop. It must not return at once in any state, or the loop would spin.
void RecvStep(Work& w) {
  NPC_INT state = w.iState.load();
  if (state == NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_QUERYING && w.hUdp > 0) {
    NPC_BYTE buf[1024];
    NPC_INT len = sizeof buf;
    NPC_CHAR ip[32] = {};
    NPC_USHORT port = 0;
    // Waits on the library clock, then reads without blocking.
    if (npc::PollSocketFor(w.hUdp, POLLIN, 100, nullptr, &w.bRun) == 1 &&
        NPC_F_SYS_SOCKET_RecvFrom(w.hUdp, buf, &len, ip, &port, nullptr, 0) && len > 0) {
      NPC_CHAR addr[16] = {};
      NPC_USHORT srvPort = 0;
      // An answer must come from the address and port asked last. With several addresses, one that
      // arrives after the next query went to another address is ignored as well.
      if (!w.bQuerySent || w.sAskedAddr != ip || w.usAskedPort != port) {
        npc::LogF(2, "Alarm server address answer from %s:%u not asked, ignored.", ip,
                  unsigned(port));
      } else if (NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(buf, size_t(len), addr, &srvPort)) {
        w.bAddrKnown = 1;
        w.sSrvAddr = addr;
        w.usSrvPort = srvPort;
        w.Trace(npc::Format("Query auth server success, server ip: %s, port: %d.", addr,
                            int(srvPort)));
        // The UDP socket and the address table are finished with once the address is copied.
        // StartConnect then moves the state to connecting, or to idle if it fails.
        StopQuery(w);
        StartConnect(w);
      } else {
        npc::LogF(2, "Alarm server address answer of %d bytes from %s:%u invalid, ignored.", len,
                  ip, unsigned(port));
      }
    }
    return;
  }
  if ((state == NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGING_IN ||
       state == NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGED_IN) &&
      w.hTcp > 0) {
    NPC_BYTE buf[4096];
    NPC_INT len = sizeof buf;
    NPC_INT result = 0;
    short revents = 0;
    NPC_INT ready = npc::PollSocketFor(w.hTcp, POLLIN, 100, &revents, &w.bRun);
    if (ready == 0) return;
    bool ok = ready == 1 && NPC_F_SYS_SOCKET_Recv(w.hTcp, buf, &len, &result, nullptr, 0);
    // A failed wait is given the result -1, so the test below treats it like a broken link.
    if (ready < 0) result = -1;
    if (ok && len > 0) {
      w.recvBuf.insert(w.recvBuf.end(), buf, buf + len);
      FrameBuffer(w);
    } else if (!ok && (result == 0 || result == -1)) {
      Disconnect(w);
    }
    return;
  }
  // Idle and connecting have nothing to read, so they wait here; Stop wakes the wait through
  // stopCv.
  std::unique_lock<std::mutex> lk(w.stopMu);
  npc::Clock::WaitFor(lk, w.stopCv, 100, [&] { return !w.bRun.load(); });
}

// Does one timed step of the current state and returns, so that the run flag is checked between
// steps. Its time differences are unsigned and rely on stored times not being later than now.
void StateStep(Work& w) {
  uint64_t now = Now();
  switch (w.iState.load()) {
    case NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_IDLE:
      // bAttempted lets the very first attempt start at once; without it a clock value below 10
      // would look like a recent attempt.
      if (w.bAttempted && now - w.tLastAttempt < uint64_t(kRetrySec)) return;
      w.tLastAttempt = now;
      w.bAttempted = true;
      if (w.bAddrKnown) {
        if (!StartConnect(w))
          NPC_F_LOG_SR_WriteLog(
              "NPC_F_MPI_MON_PR_ARWD_DoAlarmWorkState NPC_F_MPI_MON_PR_ARWD_StartConnectServer fail.", 2);
      } else if (!StartQuery(w)) {
        NPC_F_LOG_SR_WriteLog(
            "NPC_F_MPI_MON_PR_ARWD_DoAlarmWorkState NPC_F_MPI_MON_PR_ARWD_StartQueryAuthSrvAddr fail.", 2);
      }
      return;
    case NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_QUERYING: {
      if (w.bQuerySent && now - w.tQuerySend < uint64_t(kQueryGapSec)) return;
      w.tQuerySend = now;
      if (++w.iQuerySends > kQueryMaxSends || w.iAddrNum <= 0 || w.hUdp <= 0) {
        // Disconnect is not used here, so tLastAttempt still holds the start of this query phase.
        // If that was 10 or more seconds ago, the next idle step looks up the host again without a
        // wait.
        StopQuery(w);
        w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_IDLE);
        return;
      }
      // Keeps the index inside the table; the step after it goes round, so with 3 addresses index
      // 2 is followed by 0.
      if (w.iNextAddr < 0 || w.iNextAddr >= w.iAddrNum) w.iNextAddr = w.iAddrNum - 1;
      // Reads at most the field's own size, so the address text need not end with a NUL.
      std::string to = npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(
                                           w.pAddrTable[w.iNextAddr].szIpaddr),
                                       sizeof w.pAddrTable[w.iNextAddr].szIpaddr);
      w.iNextAddr = (w.iNextAddr + 1) % w.iAddrNum;
      NPC_BYTE q[NPC_D_MPI_MON_AS_QUERY_LEN];
      NPC_F_MPI_MON_PR_ARWD_BuildQuery(w.sUser.c_str(), w.sText.c_str(), q);
      NPC_INT result = 0;
      w.sAskedAddr = to;
      w.usAskedPort = w.usPort;
      w.bQuerySent = true;
      // A failed send ends the whole query phase, not just this address; the next attempt does a
      // new lookup.
      if (!NPC_F_SYS_SOCKET_SendTo_WaitSend(w.hUdp, q, NPC_INT(sizeof q), to.c_str(), w.usPort,
                                            &result, nullptr, 0, 1000)) {
        StopQuery(w);
        w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_IDLE);
      }
      return;
    }
    case NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_CONNECTING: {
      if (w.hTcp <= 0) {
        NPC_F_LOG_SR_WriteLog(
            "NPC_F_MPI_MON_PR_ARWD_DoAlarmWorkState NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_CONNECTING "
            "sAlarmConnSocketId error.",
            2);
        Disconnect(w);
        return;
      }
      // Result 3 changes nothing, 2 is a failed connect, 1 means still pending and is checked
      // against the limit, and the remaining case counts as connected.
      NPC_INT r = npc::WaitConnectFor(w.hTcp, 100, &w.bRun);
      if (r == 3) return;
      if (r == 2) {
        NPC_F_LOG_SR_WriteLog("Connect server fail.", 2);
        Disconnect(w);
      } else if (r == 1) {
        // Reads the clock again because the wait above may have taken time since now was read.
        if (Now() - w.tState >= uint64_t(kConnectLimitSec)) {
          NPC_F_LOG_SR_WriteLog("Connect server timeout.", 2);
          Disconnect(w);
        }
      } else {
        w.Trace("Connect server success.");
        if (!SendLogin(w)) {
          NPC_F_LOG_SR_WriteLog(
              "NPC_F_MPI_MON_PR_ARWD_DoAlarmWorkState NPC_F_MPI_MON_PR_ARWD_StartLoginServer fail.", 2);
          // SendLogin has already disconnected at this point. Going on to set the login state
          // would leave the worker waiting for an answer without a socket.
          return;
        }
        w.tState = Now();
        w.iState.store(NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGING_IN);
      }
      return;
    }
    case NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGING_IN:
      if (now - w.tState >= uint64_t(kLoginLimitSec)) {
        NPC_F_LOG_SR_WriteLog("Login server timeout.", 2);
        Disconnect(w);
      }
      return;
    case NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGED_IN: {
      // Falls back to the login time if no receive time is recorded.
      uint64_t last = w.tLastRecv ? w.tLastRecv : w.tState;
      if (now - last >= uint64_t(kSilenceSec)) {
        NPC_F_LOG_SR_WriteLog("Connect heartbeat timeout.", 2);
        Disconnect(w);
        w.tLastAttempt = now;
        return;
      }
      if (now - w.tHeartbeat >= uint64_t(kHeartbeatSec)) {
        // Set before sending, so the next heartbeat is due 20 seconds after this one started,
        // however long the send takes.
        w.tHeartbeat = now;
        NPC_BYTE hb[40];
        WriteFront(hb, 0, NPC_D_SMP_COM_FUNC_HEARTBEAT, 0);
        if (!SendTcp(w, hb, sizeof hb, kSendWaitMs)) NPC_F_LOG_SR_WriteLog("Send heartbeat fail.", 2);
      }
      return;
    }
    default:
      return;
  }
}

void WorkThread(void* arg) {
  Work& w = *static_cast<Work*>(arg);
  npc::Clock::SetWaiterName("alarmrecv");
  while (w.bRun.load()) {
    RecvStep(w);
    // Checked again because the receive step may have ended due to Stop; no new lookup or connect
    // should begin then.
    if (!w.bRun.load()) break;
    StateStep(w);
  }
}

// Runs only when no worker exists: after a failed start, or after Stop has waited for the thread.
// Sockets are closed before the socket library is released, and the library is released only if
// its start succeeded.
void Free(Work* w) {
  if (!w) return;
  StopQuery(*w);
  Disconnect(*w);
  NPC_F_TOOLS_QUEUE_FreeQueue(&w->hQueue);
  if (w->bSockLib) NPC_F_SYS_SOCKET_UninitSocketLib();
  delete w;
}

// Copies the NUL-terminated text of src (at most srcWidth bytes) into the
// record field at off of width bytes.
void Text(NPC_BYTE* rec, size_t off, size_t width, const NPC_BYTE* src, size_t srcWidth) {
  std::string t = npc::RdFixedStr(src, srcWidth);
  npc::WrFixedStr(rec + off, width, t);
}

}  // namespace

// ---------------------------------------------------------------- building blocks

void NPC_F_MPI_MON_PR_ARWD_BuildQuery(const NPC_CHAR* user, const NPC_CHAR* text, NPC_BYTE* out) {
  std::memset(out, 0, NPC_D_MPI_MON_AS_QUERY_LEN);
  npc::WrLe32(out, NPC_D_RB_UDP_PACKET_FLAG);
  // The packet front starts after the UDP head and takes 40 bytes, so the body begins at 68: the
  // user there, the text at 100.
  WriteFront(out + NPC_D_RB_UDP_HEAD_SIZE, 0, NPC_D_MPI_MON_AS_QUERY_FUNC, 180);
  npc::WrFixedStr(out + 68, 32, user ? user : "");
  npc::WrFixedStr(out + 100, 128, text ? text : "");
  // Sealing comes last, when all fields are in place; keep new fields above it.
  NPC_F_RB_UDP_SealDatagram(out, NPC_INT(NPC_D_MPI_MON_AS_QUERY_LEN));
}

bool NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(const NPC_BYTE* d, size_t len, NPC_CHAR* addr,
                                            NPC_USHORT* port) {
  // The last field read is the 16-bit port at 244, so 246 bytes are the least that can be parsed.
  if (!d || len < 246) return false;
  // The length stored in the datagram must equal the length received, which rejects cut or padded
  // answers. The function must be the query's own and the result field at 60 must be zero.
  if (npc::RdLe32(d) != NPC_D_RB_UDP_PACKET_FLAG || npc::RdLe16(d + 26) != len ||
      npc::RdLe32(d + 28) != NPC_D_SMP_COM_NET_HEAD_FLAG ||
      npc::RdLe32(d + 48) != NPC_D_MPI_MON_AS_QUERY_FUNC || npc::RdLe32(d + 60) != 0)
    return false;
  std::string a = npc::RdFixedStr(d + 228, 16);
  if (a.empty()) return false;
  if (addr) npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(addr), 16, a);
  if (port) *port = npc::RdLe16(d + 244);
  return true;
}

// Returns the length of the packet at the start of data, or 0 with error false when more bytes are
// needed. A stated size of 100 gives 0 while 60 bytes are there, and 100 once 140 are. On error
// the stream has no known packet border any more, so the caller drops the link.
size_t NPC_F_MPI_MON_PR_ARWD_NextPacket(const NPC_BYTE* data, size_t length, bool* error) {
  *error = false;
  if (length < NPC_D_SMP_COM_NET_HEAD_SIZE) return 0;
  if (npc::RdLe32(data) != NPC_D_SMP_COM_NET_HEAD_FLAG) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_DoHisRecvData dwNetHeadFlag error", 2);
    *error = true;
    return 0;
  }
  NPC_DWORD size = npc::RdLe32(data + 4);
  // A size below the front could never be removed: it ends the link.
  if (size < NPC_DWORD(NPC_D_SMP_COM_FRONT_SIZE) || size > NPC_D_MPI_MON_AS_MAX_PACKET) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_DoHisRecvData dwPacketSize error", 2);
    *error = true;
    return 0;
  }
  return length >= size ? size_t(size) : 0;
}

// Converts the different push bodies into one record layout with a type in its first four bytes.
// Each case checks the length up to the end of its last fixed field before reading, so 252 covers
// the value at 248.
bool NPC_F_MPI_MON_PR_ARWD_MapPush(NPC_DWORD funcId, const NPC_BYTE* b, size_t len,
                                   NPC_BYTE* rec) {
  // Fields a push does not carry stay zero or empty, so readers never see leftovers from the
  // caller's stack buffer.
  std::memset(rec, 0, NPC_D_MPI_MON_PUSH_MSG_SIZE);
  auto u32 = [&](size_t from, size_t to) { npc::WrLe32(rec + to, npc::RdLe32(b + from)); };
  // The 12 time bytes are copied as they are, without conversion.
  auto time = [&](size_t from, size_t to) { std::memcpy(rec + to, b + from, 12); };
  switch (funcId) {
    case NPC_D_MPI_MON_AS_PUSH_DEV_ALARM:
      if (len < 252) return false;
      npc::WrLe32(rec, NPC_D_MPI_MON_PUSH_TYPE_DEV_ALARM);
      Text(rec, 72, 32, b, 32);
      Text(rec, 104, 64, b + 32, 64);
      u32(96, 232);
      time(100, 236);
      u32(112, 248);
      Text(rec, 252, 128, b + 116, 128);
      u32(244, 380);
      u32(248, 384);
      return true;
    // Same record as the device alarm, with one more 32-byte text in front: every source offset is
    // 32 higher (96 becomes 128), and that text goes to record offset 4.
    case NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG:
      if (len < 284) return false;
      npc::WrLe32(rec, NPC_D_MPI_MON_PUSH_TYPE_DEV_ALARM);
      Text(rec, 4, 32, b, 32);
      Text(rec, 72, 32, b + 32, 32);
      Text(rec, 104, 64, b + 64, 64);
      u32(128, 232);
      time(132, 236);
      u32(144, 248);
      Text(rec, 252, 128, b + 148, 128);
      u32(276, 380);
      u32(280, 384);
      return true;
    // Here 68 bytes come first, two texts and a number, so the value at 96 in the device alarm is
    // at 164. The record offsets from 72 on are the same in all three cases; keep them in step.
    case NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG_V2:
      if (len < 320) return false;
      npc::WrLe32(rec, NPC_D_MPI_MON_PUSH_TYPE_DEV_ALARM);
      Text(rec, 4, 32, b, 32);
      Text(rec, 36, 32, b + 32, 32);
      u32(64, 68);
      Text(rec, 72, 32, b + 68, 32);
      Text(rec, 104, 64, b + 100, 64);
      u32(164, 232);
      time(168, 236);
      u32(180, 248);
      Text(rec, 252, 128, b + 184, 128);
      u32(312, 380);
      u32(316, 384);
      return true;
    case NPC_D_MPI_MON_AS_PUSH_DEV_ALARM_VILLAGE:
      if (len < 368) return false;
      npc::WrLe32(rec, NPC_D_MPI_MON_PUSH_TYPE_VILLAGE_ALARM);
      Text(rec, 4, 32, b, 32);
      Text(rec, 36, 32, b + 32, 32);
      Text(rec, 68, 64, b + 64, 64);
      u32(128, 196);
      time(132, 200);
      u32(144, 212);
      Text(rec, 216, 128, b + 148, 128);
      u32(276, 344);
      u32(280, 348);
      Text(rec, 352, 32, b + 284, 32);
      Text(rec, 384, 32, b + 316, 32);
      Text(rec, 416, 20, b + 348, 20);
      // Bytes after the fixed 368 are an optional closing text; a body of exactly 368 bytes leaves
      // it empty.
      Text(rec, 436, NPC_D_MPI_MON_PUSH_MSG_SIZE - 436, b + 368, len - 368);
      return true;
    case NPC_D_MPI_MON_AS_PUSH_ANNO_MSG:
      if (len < 4) return false;
      npc::WrLe32(rec, NPC_D_MPI_MON_PUSH_TYPE_ANNOUNCEMENT);
      // The text starts after the first four body bytes, which are not passed on.
      Text(rec, 4, NPC_D_MPI_MON_PUSH_MSG_SIZE - 4, b + 4, len - 4);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- interface

NPC_HANDLE NPC_F_MPI_MON_AS_StartAlarmRecvServer(const NPC_CHAR* host, NPC_USHORT port,
                                                 const NPC_CHAR* user, NPC_INT value,
                                                 const NPC_CHAR* text, const NPC_CHAR* text1,
                                                 const NPC_CHAR* text2, const NPC_CHAR* text3) {
  // Returns without waiting for the network: lookup, query and login happen on the worker, so a
  // valid handle does not mean a connection. Follow that with NPC_F_MPI_MON_AS_QuerySrvConnState.
  auto* w = new (std::nothrow) Work;
  if (!w) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_AS_StartAlarmRecvServer malloc fail.", 2);
    return nullptr;
  }
  w->sHost = Cut(host, 128);
  w->usPort = port;
  w->sUser = Cut(user, 32);
  w->iValue = value;
  w->sText = Cut(text, 128);
  w->sText1 = Cut(text1, 32);
  w->sText2 = Cut(text2, 32);
  w->sText3 = Cut(text3, 32);
  const char* fail = nullptr;
  if (!(w->bSockLib = NPC_F_SYS_SOCKET_InitSocketLib())) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_InitWorkData NPC_F_SYS_SOCKET_InitSocketLib fail.", 2);
    fail = "NPC_F_MPI_MON_AS_StartAlarmRecvServer NPC_F_MPI_MON_PR_ARWD_InitWorkData fail.";
  } else if (!NPC_F_TOOLS_QUEUE_InitQueue(&w->hQueue, NPC_D_MPI_MON_AS_QUEUE_SIZE)) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_InitWorkData NPC_F_TOOLS_QUEUE_InitQueue fail.", 2);
    fail = "NPC_F_MPI_MON_AS_StartAlarmRecvServer NPC_F_MPI_MON_PR_ARWD_InitWorkData fail.";
  } else {
    // Must come before the thread is created, since the worker tests the flag first and would end
    // at once.
    w->bRun.store(1);
    w->hThread = NPC_F_THREAD_CreateThread(WorkThread, w);
    if (!w->hThread) {
      w->bRun.store(0);
      NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_PR_ARWD_StartWorkThread NPC_F_THREAD_CreateThread fail.", 2);
      fail = "NPC_F_MPI_MON_AS_StartAlarmRecvServer NPC_F_MPI_MON_PR_ARWD_StartWorkThread fail.";
    }
  }
  if (fail) {
    NPC_F_LOG_SR_WriteLog(fail, 2);
    Free(w);
    return nullptr;
  }
  return w;
}

void NPC_F_MPI_MON_AS_StopAlarmRecvServer(NPC_HANDLE handle) {
  auto* w = static_cast<Work*>(handle);
  if (!w) return;
  {
    std::lock_guard<std::mutex> lk(w->stopMu);
    // Cleared under the mutex so the worker cannot test the flag, miss the notify and then sleep
    // out its wait.
    w->bRun.store(0);
  }
  w->stopCv.notify_all();
  // The worker has ended when this returns (grace time, then a join).
  NPC_F_THREAD_WaitExitThread(w->hThread, 1000);
  w->hThread = nullptr;
  // Frees the queue with any records not yet fetched, and the handle itself. No other thread may
  // still be inside a call with this handle.
  Free(w);
}

NPC_BOOL NPC_F_MPI_MON_AS_GetAlarmMsg(NPC_HANDLE handle, NPC_BYTE* buffer, NPC_INT waitMs) {
  auto* w = static_cast<Work*>(handle);
  if (!w) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_AS_GetAlarmMsg in_hAlarmRecvServer error.", 2);
    return 0;
  }
  if (!buffer) return 0;
  // The buffer must have room for a whole record of NPC_D_MPI_MON_PUSH_MSG_SIZE bytes; its size is
  // not passed in and cannot be checked.
  NPC_INT len = NPC_INT(NPC_D_MPI_MON_PUSH_MSG_SIZE);
  return NPC_F_TOOLS_QUEUE_GetData(w->hQueue, buffer, &len, waitMs) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_AS_QuerySrvConnState(NPC_HANDLE handle, NPC_INT* state) {
  auto* w = static_cast<Work*>(handle);
  if (!w) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_AS_QuerySrvConnState in_hAlarmRecvServer error.", 2);
    return 0;
  }
  NPC_INT s = w->iState.load();
  // Reduces the inner states to three: 2 logged in, 1 for the values 1 to 3 on the way there, 0
  // otherwise. A null state pointer is allowed and the call still returns 1.
  if (state) *state = s == NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGED_IN ? 2 : (s >= 1 && s <= 3 ? 1 : 0);
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_AS_IfShowInfoTraceInfo(NPC_HANDLE handle, NPC_INT flag) {
  auto* w = static_cast<Work*>(handle);
  if (!w) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_AS_IfShowInfoTraceInfo in_hAlarmRecvServer error.", 2);
    return 0;
  }
  // Atomic, so tracing can be switched while the worker runs; it affects only the Trace texts, not
  // the error log.
  w->iTrace.store(flag);
  return 1;
}
