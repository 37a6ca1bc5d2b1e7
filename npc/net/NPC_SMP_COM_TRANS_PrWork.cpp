#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

constexpr NPC_INT kFront = NPC_D_SMP_COM_FRONT_SIZE;
constexpr NPC_INT kNetHead = NPC_D_SMP_COM_NET_HEAD_SIZE;
constexpr NPC_INT kRecvSize = 4096;
constexpr NPC_INT kPart = NPC_D_SYS_SOCKET_MAX_PART;
constexpr uint64_t kHeartbeatMs = uint64_t(NPC_D_SMP_COM_TRANS_HEARTBEAT_SEC) * 1000;
constexpr uint64_t kSilenceMs = 3 * kHeartbeatMs;
constexpr NPC_INT kFirstTryMs = 4000;
constexpr NPC_INT kTryStepMs = 2000;

void LogFail(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// Requests are written in parts of 1460 bytes; without this the last short
// part of a request waits for the peer's delayed acknowledgement.
void NoDelay(NPC_INT s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct FreeDeleter {
  void operator()(NPC_BYTE* p) const { std::free(p); }
};
using Block = std::unique_ptr<NPC_BYTE, FreeDeleter>;

// A request: the 40-byte front (coding flags 0) and the body. Null when
// memory runs out.
Block BuildRequest(uint32_t funcId, uint32_t transId, uint32_t serial, const NPC_BYTE* body,
                   NPC_INT bodyLen, NPC_INT* total) {
  NPC_BYTE* at = nullptr;
  Block p(NPC_F_MON_COM_PACKET_SetPacketHead(NPC_D_SMP_COM_PACKET_TYPE_REQUEST, funcId, transId,
                                             serial, 0, uint32_t(bodyLen), total, &at));
  if (p && bodyLen > 0) std::memcpy(at, body, size_t(bodyLen));
  return p;
}

// Decodes one whole packet in place (which clears its coding flags, so an
// echo never claims to be coded) and reads its head. True for a heartbeat;
// a heartbeat request is turned into its answer and *echo set.
bool OpenPacket(NPC_BYTE* p, uint32_t size, _NPC_S_SMP_COM_PACKET_HEAD* head, bool* echo) {
  NPC_F_COM_PACKET_DecodePacket(p, size);
  NPC_F_COM_PACKET_ReadPacketHead(p + kNetHead, size - kNetHead, head);
  *echo = false;
  if (head->dwFuncId != NPC_D_SMP_COM_FUNC_HEARTBEAT) return false;
  if (head->usPacketType == NPC_D_SMP_COM_PACKET_TYPE_REQUEST) {
    npc::WrLe16(p + kNetHead + 2, NPC_D_SMP_COM_PACKET_TYPE_RESPONSE);
    *echo = true;
  }
  return true;
}

// Outcome of looking at the front of the accumulated bytes.
enum class Frame { kNeedMore, kWhole, kBadFlag, kBadSize, kTooMuch };

// The framing guards shared by the client thread and the one-shot call.
Frame CheckFrame(const NPC_BYTE* data, size_t have, uint32_t* size) {
  if (have < size_t(kNetHead)) return Frame::kNeedMore;
  if (npc::RdLe32(data) != NPC_D_SMP_COM_NET_HEAD_FLAG) return Frame::kBadFlag;
  *size = npc::RdLe32(data + 4);
  if (*size < uint32_t(kFront)) return Frame::kBadSize;
  if (have >= *size) return Frame::kWhole;
  if (have >= size_t(NPC_D_SMP_COM_TRANS_MAX_BUFFERED)) return Frame::kTooMuch;
  return Frame::kNeedMore;
}

struct WaitSlot {
  bool inUse = false;
  NPC_HANDLE event = nullptr;  // manual reset
  uint32_t transId = 0;
  uint32_t serial = 0;
  int32_t result = 0;
  bool answered = false;
  bool linkDropped = false;
  std::vector<NPC_BYTE> answer;
};

struct TimerSlot {
  bool inUse = false;
  NPC_DWORD id = 0;
  NPC_PVOID user = nullptr;
  NPC_SMP_COM_TRANS_TIMER_CALLBACK callback = nullptr;
  NPC_INT periodSec = 0;
  uint64_t lastRunSec = 0;
  uint64_t gen = 0;  // tells a reused slot from the timer it held before
};

enum class SendResult { kOut, kPending, kNotConnected, kFailed };

}  // namespace

struct _NPC_S_SMP_COM_TRANS_WORK_DATA {
  std::atomic<NPC_BOOL> bRunFlag{0};
  NPC_HANDLE hThread = nullptr;
  // The thread's pauses wait on this; a stop clears bRunFlag under stopMu
  // and wakes them.
  std::mutex stopMu;
  std::condition_variable stopCv;

  std::string serverAddr;  // guarded by lock A
  NPC_USHORT usServerPort = 0;

  NPC_SMP_COM_TRANS_DATA_CALLBACK dataCallback = nullptr;
  NPC_PVOID dataUser = nullptr;
  bool bWithAutoConnect = false;
  NPC_SMP_COM_TRANS_STATE_CALLBACK stateCallback = nullptr;  // guarded by lock A
  NPC_PVOID stateUser = nullptr;
  std::atomic<NPC_BOOL> bAutoReconnect{0};
  std::atomic<NPC_BOOL> bReconnectRequested{0};

  // ---- guarded by lock A
  NPC_INT hSock = 0;         // above 0 while connected
  uint32_t linkGen = 0;      // changes with every socket taken or dropped
  NPC_INT linkState = 0;     // 0 idle, 1 thread connect running, 2 connected by the thread
  std::vector<NPC_INT> socketsToClose;  // dropped, closed by the thread
  bool bThreadCloses = false;           // set once the thread exists
  NPC_CHAR szLocalIp[40] = {};
  NPC_USHORT usLocalPort = 0;
  uint32_t transCounter = 0;
  uint32_t serialCounter = 0;
  WaitSlot slots[NPC_D_SMP_COM_TRANS_WAIT_SLOTS];
  TimerSlot timers[NPC_D_SMP_COM_TRANS_TIMER_SLOTS];
  uint64_t lastHeartbeatMs = 0;  // 0: none noted yet
  uint64_t lastRecvMs = 0;       // 0 while not connected
  uint64_t lastConnectMs = 0;
  bool bConnectTried = false;
  uint64_t lastTimerPassSec = UINT64_MAX;
  uint64_t timerGen = 0;
  // The timer whose callback runs now (slot -1: none), and on which thread.
  int runningTimerSlot = -1;
  uint64_t runningTimerGen = 0;
  std::thread::id runningTimerThread;
  std::condition_variable timerDone;  // with lock A: a callback returned
  std::vector<NPC_BYTE> pending;  // bytes not yet written; what went out is removed at once
  uint32_t dropCount = 0;

  std::mutex lockA;
  NPC_HANDLE hSendEmpty = nullptr;  // manual reset, set while nothing is pending
  std::mutex lockB;

  // ---- the thread's own
  NPC_BYTE recvBuf[kRecvSize];
  NPC_INT recvLen = 0;
  std::vector<NPC_BYTE> accum;
  uint32_t accumGen = 0;
  bool bLinkWasUp = false;

  ~_NPC_S_SMP_COM_TRANS_WORK_DATA() {
    for (auto& s : slots) NPC_F_THREAD_Event_Destroy(s.event);
    NPC_F_THREAD_Event_Destroy(hSendEmpty);
  }
};

using Work = _NPC_S_SMP_COM_TRANS_WORK_DATA;

namespace {

size_t PendingBytes(const Work& w) { return w.pending.size(); }

// Memory of a backlog is given back once it is gone.
constexpr size_t kPendingKeep = 256 * 1024;

void ClearPending(Work& w) {
  if (w.pending.capacity() > kPendingKeep)
    std::vector<NPC_BYTE>().swap(w.pending);
  else
    w.pending.clear();
  NPC_F_THREAD_Event_SetEvent(w.hSendEmpty);
}

// Lock A held. The descriptor is shut down at once and closed later by the
// thread, so a receive in progress never meets a reused descriptor number.
void DropConnectionLocked(Work& w) {
  if (w.hSock > 0) {
    shutdown(w.hSock, SHUT_RDWR);
    if (w.bThreadCloses)
      w.socketsToClose.push_back(w.hSock);
    else
      NPC_F_SYS_SOCKET_Close(w.hSock);
    w.hSock = 0;
    NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_DisConnect the server link is disconnected.");
  }
  ++w.linkGen;
  ++w.dropCount;
  ClearPending(w);
  w.lastRecvMs = 0;
  w.linkState = 0;
  // Callers waiting for answers learn at once that none will come.
  for (auto& s : w.slots) {
    if (s.inUse && !s.answered) {
      s.linkDropped = true;
      NPC_F_THREAD_Event_SetEvent(s.event);
    }
  }
}

void DropConnection(Work& w) {
  std::lock_guard<std::mutex> lk(w.lockA);
  DropConnectionLocked(w);
}

// Writes data in pieces of at most 1460 bytes until done or the socket would
// block; every piece but the last is marked as having more behind it, so the
// kernel can put a whole packet into one segment. *written: bytes taken.
// 0 all written, -1 would block, -2 hard error.
int WritePieces(NPC_INT sock, const NPC_BYTE* data, size_t length, size_t* written) {
  size_t off = 0;
  int rc = 0;
  while (off < length) {
    size_t n = length - off < size_t(kPart) ? length - off : size_t(kPart);
    int flags = MSG_NOSIGNAL | (off + n < length ? MSG_MORE : 0);
    ssize_t r = send(sock, data + off, n, flags);
    if (r > 0) {
      off += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    rc = (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? -1 : -2;
    break;
  }
  *written = off;
  return rc;
}

// Lock A held. Writes pending bytes until done or the socket would block.
void FlushLocked(Work& w) {
  if (w.hSock <= 0) return;
  size_t written = 0;
  int r = WritePieces(w.hSock, w.pending.data(), w.pending.size(), &written);
  // The written prefix goes at once, so the buffer holds only unsent bytes
  // and the pending limit bounds its memory.
  w.pending.erase(w.pending.begin(), w.pending.begin() + std::ptrdiff_t(written));
  if (r == -2) {
    LogFail("NPC_F_SMP_COM_TRANS_PR_DoTcpSendEvent send fail.");
    DropConnectionLocked(w);
    return;
  }
  if (PendingBytes(w) == 0) ClearPending(w);
}

// Lock A held. Writes one packet, keeping what the socket does not take.
SendResult SendLocked(Work& w, const NPC_BYTE* data, size_t length) {
  if (w.hSock <= 0) return SendResult::kNotConnected;
  if (PendingBytes(w) > 0) {
    if (PendingBytes(w) > size_t(NPC_D_SMP_COM_TRANS_MAX_PENDING)) {
      LogFail("NPC_F_SMP_COM_TRANS_PR_SendData pending data too large.");
      DropConnectionLocked(w);
      return SendResult::kFailed;
    }
    w.pending.insert(w.pending.end(), data, data + length);
  } else {
    size_t off = 0;
    if (WritePieces(w.hSock, data, length, &off) == -2) {
      LogFail("NPC_F_SMP_COM_TRANS_PR_SendData send fail.");
      DropConnectionLocked(w);
      return SendResult::kFailed;
    }
    if (off == length) return SendResult::kOut;
    w.pending.assign(data + off, data + length);
  }
  NPC_F_THREAD_Event_ResetEvent(w.hSendEmpty);
  return SendResult::kPending;
}

// A caller's send: one sender at a time, waiting up to waitMs for the
// packet to be fully written.
SendResult SendFromCaller(Work& w, const NPC_BYTE* data, size_t length, NPC_INT waitMs) {
  std::lock_guard<std::mutex> lb(w.lockB);
  uint32_t drops;
  {
    std::lock_guard<std::mutex> la(w.lockA);
    SendResult r = SendLocked(w, data, length);
    if (r != SendResult::kPending) return r;
    drops = w.dropCount;
  }
  NPC_F_THREAD_Event_Wait(w.hSendEmpty, waitMs);
  std::lock_guard<std::mutex> la(w.lockA);
  if (w.dropCount != drops) return SendResult::kFailed;
  return PendingBytes(w) == 0 ? SendResult::kOut : SendResult::kFailed;
}

// Lock A held. Transaction ids: bit 31 set for a waited call, clear for a
// request without an answer; bits 24-30 random, bits 0-23 the counter.
void NextIds(Work& w, bool waited, uint32_t* transId, uint32_t* serial) {
  uint32_t random7 = npc::Random32() & 0x7Fu;
  uint32_t id = (random7 << 24) | (w.transCounter & 0xFFFFFFu);
  if (waited) id |= 0x80000000u;
  *transId = id;
  *serial = w.serialCounter++;
  ++w.transCounter;
}

// ---------------------------------------------------------------- connecting

// Makes a non-blocking socket and starts a connect to the current address.
// Resolution and socket failures are logged; 0 or less on failure.
NPC_INT StartSocket(Work& w, const char* func) {
  std::string addr;
  NPC_USHORT port;
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    addr = w.serverAddr;
    port = w.usServerPort;
  }
  NPC_CHAR ip[16] = {};
  if (NPC_F_SYS_SOCKET_GetNetIpAddr(addr.c_str(), ip) != 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_GetNetIpAddr fail.", func);
    return 0;
  }
  NPC_INT s = NPC_F_SYS_SOCKET_Create(NPC_FALSE);
  if (s <= 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", func);
    return 0;
  }
  NoDelay(s);
  if (!NPC_F_SYS_SOCKET_SetBlockMode(s, NPC_FALSE) ||
      !NPC_F_SYS_SOCKET_StartConnect(s, ip, port)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_StartConnect fail.", func);
    NPC_F_SYS_SOCKET_Close(s);
    return 0;
  }
  return s;
}

// Step 5 of a connect: keep the connected socket.
bool FinishConnect(Work& w, NPC_INT s, const char* func) {
  NPC_CHAR ip[40] = {};
  NPC_USHORT port = 0;
  if (!NPC_F_SYS_SOCKET_GetSocketLocalAddr(s, ip, &port)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_GetSocketLocalAddr fail.", func);
    NPC_F_SYS_SOCKET_Close(s);
    return false;
  }
  npc::InfoF("%s connect server success.", func);
  std::lock_guard<std::mutex> lk(w.lockA);
  if (w.hSock > 0) DropConnectionLocked(w);
  std::memcpy(w.szLocalIp, ip, sizeof w.szLocalIp);
  w.usLocalPort = port;
  w.hSock = s;
  ++w.linkGen;
  ClearPending(w);
  w.lastRecvMs = npc::Clock::NowMs();
  return true;
}

// The first connection of NPC_F_SMP_COM_TRANS_StartClient: tries of 4 s,
// 6 s, 8 s ... while each try is shorter than the budget still left.
bool ConnectServer(Work& w, NPC_INT budgetMs) {
  const char* kFunc = "NPC_F_SMP_COM_TRANS_PR_ConnectServer";
  DropConnection(w);
  NPC_INT tryMs = kFirstTryMs;
  while (budgetMs > 0) {
    NPC_INT s = StartSocket(w, kFunc);
    if (s <= 0) return false;
    int r = npc::WaitConnectFor(s, tryMs);
    if (r == 0) return FinishConnect(w, s, kFunc);
    NPC_F_SYS_SOCKET_Close(s);
    if (r != 1) {
      npc::LogF(2, "%s connect server fail.", kFunc);
      return false;
    }
    if (tryMs >= budgetMs) {
      npc::LogF(2, "%s connect server time out (%d ms), give up.", kFunc, int(tryMs));
      return false;
    }
    npc::LogF(2, "%s connect server time out (%d ms), retry.", kFunc, int(tryMs));
    budgetMs -= tryMs;
    tryMs += kTryStepMs;
  }
  return false;
}

// The thread's connect (auto-connect and requested reconnects).
bool ThreadConnect(Work& w) {
  const char* kFunc = "NPC_F_SMP_COM_TRANS_PR_ThreadConnectServer";
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    if (w.hSock > 0) {
      NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_ThreadConnectServer already connected.");
      return true;
    }
  }
  NPC_INT s = StartSocket(w, kFunc);
  if (s <= 0) return false;
  int r = npc::WaitConnectFor(s, NPC_D_SMP_COM_TRANS_THREAD_CONNECT_MS, &w.bRunFlag);
  if (r == 0) return FinishConnect(w, s, kFunc);
  NPC_F_SYS_SOCKET_Close(s);
  if (r == 3)
    npc::LogF(2, "%s connect abandoned, the client stops.", kFunc);
  else if (r == 1)
    npc::LogF(2, "%s connect server time out.", kFunc);
  else
    npc::LogF(2, "%s connect server fail.", kFunc);
  return false;
}

void SetLinkState(Work& w, NPC_INT state) {
  std::lock_guard<std::mutex> lk(w.lockA);
  w.linkState = state;
}

void ReportState(Work& w, NPC_INT state) {
  NPC_SMP_COM_TRANS_STATE_CALLBACK cb;
  NPC_PVOID user;
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    cb = w.stateCallback;
    user = w.stateUser;
  }
  if (state == 1) w.bLinkWasUp = true;
  if (cb) cb(user, state);
}

// At most one attempt every 4 s.
bool AutoConnect(Work& w, bool reconnect) {
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    if (w.hSock > 0) return true;
    uint64_t now = npc::Clock::NowMs();
    if (w.bConnectTried && now - w.lastConnectMs < uint64_t(NPC_D_SMP_COM_TRANS_RECONNECT_GAP_MS))
      return false;
    w.bConnectTried = true;
    w.lastConnectMs = now;
    w.linkState = 1;
  }
  // Logged once per attempt, not on every pass between attempts.
  if (reconnect) NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_Work auto reconnect the server.");
  bool ok = ThreadConnect(w);
  SetLinkState(w, ok ? 2 : 0);
  return ok;
}

