/*
 * Runs TCP listeners, TCP connections and UDP sockets over one epoll set and reports what happens
 * on them as event blocks, a fixed head plus a body, to a callback or an event queue. Public calls
 * find a socket by its port id, queue data or change its wanted flags, and list it as changed. A
 * pass then updates the wait set, waits, and handles the ready sockets. Passes are run by the
 * server's own thread, which shares a lock with the public calls, or by the owner. Callbacks run
 * inside a pass and may close sockets, so slot and port id are checked again afterwards.
 */
#include "npc/net/NPC_NET_SELECT_McServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Server = _NPC_S_NET_SELECT_MCSERVER_DATA;
using Sock = _NPC_S_NET_SELECT_SOCKET_WORK_DATA;
using Entry = _NPC_S_NET_SELECT_SEND_ENTRY;

constexpr NPC_INT kHead = NPC_D_NETCOM_DATA_HEAD_SIZE;
// The last index of the socket table. A slot number travels in the low 16 bits of a port id, so it
// has to fit there.
constexpr NPC_INT kMaxSlot = NPC_D_NET_SELECT_MAX_SOCKETS - 1;
// How long a stop waits for the server's thread to leave its loop.
constexpr NPC_INT kStopGraceMs = 5000;
// A pause after a failed wait, so that a lasting error does not keep the loop spinning.
constexpr NPC_INT kErrorSleepMs = 20;
// The least time between two log lines about a full or growing send queue, counted for each UDP
// socket.
constexpr NPC_UINT64 kCacheLogIntervalMs = 2000;
// Finished send entries are kept for reuse up to this many, with buffers up
// to this size, so steady traffic queues without touching the heap.
constexpr NPC_INT kMaxFreeEntries = 64;
constexpr NPC_INT kMaxPooledBufSize = 65536;
// Bounds what one UDP socket sends in a pass, so that a long queue does not hold up the other
// sockets.
constexpr NPC_INT kUdpEntriesPerPass = 2;
// The most that one connection delivers in a pass. The receive buffer is this size plus a head, so
// bytes carried over from a pass fit into it again.
constexpr NPC_INT kTcpBytesPerPass =
    NPC_D_NET_SELECT_TCP_READS_PER_PASS * NPC_D_NET_SELECT_RECV_BUF_SIZE;
// The wake-up descriptor's key in the wait set; a socket's key is its port
// id, which fits 32 bits.
constexpr NPC_UINT64 kWakeKey = NPC_UINT64(1) << 32;

// epoll reports readiness in poll()'s bits; the handlers read them so.
static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT &&
              EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);

void Log(const char* text) { NPC_F_LOG_SR_WriteLog(text, 2); }

// These kinds stay open after an exception, while connections are closed by it.
bool IsEndpointKind(NPC_INT kind) {
  return kind == NPC_D_NET_SELECT_TCP_LISTEN || kind == NPC_D_NET_SELECT_UDP_SOCKET;
}

// Cuts the text at 15 characters and fills the rest with zeros, so the result is terminated in
// every case.
void CopyIp(NPC_CHAR (&dst)[16], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}

// An address that cannot be turned into text gives an empty string. The port is stored in host
// order.
void AddrToText(const sockaddr_in& sa, NPC_CHAR (&ip)[16], NPC_USHORT* port) {
  if (!inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip)) ip[0] = 0;
  *port = ntohs(sa.sin_port);
}

// ---------------------------------------------------------------- the table

// Slots above the highest in use are free, so the search starts there.
void RecomputeHighest(Server* sv) {
  NPC_INT i = sv->iMaxUsedPos < kMaxSlot ? sv->iMaxUsedPos : kMaxSlot;
  while (i >= 0 && !(sv->pSockets[i] && sv->pSockets[i]->bUsed)) --i;
  // This is -1 when no slot is in use, which makes the scans up to iMaxUsedPos do nothing.
  sv->iMaxUsedPos = i;
}

// Puts the slot in the low half and a random number in the high half: slot 5 with 0x3A7C0000 gives
// 0x3A7C0005. The slot makes lookup direct, and the random half makes an old id fail after the
// slot has been reused.
NPC_DWORD MakePortId(NPC_INT slot, NPC_DWORD previous) {
  for (;;) {
    NPC_DWORD high = npc::Random32() & 0xFFFF0000u;
    NPC_DWORD id = high | NPC_DWORD(slot);
    // A zero high half would let slot 0 yield id 0; a reused slot never
    // gets its previous id back.
    if (high != 0 && id != previous) return id;
  }
}

// ---------------------------------------------------------------- the wait set

// Notes that a socket's wanted flags may have changed; the next pass brings
// its entry in the wait set up to date. Each slot is listed at most once.
void MarkWaitChanged(Server* sv, Sock* s) {
  if (s->bWaitChanged) return;
  s->bWaitChanged = true;
  // The slot is read back from the port id, so a new socket needs its id before it is marked.
  sv->waitChanged.push_back(NPC_INT(s->dwPortId & 0xFFFFu));
}

// The events a socket waits for; 0 keeps it out of the wait set. A socket
// always waits for urgent data (the exception condition), as with poll().
NPC_DWORD WantedEvents(const Sock* s) {
  // A hang-up is reported whatever is asked for: it would end every wait.
  if (s->bHangUp && !s->bReadWanted && !s->bWriteWanted) return 0;
  // A paused connection still waits for this alone. Epoll reports errors and hang-ups unasked, so
  // a lost peer is noticed even then.
  NPC_DWORD ev = EPOLLPRI;
  if (s->bReadWanted) ev |= EPOLLIN;
  if (s->bWriteWanted) ev |= EPOLLOUT;
  return ev;
}

// May be called again for a socket that has already left, as CloseSocket and DeleteSocket both do.
void LeaveWaitSet(Server* sv, Sock* s) {
  if (!s->bInWaitSet) return;
  // A descriptor already closed behind the engine's back has left by itself.
  epoll_ctl(sv->iEpollFd, EPOLL_CTL_DEL, s->hSock, nullptr);
  s->bInWaitSet = false;
  s->dwWaitEvents = 0;
}

// Brings the wait set up to date for the sockets listed as changed. A
// socket the kernel will not take is reported to the coming pass as poll()
// reports an invalid descriptor (POLLNVAL), so it is not left waiting for
// nothing: a connection is lost, a listener or UDP socket stops waiting.
void UpdateWaitSet(Server* sv) {
  for (NPC_INT slot : sv->waitChanged) {
    Sock* s = sv->pSockets[slot];
    if (!s) continue;
    // Cleared for a free slot too, because the list is emptied below; a mark left behind would
    // keep the slot's next socket from being listed.
    s->bWaitChanged = false;
    if (!s->bUsed) continue;
    const NPC_DWORD ev = WantedEvents(s);
    if (ev == 0) {
      LeaveWaitSet(sv, s);
      continue;
    }
    // Flags that changed and changed back between two passes, such as a send queue cleared at
    // once, cost no system call.
    if (s->bInWaitSet && ev == s->dwWaitEvents) continue;
    epoll_event e{};
    e.events = ev;
    // The key is the port id and not a pointer, so an event for a socket closed meanwhile can be
    // told from one for the slot's new socket.
    e.data.u64 = s->dwPortId;
    int r = epoll_ctl(sv->iEpollFd, s->bInWaitSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->hSock, &e);
    if (r != 0 && s->bInWaitSet && errno == ENOENT)  // it left by itself (closed elsewhere)
      r = epoll_ctl(sv->iEpollFd, EPOLL_CTL_ADD, s->hSock, &e);
    if (r == 0) {
      s->bInWaitSet = true;
      s->dwWaitEvents = ev;
      continue;
    }
    npc::LogF(2, "NPC_F_NET_SELECT_DoNetEvent epoll_ctl fail, port id: 0x%8.8X, cause: %s.",
              s->dwPortId, std::strerror(errno));
    LeaveWaitSet(sv, s);
    // The port id goes along so that the pass can skip the report if the slot has changed hands by
    // then.
    sv->invalid.push_back({slot, s->dwPortId, short(POLLNVAL)});
  }
  sv->waitChanged.clear();
}

// Takes a freed record first and allocates one only if there is none. Records are kept until the
// server is freed, so a pointer to one can still be read after its socket closes. On null the
// descriptor still belongs to the caller, who has to close it.
Sock* AddSocket(Server* sv, NPC_INT fd, NPC_INT kind, NPC_BOOL read, NPC_BOOL write) {
  NPC_INT pos = -1;
  for (NPC_INT i = 0; i <= kMaxSlot; ++i) {
    if (sv->pSockets[i] && !sv->pSockets[i]->bUsed) {
      pos = i;
      break;
    }
  }
  if (pos < 0) {
    for (NPC_INT i = 0; i <= kMaxSlot; ++i) {
      if (!sv->pSockets[i]) {
        sv->pSockets[i] = new (std::nothrow) Sock;
        if (!sv->pSockets[i]) {
          Log("NPC_F_NET_SELECT_MC_AddSocketId malloc fail.");
          return nullptr;
        }
        pos = i;
        break;
      }
    }
  }
  if (pos < 0) {
    Log("NPC_F_NET_SELECT_MC_AddSocketId not idle pos.");
    return nullptr;
  }
  Sock* s = sv->pSockets[pos];
  s->bUsed = 1;
  // The record still holds the id of its last socket, which the new id must differ from.
  s->dwPortId = MakePortId(pos, s->dwPortId);
  s->hSock = fd;
  s->iSocketType = kind;
  s->bReadWanted = read;
  s->bWriteWanted = write;
  MarkWaitChanged(sv, s);
  if (pos > sv->iMaxUsedPos) sv->iMaxUsedPos = pos;
  return s;
}

// Takes an entry that is already unlinked. Up to the limits it is kept together with its buffer;
// otherwise both are freed.
void FreeEntry(Server* sv, Entry* e) {
  if (sv->iFreeEntryNum < kMaxFreeEntries && e->iDataBufSize <= kMaxPooledBufSize) {
    e->pNext = sv->pFreeEntries;
    sv->pFreeEntries = e;
    ++sv->iFreeEntryNum;
    return;
  }
  std::free(e->pDataBuf);
  delete e;
}

