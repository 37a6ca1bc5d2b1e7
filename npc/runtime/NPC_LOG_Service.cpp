/*
 * Runs two log outlets, each on its own thread that takes lines from a queue and writes them to
 * TCP sockets. Starting builds the queue and the thread's state first, then starts the thread, and
 * only then publishes the flag or pointer that the log call looks at, under the log mutex.
 * Stopping goes the other way: unpublish, clear the run flag, wait for the thread, then release
 * sockets, queue and buffer. The listen service lives in the process-wide log record, while the
 * upload client has a heap record of its own.
 */
#include "npc/runtime/NPC_LOG_Service.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_SocketWait.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

// Nothing in this module logs: both services are themselves log outputs, and
// a line written from here would feed itself back.

namespace {

// Applies to one client at a time. Clients are served in turn on one thread, so a client that does
// not read holds up the others for as long as this wait.
constexpr NPC_INT kServiceSendWaitMs = 2000;
constexpr NPC_INT kUpClientSendWaitMs = 4000;
constexpr NPC_INT kUpClientConnectMs = 12000;
constexpr NPC_INT kUpClientMaxRetrySec = 10;
constexpr uint64_t kServiceProbeMs = 5000;

// Reads and throws away up to n bytes. False when the peer closed, reset or
// failed; no data waiting is fine.
bool DiscardIncoming(NPC_INT sock, NPC_INT n) {
  NPC_BYTE buf[256];
  NPC_INT len = n < NPC_INT(sizeof buf) ? n : NPC_INT(sizeof buf);
  NPC_INT result = 0;
  if (NPC_F_SYS_SOCKET_Recv(sock, buf, &len, &result, nullptr, 0)) return true;
  // A failed receive with result 1 is the no-data case and counts as alive; any other result means
  // the connection is finished.
  return result == 1;
}

// Drains up to 64 bytes before sending, so a closed connection is found before the line is
// written. On false the socket is still open, and the caller has to close it and mark it unused.
bool SendLine(NPC_INT sock, const NPC_BYTE* line, NPC_INT length, NPC_INT waitMs) {
  if (!DiscardIncoming(sock, 64)) return false;
  NPC_INT result = 0;
  return NPC_F_SYS_SOCKET_WaitSend(sock, line, length, &result, nullptr, 0, waitMs) != 0;
}

// ---------------------------------------------------------------- listen service

void CloseSlot(_NPC_S_LOG_CLIENT_TCP_CONN_DATA& c) {
  NPC_F_SYS_SOCKET_Close(c.hSock);
  c.hSock = 0;
  c.bUsed = NPC_FALSE;
}

// Takes at most one connection per call. The listen socket is non-blocking, so the service loop is
// not held up here when nobody is connecting.
void AcceptOne(NPC_C_LOG_SR_DATA& d) {
  NPC_INT s = NPC_F_SYS_SOCKET_Accept(d.hListenSock, nullptr, nullptr);
  if (s <= 0) return;
  NPC_F_SYS_SOCKET_SetBlockMode(s, NPC_FALSE);
  for (auto& c : d.clients) {
    if (!c.bUsed) {
      c.bUsed = NPC_TRUE;
      c.hSock = s;
      return;
    }
  }
  NPC_F_SYS_SOCKET_Close(s);  // all slots taken
}

void ServiceThread(void* arg) {
  auto& d = *static_cast<NPC_C_LOG_SR_DATA*>(arg);
  // Names this thread's waits on the library clock, so Clock::AwaitBlocked("log-service") can tell
  // when it sleeps.
  npc::Clock::SetWaiterName("log-service");
  while (d.bServiceRunFlag.load()) {
    AcceptOne(d);

    NPC_INT len = 0;
    // Buffer and size are passed by address and kept in the record between passes, so one
    // allocation can serve many lines. A line taken while no client is connected is dropped: a new
    // client sees only what is dequeued after it was accepted.
    if (NPC_F_TOOLS_QUEUE_GetDataEx(d.hServiceQueue, &d.pServiceSendBuf, &len,
                                    &d.iServiceSendBufSize, 100) &&
        len > 0) {
      for (auto& c : d.clients) {
        if (c.bUsed && !SendLine(c.hSock, d.pServiceSendBuf, len, kServiceSendWaitMs))
          CloseSlot(c);
      }
    } else {
      npc::Clock::SleepMs(100);
    }

    uint64_t now = npc::Clock::NowMs();
    // Without log lines there are no sends that would reveal a closed connection, so this probe is
    // what frees the slots of departed clients in quiet periods.
    if (now - d.lastCheckMs >= kServiceProbeMs) {
      d.lastCheckMs = now;
      for (auto& c : d.clients) {
        if (c.bUsed && !DiscardIncoming(c.hSock, 256)) CloseSlot(c);
      }
    }
  }
}

// ---------------------------------------------------------------- upload client

bool UpClientConnect(_NPC_S_LOG_UPCLIENT_WORKDATA& c) {
  // The socket stays in a local until the hello is sent. The thread loop takes c.hSock > 0 as
  // ready for lines, so it must not see a connection that has not introduced itself.
  NPC_INT s = NPC_F_SYS_SOCKET_Create(NPC_FALSE);
  if (s <= 0) return false;
  // Non-blocking mode comes before the connect, so that the wait for it can be limited to 12 s and
  // can watch the run flag.
  bool ok = NPC_F_SYS_SOCKET_SetBlockMode(s, NPC_FALSE) &&
            NPC_F_SYS_SOCKET_StartConnect(s, c.szServerIp, c.usServerPort) &&
            npc::WaitConnectFor(s, kUpClientConnectMs, &c.bRunFlag) == 0;
  if (ok) {
    NPC_BYTE hello[NPC_D_LOG_UPC_HELLO_SIZE];
    NPC_F_LOG_UPC_BuildHello(c.szIdentity1, c.szIdentity2, hello);
    NPC_INT result = 0;
    ok = NPC_F_SYS_SOCKET_WaitSend(s, hello, sizeof hello, &result, nullptr, 0,
                                   kUpClientSendWaitMs) != 0;
  }
  if (!ok) {
    NPC_F_SYS_SOCKET_Close(s);
    return false;
  }
  c.hSock = s;
  return true;
}

void UpClientThread(void* arg) {
  auto& c = *static_cast<_NPC_S_LOG_UPCLIENT_WORKDATA*>(arg);
  npc::Clock::SetWaiterName("log-upload");
  while (c.bRunFlag.load()) {
    if (c.hSock <= 0) {
      uint64_t now = npc::Clock::NowMs();
      // The first attempt is immediate. The interval is raised before each attempt and measured
      // from the start of the previous one, so starting from 2 the gaps are 4, 6, 8, 10 and then
      // 10 s. A connect that itself used up the gap is followed by the next attempt after just the
      // 500 ms sleep below.
      if (!c.bTriedOnce || now - c.lastConnectMs >= uint64_t(c.iRetryIntervalSec) * 1000) {
        c.bTriedOnce = true;
        c.lastConnectMs = now;
        // The gap grows by 2 s per attempt up to 10 s and never shrinks.
        if (c.iRetryIntervalSec < kUpClientMaxRetrySec) c.iRetryIntervalSec += 2;
        UpClientConnect(c);
      }
    }
    if (c.hSock <= 0) {
      // The queue is not read while there is no connection, so lines logged meanwhile wait there,
      // up to its capacity of 200, and go out after the hello.
      npc::Clock::SleepMs(500);
      continue;
    }
    NPC_INT len = 0;
    if (NPC_F_TOOLS_QUEUE_GetDataEx(c.hLineQueue, &c.pSendBuf, &len, &c.iSendBufSize, 500) &&
        len > 0) {
      c.iSendDataLen = len;
      if (!SendLine(c.hSock, c.pSendBuf, len, kUpClientSendWaitMs)) {
        NPC_F_SYS_SOCKET_Close(c.hSock);  // the line is lost; step 1 reconnects
        c.hSock = 0;
      }
      c.iSendDataLen = 0;
    } else {
      npc::Clock::SleepMs(100);
    }
  }
}

// Call only when no thread uses the record. The record comes from new and the send buffer from the
// malloc family, hence the two ways of freeing.
void FreeUpClient(_NPC_S_LOG_UPCLIENT_WORKDATA* c) {
  NPC_F_SYS_SOCKET_Close(c->hSock);
  NPC_F_TOOLS_QUEUE_FreeQueue(&c->hLineQueue);
  std::free(c->pSendBuf);
  delete c;
}

}  // namespace