bool RequestedReconnect(Work& w) {
  ReportState(w, 0);
  w.bLinkWasUp = false;
  SetLinkState(w, 1);
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    w.bConnectTried = true;
    w.lastConnectMs = npc::Clock::NowMs();
  }
  bool ok = ThreadConnect(w);
  SetLinkState(w, ok ? 2 : 0);
  if (ok) ReportState(w, 1);
  return ok;
}

// ---------------------------------------------------------------- thread rules

void HeartbeatRule(Work& w) {
  std::lock_guard<std::mutex> lk(w.lockA);
  if (w.linkState != 2) return;
  uint64_t now = npc::Clock::NowMs();
  if (w.lastHeartbeatMs == 0) w.lastHeartbeatMs = now;
  if (now - w.lastHeartbeatMs >= kHeartbeatMs) {
    w.lastHeartbeatMs = now;
    NPC_INT total = 0;
    Block hb = BuildRequest(NPC_D_SMP_COM_FUNC_HEARTBEAT, 0, 0, nullptr, 0, &total);
    if (w.hSock > 0 && hb) SendLocked(w, hb.get(), size_t(total));
  }
  if (w.hSock > 0 && w.lastRecvMs != 0 && now - w.lastRecvMs >= kSilenceMs) {
    LogFail("NPC_F_SMP_COM_TRANS_PR_CheckHeartbeat heartbeat time out.");
    DropConnectionLocked(w);
  }
}