// Copies the data into a kept entry, or into a new one if none is kept. An entry whose buffer
// cannot take the data is destroyed and null returned. A kept entry still has its old tag,
// priority and address, which MakeEntry overwrites.
Entry* NewEntry(Server* sv, const void* data, NPC_INT len) {
  Entry* e = sv->pFreeEntries;
  if (e) {
    sv->pFreeEntries = e->pNext;
    --sv->iFreeEntryNum;
  } else {
    e = new (std::nothrow) Entry;
    if (!e) return nullptr;
  }
  NPC_INT used = 0;
  if (!NPC_F_MEM_MG_SetDataToBuf(&e->pDataBuf, &e->iDataBufSize, &used, data, len)) {
    std::free(e->pDataBuf);
    delete e;
    return nullptr;
  }
  // The left length falls as bytes go out while the full length stays, so left below full marks an
  // entry that is partly sent.
  e->iLeftLen = len;
  e->iFullLen = len;
  e->pNext = nullptr;
  return e;
}

// Takes the head entry off the queue (the caller frees or reuses it).
Entry* PopHead(Sock* s) {
  auto& q = s->sendQueue;
  Entry* e = q.pHead;
  if (!e) return nullptr;
  q.pHead = e->pNext;
  for (auto it = q.lastOfPriority.begin(); it != q.lastOfPriority.end(); ++it)
    if (it->second == e) {
      // If the head was the last of its priority, its record has to go, or Enqueue would later
      // link behind a freed entry. With priorities 5, 5, 3 the first pop keeps the record for 5
      // and the second removes it.
      q.lastOfPriority.erase(it);
      break;
    }
  if (!q.pHead) {
    q.pTail = nullptr;
    q.iNum = 0;
    q.iDataLen = 0;
    q.lastOfPriority.clear();
  } else {
    q.iNum = q.iNum > 0 ? q.iNum - 1 : 0;
    // The byte count drops by the full length when an entry leaves, not while its bytes go out.
    q.iDataLen = q.iDataLen > e->iFullLen ? q.iDataLen - e->iFullLen : 0;
  }
  e->pNext = nullptr;
  return e;
}

// Entries that asked for a completion event are dropped without one.
void FreeQueue(Server* sv, Sock* s) {
  while (Entry* e = PopHead(s)) FreeEntry(sv, e);
}

// Clears the record of a socket, whose descriptor leaves the wait set. The
// port id stays so that the slot's next id can differ from it, and so does
// the mark of a slot listed as changed, which keeps it listed once.
void DeleteSocket(Server* sv, Sock* s) {
  LeaveWaitSet(sv, s);
  FreeQueue(sv, s);
  const NPC_DWORD keepId = s->dwPortId;
  const bool keepMark = s->bWaitChanged;
  *s = Sock{};
  s->dwPortId = keepId;
  s->bWaitChanged = keepMark;
  RecomputeHighest(sv);
}

// Sends no event. A caller that wants the owner to know reports it separately.
void CloseSocket(Server* sv, Sock* s) {
  LeaveWaitSet(sv, s);  // before the descriptor's number can be reused
  if (s->hSock >= 0) close(s->hSock);
  DeleteSocket(sv, s);
}

// The whole id has to match, not just the slot: once slot 5 is reused as 0x91D20005, the old id
// 0x3A7C0005 finds nothing.
Sock* FindByPortId(Server* sv, NPC_DWORD portId) {
  NPC_DWORD slot = portId & 0xFFFFu;
  if (slot > NPC_DWORD(kMaxSlot)) return nullptr;
  Sock* s = sv->pSockets[slot];
  if (!s || !s->bUsed || s->dwPortId != portId) return nullptr;
  return s;
}

// The kind has to match as well, since an accepted connection carries its listener's port, and a
// TCP listener and a UDP socket may have the same number.
Sock* FindByLocalPort(Server* sv, NPC_INT kind, NPC_USHORT port) {
  for (NPC_INT i = 0; i <= sv->iMaxUsedPos; ++i) {
    Sock* s = sv->pSockets[i];
    if (s && s->bUsed && s->iSocketType == kind && s->usLocalPort == port) return s;
  }
  return nullptr;
}

// ---------------------------------------------------------------- events

void WriteHead(NPC_BYTE* b, NPC_DWORD type, NPC_WORD kind, NPC_WORD localPort, NPC_DWORD portId,
               const char* ip, NPC_WORD peerPort, NPC_DWORD value, NPC_DWORD bodyLen) {
  // Numbers are written in little-endian order at fixed offsets. NPC_F_NETCOM_ParseDataHead reads
  // the same ones, so a change of layout has to be made in both.
  npc::WrLe32(b, type);
  npc::WrLe16(b + 4, kind);
  npc::WrLe16(b + 6, localPort);
  npc::WrLe32(b + 8, portId);
  // The whole field is cleared first, because the block may lie over bytes received earlier, and
  // at least one zero stays at its end.
  std::memset(b + 12, 0, NPC_D_NETCOM_PEER_ADDR_SIZE);
  if (ip) {
    size_t n = strnlen(ip, NPC_D_NETCOM_PEER_ADDR_SIZE - 1);
    std::memcpy(b + 12, ip, n);
  }
  npc::WrLe16(b + 52, peerPort);
  npc::WrLe16(b + 54, 0);
  npc::WrLe32(b + 56, value);
  npc::WrLe32(b + 60, bodyLen);
}

// A callback runs at once, inside the pass, and the block is valid only until it returns, as it
// lies on the stack or in the shared receive buffer. Without a callback the block goes to the
// queue, and false means that the event is lost.
bool Deliver(Server* sv, NPC_BYTE* block, NPC_INT len) {
  if (sv->pCallback) {
    sv->pCallback(sv->pUser, block, len);
    return true;
  }
  if (!NPC_F_TOOLS_QUEUE_SetData(sv->hEventQueue, block, len,
                                 NPC_D_NET_SELECT_EVENT_QUEUE_WAIT_MS)) {
    Log("NPC_F_NET_SELECT_SendDataToUpApp NPC_F_TOOLS_QUEUE_SetData fail.");
    return false;
  }
  return true;
}

// An event without a body, built on the stack.
bool SendEvent(Server* sv, NPC_DWORD type, NPC_WORD kind, NPC_WORD localPort, NPC_DWORD portId,
               const char* ip, NPC_WORD peerPort, NPC_DWORD value) {
  NPC_BYTE block[kHead];
  WriteHead(block, type, kind, localPort, portId, ip, peerPort, value, 0);
  return Deliver(sv, block, kHead);
}

// Reads the id and the peer from the record, so it needs a live one or a copy made before the
// close.
bool SendDisconnect(Server* sv, const Sock* s) {
  return SendEvent(sv, NPC_D_NETCOM_EVENT_DISCONNECT, NPC_D_NETCOM_SOCKET_KIND_TCP, 0,
                   s->dwPortId, s->szPeerIpaddr, s->usPeerPort, 0);
}

// Takes plain values instead of a record, because a failed connection is closed before its result
// is sent. The body is the result number followed by a text, with zeros after it.
bool SendConnectResult(Server* sv, NPC_DWORD portId, const char* ip, NPC_USHORT port,
                       NPC_INT result) {
  NPC_BYTE block[kHead + NPC_D_NETCOM_CONNECT_RESULT_BODY_SIZE] = {};
  WriteHead(block, NPC_D_NETCOM_EVENT_CONNECT_RESULT, NPC_D_NETCOM_SOCKET_KIND_TCP, 0, portId, ip,
            port, 0, NPC_D_NETCOM_CONNECT_RESULT_BODY_SIZE);
  npc::WrLe32(block + kHead, NPC_DWORD(result));
  const char* text =
      result == NPC_D_NETCOM_CONNECT_OK ? NPC_D_NETCOM_CONNECT_OK_TEXT : NPC_D_NETCOM_CONNECT_FAIL_TEXT;
  std::memcpy(block + kHead + 4, text, std::strlen(text));
  return Deliver(sv, block, NPC_INT(sizeof block));
}

// Hands the caller's own value back in the head, so that the caller can tell which send is done.
void SendComplete(Server* sv, const Sock* s, NPC_DWORD userValue, const char* ip,
                  NPC_USHORT port) {
  bool udp = s->iSocketType == NPC_D_NET_SELECT_UDP_SOCKET;
  SendEvent(sv, NPC_D_NETCOM_EVENT_SEND_COMPLETE,
            udp ? NPC_D_NETCOM_SOCKET_KIND_UDP : NPC_D_NETCOM_SOCKET_KIND_TCP, s->usLocalPort,
            s->dwPortId, ip, port, userValue);
}

// The receive buffer holds the event head in front of the bytes, so a
// receive becomes an event without a copy or an allocation.
bool SendDataEvent(Server* sv, Sock* s, NPC_WORD kind, NPC_INT len) {
  sv->iRecvDataLen = len;
  // The counter numbers the DATA events of this socket, and the number goes out in the head's
  // value field.
  WriteHead(sv->pRecvBuf, NPC_D_NETCOM_EVENT_DATA, kind, s->usLocalPort, s->dwPortId,
            s->szPeerIpaddr, s->usPeerPort, s->dwRecvCounter++, NPC_DWORD(len));
  return Deliver(sv, sv->pRecvBuf, kHead + len);
}

// ---------------------------------------------------------------- pass handlers

bool Alive(Server* sv, NPC_INT slot, NPC_DWORD portId) {
  // Tells whether the slot still holds the same socket after a callback. A used slot alone proves
  // nothing, since the callback may have closed the socket and opened another in its place.
  Sock* s = sv->pSockets[slot];
  return s && s->bUsed && s->dwPortId == portId;
}

