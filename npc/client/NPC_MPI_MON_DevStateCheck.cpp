// The device-state checker: probes a device by opening a TCP connection to
// its address and port. Connects are non-blocking and looked at once a second
// with poll(); one that is not through 8 s after its start counts as
// unreachable. A result is reused for requests within 2 s of it. At most 64
// connects are under way; the probes beyond wait their turn, oldest first.
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// The timeout is tested in a pass that runs once a second, so a connect may last up to about a
// second longer than this before it is given up.
constexpr NPC_UINT64 kConnectTimeoutMs = 8000;
constexpr NPC_UINT64 kResultReuseMs = 2000;
constexpr NPC_INT kResultPutWaitMs = 100;

using Checker = _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA;
using Probe = _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_WORK_DATA;

// Sends one answer to the result queue. If the queue stays full for the whole wait, the answer is
// dropped with a log line and the checker goes on.
void PostResult(Checker* ck, const Probe& p) {
  NPC_BYTE rec[NPC_D_MPI_MON_DSCT_RECORD_SIZE];
  NPC_F_MPI_MON_DSCT_EncodeRecord(p.sAddr, p.usPort, p.usState, rec);
  if (!NPC_F_TOOLS_QUEUE_SetData(ck->hResultQueue, rec, NPC_INT(sizeof(rec)), kResultPutWaitMs))
    npc::LogF(2, "NPC_F_MPI_MON_CLT_DSCT_FinishCheck NPC_F_TOOLS_QUEUE_SetData fail.");
}

void Finish(Checker* ck, Probe* p, NPC_USHORT state) {
  // iPending counts exactly the probes that hold a socket, so it goes down only here, with the
  // close. Probes that failed before getting one were never counted.
  if (p->hSock) {
    NPC_F_SYS_SOCKET_Close(p->hSock);
    p->hSock = 0;
    ck->iPending--;
  }
  p->usState = state;
  // The record stays in the list with its state and time, so a repeated request can be answered
  // from it until DoTimer removes it.
  p->bFinished = true;
  p->tResultMs = npc::Clock::NowMs();
  PostResult(ck, *p);
}

// Starts one probe, or finishes it at once with state 0 if the address, the socket or the connect
// fails. A started connect is judged later by CheckConnect.
void StartConnect(Checker* ck, Probe* p) {
  char ip[16] = {};
  if (NPC_F_SYS_SOCKET_GetNetIpAddr(p->sAddr, ip) != 0) {
    Finish(ck, p, 0);
    return;
  }
  NPC_INT sock = NPC_F_SYS_SOCKET_Create(0);
  if (sock <= 0) {
    Finish(ck, p, 0);
    return;
  }
  p->tStartMs = npc::Clock::NowMs();
  ck->uConnectsStarted++;
  if (!NPC_F_SYS_SOCKET_SetBlockMode(sock, 0) || !NPC_F_SYS_SOCKET_StartConnect(sock, ip, p->usPort)) {
    // The socket is closed by hand because hSock is not set yet. Finish would neither see it nor
    // have a pending connect to count down.
    NPC_F_SYS_SOCKET_Close(sock);
    Finish(ck, p, 0);
    return;
  }
  p->hSock = sock;
  ck->iPending++;
}

// Finds the probe by address and port, or adds one, so repeated requests for a target share a
// single connect and its result.
void HandleRequest(Checker* ck, const NPC_BYTE* rec) {
  char addr[128];
  NPC_USHORT port = 0, unused = 0;
  NPC_F_MPI_MON_DSCT_DecodeRecord(rec, addr, &port, &unused);
  Probe* p = nullptr;
  for (auto& r : ck->records) {
    if (r.usPort == port && strncmp(r.sAddr, addr, sizeof(r.sAddr)) == 0) {
      p = &r;
      break;
    }
  }
  if (!p) {
    if (ck->records.size() >= NPC_D_MPI_MON_DSCT_MAX_RECORDS) {
      // The flag keeps a full list from logging each refused request. It is cleared when a new
      // probe fits again.
      if (!ck->bFullLogged)
        npc::LogF(2, "NPC_F_MPI_MON_CLT_DSCT_DoRequest %zu probes held: %s:%u answered "
                     "unreachable.", ck->records.size(), addr, unsigned(port));
      ck->bFullLogged = true;
      Probe refused;
      std::memcpy(refused.sAddr, addr, sizeof(refused.sAddr));
      refused.usPort = port;
      PostResult(ck, refused);
      return;
    }
    ck->bFullLogged = false;
    // New probes go to the front, which gives StartWaiting its order. The pointer is taken after
    // the insert, as the insert may move records.
    ck->records.insert(ck->records.begin(), Probe{});
    p = &ck->records.front();
    std::memcpy(p->sAddr, addr, sizeof(p->sAddr));
    p->usPort = port;
  }
  if (p->bFinished) {
    PostResult(ck, *p);
  } else if (!p->hSock && ck->iPending < NPC_D_MPI_MON_DSCT_MAX_CONNECTS) {
    StartConnect(ck, p);
  }
  // else: under way, or waiting for a free connect
}

// Starts waiting probes, oldest first (records are kept newest first), while
// connects are free.
void StartWaiting(Checker* ck) {
  for (auto it = ck->records.rbegin();
       it != ck->records.rend() && ck->iPending < NPC_D_MPI_MON_DSCT_MAX_CONNECTS; ++it) {
    if (!it->bFinished && !it->hSock) StartConnect(ck, &*it);
  }
}