// Runs the due timers with no lock held. A timer stopped while the pass runs
// is not called any more, and NPC_F_SMP_COM_TRANS_StopTimer waits for a
// callback in progress (unless the callback stops a timer itself).
void RunTimers(Work& w) {
  struct Due {
    int slot;
    uint64_t gen;
  };
  Due due[NPC_D_SMP_COM_TRANS_TIMER_SLOTS];
  int n = 0;
  std::unique_lock<std::mutex> lk(w.lockA);
  uint64_t now = npc::Clock::NowSec();
  if (now == w.lastTimerPassSec) return;
  w.lastTimerPassSec = now;
  for (int i = 0; i < NPC_D_SMP_COM_TRANS_TIMER_SLOTS; ++i) {
    TimerSlot& t = w.timers[i];
    if (!t.inUse || now - t.lastRunSec < uint64_t(t.periodSec > 0 ? t.periodSec : 0)) continue;
    t.lastRunSec = now;
    due[n++] = {i, t.gen};
  }
  for (int i = 0; i < n; ++i) {
    const TimerSlot& t = w.timers[due[i].slot];
    if (!t.inUse || t.gen != due[i].gen || !t.callback) continue;  // stopped meanwhile
    NPC_SMP_COM_TRANS_TIMER_CALLBACK cb = t.callback;
    NPC_DWORD id = t.id;
    NPC_PVOID user = t.user;
    w.runningTimerSlot = due[i].slot;
    w.runningTimerGen = due[i].gen;
    w.runningTimerThread = std::this_thread::get_id();
    lk.unlock();
    cb(id, user);
    lk.lock();
    w.runningTimerSlot = -1;
    w.timerDone.notify_all();
  }
}