// ---------------------------------------------------------------- listen service

NPC_BOOL NPC_F_LOG_SR_StartLogService(NPC_USHORT port) {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  // A running service is left as it is, even when another port is asked for.
  if (d.bServiceRunning) return NPC_TRUE;
  NPC_HANDLE queue = nullptr;
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&queue, NPC_D_LOG_SERVICE_QUEUE_SIZE)) return NPC_FALSE;
  NPC_F_SYS_SOCKET_InitSocketLib();
  d.bSocketLibInit = true;
  NPC_INT s = NPC_F_SYS_SOCKET_Create(NPC_FALSE);
  NPC_USHORT bound = 0;
  // The address is read back after binding because port 0 lets the system choose; bound then holds
  // the real port.
  bool ok = s > 0 && NPC_F_SYS_SOCKET_SetBlockMode(s, NPC_FALSE) &&
            NPC_F_SYS_SOCKET_Bind(s, "127.0.0.1", port) && NPC_F_SYS_SOCKET_Listen(s) &&
            NPC_F_SYS_SOCKET_GetSocketLocalAddr(s, nullptr, &bound);
  if (!ok) {
    NPC_F_SYS_SOCKET_Close(s);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue);
    return NPC_FALSE;
  }
  d.hListenSock = s;
  d.usServicePort = bound;
  d.lastCheckMs = npc::Clock::NowMs();
  std::memset(d.clients, 0, sizeof d.clients);
  d.hServiceQueue = queue;
  // Must be set before the thread exists, or its loop could end on the first test. The queue and
  // listen socket are stored earlier for the same reason.
  d.bServiceRunFlag = NPC_TRUE;
  d.hServiceThread = NPC_F_THREAD_CreateThread(ServiceThread, &d);
  if (!d.hServiceThread) {
    d.bServiceRunFlag = NPC_FALSE;
    NPC_F_SYS_SOCKET_Close(s);
    d.hListenSock = -1;
    d.usServicePort = 0;
    d.hServiceQueue = nullptr;
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue);
    return NPC_FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(d.mutex);  // the log call reads the flag under it
    d.bServiceRunning = true;
  }
  return NPC_TRUE;
}