void DoException(Server* sv, Sock* s) {
  switch (s->iSocketType) {
    case NPC_D_NET_SELECT_TCP_LISTEN:
      Log("NPC_F_NET_SELECT_DoSocketErrorEvent TCP_LISTEN socket error.");
      break;
    case NPC_D_NET_SELECT_UDP_SOCKET:
      Log("NPC_F_NET_SELECT_DoSocketErrorEvent UDP_LISTEN socket error.");
      break;
    case NPC_D_NET_SELECT_TCP_CONNECTION: {
      // The socket is closed before the owner hears of it, so the event is built from a copy that
      // keeps the id and the peer.
      Sock copy = *s;
      // The close frees the queued entries, so the copy must not keep pointers to them.
      copy.sendQueue = {};
      CloseSocket(sv, s);
      SendDisconnect(sv, &copy);
      break;
    }
    default: {  // still connecting
      NPC_DWORD id = s->dwPortId;
      NPC_CHAR ip[16];
      // The id and peer are saved first, because the close clears the record.
      std::memcpy(ip, s->szPeerIpaddr, sizeof ip);
      NPC_USHORT port = s->usPeerPort;
      CloseSocket(sv, s);
      SendConnectResult(sv, id, ip, port, NPC_D_NETCOM_CONNECT_FAIL);
      break;
    }
  }
}

// Takes one connection per call. The wait set reports a listener for as long as connections are
// pending, so the others are taken in later passes.
void DoAccept(Server* sv, Sock* listener) {
  sockaddr_in sa{};
  socklen_t salen = sizeof sa;
  int fd = accept4(listener->hSock, reinterpret_cast<sockaddr*>(&sa), &salen,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // These errors mean that no connection is there after all, or that the call was interrupted,
    // so they are not logged.
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED)
      npc::LogF(2, "NPC_F_NET_SELECT_DoTcpListenReadEvent accept fail, cause: %s.",
                std::strerror(e));
    return;
  }
  NPC_USHORT localPort = listener->usLocalPort;  // listener may move if the table grows
  Sock* s = AddSocket(sv, fd, NPC_D_NET_SELECT_TCP_CONNECTION, 1, 0);
  if (!s) {
    close(fd);
    return;
  }
  s->usLocalPort = localPort;
  AddrToText(sa, s->szPeerIpaddr, &s->usPeerPort);
  // An owner that cannot be told of the connection would never learn its port id, so the
  // connection is closed again.
  if (!SendEvent(sv, NPC_D_NETCOM_EVENT_CONNECT, NPC_D_NETCOM_SOCKET_KIND_TCP, localPort,
                 s->dwPortId, s->szPeerIpaddr, s->usPeerPort, 0)) {
    CloseSocket(sv, s);
  }
}

void DoUdpRead(Server* sv, Sock* s) {
  sockaddr_in sa{};
  socklen_t salen = sizeof sa;
  // With MSG_TRUNC the call returns the datagram's real length even if it did not fit. A result
  // above the buffer size therefore shows a cut datagram, which is dropped instead of being
  // delivered in part.
  ssize_t n = recvfrom(s->hSock, sv->pRecvBuf + kHead, size_t(NPC_D_NET_SELECT_RECV_BUF_SIZE),
                       MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &salen);
  if (n <= 0) return;  // nothing yet, an empty datagram, or an ICMP error report
  // The sender goes into the record because SendDataEvent takes the peer from there. A UDP
  // socket's peer is thus the last sender.
  AddrToText(sa, s->szPeerIpaddr, &s->usPeerPort);
  if (n > NPC_D_NET_SELECT_RECV_BUF_SIZE) {
    npc::LogF(2,
              "NPC_F_NET_SELECT_DoUdpReadEvent datagram of %zd bytes from %s:%d is larger than "
              "%d bytes, dropped.",
              n, s->szPeerIpaddr, s->usPeerPort, NPC_D_NET_SELECT_RECV_BUF_SIZE);
    return;
  }
  SendDataEvent(sv, s, NPC_D_NETCOM_SOCKET_KIND_UDP, NPC_INT(n));
}

// Delivers the len bytes at pRecvBuf + kHead as DATA events of at most 8192
// bytes, in order. A callback that closes the socket takes the rest with it;
// one that pauses receiving leaves the rest carried. False when it stopped.
bool DeliverTcpBytes(Server* sv, NPC_INT slot, Sock* s, NPC_INT len) {
  // Kept apart from the record, which a callback may clear or hand to another socket.
  const NPC_DWORD id = s->dwPortId;
  sv->iRecvDataLen = len;
  for (NPC_INT off = 0; off < len;) {
    // For example, 20000 bytes go out as pieces of 8192, 8192 and 3616 bytes.
    const NPC_INT n = len - off < NPC_D_NET_SELECT_RECV_BUF_SIZE ? len - off
                                                                 : NPC_D_NET_SELECT_RECV_BUF_SIZE;
    // The head goes over the last bytes of the piece before, already delivered.
    NPC_BYTE* block = sv->pRecvBuf + off;
    WriteHead(block, NPC_D_NETCOM_EVENT_DATA, NPC_D_NETCOM_SOCKET_KIND_TCP, s->usLocalPort, id,
              s->szPeerIpaddr, s->usPeerPort, s->dwRecvCounter++, NPC_DWORD(n));
    Deliver(sv, block, kHead + n);
    off += n;
    if (!Alive(sv, slot, id)) return false;
    if (!s->bReadWanted) {
      if (off < len) {
        const NPC_BYTE* rest = sv->pRecvBuf + kHead + off;
        // The receive buffer is shared by all sockets, so the undelivered bytes have to be copied
        // out before the next read.
        s->carry.assign(rest, rest + (len - off));
        const std::pair<NPC_INT, NPC_DWORD> key(slot, id);
        // Listed once per socket. DoPass takes it off the list when the carry is empty or the
        // socket is gone.
        if (std::find(sv->carried.begin(), sv->carried.end(), key) == sv->carried.end())
          sv->carried.push_back(key);
      }
      // Also false when nothing is left over, so that the caller does not go on to read from a
      // paused socket.
      return false;
    }
  }
  return true;
}

// Reads a TCP connection: the carried bytes first, then one receive of up to
// the rest of the pass's allowance.
void DoTcpRead(Server* sv, NPC_INT slot, Sock* s) {
  NPC_INT room = kTcpBytesPerPass;
  if (!s->carry.empty()) {
    const NPC_INT len = NPC_INT(s->carry.size());
    std::memcpy(sv->pRecvBuf + kHead, s->carry.data(), size_t(len));
    // Emptied before delivery, since DeliverTcpBytes may put a new rest in here if the callback
    // pauses again. The swap also gives the memory back.
    std::vector<NPC_BYTE>().swap(s->carry);
    if (!DeliverTcpBytes(sv, slot, s, len)) return;
    room -= len;  // at least one buffer is left: a carry is shorter than a pass's bytes
  }
  // Reads directly behind the space for the head, so the first event needs no copy.
  ssize_t n = recv(s->hSock, sv->pRecvBuf + kHead, size_t(room), 0);
  if (n > 0) {
    DeliverTcpBytes(sv, slot, s, NPC_INT(n));
    return;
  }
  int e = n == 0 ? 0 : errno;
  // Nothing to read yet, or an interrupted call: the connection is fine and waits for the next
  // pass.
  if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) return;
  // The end is reported but the record is not closed here, unlike in DoException. It stays until
  // it is closed by its port id.
  SendDisconnect(sv, s);
  if (n == 0 || e == ECONNRESET) {
    NPC_F_LOG_SR_ShowInfo("TCP connect peer close");
  } else {
    npc::InfoF("NPC_F_NET_SELECT_DoTcpConnectReadEvent NPC_F_SYS_SOCKET_Recv fail, fail info: %s.",
               std::strerror(e));
  }
}

// A non-blocking connect has ended once the socket becomes writable, and SO_ERROR then tells how.
// On success the same record becomes a connection and keeps its port id.
void DoConnectWrite(Server* sv, Sock* s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s->hSock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    // Set before the event goes out, because a callback may send at once and sending is refused
    // for a socket that is still connecting.
    s->iSocketType = NPC_D_NET_SELECT_TCP_CONNECTION;
    s->bReadWanted = 1;
    s->bWriteWanted = 0;
    // A hang-up noted while connecting says nothing about the finished connection.
    s->bHangUp = false;
    MarkWaitChanged(sv, s);
    // If the result cannot be delivered, the connection is closed, as the owner would not know
    // that it is up.
    if (!SendConnectResult(sv, s->dwPortId, s->szPeerIpaddr, s->usPeerPort,
                           NPC_D_NETCOM_CONNECT_OK)) {
      Sock* again = FindByPortId(sv, s->dwPortId);
      if (again) CloseSocket(sv, again);
    }
    return;
  }
  DoException(sv, s);  // a failed connect ends as on an exception
}

void DoTcpWrite(Server* sv, Sock* s) {
  Entry* e = s->sendQueue.pHead;
  if (!e) {
    // An idle socket is nearly always writable, so asking for that with nothing to send would end
    // each wait at once.
    s->bWriteWanted = 0;
    MarkWaitChanged(sv, s);
    return;
  }
  NPC_INT result = 0;
  NPC_CHAR err[128] = {};
  // Sends from the head entry alone, so one connection gets through at most one entry per pass.
  // The left length is passed by address and carries the progress into the next pass.
  if (NPC_F_SYS_SOCKET_SendSpecDataBuf(s->hSock, e->pDataBuf, &e->iLeftLen, &result, err,
                                       sizeof err)) {
    PopHead(s);
    // Cleared before the completion event: a callback that queues more data sets the flag again,
    // and clearing it afterwards would leave that data waiting.
    if (!s->sendQueue.pHead) {
      s->bWriteWanted = 0;
      MarkWaitChanged(sv, s);
    }
    // Read now, because a freed entry may be handed out again as soon as the callback sends
    // something.
    NPC_BOOL notify = e->bNotify;
    NPC_DWORD user = e->dwUserValue;
    FreeEntry(sv, e);
    if (notify) SendComplete(sv, s, user, s->szPeerIpaddr, s->usPeerPort);
    return;
  }
  // This result means that the send failed. The connection is reported as lost and, as in
  // DoTcpRead, not closed here.
  if (result == -2) {
    npc::LogF(2, "NPC_F_NET_SELECT_DoTcpWriteEvent send fail, cause: %s.", err);
    SendDisconnect(sv, s);
  }
  // would block: the rest waits for the next pass
}