// One received packet, decoded in place; p[0..size) is the whole packet.
void HandlePacket(Work& w, NPC_BYTE* p, uint32_t size, uint32_t gen) {
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    if (gen != w.linkGen) return;
    w.lastRecvMs = npc::Clock::NowMs();
  }
  _NPC_S_SMP_COM_PACKET_HEAD head;
  bool echo = false;
  if (OpenPacket(p, size, &head, &echo)) {
    if (echo) {
      std::lock_guard<std::mutex> lk(w.lockA);
      if (gen == w.linkGen) SendLocked(w, p, size);
    }
    return;
  }
  if (head.usPacketType == NPC_D_SMP_COM_PACKET_TYPE_RESPONSE && (head.dwTransId & 0x80000000u)) {
    std::lock_guard<std::mutex> lk(w.lockA);
    for (auto& s : w.slots) {
      if (s.inUse && !s.answered && s.transId == head.dwTransId &&
          s.serial == head.dwTransSerial) {
        s.answer.assign(p + kFront, p + size);
        s.result = head.iResult;
        s.answered = true;
        NPC_F_THREAD_Event_SetEvent(s.event);
        return;
      }
    }
    NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_DoRecvTrans no find.");
    return;
  }
  if (w.dataCallback) w.dataCallback(w.dataUser, p + kNetHead, NPC_INT(size - kNetHead));
}

// Parses the accumulated bytes of the link generation gen.
void ParseAccum(Work& w, uint32_t gen) {
  size_t off = 0;
  while (w.bRunFlag.load()) {
    uint32_t size = 0;
    Frame f = CheckFrame(w.accum.data() + off, w.accum.size() - off, &size);
    if (f == Frame::kNeedMore) break;
    if (f == Frame::kWhole) {
      HandlePacket(w, w.accum.data() + off, size, gen);
      off += size;
      continue;
    }
    w.accum.clear();
    off = 0;
    if (f == Frame::kBadFlag)
      LogFail("NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error.");
    else
      LogFail("NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error.");
    std::lock_guard<std::mutex> lk(w.lockA);
    if (gen == w.linkGen) DropConnectionLocked(w);
    break;
  }
  if (off > 0) w.accum.erase(w.accum.begin(), w.accum.begin() + std::ptrdiff_t(off));
}

