/*
 * Wraps IPv4 sockets, name lookup and adapter queries in functions that report through a return
 * value, mostly with a result code and an error text that may both be null. TCP sends end in
 * NPC_F_SYS_SOCKET_SendEx and UDP sends in NPC_F_SYS_SOCKET_SendTo; the buffer variants cut the
 * data into parts of at most NPC_D_SYS_SOCKET_MAX_PART and differ in how they report what is left.
 * The waiting variants poll first and then make the plain call. The state touched here belongs to
 * the process: descriptors 0 to 2 and the handling of SIGPIPE.
 */
#include "npc/runtime/NPC_SYS_Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/runtime/NPC_SYS_Random.h"

namespace {

// Sockets must never get descriptor 0: "0 or less" means no socket here.
void KeepStandardDescriptorsOpen() {
  // The order matters: open returns the lowest free descriptor, so with the lower ones already
  // filled it normally returns fd itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      // If n equals fd the gap is filled and n must stay open. Otherwise, for example when another
      // thread took the number meanwhile, the duplicate goes to fd and the spare is closed.
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

// Runs when the binary is loaded, so sockets created without a call of
// NPC_F_SYS_SOCKET_InitSocketLib also get descriptors above 2.
__attribute__((constructor)) void InitAtLoad() { KeepStandardDescriptorsOpen(); }

// By default, writing to a connection the peer has closed ends the process with SIGPIPE; ignored,
// the write fails with EPIPE instead. The setting holds for the whole process.
void IgnoreSigPipe() { signal(SIGPIPE, SIG_IGN); }

// The message is passed through "%s" so that a percent sign in it is not read as a format, and it
// is cut to errSize.
void SetErr(NPC_CHAR* errText, NPC_INT errSize, const char* msg) {
  if (!errText || errSize <= 0) return;
  std::snprintf(errText, size_t(errSize), "%s", msg);
}

void SetResult(NPC_INT* result, NPC_INT v) {
  if (result) *result = v;
}

bool MakeAddr(const NPC_CHAR* ip, NPC_USHORT port, sockaddr_in* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  // A null or empty ip means all local interfaces, which suits a bind. Callers that need a
  // destination therefore refuse null before they come here.
  if (!ip || !*ip) {
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // inet_pton takes numeric dotted addresses only; host names have to be resolved first.
  return inet_pton(AF_INET, ip, &sa->sin_addr) == 1;
}

void AddrToText(const sockaddr_in& sa, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  // ipOut needs 16 bytes: 15 characters for the longest address and the terminator.
  if (ipOut) inet_ntop(AF_INET, &sa.sin_addr, ipOut, 16);
  if (portOut) *portOut = ntohs(sa.sin_port);
}

// 1 ready, 0 time-out, -1 error.
int WaitFor(NPC_INT sock, short events, NPC_INT ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    // A signal only interrupts the wait, so poll starts again, with the full ms; under frequent
    // signals the total can exceed ms.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // poll also returns for an error or a hang-up that was not asked for. That counts as ready,
    // and the send, receive or SO_ERROR query that follows reports the cause.
    return 1;
  }
}

// Waits up to ms for writability; on failure sets result -1 "time out" or
// -2 "select error" and returns false.
bool WaitWritable(NPC_INT sock, NPC_INT ms, NPC_INT* result, NPC_CHAR* errText, NPC_INT errSize) {
  int w = WaitFor(sock, POLLOUT, ms);
  if (w > 0) return true;
  SetResult(result, w == 0 ? -1 : -2);
  SetErr(errText, errSize, w == 0 ? "time out" : "select error");
  return false;
}

// An interrupted call is treated like a full or empty buffer: nothing was transferred and the
// caller may simply try again.
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int PendingError(NPC_INT sock) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a pending error can be fetched only once.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

// ---------------------------------------------------------------- set-up

NPC_BOOL NPC_F_SYS_SOCKET_InitSocketLib() {
  // Both steps can be repeated without harm, so this may be called more than once.
  KeepStandardDescriptorsOpen();
  IgnoreSigPipe();
  return NPC_TRUE;
}

void NPC_F_SYS_SOCKET_UninitSocketLib() {}

NPC_INT NPC_F_SYS_SOCKET_Create(NPC_BOOL udp) {
  // SOCK_CLOEXEC keeps the socket from being passed on to programs started with exec. The result
  // is -1 on failure.
  return socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

NPC_BOOL NPC_F_SYS_SOCKET_Bind(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port) {
  // Address reuse for a chosen port only: with it on, the kernel may give a
  // UDP socket asking for any port one that another such socket holds, and
  // datagrams for the one would reach the other.
  if (port != 0) {
    int on = 1;
    // For a TCP port this also lets a restarted process bind while connections of the old one are
    // still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in sa;
  if (!MakeAddr(ip, port, &sa)) return NPC_FALSE;
  return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// 5 bounds the queue of connections that wait to be accepted.
NPC_BOOL NPC_F_SYS_SOCKET_Listen(NPC_INT sock) { return listen(sock, 5) == 0; }

NPC_INT NPC_F_SYS_SOCKET_Accept(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // On Linux the new socket does not take over O_NONBLOCK from the listener; it starts in blocking
  // mode until NPC_F_SYS_SOCKET_SetBlockMode changes it.
  int s = accept4(sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (s < 0) return -1;
  AddrToText(sa, ipOut, portOut);
  return s;
}

void NPC_F_SYS_SOCKET_Close(NPC_INT sock) {
  // Values of 0 or less mean no socket, so closing a handle that was never opened does nothing.
  // The caller must reset its own variable: the kernel reuses the number, and a second close would
  // hit another socket.
  if (sock > 0) close(sock);
}

NPC_BOOL NPC_F_SYS_SOCKET_SetBlockMode(NPC_INT sock, NPC_BOOL blocking) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return NPC_FALSE;
  // Just the one flag is changed; the others are read first and written back.
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  fcntl(sock, F_SETFL, fl);
  return NPC_TRUE;
}

// Without this option the kernel refuses to send to a broadcast address.
NPC_BOOL NPC_F_SYS_SOCKET_SetBroadcastParam(NPC_INT sock, NPC_BOOL on) {
  int v = on ? 1 : 0;
  setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &v, sizeof v);
  return NPC_TRUE;
}

// Linux doubles the requested size for its own bookkeeping and caps it at a system limit, so
// reading the option back gives another number. The same holds for the receive buffer.
NPC_BOOL NPC_F_SYS_SOCKET_SetSendBufSize(NPC_INT sock, NPC_INT bytes) {
  return setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

NPC_BOOL NPC_F_SYS_SOCKET_SetRecvBufSize(NPC_INT sock, NPC_INT bytes) {
  return setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// After a bind to port 0 this tells which port the kernel chose.
NPC_BOOL NPC_F_SYS_SOCKET_GetSocketLocalAddr(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return NPC_FALSE;
  AddrToText(sa, ipOut, portOut);
  return NPC_TRUE;
}

// Fails as long as the socket is not connected, so also while a connection attempt is still under
// way.
NPC_BOOL NPC_F_SYS_SOCKET_GetSocketPeerAddr(NPC_INT sock, NPC_CHAR* ipOut, NPC_USHORT* portOut) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return NPC_FALSE;
  AddrToText(sa, ipOut, portOut);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_SYS_SOCKET_CheckIpaddr(const NPC_CHAR* text) {
  IgnoreSigPipe();
  if (!text) return NPC_FALSE;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return NPC_FALSE;
  // The all-ones broadcast address is well formed but refused, as it does not name a host.
  return a.s_addr != INADDR_NONE;
}

// ---------------------------------------------------------------- connecting

NPC_BOOL NPC_F_SYS_SOCKET_StartConnect(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port) {
  sockaddr_in sa;
  if (!ip || !MakeAddr(ip, port, &sa)) return NPC_FALSE;
  int r = connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // A non-blocking connect normally ends with EINPROGRESS, and after EINTR the attempt goes on in
  // the background as well. True therefore means started, not connected;
  // NPC_F_SYS_SOCKET_CheckConnectResult gives the outcome.
  return r == 0 || errno == EINPROGRESS || errno == EINTR;
}

NPC_BOOL NPC_F_SYS_SOCKET_Connect(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port, NPC_INT ms) {
  if (!NPC_F_SYS_SOCKET_StartConnect(sock, ip, port)) return NPC_FALSE;
  // Without a wait time the call returns once the attempt has started. ms limits the wait only on
  // a non-blocking socket, because a blocking one already waits inside connect.
  if (ms <= 0) return NPC_TRUE;
  return NPC_F_SYS_SOCKET_CheckConnectResult(sock, ms) == 0;
}

// Returns 0 when connected, 1 when still pending after ms and 2 on failure. With ms of 0 or less
// it returns 0 without looking at the socket.
NPC_INT NPC_F_SYS_SOCKET_CheckConnectResult(NPC_INT sock, NPC_INT ms) {
  if (ms <= 0) return 0;
  int w = WaitFor(sock, POLLOUT, ms);
  if (w == 0) return 1;
  if (w < 0) return 2;
  // A socket becomes writable when the attempt succeeds and also when it fails, so only the
  // pending error decides: a refused connection is ready here but holds ECONNREFUSED and gives 2.
  return PendingError(sock) == 0 ? 0 : 2;
}

// ---------------------------------------------------------------- receiving

NPC_BOOL NPC_F_SYS_SOCKET_Recv(NPC_INT sock, void* buffer, NPC_INT* length, NPC_INT* result,
                               NPC_CHAR* errText, NPC_INT errSize) {
  // With a false return, result 0 means the peer closed or reset the connection, 1 that there is
  // no data now, and -1 an error.
  if (!buffer || !length) {
    SetResult(result, -1);
    SetErr(errText, errSize,
           "NPC_F_SYS_SOCKET_Recv out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
    return NPC_FALSE;
  }
  // *length is the buffer's capacity on entry and the byte count on success; on failure it keeps
  // the capacity.
  ssize_t n = recv(sock, buffer, size_t(*length > 0 ? *length : 0), 0);
  if (n > 0) {
    *length = NPC_INT(n);
    SetResult(result, 0);
    return NPC_TRUE;
  }
  // recv returning 0 means the end of the stream only if there was room for data. With a capacity
  // of 0 it says nothing about the peer, so that case is reported below as no data.
  if (n == 0 && *length > 0) {
    SetResult(result, 0);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_Recv peer close.");
    return NPC_FALSE;
  }
  int e = n == 0 ? EAGAIN : errno;
  if (WouldBlock(e)) {
    SetResult(result, 1);
    SetErr(errText, errSize, "no data.");
  } else if (e == ECONNRESET) {
    // A reset gets the same result as an orderly close, so one branch in the caller handles both.
    SetResult(result, 0);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_Recv peer reset.");
  } else {
    SetResult(result, -1);
    SetErr(errText, errSize, std::strerror(e));
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_SYS_SOCKET_WaitRecv(NPC_INT sock, void* buffer, NPC_INT* length, NPC_INT* result,
                                   NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms) {
  // With ms of 0 or less the wait is skipped, and the socket's own mode decides whether the
  // receive blocks.
  if (ms > 0) {
    int w = WaitFor(sock, POLLIN, ms);
    if (w == 0) {
      // 2 is used for the time-out alone, which sets it apart from the 1 for no data that the
      // receive itself can give.
      SetResult(result, 2);
      SetErr(errText, errSize, "time out");
      return NPC_FALSE;
    }
    if (w < 0) {
      SetResult(result, -1);
      SetErr(errText, errSize, "select error");
      return NPC_FALSE;
    }
  }
  return NPC_F_SYS_SOCKET_Recv(sock, buffer, length, result, errText, errSize);
}

NPC_BOOL NPC_F_SYS_SOCKET_RecvFrom(NPC_INT sock, void* buffer, NPC_INT* length, NPC_CHAR* ipOut,
                                   NPC_USHORT* portOut, NPC_CHAR* errText, NPC_INT errSize) {
  if (!buffer || !length) {
    SetErr(errText, errSize,
           "NPC_F_SYS_SOCKET_RecvFrom out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
    return NPC_FALSE;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC reports the datagram's real size, so one larger than the
  // buffer is dropped rather than handed on cut short as if it were whole.
  ssize_t n = recvfrom(sock, buffer, size_t(*length > 0 ? *length : 0), MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&sa), &len);
  // A 1500-byte datagram read into 1024 bytes returns n = 1500. It has left the socket's queue by
  // then, so a second call cannot fetch it again.
  if (n > 0 && n > *length) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "NPC_F_SYS_SOCKET_RecvFrom datagram of %zd bytes truncated.",
                  n);
    SetErr(errText, errSize, msg);
    return NPC_FALSE;
  }
  if (n > 0) {
    *length = NPC_INT(n);
    AddrToText(sa, ipOut, portOut);
    return NPC_TRUE;
  }
  // UDP permits empty datagrams; one that arrives is consumed and reported as no data.
  if (n == 0) {
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_RecvFrom no recv data");
    return NPC_FALSE;
  }
  // errno is saved first, as later library calls may change it.
  int e = errno;
  if (WouldBlock(e)) {
    SetErr(errText, errSize, std::strerror(e));
  } else {
    char msg[64];
    std::snprintf(msg, sizeof msg, "NPC_F_SYS_SOCKET_RecvFrom recvfrom fail, ret=%d.", int(n));
    SetErr(errText, errSize, msg);
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(NPC_INT sock, void* buffer, NPC_INT* length,
                                            NPC_CHAR* ipOut, NPC_USHORT* portOut,
                                            NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms) {
  // There is no result code here, so a time-out differs from an error only in errText.
  if (ms > 0) {
    int w = WaitFor(sock, POLLIN, ms);
    if (w == 0) {
      SetErr(errText, errSize, "time out");
      return NPC_FALSE;
    }
    if (w < 0) {
      SetErr(errText, errSize, "select error");
      return NPC_FALSE;
    }
  }
  return NPC_F_SYS_SOCKET_RecvFrom(sock, buffer, length, ipOut, portOut, errText, errSize);
}

// ---------------------------------------------------------------- sending

NPC_BOOL NPC_F_SYS_SOCKET_SendEx(NPC_INT sock, const void* data, NPC_INT* length, NPC_INT* result,
                                 NPC_CHAR* errText, NPC_INT errSize) {
  // Result 0 means everything was taken, -1 that some or none was taken and the rest may be sent
  // later, -2 that the connection is not usable or an argument was null.
  if (!data || !length) {
    SetResult(result, -2);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendEx in_pSendDataBuf or inout_pSendDataLen is NULL");
    return NPC_FALSE;
  }
  if (*length <= 0) {
    SetResult(result, 0);
    return NPC_TRUE;
  }
  // MSG_NOSIGNAL suppresses SIGPIPE for this call even if the process has set its own handling of
  // the signal.
  ssize_t n = send(sock, data, size_t(*length), MSG_NOSIGNAL);
  if (n == *length) {
    SetResult(result, 0);
    return NPC_TRUE;
  }
  // If 400 of 1000 bytes were taken, *length becomes 400 and the caller goes on at offset 400.
  if (n > 0) {
    *length = NPC_INT(n);
    SetResult(result, -1);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendEx no send finish");
    return NPC_FALSE;
  }
  // Read before anything else can change errno; it carries a meaning only if send returned -1.
  int e = errno;
  *length = 0;
  if (n == 0) {
    SetResult(result, -2);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendEx iSendResult is 0");
  } else if (WouldBlock(e)) {
    SetResult(result, -1);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendEx send fail, error: EWOULDBLOCK");
  } else {
    SetResult(result, -2);
    SetErr(errText, errSize, std::strerror(e));
  }
  return NPC_FALSE;
}

// Sends everything or reports failure. ms limits each single wait for room, not the whole call, so
// a slow peer that keeps taking a little can hold the caller much longer. The number of bytes
// already sent is not returned.
NPC_BOOL NPC_F_SYS_SOCKET_WaitSend(NPC_INT sock, const void* data, NPC_INT length,
                                   NPC_INT* result, NPC_CHAR* errText, NPC_INT errSize,
                                   NPC_INT ms) {
  SetResult(result, 0);
  if (length <= 0) return NPC_TRUE;
  if (!data) {
    SetResult(result, -2);
    return NPC_FALSE;
  }
  const auto* p = static_cast<const NPC_BYTE*>(data);
  NPC_INT sent = 0;
  while (sent < length) {
    NPC_INT part = length - sent < NPC_D_SYS_SOCKET_MAX_PART ? length - sent : NPC_D_SYS_SOCKET_MAX_PART;
    NPC_INT partSent = 0;
    // A part may need several sends; the offset is always sent + partSent, so no byte is skipped
    // or sent twice.
    while (partSent < part) {
      if (ms > 0 && !WaitWritable(sock, ms, result, errText, errSize)) return NPC_FALSE;
      NPC_INT n = part - partSent;
      NPC_INT r = 0;
      if (NPC_F_SYS_SOCKET_SendEx(sock, p + sent + partSent, &n, &r, errText, errSize)) {
        partSent = part;
        break;
      }
      if (r == -2) {
        SetResult(result, -2);
        return NPC_FALSE;
      }
      // n was overwritten with the count taken, which is 0 if the socket was full.
      partSent += n;  // partly taken or would block: continue with the rest
      // Without a wait time another round would spin on a full socket, so the call ends with -1.
      if (ms <= 0) {
        SetResult(result, -1);
        return NPC_FALSE;
      }
    }
    sent += part;
  }
  return NPC_TRUE;
}

// Sends from the front of a pending buffer and keeps what did not go out: if 60 of 100 bytes are
// taken, the last 40 move to the front, *length becomes 40 and the result is -1. The caller can
// append new data behind them and call again.
NPC_BOOL NPC_F_SYS_SOCKET_SendSpecDataBuf(NPC_INT sock, NPC_BYTE* buffer, NPC_INT* length,
                                          NPC_INT* result, NPC_CHAR* errText, NPC_INT errSize) {
  SetResult(result, 0);
  if (!buffer || !length) {
    SetResult(result, -2);
    return NPC_FALSE;
  }
  NPC_INT sent = 0;
  bool ok = true;
  while (sent < *length) {
    NPC_INT part = *length - sent < NPC_D_SYS_SOCKET_MAX_PART ? *length - sent : NPC_D_SYS_SOCKET_MAX_PART;
    NPC_INT n = part;
    NPC_INT r = 0;
    if (NPC_F_SYS_SOCKET_SendEx(sock, buffer + sent, &n, &r, errText, errSize)) {
      sent += part;
      continue;
    }
    // SendEx sets n on failure too, so bytes it did take are not kept for sending again.
    sent += n;
    SetResult(result, r);
    ok = false;
    break;
  }
  if (ok) {
    *length = 0;
    return NPC_TRUE;
  }
  // Source and target can overlap, so memcpy would not do.
  std::memmove(buffer, buffer + sent, size_t(*length - sent));
  *length -= sent;
  return NPC_FALSE;
}

// Leaves the data untouched and returns the count sent, so the caller keeps its own offset. 0 can
// mean that the socket was full; -1 is a hard error, even if earlier parts went out.
NPC_INT NPC_F_SYS_SOCKET_TcpSendData_SendSpecDataBuf(NPC_INT sock, const void* data,
                                                     NPC_INT length, NPC_CHAR* errText,
                                                     NPC_INT errSize) {
  if (!data || length <= 0) return 0;
  const auto* p = static_cast<const NPC_BYTE*>(data);
  NPC_INT sent = 0;
  while (sent < length) {
    NPC_INT part = length - sent < NPC_D_SYS_SOCKET_MAX_PART ? length - sent : NPC_D_SYS_SOCKET_MAX_PART;
    NPC_INT n = part;
    NPC_INT r = 0;
    if (NPC_F_SYS_SOCKET_SendEx(sock, p + sent, &n, &r, errText, errSize)) {
      sent += part;
      continue;
    }
    if (r == -2) return -1;
    sent += n;
    break;
  }
  return sent;
}

NPC_BOOL NPC_F_SYS_SOCKET_SendTo(NPC_INT sock, const void* data, NPC_INT length,
                                 const NPC_CHAR* ip, NPC_USHORT port, NPC_INT* result,
                                 NPC_CHAR* errText, NPC_INT errSize) {
  sockaddr_in sa;
  // ip is tested before MakeAddr, which would turn null into the address for all interfaces.
  if (!data || length < 0 || !ip || !MakeAddr(ip, port, &sa)) {
    SetResult(result, -2);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendTo bad argument");
    return NPC_FALSE;
  }
  ssize_t n = sendto(sock, data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa);
  // A datagram is taken whole or not at all, so there is no partial case as in TCP. A length of 0
  // sends an empty datagram.
  if (n >= 0) {
    SetResult(result, 0);
    return NPC_TRUE;
  }
  int e = errno;
  if (WouldBlock(e)) {
    SetResult(result, -1);
    SetErr(errText, errSize, "NPC_F_SYS_SOCKET_SendTo sendto fail, error: EWOULDBLOCK");
  } else {
    SetResult(result, -2);
    SetErr(errText, errSize, std::strerror(e));
  }
  return NPC_FALSE;
}

NPC_BOOL NPC_F_SYS_SOCKET_SendTo_WaitSend(NPC_INT sock, const void* data, NPC_INT length,
                                          const NPC_CHAR* ip, NPC_USHORT port, NPC_INT* result,
                                          NPC_CHAR* errText, NPC_INT errSize, NPC_INT ms) {
  if (ms > 0 && !WaitWritable(sock, ms, result, errText, errSize)) return NPC_FALSE;
  return NPC_F_SYS_SOCKET_SendTo(sock, data, length, ip, port, result, errText, errSize);
}

// Each part travels as a datagram of its own, so the receiver sees part boundaries and may lose or
// reorder parts. If the second of three parts fails, the buffer afterwards holds parts two and
// three.
NPC_BOOL NPC_F_SYS_SOCKET_SendUdpSpecDataBuf(NPC_INT sock, const NPC_CHAR* ip, NPC_USHORT port,
                                             NPC_BYTE* buffer, NPC_INT* length, NPC_INT* result,
                                             NPC_CHAR* errText, NPC_INT errSize) {
  SetResult(result, 0);
  if (!buffer || !length) {
    SetResult(result, -2);
    return NPC_FALSE;
  }
  NPC_INT sent = 0;
  while (sent < *length) {
    NPC_INT part = *length - sent < NPC_D_SYS_SOCKET_MAX_PART ? *length - sent : NPC_D_SYS_SOCKET_MAX_PART;
    if (!NPC_F_SYS_SOCKET_SendTo(sock, buffer + sent, part, ip, port, result, errText, errSize)) {
      // sent counts whole parts only, so the kept data starts with the part that failed, and a
      // repeated call sends it complete.
      std::memmove(buffer, buffer + sent, size_t(*length - sent));
      *length -= sent;
      return NPC_FALSE;
    }
    sent += part;
  }
  *length = 0;
  return NPC_TRUE;
}

NPC_INT NPC_F_SYS_SOCKET_UdpSendData_SendSpecDataBuf(NPC_INT sock, const NPC_CHAR* ip,
                                                     NPC_USHORT port, const void* data,
                                                     NPC_INT length, NPC_CHAR* errText,
                                                     NPC_INT errSize) {
  if (!data || length <= 0) return 0;
  const auto* p = static_cast<const NPC_BYTE*>(data);
  NPC_INT sent = 0;
  while (sent < length) {
    NPC_INT part = length - sent < NPC_D_SYS_SOCKET_MAX_PART ? length - sent : NPC_D_SYS_SOCKET_MAX_PART;
    NPC_INT r = 0;
    // If the socket is full, the count of the parts already sent is returned, possibly 0; a hard
    // error gives -1 instead.
    if (!NPC_F_SYS_SOCKET_SendTo(sock, p + sent, part, ip, port, &r, errText, errSize))
      return r == -2 ? -1 : sent;
    sent += part;
  }
  return sent;
}

// Uses a socket of its own for one message. True means that the kernel accepted the datagram, not
// that anyone received it.
NPC_BOOL NPC_F_SYS_SOCKET_SendBroadcastMsg(NPC_USHORT port, const void* data, NPC_INT length) {
  int s = NPC_F_SYS_SOCKET_Create(1);
  if (s < 0) return NPC_FALSE;
  NPC_F_SYS_SOCKET_SetBroadcastParam(s, 1);
  // Port 0 lets the kernel choose the sender's port, and the send is skipped if the bind fails;
  // the socket is closed either way.
  bool ok = NPC_F_SYS_SOCKET_Bind(s, nullptr, 0) &&
            NPC_F_SYS_SOCKET_SendTo(s, data, length, "255.255.255.255", port, nullptr, nullptr, 0);
  close(s);
  return ok;
}

// ---------------------------------------------------------------- names

namespace {

// Resolves name to its IPv4 addresses in the resolver's order. Returns 0 or
// the lookup failure kind: 2 lookup failed, 3 not IPv4 (no IPv4 result).
int ResolveAll(const char* name, std::vector<std::string>* out) {
  IgnoreSigPipe();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a fixed socket type getaddrinfo may list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 2;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char txt[16];
    if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, txt, sizeof txt))
      continue;
    bool dup = false;
    // A plain search keeps the first occurrence in place, so the resolver's order survives.
    for (auto& s : *out) dup = dup || s == txt;
    if (!dup) out->push_back(txt);
  }
  // The addresses have been copied as text by now, so the resolver's list can go.
  freeaddrinfo(res);
  return out->empty() ? 3 : 0;
}

bool IsDotted(const char* name) {
  in_addr a;
  return inet_pton(AF_INET, name, &a) == 1;
}

}  // namespace

NPC_INT NPC_F_SYS_SOCKET_GetNetIpAddr(const NPC_CHAR* name, NPC_CHAR* ipOut) {
  if (!name || !ipOut) return 2;
  // A numeric address is copied as it is, without asking the resolver.
  if (IsDotted(name)) {
    std::snprintf(ipOut, 16, "%s", name);
    return 0;
  }
  std::vector<std::string> all;
  int r = ResolveAll(name, &all);
  if (r != 0) return r;
  // A return of 0 from ResolveAll guarantees at least one entry, so all[0] exists.
  std::snprintf(ipOut, 16, "%s", all[0].c_str());
  return 0;
}

NPC_INT NPC_F_SYS_SOCKET_GetRandomNetIpAddr(const NPC_CHAR* name, NPC_CHAR* ipOut) {
  if (!name || !ipOut) return 2;
  if (IsDotted(name)) {
    std::snprintf(ipOut, 16, "%s", name);
    return 0;
  }
  std::vector<std::string> all;
  int r = ResolveAll(name, &all);
  if (r != 0) return r;
  // RandomBelow(3) gives 0, 1 or 2, always a valid index; repeated calls thus spread over a host's
  // addresses.
  const std::string& pick = all.size() == 1 ? all[0] : all[npc::RandomBelow(uint32_t(all.size()))];
  std::snprintf(ipOut, 16, "%s", pick.c_str());
  return 0;
}

// On success the caller owns *table and releases it with free(), as it comes from calloc. Once
// both output pointers are known to be valid, every failure leaves a null table and a count of 0.
NPC_INT NPC_F_SYS_SOCKET_GetDomainIpAddrTable(const NPC_CHAR* name, _NPC_S_SYS_IPADDR** table,
                                              NPC_INT* count) {
  if (!table || !count) return 99;
  *table = nullptr;
  *count = 0;
  if (!name) return 2;
  std::vector<std::string> all;
  if (IsDotted(name)) {
    all.push_back(name);
  } else {
    int r = ResolveAll(name, &all);
    if (r != 0) return r;
  }
  auto* t = static_cast<_NPC_S_SYS_IPADDR*>(std::calloc(all.size(), sizeof(_NPC_S_SYS_IPADDR)));
  if (!t) return 5;
  for (size_t i = 0; i < all.size(); ++i)
    std::snprintf(t[i].szIpaddr, sizeof t[i].szIpaddr, "%s", all[i].c_str());
  *table = t;
  *count = NPC_INT(all.size());
  return 0;
}

// Appends to the table: iNum is read as the number of entries present, so the caller must set it
// before the call. A negative value counts as 0, and the scan stops at eight entries.
NPC_INT NPC_F_SYS_SOCKET_QueryLocalIpaddrTable(_NPC_S_SYS_IPADDR_TABLE* table) {
  if (!table) return 3;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 3;
  for (ifaddrs* i = ifs; i && table->iNum < 8; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test comes before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char txt[16];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, txt, sizeof txt);
    if (std::strcmp(txt, "127.0.0.1") == 0) continue;
    if (table->iNum < 0) table->iNum = 0;
    std::snprintf(table->szIpaddr[table->iNum], 16, "%s", txt);
    ++table->iNum;
  }
  freeifaddrs(ifs);
  return 0;
}

// Returns 0 with the address in text, 1 if no adapter fits or text is null, and 2 if the
// interfaces cannot be listed.
NPC_INT NPC_F_SYS_SOCKET_QueryAdpMacByIpaddr(const NPC_CHAR* ip, NPC_CHAR* text) {
  if (!text) return 1;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 2;
  // The system lists an interface once per address family, so the IPv4 entry supplies only the
  // name, and the hardware address is then looked up in the packet entry of the same name.
  std::string wanted;  // interface holding ip
  if (ip && *ip) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char txt[16];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, txt, sizeof txt);
      if (std::strcmp(txt, ip) == 0) {
        wanted = i->ifa_name;
        break;
      }
    }
  }
  const sockaddr_ll* found = nullptr;
  // The first pass accepts only the interface that holds ip, the second any adapter that is not
  // loopback. An unknown or missing ip therefore still yields the first adapter's address.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
      if (i->ifa_flags & IFF_LOOPBACK) continue;
      auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // Some interfaces, such as tunnels, have hardware addresses of another length, which the
      // six-byte text cannot show.
      if (ll->sll_halen != 6) continue;
      if (pass == 0 && (wanted.empty() || wanted != i->ifa_name)) continue;
      found = ll;
      break;
    }
  }
  NPC_INT rc = 1;
  // found points into the interface list, so the text has to be written before freeifaddrs.
  if (found) {
    const unsigned char* m = found->sll_addr;
    std::snprintf(text, 18, "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    rc = 0;
  }
  freeifaddrs(ifs);
  return rc;
}