void DoUdpWrite(Server* sv, NPC_INT slot, Sock* s) {
  NPC_DWORD id = s->dwPortId;
  for (NPC_INT k = 0; k < kUdpEntriesPerPass; ++k) {
    if (!Alive(sv, slot, id)) return;  // a callback closed it
    Entry* e = s->sendQueue.pHead;
    if (!e) break;
    NPC_INT result = 0;
    NPC_CHAR err[128] = {};
    bool sent = NPC_F_SYS_SOCKET_SendUdpSpecDataBuf(s->hSock, e->szPeerIpaddr, e->usPeerPort,
                                                    e->pDataBuf, &e->iLeftLen, &result, err,
                                                    sizeof err);
    // A datagram that failed for good is removed like one that was sent, so it does not block
    // those behind it, and its completion event is sent if asked for.
    if (!sent && result != -2) return;  // would block: the rest stays for the next pass
    PopHead(s);
    NPC_BOOL notify = e->bNotify;
    NPC_DWORD user = e->dwUserValue;
    // Copied out because the callback may reuse the entry and its address field.
    NPC_CHAR ip[16];
    std::memcpy(ip, e->szPeerIpaddr, sizeof ip);
    NPC_USHORT port = e->usPeerPort;
    FreeEntry(sv, e);
    if (notify) SendComplete(sv, s, user, ip, port);
  }
  // A callback may have queued more meanwhile, so the flag goes only when the queue is really
  // empty.
  if (Alive(sv, slot, id) && !s->sendQueue.pHead) {
    s->bWriteWanted = 0;
    MarkWaitChanged(sv, s);
  }
}

void DoWrite(Server* sv, NPC_INT slot, Sock* s) {
  switch (s->iSocketType) {
    case NPC_D_NET_SELECT_TCP_CONNECTING:
      DoConnectWrite(sv, s);
      break;
    case NPC_D_NET_SELECT_TCP_CONNECTION:
      DoTcpWrite(sv, s);
      break;
    case NPC_D_NET_SELECT_UDP_SOCKET:
      DoUdpWrite(sv, slot, s);
      break;
    // A listener has nothing to write, so the flag is taken back.
    default:
      s->bWriteWanted = 0;
      MarkWaitChanged(sv, s);
      break;
  }
}

void DoRead(Server* sv, NPC_INT slot, Sock* s) {
  switch (s->iSocketType) {
    case NPC_D_NET_SELECT_TCP_LISTEN:
      DoAccept(sv, s);
      break;
    case NPC_D_NET_SELECT_UDP_SOCKET:
      DoUdpRead(sv, s);
      break;
    case NPC_D_NET_SELECT_TCP_CONNECTION:
      // A busy stream gets several buffers per pass in one receive rather
      // than a wait and a receive per 8 KB; the bound keeps it from
      // starving the other sockets.
      DoTcpRead(sv, slot, s);
      break;
    // A socket that is still connecting starts to read after DoConnectWrite has changed its kind.
    default:
      break;
  }
}

// A read sets the counter back to zero however many wake-ups have added up, and the next read
// fails because the descriptor does not block, which ends the loop.
void DrainWake(Server* sv) {
  uint64_t v;
  while (read(sv->iWakeFd, &v, sizeof v) == ssize_t(sizeof v)) {
  }
}

// Waits on the wait set for up to waitMs of clock time; the lock of a
// threaded server is released meanwhile. Returns the number of ready
// entries in readyEvents, or -1.
int Wait(Server* sv, NPC_INT waitMs) {
  if (sv->hLock) NPC_F_THREAD_Mutex_Unlock(sv->hLock);
  epoll_event* events = sv->readyEvents.data();
  const int capacity = int(sv->readyEvents.size());
  int n;
  if (waitMs <= 0) {
    n = epoll_wait(sv->iEpollFd, events, capacity, 0);
  } else {
    // The deadline is set on the engine's own clock, and the wait is cut into slices of real time
    // until that clock reaches it.
    const NPC_UINT64 deadline = npc::Clock::NowMs() + NPC_UINT64(waitMs);
    // Blocked on the clock only once a slice has passed with nothing ready.
    npc::Clock::Blocked blocked;
    bool idle = false;
    for (;;) {
      NPC_UINT64 now = npc::Clock::NowMs();
      NPC_UINT64 left = now < deadline ? deadline - now : 0;
      if (left > 0 && idle) blocked.Enter(deadline);
      auto slice = npc::Clock::RealSlice(left);
      // Nanoseconds are rounded up to milliseconds, so 1500000 gives 2 and even 1 gives 1.
      // Rounding down would turn a short rest into a zero wait and spin until the deadline.
      int ms = int((slice.count() + 999999) / 1000000);
      n = epoll_wait(sv->iEpollFd, events, capacity, ms);
      // Leaves on ready sockets, on an error, on a zero slice or at the deadline; otherwise the
      // next slice begins.
      if (n != 0 || ms == 0 || npc::Clock::NowMs() >= deadline) break;
      idle = true;
    }
  }
  // Saved across the lock call, which may change it, because the caller checks why the wait
  // failed.
  int e = errno;
  if (sv->hLock) NPC_F_THREAD_Mutex_Lock(sv->hLock);
  errno = e;
  return n;
}

void DoPass(Server* sv, NPC_INT waitMs) {
  // An inner pass would overwrite the ready list and the receive buffer that the outer one is
  // still using.
  if (sv->iPassDepth > 0) return;  // called from inside a callback
  UpdateWaitSet(sv);
  // Carried bytes of a socket that may receive again are ready at once, as
  // poll() ends its wait at once on an invalid descriptor.
  bool readyNow = !sv->invalid.empty();
  auto& carried = sv->carried;
  for (size_t k = 0; k < carried.size();) {
    Sock* s = sv->pSockets[carried[k].first];
    if (!Alive(sv, carried[k].first, carried[k].second) || s->carry.empty()) {
      // The last item takes the place of the removed one, so the index stays where it is and that
      // item is checked next.
      carried[k] = carried.back();
      carried.pop_back();
      continue;
    }
    // The carried bytes of a paused socket stay listed but do not shorten the wait, or the loop
    // would spin until the owner resumes.
    readyNow = readyNow || s->bReadWanted;
    ++k;
  }
  int n = Wait(sv, readyNow ? 0 : waitMs);
  if (n < 0) {
    // An interrupted wait is normal. In both cases the invalid list stays filled and is handled in
    // the next pass.
    if (errno != EINTR) npc::Clock::SleepMs(kErrorSleepMs);
    return;
  }
  auto& ready = sv->ready;
  ready.clear();
  for (int k = 0; k < n; ++k) {
    const epoll_event& e = sv->readyEvents[size_t(k)];
    if (e.data.u64 == kWakeKey) {
      DrainWake(sv);
      continue;
    }
    const NPC_DWORD id = NPC_DWORD(e.data.u64);
    ready.push_back({NPC_INT(id & 0xFFFFu), id, short(e.events & 0xFFFFu)});
  }
  ready.insert(ready.end(), sv->invalid.begin(), sv->invalid.end());
  sv->invalid.clear();
  // The kernel may have nothing new for such a socket, so it is made readable here to get
  // DoTcpRead to deliver the carry.
  for (const auto& [slot, id] : carried)  // (a threaded server's owner may have closed it)
    if (Alive(sv, slot, id) && sv->pSockets[slot]->bReadWanted) ready.push_back({slot, id, short(POLLIN)});
  if (ready.empty()) return;
  // Handled in slot order, as a scan of the table would meet them; one
  // entry per socket.
  if (ready.size() > 1) {
    // Sorting also puts two entries for one socket side by side. A connection with both carried
    // and new bytes then becomes one entry with the bits of both, and is read once.
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
      return a.slot != b.slot ? a.slot < b.slot : a.portId < b.portId;
    });
    size_t last = 0;
    for (size_t k = 1; k < ready.size(); ++k) {
      if (ready[k].slot == ready[last].slot && ready[k].portId == ready[last].portId)
        ready[last].revents = short(ready[last].revents | ready[k].revents);
      else
        ready[++last] = ready[k];
    }
    ready.resize(last + 1);
  }
  // Raised only around the handlers, which are where callbacks run.
  ++sv->iPassDepth;
  for (const auto& r : ready) {
    const short re = r.revents;
    const NPC_INT slot = r.slot;
    const NPC_DWORD id = r.portId;
    if (!re || slot > kMaxSlot || !Alive(sv, slot, id)) continue;  // closed by an earlier callback
    Sock* s = sv->pSockets[slot];
    const bool broken = re & (POLLERR | POLLHUP);
    // Noted once. WantedEvents then lets a broken socket leave the wait set while it wants neither
    // reading nor writing, such as a paused connection whose peer is gone.
    if (broken && !s->bHangUp) {
      s->bHangUp = true;
      MarkWaitChanged(sv, s);
    }
    if (re & (POLLPRI | POLLNVAL)) {
      if ((re & POLLNVAL) && IsEndpointKind(s->iSocketType)) {
        // A listener or UDP socket survives an exception; a descriptor that
        // is no longer valid would report one every pass, so it stops waiting.
        s->bReadWanted = s->bWriteWanted = 0;
        s->bHangUp = true;
        MarkWaitChanged(sv, s);
      }
      // This closes a connection, and the check below then skips reading and writing for it.
      DoException(sv, s);
      if (!Alive(sv, slot, id)) continue;
    }
    // Errors and hang-ups also lead to a read, since the receive call is what tells the end of a
    // stream from a failure.
    if (s->bReadWanted && (re & (POLLIN | POLLERR | POLLHUP))) {
      DoRead(sv, slot, s);
      if (!Alive(sv, slot, id)) continue;
    }
    // The flag is looked at only now because the read's callback may have queued data. A failed
    // connect also arrives here, by way of the error bits.
    if (s->bWriteWanted && (re & (POLLOUT | POLLERR | POLLHUP))) DoWrite(sv, slot, s);
  }
  --sv->iPassDepth;
}

// The lock is held for the whole pass except during the wait, so callbacks run with it held.
void ThreadLoop(void* arg) {
  auto* sv = static_cast<Server*>(arg);
  while (sv->bRunFlag.load(std::memory_order_acquire) == 1) {
    NPC_F_THREAD_Mutex_Lock(sv->hLock);
    DoPass(sv, NPC_D_NET_SELECT_THREAD_WAIT_MS);
    NPC_F_THREAD_Mutex_Unlock(sv->hLock);
  }
}