// The thread's pause of ms clock time, cut short by a stop: a stop never
// waits for the clock to move (a test's manual clock may stand still while
// the client is stopped).
void Pause(Work& w, uint64_t ms) {
  std::unique_lock<std::mutex> lk(w.stopMu);
  npc::Clock::WaitFor(lk, w.stopCv, int64_t(ms), [&w] { return !w.bRunFlag.load(); });
}

// Waits up to 20 ms for the socket; flushes and receives.
void WaitSocketEvents(Work& w) {
  NPC_INT s;
  uint32_t gen;
  bool wantWrite;
  std::vector<NPC_INT> toClose;
  {
    std::lock_guard<std::mutex> lk(w.lockA);
    toClose.swap(w.socketsToClose);
    s = w.hSock;
    gen = w.linkGen;
    wantWrite = PendingBytes(w) > 0;
  }
  for (NPC_INT c : toClose) NPC_F_SYS_SOCKET_Close(c);
  if (gen != w.accumGen) {
    w.accum.clear();
    w.accumGen = gen;
  }
  if (s <= 0) {
    Pause(w, 20);
    return;
  }
  // 20 ms of clock time, so a scaled clock in tests speeds the loop up too.
  short revents = 0;
  int r = npc::PollSocketFor(s, short(POLLIN | (wantWrite ? POLLOUT : 0)), 20, &revents,
                             &w.bRunFlag);
  if (r < 0) {
    LogFail("NPC_F_SMP_COM_TRANS_PR_DoNetEvent poll fail.");
    std::lock_guard<std::mutex> lk(w.lockA);
    if (gen == w.linkGen) DropConnectionLocked(w);
    return;
  }
  if (r == 0) return;
  if (revents & POLLOUT) {
    std::lock_guard<std::mutex> lk(w.lockA);
    if (gen == w.linkGen) FlushLocked(w);
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    NPC_INT len = kRecvSize;
    NPC_INT result = 0;
    if (NPC_F_SYS_SOCKET_Recv(s, w.recvBuf, &len, &result, nullptr, 0)) {
      w.recvLen = len;
      w.accum.insert(w.accum.end(), w.recvBuf, w.recvBuf + len);
      ParseAccum(w, gen);
    } else if (result != 1) {
      if (result == 0)
        NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_DoTcpRecvEvent peer close.");
      else
        LogFail("NPC_F_SMP_COM_TRANS_PR_DoTcpRecvEvent NPC_F_SYS_SOCKET_Recv fail.");
      std::lock_guard<std::mutex> lk(w.lockA);
      if (gen == w.linkGen) DropConnectionLocked(w);
    }
  }
}

bool Connected(Work& w) {
  std::lock_guard<std::mutex> lk(w.lockA);
  return w.hSock > 0;
}

void ClientThread(void* arg) {
  Work& w = *static_cast<Work*>(arg);
  npc::Clock::SetWaiterName("trans-client");
  if (w.bWithAutoConnect) ReportState(w, AutoConnect(w, false) ? 1 : 0);
  while (w.bRunFlag.load()) {
    HeartbeatRule(w);
    RunTimers(w);
    if (w.bReconnectRequested.exchange(0)) {
      DropConnection(w);
      NPC_F_LOG_SR_ShowInfo("NPC_F_SMP_COM_TRANS_PR_Work reconnect the server.");
      if (!RequestedReconnect(w)) {
        Pause(w, 100);
        continue;
      }
    }
    if (Connected(w)) {
      w.bLinkWasUp = true;
      WaitSocketEvents(w);
      continue;
    }
    if (w.bLinkWasUp) {
      w.bLinkWasUp = false;
      ReportState(w, 0);
    }
    if (w.bAutoReconnect.load()) {
      if (AutoConnect(w, true)) {
        ReportState(w, 1);
        WaitSocketEvents(w);
        continue;
      }
    }
    WaitSocketEvents(w);  // closes dropped sockets
    Pause(w, 80);
  }
}

// ---------------------------------------------------------------- life cycle

Work* Create(const NPC_CHAR* serverAddr, NPC_USHORT port, const char* func) {
  if (!serverAddr || std::strlen(serverAddr) >= 128) {
    npc::LogF(2, "%s in_pServerAddr error.", func);
    return nullptr;
  }
  auto* w = new (std::nothrow) Work;
  if (!w) {
    npc::LogF(2, "%s malloc fail.", func);
    return nullptr;
  }
  w->serverAddr = serverAddr;
  w->usServerPort = port;
  w->hSendEmpty = NPC_F_THREAD_Event_Create(NPC_TRUE, NPC_TRUE);
  if (!w->hSendEmpty) {
    npc::LogF(2, "%s NPC_F_THREAD_Event_Create fail.", func);
    delete w;
    return nullptr;
  }
  w->pending.reserve(kRecvSize);
  w->accum.reserve(2 * kRecvSize);
  NPC_F_SYS_SOCKET_InitSocketLib();
  return w;
}

bool StartThread(Work* w, const char* func) {
  w->bRunFlag = NPC_TRUE;
  {
    std::lock_guard<std::mutex> lk(w->lockA);
    w->bThreadCloses = true;
  }
  w->hThread = NPC_F_THREAD_CreateThread(ClientThread, w);
  if (!w->hThread) {
    npc::LogF(2, "%s NPC_F_THREAD_CreateThread fail.", func);
    w->bRunFlag = NPC_FALSE;
    return false;
  }
  return true;
}

// Stops the thread and drops the link; the record stays, so calls still
// inside it return (waiting callers learn at once that no answer comes).
void Shutdown(Work* w) {
  {
    std::lock_guard<std::mutex> lk(w->stopMu);
    w->bRunFlag = NPC_FALSE;
  }
  w->stopCv.notify_all();
  NPC_HANDLE thread;
  {
    std::lock_guard<std::mutex> lk(w->lockA);
    thread = w->hThread;
    w->hThread = nullptr;
  }
  DropConnection(*w);
  NPC_F_THREAD_WaitExitThread(thread, 5000);
  std::lock_guard<std::mutex> lk(w->lockA);
  w->bThreadCloses = false;
  for (NPC_INT s : w->socketsToClose) NPC_F_SYS_SOCKET_Close(s);
  w->socketsToClose.clear();
}