void NPC_F_LOG_SR_StopLogService() {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  if (!d.bServiceRunning) return;
  {
    std::lock_guard<std::mutex> lk(d.mutex);
    d.bServiceRunning = false;  // no further lines are queued
  }
  d.bServiceRunFlag = NPC_FALSE;
  NPC_F_THREAD_WaitExitThread(d.hServiceThread, 1000);
  d.hServiceThread = nullptr;
  NPC_F_SYS_SOCKET_Close(d.hListenSock);
  d.hListenSock = -1;
  d.usServicePort = 0;
  // The clients' connections go with the service.
  for (auto& c : d.clients)
    if (c.bUsed) CloseSlot(c);
  NPC_F_TOOLS_QUEUE_FreeQueue(&d.hServiceQueue);
  std::free(d.pServiceSendBuf);
  // Pointer and size are reset together, so the next start begins without a buffer instead of with
  // a stale size.
  d.pServiceSendBuf = nullptr;
  d.iServiceSendBufSize = 0;
}

NPC_USHORT NPC_F_LOG_SR_GetLogServicePort() {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  return d.bServiceRunning ? d.usServicePort : NPC_USHORT(0);
}

// ---------------------------------------------------------------- upload client

void NPC_F_LOG_UPC_BuildHello(const NPC_CHAR* identity1, const NPC_CHAR* identity2,
                              NPC_BYTE* out) {
  // 4 bytes of magic and two 32-byte fields make the 68 bytes. The magic goes out as FF EF 01 FF,
  // and a null identity is written as an empty string.
  npc::ByteWriter w(out, NPC_D_LOG_UPC_HELLO_SIZE);
  w.Le32(NPC_D_LOG_UPC_HELLO_MAGIC);
  w.FixedStr(identity1 ? identity1 : "", 32);
  w.FixedStr(identity2 ? identity2 : "", 32);
}