// Also undoes a start that failed halfway. The only descriptors closed here are the wake-up and
// epoll ones; open sockets and their queues have to go through CloseAllSocket first.
void FreeResources(Server* sv) {
  while (Entry* e = sv->pFreeEntries) {
    sv->pFreeEntries = e->pNext;
    std::free(e->pDataBuf);
    delete e;
  }
  sv->iFreeEntryNum = 0;
  for (Sock*& s : sv->pSockets) {
    delete s;
    s = nullptr;
  }
  NPC_F_TOOLS_QUEUE_FreeQueue(&sv->hEventQueue);
  NPC_F_THREAD_Mutex_Destroy(sv->hLock);
  sv->hLock = nullptr;
  if (sv->iWakeFd >= 0) close(sv->iWakeFd);
  sv->iWakeFd = -1;
  if (sv->iEpollFd >= 0) close(sv->iEpollFd);
  sv->iEpollFd = -1;
  sv->waitChanged.clear();
  sv->invalid.clear();
  sv->carried.clear();
  std::free(sv->pRecvBuf);
  sv->pRecvBuf = nullptr;
  sv->bStarted = false;
}

// Queues an entry by priority: before the first entry of lower priority,
// else at the end; never ahead of an entry that has partly gone out. The
// place is found from the last entry of each priority, so a queue of any
// length takes an entry in constant time for a fixed set of priorities.
void Enqueue(Server* sv, Sock* s, Entry* e) {
  auto& q = s->sendQueue;
  auto& lasts = q.lastOfPriority;  // highest priority first
  Entry* prev = nullptr;
  size_t pos = 0;
  // Skips all priorities that are equal or higher, so entries of one priority keep their order.
  // With A at 5 and B at 3 queued, a new C at 4 stops after A and goes in between.
  for (; pos < lasts.size() && lasts[pos].first >= e->iPriority; ++pos) prev = lasts[pos].second;
  Entry* head = q.pHead;
  // Applies when the new entry outranks everything queued. A head that is partly sent still has to
  // finish, or the new bytes would land in the middle of it.
  if (!prev && head && head->iLeftLen < head->iFullLen) prev = head;  // not ahead of it
  Entry* cur = prev ? prev->pNext : head;
  e->pNext = cur;
  if (prev) {
    prev->pNext = e;
  } else {
    q.pHead = e;
  }
  if (!cur) q.pTail = e;
  // The new entry is now the last of its priority. It replaces the record for that priority, or
  // gets one of its own at the place that keeps the list sorted.
  if (pos > 0 && lasts[pos - 1].first == e->iPriority)
    lasts[pos - 1].second = e;
  else
    lasts.insert(lasts.begin() + std::ptrdiff_t(pos), {e->iPriority, e});
  ++q.iNum;
  q.iDataLen += e->iFullLen;
  // Without the flag no pass would come to write. It is marked only on a change, so a filling
  // queue is listed once.
  if (!s->bWriteWanted) {
    s->bWriteWanted = 1;
    MarkWaitChanged(sv, s);
  }
}

Entry* MakeEntry(Server* sv, const void* data, NPC_INT len, NPC_INT tag, NPC_INT priority,
                 NPC_DWORD userValue, NPC_BOOL notify) {
  Entry* e = NewEntry(sv, data, len);
  if (!e) return nullptr;
  // The fields are all set here because a reused entry still has those of its last use.
  e->iTag = tag;
  e->iPriority = priority;
  e->dwUserValue = userValue;
  e->bNotify = notify ? 1 : 0;
  // Stays empty for TCP, where the connection has the peer; the UDP path fills it in afterwards.
  e->szPeerIpaddr[0] = 0;
  e->usPeerPort = 0;
  return e;
}

// The length is checked first, within 16 bytes, so a text without an end is turned away before it
// is parsed.
bool ValidIpText(const NPC_CHAR* ip) {
  return ip && strnlen(ip, 16) <= 15 && NPC_F_SYS_SOCKET_CheckIpaddr(ip);
}

}  // namespace

// ================================================================ event head

NPC_BOOL NPC_F_NETCOM_ParseDataHead(const NPC_BYTE* block, NPC_INT len,
                                    _NPC_S_NETCOM_DATA_HEAD* head) {
  // A block shorter than the head is refused before anything is read from it.
  if (!block || !head || len < kHead) return NPC_FALSE;
  head->dwEventType = npc::RdLe32(block);
  head->usSocketKind = npc::RdLe16(block + 4);
  head->usLocalPort = npc::RdLe16(block + 6);
  head->dwPortId = npc::RdLe32(block + 8);
  std::memcpy(head->szPeerIpaddr, block + 12, NPC_D_NETCOM_PEER_ADDR_SIZE);
  head->szPeerIpaddr[NPC_D_NETCOM_PEER_ADDR_SIZE - 1] = 0;
  head->usPeerPort = npc::RdLe16(block + 52);
  head->usReserve = npc::RdLe16(block + 54);
  head->dwValue = npc::RdLe32(block + 56);
  head->dwBodyLen = npc::RdLe32(block + 60);
  // The head is filled in even on false, which then means that it announces a longer body than the
  // block holds.
  return head->dwBodyLen <= NPC_DWORD(len - kHead) ? NPC_TRUE : NPC_FALSE;
}

void NPC_F_NETCOM_WriteDataHead(NPC_BYTE* block, const _NPC_S_NETCOM_DATA_HEAD& h) {
  if (!block) return;
  NPC_CHAR ip[NPC_D_NETCOM_PEER_ADDR_SIZE];
  std::memcpy(ip, h.szPeerIpaddr, sizeof ip);
  // The field may come without a terminator, so the copy gets one before it is used as text.
  ip[sizeof ip - 1] = 0;
  WriteHead(block, h.dwEventType, h.usSocketKind, h.usLocalPort, h.dwPortId, ip, h.usPeerPort,
            h.dwValue, h.dwBodyLen);
}

// ================================================================ engine

NPC_BOOL NPC_F_NET_SELECT_MC_StartServer(Server* sv, NPC_BOOL withThread) {
  // The callback, if there is one, has to be set before this call, because it decides whether an
  // event queue is made. Failures after bStarted is set free whatever was built, through
  // FreeResources.
  if (!sv || sv->bStarted) return NPC_FALSE;
  sv->bWithThread = withThread ? 1 : 0;
  sv->iMaxUdpSendBytes = NPC_D_NET_SELECT_UDP_DEFAULT_CAP;
  sv->iRecvBufSize = kTcpBytesPerPass;
  sv->pRecvBuf = static_cast<NPC_BYTE*>(std::malloc(size_t(kHead + sv->iRecvBufSize)));
  if (!sv->pRecvBuf) {
    Log("NPC_F_NET_SELECT_MC_InitData malloc fail.");
    return NPC_FALSE;
  }
  sv->bStarted = true;
  // The queue exists only without a callback, and the receiving functions use its presence to tell
  // the two modes apart.
  if (!sv->pCallback &&
      !NPC_F_TOOLS_QUEUE_InitQueue(&sv->hEventQueue, NPC_D_NET_SELECT_EVENT_QUEUE_SIZE)) {
    Log("NPC_F_NET_SELECT_MC_InitData NPC_F_TOOLS_QUEUE_InitQueue fail.");
    FreeResources(sv);
    return NPC_FALSE;
  }
  // Without a thread there is no lock, and the code that would take it tests for null.
  if (withThread) {
    sv->hLock = NPC_F_THREAD_Mutex_Create();
    if (!sv->hLock) {
      Log("NPC_F_NET_SELECT_MC_InitData NPC_F_THREAD_Mutex_Create fail.");
      FreeResources(sv);
      return NPC_FALSE;
    }
  }
  // Non-blocking, so that DrainWake can read until it is empty and a wake-up can never stall its
  // caller.
  sv->iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sv->iWakeFd < 0) {
    npc::LogF(2, "NPC_F_NET_SELECT_MC_InitData eventfd fail, cause: %s.", std::strerror(errno));
    FreeResources(sv);
    return NPC_FALSE;
  }
  if (!NPC_F_SYS_SOCKET_InitSocketLib()) {
    Log("NPC_F_NET_SELECT_MC_StartServer NPC_F_SYS_SOCKET_InitSocketLib fail.");
    FreeResources(sv);
    return NPC_FALSE;
  }
  sv->iEpollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  // This key lies above the 32-bit range of port ids, so it cannot be taken for a socket.
  wake.data.u64 = kWakeKey;
  if (sv->iEpollFd < 0 || epoll_ctl(sv->iEpollFd, EPOLL_CTL_ADD, sv->iWakeFd, &wake) != 0) {
    npc::LogF(2, "NPC_F_NET_SELECT_MC_InitData epoll fail, cause: %s.", std::strerror(errno));
    FreeResources(sv);
    return NPC_FALSE;
  }
  try {
    // Room for every socket and the wake-up descriptor: one wait reports
    // all that is ready, as poll() over the table would.
    sv->readyEvents.resize(NPC_D_NET_SELECT_MAX_SOCKETS + 1);
    // A slot is listed at most once in these lists, so space for the whole table saves passes and
    // public calls from allocating.
    sv->ready.reserve(NPC_D_NET_SELECT_MAX_SOCKETS + 1);
    sv->waitChanged.reserve(NPC_D_NET_SELECT_MAX_SOCKETS);
    sv->invalid.reserve(NPC_D_NET_SELECT_MAX_SOCKETS);
    sv->carried.reserve(NPC_D_NET_SELECT_MAX_SOCKETS);
  } catch (const std::bad_alloc&) {
    Log("NPC_F_NET_SELECT_MC_InitData malloc fail.");
    FreeResources(sv);
    return NPC_FALSE;
  }
  if (withThread) {
    // The flag is set before the thread starts, as the loop looks at it first. The thread comes
    // last because it uses everything made above.
    sv->bRunFlag.store(1, std::memory_order_release);
    sv->hThread = NPC_F_THREAD_CreateThread(ThreadLoop, sv);
    if (!sv->hThread) {
      sv->bRunFlag.store(0);
      Log("NPC_F_NET_SELECT_MC_StartServer NPC_F_THREAD_CreateThread fail.");
      FreeResources(sv);
      return NPC_FALSE;
    }
  }
  return NPC_TRUE;
}