void Destroy(Work* w) {
  Shutdown(w);
  delete w;
}

Work* W(NPC_HANDLE h) { return static_cast<Work*>(h); }

}  // namespace

NPC_HANDLE NPC_F_SMP_COM_TRANS_StartClient(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                           NPC_SMP_COM_TRANS_DATA_CALLBACK dataCallback,
                                           NPC_PVOID user, NPC_INT) {
  const char* kFunc = "NPC_F_SMP_COM_TRANS_StartClient";
  Work* w = Create(serverAddr, port, kFunc);
  if (!w) return nullptr;
  w->dataCallback = dataCallback;
  w->dataUser = user;
  if (!ConnectServer(*w, NPC_D_SMP_COM_TRANS_FIRST_CONNECT_MS)) {
    npc::LogF(2, "%s NPC_F_SMP_COM_TRANS_PR_ConnectServer fail.", kFunc);
    Destroy(w);
    return nullptr;
  }
  if (!StartThread(w, kFunc)) {
    Destroy(w);
    return nullptr;
  }
  return w;
}

NPC_HANDLE NPC_F_SMP_COM_TRANS_StartClientEx(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                             NPC_SMP_COM_TRANS_DATA_CALLBACK dataCallback,
                                             NPC_PVOID user,
                                             NPC_SMP_COM_TRANS_STATE_CALLBACK stateCallback,
                                             NPC_PVOID stateUser, NPC_BOOL autoReconnect) {
  const char* kFunc = "NPC_F_SMP_COM_TRANS_StartClientEx";
  Work* w = Create(serverAddr, port, kFunc);
  if (!w) return nullptr;
  w->dataCallback = dataCallback;
  w->dataUser = user;
  w->stateCallback = stateCallback;
  w->stateUser = stateUser;
  w->bAutoReconnect = autoReconnect ? NPC_TRUE : NPC_FALSE;
  w->bWithAutoConnect = true;
  if (!StartThread(w, kFunc)) {
    Destroy(w);
    return nullptr;
  }
  return w;
}

void NPC_F_SMP_COM_TRANS_StopClient(NPC_HANDLE client) {
  if (Work* w = W(client)) Destroy(w);
}

void NPC_F_SMP_COM_TRANS_ShutdownClient(NPC_HANDLE client) {
  if (Work* w = W(client)) Shutdown(w);
}

NPC_BOOL NPC_F_SMP_COM_TRANS_SetServerAddr(NPC_HANDLE client, const NPC_CHAR* serverAddr,
                                           NPC_USHORT port) {
  Work* w = W(client);
  if (!w || !serverAddr || std::strlen(serverAddr) >= 128) {
    LogFail("NPC_F_SMP_COM_TRANS_SetServerAddr in_pServerAddr error.");
    return NPC_FALSE;
  }
  std::lock_guard<std::mutex> lk(w->lockA);
  w->serverAddr = serverAddr;
  w->usServerPort = port;
  DropConnectionLocked(*w);
  return NPC_TRUE;
}

void NPC_F_SMP_COM_TRANS_SetStateNotifyCallback(NPC_HANDLE client,
                                                NPC_SMP_COM_TRANS_STATE_CALLBACK callback,
                                                NPC_PVOID user) {
  Work* w = W(client);
  if (!w) return;
  std::lock_guard<std::mutex> lk(w->lockA);
  w->stateCallback = callback;
  w->stateUser = user;
}

void NPC_F_SMP_COM_TRANS_SetAutoReconnect(NPC_HANDLE client, NPC_BOOL on) {
  if (Work* w = W(client)) w->bAutoReconnect = on ? NPC_TRUE : NPC_FALSE;
}

void NPC_F_SMP_COM_TRANS_SetReConnect(NPC_HANDLE client) {
  if (Work* w = W(client)) w->bReconnectRequested = NPC_TRUE;
}

NPC_BOOL NPC_F_SMP_COM_TRANS_GetReConnectFlag(NPC_HANDLE client) {
  Work* w = W(client);
  return w ? w->bReconnectRequested.load() : NPC_FALSE;
}

NPC_BOOL NPC_F_SMP_COM_TRANS_CheckConnectState(NPC_HANDLE client) {
  Work* w = W(client);
  return w && Connected(*w) ? NPC_TRUE : NPC_FALSE;
}