// 1 connected, 0 failed, -1 still under way.
int CheckConnect(const Probe& p) {
  // A timeout of 0 makes poll() a mere look. A non-blocking connect that has ended, well or badly,
  // makes the socket writable, so SO_ERROR is needed to tell the two apart.
  struct pollfd pfd = {p.hSock, POLLOUT, 0};
  int r = poll(&pfd, 1, 0);
  if (r < 0) return 0;
  if (r == 0) return -1;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(p.hSock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
  return 1;
}

void DoTimer(Checker* ck) {
  const NPC_UINT64 sec = npc::Clock::NowSec();
  // The thread loop comes here many times a second. Comparing whole seconds lets one pass through
  // in each.
  if (sec == ck->tLastTimerSec) return;
  ck->tLastTimerSec = sec;
  const NPC_UINT64 now = npc::Clock::NowMs();
  for (auto it = ck->records.begin(); it != ck->records.end();) {
    if (it->bFinished) {
      if (now - it->tResultMs > kResultReuseMs) {
        it = ck->records.erase(it);
        continue;
      }
    } else if (it->hSock) {
      int r = CheckConnect(*it);
      // Results 0 and 1 become the probe's state directly. With -1 the probe goes on, unless its
      // time is up.
      if (r >= 0)
        Finish(ck, &*it, NPC_USHORT(r));
      else if (now - it->tStartMs >= kConnectTimeoutMs)
        Finish(ck, &*it, 0);
    }
    // Skipped after an erase, which already returned the next record.
    ++it;
  }
  // Runs after the loop so that connects freed in this pass are handed to waiting probes at once.
  StartWaiting(ck);
  ck->uTimerPasses++;
}

void ThreadProc(void* arg) {
  auto* ck = static_cast<Checker*>(arg);
  NPC_BYTE buf[NPC_D_MPI_MON_DSCT_RECORD_SIZE + 16];
  while (ck->bRunFlag.load()) {
    NPC_INT len = NPC_INT(sizeof(buf));
    // Only entries of exactly one record's length are requests. The empty entry sent by the stop
    // call ends the wait and is ignored here.
    if (NPC_F_TOOLS_QUEUE_GetData(ck->hRequQueue, buf, &len, 100) &&
        len == NPC_INT(NPC_D_MPI_MON_DSCT_RECORD_SIZE)) {
      HandleRequest(ck, buf);
      ck->uRequestsTaken++;
    }
    if (!ck->bRunFlag.load()) break;
    DoTimer(ck);
    ck->uLoops++;
  }
  // Probes still under way at the stop are closed without posting a result.
  for (auto& r : ck->records) {
    if (r.hSock) NPC_F_SYS_SOCKET_Close(r.hSock);
    r.hSock = 0;
  }
  ck->records.clear();
  ck->iPending = 0;
}

}  // namespace

NPC_BOOL NPC_F_MPI_MON_CLT_DSCT_StartDevStateCheckWorkThread(Checker* ck) {
  if (!ck) return 0;
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&ck->hRequQueue, NPC_D_MPI_MON_DSCT_QUEUE_SIZE) ||
      !NPC_F_TOOLS_QUEUE_InitQueue(&ck->hResultQueue, NPC_D_MPI_MON_DSCT_QUEUE_SIZE)) {
    NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hRequQueue);
    NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hResultQueue);
    return 0;
  }
  // Both queues and the run flag must be ready before the thread starts, since it reads them
  // straight away.
  NPC_F_SYS_SOCKET_InitSocketLib();
  ck->bRunFlag = 1;
  ck->hThread = NPC_F_THREAD_CreateThread(ThreadProc, ck);
  if (!ck->hThread) {
    ck->bRunFlag = 0;
    NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hRequQueue);
    NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hResultQueue);
    return 0;
  }
  return 1;
}

void NPC_F_MPI_MON_CLT_DSCT_StopDevStateCheckWorkThread(Checker* ck) {
  if (!ck) return;
  ck->bRunFlag = 0;
  if (ck->hThread) {
    // An empty entry wakes the thread from its wait at once.
    NPC_BYTE wake = 0;
    NPC_F_TOOLS_QUEUE_SetData(ck->hRequQueue, &wake, 0, 0);
    // The queues are freed after this wait, as the thread reads one and writes the other.
    NPC_F_THREAD_WaitExitThread(ck->hThread, 1000);
    ck->hThread = nullptr;
  }
  NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hRequQueue);
  NPC_F_TOOLS_QUEUE_FreeQueue(&ck->hResultQueue);
}

NPC_BOOL NPC_F_MPI_MON_CLT_AddDevStateCheckDataToQueue(NPC_HANDLE handle, const NPC_CHAR* addr,
                                                       NPC_USHORT port) {
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(handle);
  // The address must leave room for its NUL in the 128-byte field, so 127 characters is the
  // longest taken. Success means the request was queued; the state arrives later through the
  // result queue.
  if (!c || !addr || !*addr || strlen(addr) >= 128 || !c->tChecker.hRequQueue) return 0;
  NPC_BYTE rec[NPC_D_MPI_MON_DSCT_RECORD_SIZE];
  NPC_F_MPI_MON_DSCT_EncodeRecord(addr, port, 0, rec);
  return NPC_F_TOOLS_QUEUE_SetData(c->tChecker.hRequQueue, rec, NPC_INT(sizeof(rec)), 0);
}