void NPC_F_NET_SELECT_MC_StopServer(Server* sv) {
  if (!sv || !sv->bStarted) return;
  if (sv->hThread) {
    // First the flag, then the wake-up: the thread leaves its wait, finishes the pass and finds
    // the flag cleared. Sockets and memory are released only after the wait for its exit.
    sv->bRunFlag.store(0, std::memory_order_release);
    NPC_F_NETCOM_WakeUpNetEvent(sv);
    NPC_F_THREAD_WaitExitThread(sv->hThread, kStopGraceMs);
    sv->hThread = nullptr;
  }
  NPC_F_NET_SELECT_CloseAllSocket(sv);
  FreeResources(sv);
}

void NPC_F_NET_SELECT_DoNetEvent(Server* sv, NPC_INT waitMs) {
  if (sv && sv->bStarted) DoPass(sv, waitMs);
}

// Closes without sending disconnect events.
void NPC_F_NET_SELECT_CloseAllSocket(Server* sv) {
  if (!sv) return;
  for (Sock* s : sv->pSockets)
    if (s && s->bUsed) CloseSocket(sv, s);
  sv->iMaxUsedPos = -1;
}

namespace {

// Opens a TCP listener or a UDP socket on any address and *port (0: any;
// the bound port is written back).
NPC_BOOL OpenEndpoint(Server* sv, NPC_INT kind, const char* fn, NPC_USHORT* port,
                      NPC_DWORD* portId, const NPC_CHAR* ip = nullptr) {
  if (!sv || !port) return NPC_FALSE;
  const bool udp = kind == NPC_D_NET_SELECT_UDP_SOCKET;
  // Looks only at this server's sockets of the same kind. Port 0 is left out, since the system
  // picks a free one.
  if (*port != 0 && FindByLocalPort(sv, kind, *port)) {
    npc::LogF(2, "%s port %d is already in use by this server.", fn, *port);
    return NPC_FALSE;
  }
  int fd = NPC_F_SYS_SOCKET_Create(udp ? 1 : 0);
  if (fd < 0) {
    npc::LogF(2, "%s NPC_F_SYS_SOCKET_Create fail.", fn);
    return NPC_FALSE;
  }
  // Names the step that failed. The chain stops at the first failure, so one place can log it and
  // close the descriptor.
  const char* failed = nullptr;
  NPC_USHORT bound = *port;
  if (!NPC_F_SYS_SOCKET_SetBlockMode(fd, 0)) {
    failed = "NPC_F_SYS_SOCKET_SetBlockMode";
  } else if (!NPC_F_SYS_SOCKET_Bind(fd, ip, *port)) {
    failed = "NPC_F_SYS_SOCKET_Bind";
  } else if (*port == 0 && !NPC_F_SYS_SOCKET_GetSocketLocalAddr(fd, nullptr, &bound)) {
    failed = "NPC_F_SYS_SOCKET_GetSocketLocalAddr";
  } else if (udp && !NPC_F_SYS_SOCKET_SetRecvBufSize(fd, NPC_D_NET_SELECT_UDP_RECV_BUF)) {
    failed = "NPC_F_SYS_SOCKET_SetRecvBufSize";
  } else if (!udp && listen(fd, SOMAXCONN) != 0) {  // a burst of connects is not refused
    failed = "listen";
  }
  if (failed) {
    npc::LogF(2, "%s %s fail, port: %d.", fn, failed, *port);
    close(fd);
    return NPC_FALSE;
  }
  // Wants reading from the start, so connections or datagrams are reported without a further call.
  Sock* s = AddSocket(sv, fd, kind, 1, 0);
  if (!s) {
    close(fd);
    return NPC_FALSE;
  }
  // The port really bound is stored, so a socket opened with port 0 can be found by its number
  // later. On failure the caller's port stays unchanged.
  s->usLocalPort = bound;
  *port = bound;
  if (portId) *portId = s->dwPortId;
  return NPC_TRUE;
}

// Closing a listener leaves the connections it accepted open, as they are of another kind.
NPC_BOOL CloseByLocalPort(Server* sv, NPC_INT kind, NPC_USHORT port) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByLocalPort(sv, kind, port);
  if (!s) return NPC_FALSE;
  CloseSocket(sv, s);
  return NPC_TRUE;
}

}  // namespace

NPC_BOOL NPC_F_NET_SELECT_StartTcpListen(Server* sv, NPC_USHORT* port, NPC_DWORD* portId) {
  return OpenEndpoint(sv, NPC_D_NET_SELECT_TCP_LISTEN, "NPC_F_NET_SELECT_StartTcpListen", port,
                      portId);
}

NPC_BOOL NPC_F_NET_SELECT_StartTcpListenOn(Server* sv, const NPC_CHAR* ip, NPC_USHORT* port,
                                           NPC_DWORD* portId) {
  // A null address is allowed and means any address.
  if (ip != nullptr && !ValidIpText(ip)) return NPC_FALSE;
  return OpenEndpoint(sv, NPC_D_NET_SELECT_TCP_LISTEN, "NPC_F_NET_SELECT_StartTcpListenOn", port,
                      portId, ip);
}

NPC_BOOL NPC_F_NET_SELECT_CloseTcpListen(Server* sv, NPC_USHORT port) {
  return CloseByLocalPort(sv, NPC_D_NET_SELECT_TCP_LISTEN, port);
}

NPC_BOOL NPC_F_NET_SELECT_StartUdpListen(Server* sv, NPC_USHORT* port, NPC_DWORD* portId) {
  return OpenEndpoint(sv, NPC_D_NET_SELECT_UDP_SOCKET, "NPC_F_NET_SELECT_StartUdpListen", port,
                      portId);
}

NPC_BOOL NPC_F_NET_SELECT_CloseUdpListen(Server* sv, NPC_USHORT port) {
  return CloseByLocalPort(sv, NPC_D_NET_SELECT_UDP_SOCKET, port);
}

// True means that connecting has begun. How it ends comes later as a connect result event with the
// same port id, and until then sending is refused.
NPC_BOOL NPC_F_NET_SELECT_AddTcpConnect(Server* sv, const NPC_CHAR* ip, NPC_USHORT port,
                                        NPC_DWORD* portId) {
  if (!sv) return NPC_FALSE;
  if (!ValidIpText(ip) || port == 0) {
    Log("NPC_F_NET_SELECT_AddTcpConnect in_pPeerIpaddr or in_usPeerPort error.");
    return NPC_FALSE;
  }
  int fd = NPC_F_SYS_SOCKET_Create(0);
  if (fd < 0) {
    Log("NPC_F_NET_SELECT_AddTcpConnect NPC_F_SYS_SOCKET_Create fail.");
    return NPC_FALSE;
  }
  if (!NPC_F_SYS_SOCKET_SetBlockMode(fd, 0)) {
    Log("NPC_F_NET_SELECT_AddTcpConnect NPC_F_SYS_SOCKET_SetBlockMode fail.");
    close(fd);
    return NPC_FALSE;
  }
  if (!NPC_F_SYS_SOCKET_StartConnect(fd, ip, port)) {
    npc::LogF(2, "NPC_F_NET_SELECT_AddTcpConnect NPC_F_SYS_SOCKET_StartConnect fail, cause: %s.",
              std::strerror(errno));
    close(fd);
    return NPC_FALSE;
  }
  // Waits for writing and not for reading, because a finished connect shows as writable.
  Sock* s = AddSocket(sv, fd, NPC_D_NET_SELECT_TCP_CONNECTING, 0, 1);
  if (!s) {
    close(fd);
    return NPC_FALSE;
  }
  CopyIp(s->szPeerIpaddr, ip);
  s->usPeerPort = port;
  if (portId) *portId = s->dwPortId;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NET_SELECT_CloseSocketByPortId(Server* sv, NPC_DWORD portId) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByPortId(sv, portId);
  if (!s) return NPC_FALSE;
  CloseSocket(sv, s);
  return NPC_TRUE;
}

// Copies the data into the queue and returns; a later pass sends it. True therefore means queued,
// not sent.
NPC_BOOL NPC_F_NET_SELECT_SendTcpData(Server* sv, const char* fn, NPC_DWORD portId,
                                      const void* data, NPC_INT len, NPC_INT tag,
                                      NPC_INT priority, NPC_DWORD userValue, NPC_BOOL notify) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByPortId(sv, portId);
  if (!s) {
    npc::LogF(2, "%s dwPortId error.", fn);
    return NPC_FALSE;
  }
  if (s->iSocketType != NPC_D_NET_SELECT_TCP_CONNECTION) {
    npc::LogF(2, "%s iSocketType error.", fn);
    return NPC_FALSE;
  }
  if (!data || len <= 0) {
    npc::LogF(2, "%s in_pSendData or in_iSendDataLen error.", fn);
    return NPC_FALSE;
  }
  // The byte count is a signed 32-bit number, so an entry that would overflow it is refused. TCP
  // has no other limit on its queue.
  if (s->sendQueue.iDataLen > INT32_MAX - len) {
    npc::LogF(2, "%s send queue of %d bytes is full.", fn, s->sendQueue.iDataLen);
    return NPC_FALSE;
  }
  Entry* e = MakeEntry(sv, data, len, tag, priority, userValue, notify);
  if (!e) {
    npc::LogF(2, "%s malloc fail.", fn);
    return NPC_FALSE;
  }
  Enqueue(sv, s, e);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NET_SELECT_SendUdpData(Server* sv, NPC_DWORD portId, const NPC_CHAR* ip,
                                      NPC_USHORT port, const void* data, NPC_INT len,
                                      NPC_INT priority, NPC_DWORD userValue, NPC_BOOL notify) {
  if (!sv) return NPC_FALSE;
  if (!ip || !*ip || port == 0) {
    Log("NPC_F_NETCOM_SendUdpData in_pPeerIpaddr or in_usPeerPort is 0.");
    return NPC_FALSE;
  }
  Sock* s = FindByPortId(sv, portId);
  if (!s) {
    Log("NPC_F_NETCOM_SendUdpData dwPortId error.");
    return NPC_FALSE;
  }
  if (s->iSocketType != NPC_D_NET_SELECT_UDP_SOCKET) {
    Log("NPC_F_NETCOM_SendUdpData iSocketType error.");
    return NPC_FALSE;
  }
  in_addr dst;
  // The address is checked now, because the actual send comes later in a pass, when this caller
  // can no longer be told.
  if (!data || len <= 0 || strnlen(ip, 16) > 15 || inet_pton(AF_INET, ip, &dst) != 1) {
    Log("NPC_F_NETCOM_SendUdpData in_pSendData, in_iSendDataLen or in_pPeerIpaddr error.");
    return NPC_FALSE;
  }
  auto& q = s->sendQueue;
  const NPC_UINT64 now = npc::Clock::NowMs();
  // Both messages below share one time stamp, so a socket logs at most one of them per interval.
  const bool mayLog = s->lastCacheLogMs == 0 || now - s->lastCacheLogMs >= kCacheLogIntervalMs;
  // Tested before the new datagram is added, so the queue may pass the cap by one: with a cap of
  // 100000 bytes and 99999 queued, 1400 more are still taken.
  if (q.iDataLen >= sv->iMaxUdpSendBytes) {
    if (mayLog) {
      s->lastCacheLogMs = now;
      npc::LogF(2,
                "The send cache is too large, lost udp packets, port: %d, send cache size: %d "
                "packets, %d KB.",
                s->usLocalPort, q.iNum, q.iDataLen / 1024);
    }
    return NPC_TRUE;  // dropped on purpose: UDP may lose packets
  }
  if (q.iDataLen > NPC_D_NET_SELECT_UDP_STAT_LEVEL && mayLog) {
    s->lastCacheLogMs = now;
    npc::LogF(2, "The send cache stat size, port: %d, send cache size: %d packets, %d KB.",
              s->usLocalPort, q.iNum, q.iDataLen / 1024);
  }
  if (q.iDataLen > INT32_MAX - len) return NPC_TRUE;  // over any cap: dropped as above
  Entry* e = MakeEntry(sv, data, len, 0, priority, userValue, notify);
  if (!e) {
    Log("NPC_F_NETCOM_SendUdpData malloc fail.");
    return NPC_FALSE;
  }
  CopyIp(e->szPeerIpaddr, ip);
  e->usPeerPort = port;
  Enqueue(sv, s, e);
  return NPC_TRUE;
}