NPC_INT NPC_F_SMP_COM_TRANS_CallRemoteProcess(NPC_HANDLE client, NPC_DWORD funcId,
                                              const NPC_BYTE* body, NPC_INT bodyLen,
                                              NPC_INT* result, NPC_BYTE** answer,
                                              NPC_INT* capacity, NPC_INT* length,
                                              NPC_INT waitMs) {
  Work* w = W(client);
  if (!w) {
    LogFail("NPC_F_SMP_COM_TRANS_CallRemoteProcess in_hTransClient is NULL.");
    return NPC_D_SMP_COM_TRANS_NO_HANDLE;
  }
  if (bodyLen < 0 || (bodyLen > 0 && !body) || bodyLen > NPC_D_SMP_COM_TRANS_MAX_PENDING) {
    LogFail("NPC_F_SMP_COM_TRANS_CallRemoteProcess in_pRequData error.");
    return NPC_D_SMP_COM_TRANS_SEND_FAIL;
  }
  WaitSlot* slot = nullptr;
  uint32_t transId = 0, serial = 0;
  {
    std::lock_guard<std::mutex> lk(w->lockA);
    if (w->hSock <= 0) return NPC_D_SMP_COM_TRANS_NOT_CONNECTED;
    for (auto& s : w->slots) {
      if (!s.inUse) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      LogFail("NPC_F_SMP_COM_TRANS_PR_CreateTrans no free pos.");
      return NPC_D_SMP_COM_TRANS_NO_SLOT;
    }
    if (!slot->event) slot->event = NPC_F_THREAD_Event_Create(NPC_TRUE, NPC_FALSE);
    if (!slot->event) {
      LogFail("NPC_F_SMP_COM_TRANS_PR_CreateTrans NPC_F_THREAD_Event_Create fail.");
      return NPC_D_SMP_COM_TRANS_NO_SLOT;
    }
    NPC_F_THREAD_Event_ResetEvent(slot->event);
    NextIds(*w, true, &transId, &serial);
    slot->transId = transId;
    slot->serial = serial;
    slot->result = 0;
    slot->answered = false;
    slot->linkDropped = false;
    slot->inUse = true;
  }
  NPC_INT rc = NPC_D_SMP_COM_TRANS_OK;
  NPC_INT total = 0;
  Block req = BuildRequest(funcId, transId, serial, body, bodyLen, &total);
  SendResult sr = req ? SendFromCaller(*w, req.get(), size_t(total), waitMs) : SendResult::kFailed;
  if (sr == SendResult::kNotConnected) {
    rc = NPC_D_SMP_COM_TRANS_NOT_CONNECTED;
  } else if (sr != SendResult::kOut) {
    rc = NPC_D_SMP_COM_TRANS_SEND_FAIL;
  } else {
    NPC_F_THREAD_Event_Wait(slot->event, waitMs);
  }
  std::lock_guard<std::mutex> lk(w->lockA);
  if (rc == NPC_D_SMP_COM_TRANS_OK) {
    if (slot->answered) {
      if (result) *result = slot->result;
      NPC_INT dummyLen = 0;
      if (!answer || !capacity ||
          !NPC_F_MEM_MG_SetDataToBuf(answer, capacity, length ? length : &dummyLen,
                                     slot->answer.data(), NPC_INT(slot->answer.size())))
        rc = NPC_D_SMP_COM_TRANS_COPY_FAIL;
    } else if (slot->linkDropped) {
      rc = NPC_D_SMP_COM_TRANS_NOT_CONNECTED;
    } else {
      rc = NPC_D_SMP_COM_TRANS_TIMEOUT;
    }
  }
  slot->inUse = false;
  slot->answered = false;
  slot->linkDropped = false;
  std::vector<NPC_BYTE>().swap(slot->answer);
  return rc;
}

NPC_BOOL NPC_F_SMP_COM_TRANS_SendRequData(NPC_HANDLE client, NPC_DWORD funcId,
                                          const NPC_BYTE* body, NPC_INT bodyLen,
                                          NPC_DWORD* transId, NPC_DWORD* transSerial,
                                          NPC_INT waitMs) {
  Work* w = W(client);
  if (!w || bodyLen < 0 || (bodyLen > 0 && !body) || bodyLen > NPC_D_SMP_COM_TRANS_MAX_PENDING)
    return NPC_FALSE;
  uint32_t id = 0, serial = 0;
  {
    std::lock_guard<std::mutex> lk(w->lockA);
    if (w->hSock <= 0) return NPC_FALSE;
    NextIds(*w, false, &id, &serial);
  }
  if (transId) *transId = id;
  if (transSerial) *transSerial = serial;
  NPC_INT total = 0;
  Block req = BuildRequest(funcId, id, serial, body, bodyLen, &total);
  return req && SendFromCaller(*w, req.get(), size_t(total), waitMs) == SendResult::kOut;
}

NPC_BOOL NPC_F_SMP_COM_TRANS_SendPacketData(NPC_HANDLE client, const NPC_BYTE* data,
                                            NPC_INT length, NPC_INT waitMs) {
  Work* w = W(client);
  if (!w || !data || length <= 0 || length > NPC_D_SMP_COM_TRANS_MAX_PENDING) return NPC_TRUE;
  if (!Connected(*w)) return NPC_TRUE;
  std::vector<NPC_BYTE> p(size_t(kNetHead) + size_t(length));
  _NPC_S_SMP_COM_NET_HEAD net;
  net.dwPacketSize = uint32_t(length + kNetHead);
  NPC_F_COM_PACKET_WriteNetHead(p.data(), net);
  std::memcpy(p.data() + kNetHead, data, size_t(length));
  if (SendFromCaller(*w, p.data(), p.size(), waitMs) != SendResult::kOut)
    LogFail("NPC_F_SMP_COM_TRANS_SendPacketData NPC_F_SMP_COM_TRANS_PR_SendData fail.");
  return NPC_TRUE;
}

void NPC_F_SMP_COM_TRANS_ReleaseDataBuf(NPC_BYTE* buffer) { std::free(buffer); }

NPC_BOOL NPC_F_SMP_COM_TRANS_StartTimer(NPC_HANDLE client, NPC_INT periodSec, NPC_DWORD timerId,
                                        NPC_SMP_COM_TRANS_TIMER_CALLBACK callback,
                                        NPC_PVOID user) {
  Work* w = W(client);
  if (!w) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(w->lockA);
  for (auto& t : w->timers) {
    if (t.inUse) continue;
    t.inUse = true;
    t.id = timerId;
    t.user = user;
    t.callback = callback;
    t.periodSec = periodSec;
    t.lastRunSec = npc::Clock::NowSec();
    t.gen = ++w->timerGen;
    return NPC_TRUE;
  }
  LogFail("NPC_F_SMP_COM_TRANS_PR_AddTimer no free pos.");
  return NPC_FALSE;
}