// A non-null result means only that the thread was started. Connecting happens later on that
// thread, so an unreachable server shows up as retries, not as a failure here.
_NPC_S_LOG_UPCLIENT_WORKDATA* NPC_F_LOG_UPC_StartLogUpServer(const NPC_CHAR* identity1,
                                                             const NPC_CHAR* identity2,
                                                             const NPC_CHAR* serverIp,
                                                             NPC_USHORT port) {
  auto* c = new (std::nothrow) _NPC_S_LOG_UPCLIENT_WORKDATA;
  if (!c) return nullptr;
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&c->hLineQueue, NPC_D_LOG_UPC_QUEUE_SIZE)) {
    delete c;
    return nullptr;
  }
  NPC_F_SYS_SOCKET_InitSocketLib();
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(c->szIdentity1), sizeof c->szIdentity1,
                  identity1 ? identity1 : "");
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(c->szIdentity2), sizeof c->szIdentity2,
                  identity2 ? identity2 : "");
  // The 16-byte field fits the longest dotted IPv4 address, 15 characters and the NUL.
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(c->szServerIp), sizeof c->szServerIp,
                  serverIp ? serverIp : "");
  c->usServerPort = port;
  c->iRetryIntervalSec = 2;
  c->bRunFlag = NPC_TRUE;
  c->hThread = NPC_F_THREAD_CreateThread(UpClientThread, c);
  if (!c->hThread) {
    FreeUpClient(c);
    return nullptr;
  }
  return c;
}

// A client published in the log record must be taken out of it first, as StopLogUpClient does,
// because the record is freed here.
void NPC_F_LOG_UPC_StopLogUpServer(_NPC_S_LOG_UPCLIENT_WORKDATA* client) {
  if (!client) return;
  client->bRunFlag = NPC_FALSE;
  NPC_F_THREAD_WaitExitThread(client->hThread, 5000);
  client->hThread = nullptr;
  FreeUpClient(client);
}

NPC_BOOL NPC_F_LOG_SR_StartLogUpClient(const NPC_CHAR* identity1, const NPC_CHAR* identity2,
                                       const NPC_CHAR* serverIp, NPC_USHORT port) {
  // Comes before the lock below, since it takes the same non-recursive mutex. The old client is
  // gone even when the new one cannot be started.
  NPC_F_LOG_SR_StopLogUpClient();
  _NPC_S_LOG_UPCLIENT_WORKDATA* c =
      NPC_F_LOG_UPC_StartLogUpServer(identity1, identity2, serverIp, port);
  if (!c) return NPC_FALSE;
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  std::lock_guard<std::mutex> lk(d.mutex);  // the log call reads the handle under it
  d.pUpClient = c;
  return NPC_TRUE;
}

void NPC_F_LOG_SR_StopLogUpClient() {
  NPC_C_LOG_SR_DATA& d = NPC_F_LOG_SR_Data();
  _NPC_S_LOG_UPCLIENT_WORKDATA* c;
  {
    // Only the pointer is taken under the lock. Waiting for the thread happens after it is
    // released, so log calls are not blocked for that time.
    std::lock_guard<std::mutex> lk(d.mutex);
    c = d.pUpClient;
    d.pUpClient = nullptr;
  }
  NPC_F_LOG_UPC_StopLogUpServer(c);
}