NPC_INT NPC_F_NET_SELECT_QuerySendQueueSize(Server* sv, NPC_DWORD portId, bool byTag,
                                            NPC_INT tag) {
  if (!sv) return 0;
  Sock* s = FindByPortId(sv, portId);
  if (!s) return 0;
  if (!byTag) return s->sendQueue.iNum;
  NPC_INT n = 0;
  // The queue keeps no count per tag, so this walks through it, while the total above is read from
  // a counter.
  for (Entry* e = s->sendQueue.pHead; e; e = e->pNext) n += e->iTag == tag ? 1 : 0;
  return n;
}

// Adds up the bytes still to go, for one tag or, with -1, for all. An entry of 1000 bytes with 400
// already sent counts 600 here but 1000 in the queue's own byte count. The sum is kept in 64 bits
// and cut to the largest 32-bit value.
NPC_INT NPC_F_NET_SELECT_StatSendQueueDataTotalLen(Server* sv, NPC_INT tag, NPC_DWORD portId) {
  if (!sv) return 0;
  Sock* s = FindByPortId(sv, portId);
  if (!s) return 0;
  NPC_INT64 total = 0;
  for (Entry* e = s->sendQueue.pHead; e; e = e->pNext)
    if (tag == -1 || e->iTag == tag) total += e->iLeftLen;
  return total > INT32_MAX ? INT32_MAX : NPC_INT(total);
}

NPC_BOOL NPC_F_NET_SELECT_ClearSendQueueData(Server* sv, NPC_DWORD portId) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByPortId(sv, portId);
  if (!s) return NPC_FALSE;
  auto& q = s->sendQueue;
  Entry* head = q.pHead;
  if (head && head->iLeftLen < head->iFullLen) {
    // The partly sent head must finish, or the stream would be cut mid-record.
    Entry* rest = head->pNext;
    while (rest) {
      Entry* next = rest->pNext;
      FreeEntry(sv, rest);
      rest = next;
    }
    head->pNext = nullptr;
    q.pTail = head;
    q.iNum = 1;
    q.iDataLen = head->iFullLen;
    // The old records point to entries that have just been freed, so the list is rebuilt with the
    // head alone.
    q.lastOfPriority.assign(1, {head->iPriority, head});
  } else {
    // The write flag may stay set; the next write finds the queue empty and clears it.
    FreeQueue(sv, s);
  }
  return NPC_TRUE;
}

// Pausing loses nothing from a TCP stream: undelivered bytes are carried and unread ones stay in
// the kernel. From inside a callback it works at once, because DeliverTcpBytes looks at the flag
// after each piece.
NPC_BOOL NPC_F_NET_SELECT_SetRecvDataState(Server* sv, NPC_DWORD portId, NPC_BOOL on) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByPortId(sv, portId);
  if (!s) return NPC_FALSE;
  s->bReadWanted = on ? 1 : 0;
  MarkWaitChanged(sv, s);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_NET_SELECT_SetBroadcastFlag(Server* sv, NPC_DWORD portId, NPC_BOOL on) {
  if (!sv) return NPC_FALSE;
  Sock* s = FindByPortId(sv, portId);
  if (!s || s->iSocketType != NPC_D_NET_SELECT_UDP_SOCKET) {
    Log("NPC_F_NETCOM_SetBroadcastFlag dwPortId error.");
    return NPC_FALSE;
  }
  NPC_BOOL flag = on ? 1 : 0;
  // The stored flag saves the system call when nothing changes, and it is updated only after the
  // call succeeds.
  if (s->bBroadcast == flag) return NPC_TRUE;
  if (!NPC_F_SYS_SOCKET_SetBroadcastParam(s->hSock, flag)) {
    Log("NPC_F_NETCOM_SetBroadcastFlag NPC_F_SYS_SOCKET_SetBroadcastParam fail.");
    return NPC_FALSE;
  }
  s->bBroadcast = flag;
  return NPC_TRUE;
}

// Searches by descriptor. The record still belongs to the server and is cleared when the socket
// closes, so its pointer should not be kept.
Sock* NPC_F_NET_SELECT_QuerySocketBySock(Server* sv, NPC_INT sock) {
  if (!sv) return nullptr;
  for (NPC_INT i = 0; i <= sv->iMaxUsedPos; ++i) {
    Sock* s = sv->pSockets[i];
    if (s && s->bUsed && s->hSock == sock) return s;
  }
  return nullptr;
}

Sock* NPC_F_NET_SELECT_QuerySocketByTcpListenPort(Server* sv, NPC_USHORT port) {
  return sv ? FindByLocalPort(sv, NPC_D_NET_SELECT_TCP_LISTEN, port) : nullptr;
}

Sock* NPC_F_NET_SELECT_QuerySocketByUdpPort(Server* sv, NPC_USHORT port) {
  return sv ? FindByLocalPort(sv, NPC_D_NET_SELECT_UDP_SOCKET, port) : nullptr;
}

Sock* NPC_F_NET_SELECT_QuerySocketByPortId(Server* sv, NPC_DWORD portId) {
  return sv ? FindByPortId(sv, portId) : nullptr;
}