void NPC_F_SMP_COM_TRANS_StopTimer(NPC_HANDLE client, NPC_DWORD timerId) {
  Work* w = W(client);
  if (!w) return;
  std::unique_lock<std::mutex> lk(w->lockA);
  for (int i = 0; i < NPC_D_SMP_COM_TRANS_TIMER_SLOTS; ++i) {
    TimerSlot& t = w->timers[i];
    if (!t.inUse || t.id != timerId) continue;
    const uint64_t gen = t.gen;
    t = TimerSlot{};
    // Its callback may be running on the client's thread: wait for it to
    // return, unless this is that thread (a callback stopping a timer).
    if (w->runningTimerThread != std::this_thread::get_id())
      w->timerDone.wait(lk, [&] { return w->runningTimerSlot != i || w->runningTimerGen != gen; });
    return;
  }
}

NPC_BOOL NPC_F_SMP_COM_TRANS_GetSendBacklog(NPC_HANDLE client, NPC_INT* heldBytes,
                                            NPC_INT* unsentBytes) {
  Work* w = W(client);
  if (!w) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(w->lockA);
  if (heldBytes) *heldBytes = NPC_INT(w->pending.size());
  if (unsentBytes) *unsentBytes = NPC_INT(PendingBytes(*w));
  return NPC_TRUE;
}

// ---------------------------------------------------------------- one-shot call

NPC_INT NPC_F_SMP_COM_TRANS_DirectCallRemoteProcess(const NPC_CHAR* serverIp, NPC_USHORT port,
                                                    NPC_DWORD funcId, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_INT* result,
                                                    NPC_BYTE** answer, NPC_INT* capacity,
                                                    NPC_INT* length, NPC_INT ms) {
  const char* kFunc = "NPC_F_SMP_COM_TRANS_DirectCallRemoteProcess";
  if (!NPC_F_SYS_SOCKET_InitSocketLib()) return 9;
  if (!serverIp || bodyLen < 0 || (bodyLen > 0 && !body) ||
      bodyLen > NPC_D_SMP_COM_TRANS_MAX_PENDING) {
    npc::LogF(2, "%s in_pServerIpaddr or in_pRequData error.", kFunc);
    return 4;
  }
  // Connect: each try lowers the budget by its length; a refused try is
  // followed by a short pause so that a closed port is not hammered.
  const uint64_t start = npc::Clock::NowMs();
  auto left = [&]() -> int64_t { return int64_t(ms) - int64_t(npc::Clock::NowMs() - start); };
  NPC_INT s = 0;
  for (;;) {
    if (left() <= 0) {
      npc::LogF(2, "%s connect server time out.", kFunc);
      return 3;
    }
    s = NPC_F_SYS_SOCKET_Create(NPC_FALSE);
    if (s <= 0) {
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", kFunc);
      return 1;
    }
    if (!NPC_F_SYS_SOCKET_SetBlockMode(s, NPC_FALSE)) {
      NPC_F_SYS_SOCKET_Close(s);
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_SetBlockMode fail.", kFunc);
      return 2;
    }
    NoDelay(s);
    if (NPC_F_SYS_SOCKET_StartConnect(s, serverIp, port) &&
        npc::WaitConnectFor(s, left()) == 0)
      break;
    NPC_F_SYS_SOCKET_Close(s);
    s = 0;
    int64_t l = left();
    if (l > 0) npc::Clock::SleepMs(uint64_t(l < 100 ? l : 100));
  }

  auto finish = [&](NPC_INT rc) {
    NPC_F_SYS_SOCKET_Close(s);
    return rc;
  };
  NPC_INT total = 0;
  Block req = BuildRequest(funcId, 0, 0, body, bodyLen, &total);
  NPC_INT sendResult = 0;
  if (!req || !NPC_F_SYS_SOCKET_WaitSend(s, req.get(), total, &sendResult, nullptr, 0, ms)) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_WaitSend fail.", kFunc);
    return finish(4);
  }

  const uint64_t recvStart = npc::Clock::NowMs();
  std::vector<NPC_BYTE> acc;
  NPC_BYTE buf[kRecvSize];
  for (;;) {
    // Every whole packet first, then the next receive.
    size_t off = 0;
    for (;;) {
      uint32_t size = 0;
      Frame f = CheckFrame(acc.data() + off, acc.size() - off, &size);
      if (f == Frame::kNeedMore) break;
      if (f != Frame::kWhole) {
        npc::LogF(2, "%s received data error.", kFunc);
        return finish(5);
      }
      NPC_BYTE* p = acc.data() + off;
      off += size;
      _NPC_S_SMP_COM_PACKET_HEAD head;
      bool echo = false;
      if (OpenPacket(p, size, &head, &echo)) {
        NPC_INT r = 0;
        if (echo) NPC_F_SYS_SOCKET_WaitSend(s, p, NPC_INT(size), &r, nullptr, 0, 1000);
        continue;
      }
      if (head.dwFuncId == funcId && head.dwTransId == 0 && head.dwTransSerial == 0) {
        NPC_INT n = NPC_INT(size) - kFront;
        if (n <= 0) {
          npc::LogF(2, "%s answer without body.", kFunc);
          return finish(5);
        }
        if (result) *result = head.iResult;
        NPC_INT dummyLen = 0;
        if (!answer || !capacity ||
            !NPC_F_MEM_MG_SetDataToBuf(answer, capacity, length ? length : &dummyLen,
                                       p + kFront, n))
          return finish(5);
        return finish(0);
      }
    }
    if (off > 0) acc.erase(acc.begin(), acc.begin() + std::ptrdiff_t(off));

    int64_t rest = int64_t(ms) - int64_t(npc::Clock::NowMs() - recvStart);
    if (rest <= 0 || npc::PollSocketFor(s, POLLIN, rest) <= 0) {
      npc::LogF(2, "%s wait answer time out.", kFunc);
      return finish(5);
    }
    NPC_INT len = kRecvSize;
    NPC_INT r = 0;
    if (NPC_F_SYS_SOCKET_Recv(s, buf, &len, &r, nullptr, 0)) {
      acc.insert(acc.end(), buf, buf + len);
    } else if (r != 1) {
      npc::LogF(2, "%s NPC_F_SYS_SOCKET_Recv fail.", kFunc);
      return finish(5);
    }
  }
}