// Sends without waiting for the next pass if the socket can take data right now. It goes through
// the same handlers, so completion events may go out from here and the socket may be closed on
// return.
void NPC_F_NET_SELECT_ImmWritePoll(Server* sv, NPC_DWORD portId) {
  if (!sv) return;
  Sock* s = FindByPortId(sv, portId);
  if (!s || !s->bWriteWanted) return;
  pollfd p{s->hSock, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return;
  if (p.revents & (POLLOUT | POLLERR | POLLHUP)) DoWrite(sv, NPC_INT(portId & 0xFFFFu), s);
}

// ================================================================ public interface

namespace {

// The public handle is the server pointer itself, and a null handle stays null for the callers to
// test.
Server* S(NPC_HANDLE h) { return static_cast<Server*>(h); }

// Runs op under the lock of a threaded server; a change that the thread's
// current wait does not know of wakes it.
template <class Op>
auto Locked(Server* sv, bool wake, Op op) {
  if (sv->hLock) NPC_F_THREAD_Mutex_Lock(sv->hLock);
  auto r = op();
  if (sv->hLock) NPC_F_THREAD_Mutex_Unlock(sv->hLock);
  // The wake-up comes after the unlock, so the thread does not wake just to block on the lock.
  // Without a thread the owner's next pass picks up the change.
  if (wake && sv->bWithThread) NPC_F_NETCOM_WakeUpNetEvent(sv);
  return r;
}

NPC_HANDLE StartServer(NPC_BOOL withThread, NPC_NETCOM_EVENT_CALLBACK callback, void* user) {
  auto* sv = new (std::nothrow) Server;
  if (!sv) {
    Log("NPC_F_NETCOM_StartNetServer malloc fail.");
    return nullptr;
  }
  // Set before the start, which may already run the thread and which chooses between callback and
  // queue.
  sv->pCallback = callback;
  sv->pUser = user;
  if (!NPC_F_NET_SELECT_MC_StartServer(sv, withThread)) {
    delete sv;
    return nullptr;
  }
  return sv;
}

}  // namespace

// The two leading numbers are accepted but not used.
NPC_HANDLE NPC_F_NETCOM_StartNetServer(NPC_INT, NPC_INT, NPC_NETCOM_EVENT_CALLBACK callback,
                                       void* user) {
  return StartServer(1, callback, user);
}

// Nothing is sent, received or accepted until the owner calls NPC_F_NETCOM_DoNetEvent.
NPC_HANDLE NPC_F_NETCOM_StartNetServerByNoThread(NPC_NETCOM_EVENT_CALLBACK callback, void* user) {
  return StartServer(0, callback, user);
}

// Stops the thread before the memory goes, and the handle is invalid afterwards.
void NPC_F_NETCOM_CloseNetServer(NPC_HANDLE server) {
  Server* sv = S(server);
  if (!sv) return;
  NPC_F_NET_SELECT_MC_StopServer(sv);
  delete sv;
}

void NPC_F_NETCOM_DoNetEvent(NPC_HANDLE server, NPC_INT waitMs) {
  Server* sv = S(server);
  // A server with a thread makes its own passes, so the call does nothing there.
  if (!sv || sv->bWithThread) return;
  NPC_F_NET_SELECT_DoNetEvent(sv, waitMs);
}

void NPC_F_NETCOM_WakeUpNetEvent(NPC_HANDLE server) {
  Server* sv = S(server);
  if (!sv || sv->iWakeFd < 0) return;
  // Writes add up in the counter, so several wake-ups before the next pass end in one.
  uint64_t one = 1;
  ssize_t r = write(sv->iWakeFd, &one, sizeof one);  // a full counter is already a wake-up
  (void)r;
}

// Limits only UDP queues. Datagrams already queued stay, even if they are over the new limit.
void NPC_F_NETCOM_SetMaxSendBufferSize(NPC_HANDLE server, NPC_INT bytes) {
  if (Server* sv = S(server)) Locked(sv, false, [&] { return sv->iMaxUdpSendBytes = bytes; });
}

NPC_INT NPC_F_NETCOM_GetMaxSendBufferSize(NPC_HANDLE server) {
  Server* sv = S(server);
  return sv ? Locked(sv, false, [&] { return sv->iMaxUdpSendBytes; }) : 0;
}

// Has no effect, as each send says for itself whether it wants a completion event. The query below
// answers 1 for any server.
void NPC_F_NETCOM_SetSendCompleteNotify(NPC_HANDLE, NPC_BOOL) {}

NPC_BOOL NPC_F_NETCOM_GetSendCompleteNotify(NPC_HANDLE server) { return server ? 1 : 0; }

NPC_BOOL NPC_F_NETCOM_StartTcpListen(NPC_HANDLE server, NPC_USHORT* port, NPC_DWORD* portId) {
  Server* sv = S(server);
  // Wakes the thread because new sockets enter the wait set only at the start of a pass; otherwise
  // the listener would wait until the current one ends.
  return sv ? Locked(sv, true, [&] { return NPC_F_NET_SELECT_StartTcpListen(sv, port, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_StartTcpListenOn(NPC_HANDLE server, const NPC_CHAR* ip, NPC_USHORT* port,
                                       NPC_DWORD* portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, true, [&] { return NPC_F_NET_SELECT_StartTcpListenOn(sv, ip, port, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_CloseTcpListen(NPC_HANDLE server, NPC_USHORT port) {
  Server* sv = S(server);
  // Needs no wake-up, since closing takes the descriptor out of the epoll set directly, even while
  // the thread waits on it.
  return sv ? Locked(sv, false, [&] { return NPC_F_NET_SELECT_CloseTcpListen(sv, port); }) : 0;
}

// Closes whatever socket has this id, without checking its kind, which is why the UDP and
// connection variants can use it too.
NPC_BOOL NPC_F_NETCOM_CloseTcpListenByPortId(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false, [&] { return NPC_F_NET_SELECT_CloseSocketByPortId(sv, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_StartUdpListen(NPC_HANDLE server, NPC_USHORT* port, NPC_DWORD* portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, true, [&] { return NPC_F_NET_SELECT_StartUdpListen(sv, port, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_CloseUdpListen(NPC_HANDLE server, NPC_USHORT port) {
  Server* sv = S(server);
  return sv ? Locked(sv, false, [&] { return NPC_F_NET_SELECT_CloseUdpListen(sv, port); }) : 0;
}

NPC_BOOL NPC_F_NETCOM_CloseUdpListenByPortId(NPC_HANDLE server, NPC_DWORD portId) {
  return NPC_F_NETCOM_CloseTcpListenByPortId(server, portId);
}

NPC_BOOL NPC_F_NETCOM_AddTcpConnect(NPC_HANDLE server, const NPC_CHAR* ip, NPC_USHORT port,
                                    NPC_DWORD* portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, true,
                     [&] { return NPC_F_NET_SELECT_AddTcpConnect(sv, ip, port, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_CloseTcpConnect(NPC_HANDLE server, NPC_DWORD portId) {
  return NPC_F_NETCOM_CloseTcpListenByPortId(server, portId);
}

NPC_BOOL NPC_F_NETCOM_SendTcpData(NPC_HANDLE server, NPC_DWORD portId, const void* data,
                                  NPC_INT len, NPC_INT priority, NPC_DWORD userValue,
                                  NPC_BOOL notify) {
  Server* sv = S(server);
  // Plain sends get tag 0, so the tag queries count them under 0.
  return sv ? Locked(sv, true,
                     [&] {
                       return NPC_F_NET_SELECT_SendTcpData(sv, "NPC_F_NETCOM_SendTcpData", portId,
                                                           data, len, 0, priority, userValue,
                                                           notify);
                     })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_SendTcpDataEx(NPC_HANDLE server, NPC_DWORD portId, const void* data,
                                    NPC_INT len, NPC_INT tag, NPC_INT priority,
                                    NPC_DWORD userValue, NPC_BOOL notify) {
  Server* sv = S(server);
  // The Ex variant logs the same texts as the plain one.
  return sv ? Locked(sv, true,
                     [&] {
                       return NPC_F_NET_SELECT_SendTcpData(sv, "NPC_F_NETCOM_SendTcpData", portId,
                                                           data, len, tag, priority, userValue,
                                                           notify);
                     })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_SendUdpData(NPC_HANDLE server, NPC_DWORD portId, const NPC_CHAR* ip,
                                  NPC_USHORT port, const void* data, NPC_INT len,
                                  NPC_INT priority, NPC_DWORD userValue, NPC_BOOL notify) {
  Server* sv = S(server);
  // A true result can also mean that the datagram was dropped because the queue is over its cap.
  return sv ? Locked(sv, true,
                     [&] {
                       return NPC_F_NET_SELECT_SendUdpData(sv, portId, ip, port, data, len,
                                                           priority, userValue, notify);
                     })
            : 0;
}

// Counts entries at their full length until they are completely sent. An unknown id gives 0, the
// same as an empty queue.
NPC_INT NPC_F_NETCOM_QuerySendQueueBytes(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] {
                       Sock* s = FindByPortId(sv, portId);
                       return s ? s->sendQueue.iDataLen : 0;
                     })
            : 0;
}

NPC_INT NPC_F_NETCOM_QuerySendQueueSize(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] { return NPC_F_NET_SELECT_QuerySendQueueSize(sv, portId, false, 0); })
            : 0;
}

NPC_INT NPC_F_NETCOM_QuerySendQueueSizeEx(NPC_HANDLE server, NPC_INT tag, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] { return NPC_F_NET_SELECT_QuerySendQueueSize(sv, portId, true, tag); })
            : 0;
}

NPC_INT NPC_F_NETCOM_StatSendQueueDataTotalLen(NPC_HANDLE server, NPC_INT tag, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] { return NPC_F_NET_SELECT_StatSendQueueDataTotalLen(sv, tag, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_ClearSendQueueData(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false, [&] { return NPC_F_NET_SELECT_ClearSendQueueData(sv, portId); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_SetRecvDataState(NPC_HANDLE server, NPC_DWORD portId, NPC_BOOL on) {
  Server* sv = S(server);
  // Resuming has to wake the thread, or carried bytes would wait until its current wait ends.
  return sv ? Locked(sv, true,
                     [&] { return NPC_F_NET_SELECT_SetRecvDataState(sv, portId, on); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_GetRecvDataState(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] {
                       Sock* s = FindByPortId(sv, portId);
                       return s ? s->bReadWanted : 0;
                     })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_SetBroadcastFlag(NPC_HANDLE server, NPC_DWORD portId, NPC_BOOL on) {
  Server* sv = S(server);
  // Changes only a socket option and not what is waited for, so no wake-up is needed.
  return sv ? Locked(sv, false,
                     [&] { return NPC_F_NET_SELECT_SetBroadcastFlag(sv, portId, on); })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_GetBroadcastFlag(NPC_HANDLE server, NPC_DWORD portId) {
  Server* sv = S(server);
  return sv ? Locked(sv, false,
                     [&] {
                       Sock* s = FindByPortId(sv, portId);
                       return s && s->iSocketType == NPC_D_NET_SELECT_UDP_SOCKET ? s->bBroadcast
                                                                                 : 0;
                     })
            : 0;
}

NPC_BOOL NPC_F_NETCOM_RecvData(NPC_HANDLE server, NPC_BYTE* buffer, NPC_INT* len, NPC_INT waitMs) {
  Server* sv = S(server);
  // A server with a callback has no queue, so this is false there. The server's lock is not taken,
  // so a caller waiting here does not hold up the engine.
  if (!sv || !sv->hEventQueue) return NPC_FALSE;
  return NPC_F_TOOLS_QUEUE_GetData(sv->hEventQueue, buffer, len, waitMs);
}

// The pointer is reset before the call, so a buffer from an earlier call is not reused and has to
// be released by then. The new one goes back through NPC_F_NETCOM_ReleaseDataBuf.
NPC_BOOL NPC_F_NETCOM_RecvDataEx(NPC_HANDLE server, NPC_BYTE** buffer, NPC_INT* len,
                                 NPC_INT* capacity, NPC_INT waitMs) {
  Server* sv = S(server);
  if (!sv || !sv->hEventQueue || !buffer || !len || !capacity) return NPC_FALSE;
  *buffer = nullptr;
  *capacity = 0;
  return NPC_F_TOOLS_QUEUE_GetDataEx(sv->hEventQueue, buffer, len, capacity, waitMs);
}

void NPC_F_NETCOM_ReleaseDataBuf(NPC_BYTE* buffer) { NPC_F_TOOLS_QUEUE_FreeMemory(&buffer); }

// Null for a server that uses a callback.
NPC_HANDLE NPC_F_NETCOM_GetRecvHandle(NPC_HANDLE server) {
  Server* sv = S(server);
  return sv && sv->hEventQueue ? NPC_F_TOOLS_QUEUE_GetReadEventHandle(sv->hEventQueue) : nullptr;
}

// Returns -1 without a server and -2 when events go to a callback, so both differ from an empty
// queue.
NPC_INT NPC_F_NETCOM_QueryRecvQueueSize(NPC_HANDLE server) {
  Server* sv = S(server);
  if (!sv) return -1;
  if (!sv->hEventQueue) return -2;
  return NPC_F_TOOLS_QUEUE_GetCount(sv->hEventQueue);
}
