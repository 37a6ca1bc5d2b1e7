/*
 * Drives one reliable-UDP module over a non-blocking socket: Poll feeds it received datagrams,
 * runs its timer and collects its events, so a test has to keep calling Poll for a connection to
 * progress. The module calls back through SendCb and OobCb, which find their object through the
 * user pointer. Open comes first, because sending and receiving use the socket it binds. Events
 * and out-of-band data pile up until Take and TakeOob swap them out. Addresses pass to and from
 * the module in host order and are converted at the socket calls.
 */
#include "tests/net/RudpTestEnd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/TestPaths.h"

namespace npc::test {

NetnsScope::NetnsScope(const std::string& name) {
  // setns moves just the calling thread, so the way back is opened from thread-self before the
  // move, and the scope has to end on the thread that began it.
  prev_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (prev_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0) ok_ = true;
  if (fd >= 0) close(fd);
}

NetnsScope::~NetnsScope() {
  if (prev_ >= 0) {
    if (ok_) setns(prev_, CLONE_NEWNET);
    close(prev_);
  }
}

uint32_t HostIp(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

RudpEnd::RudpEnd() {
  module_ = NPC_F_RB_UDP_CreateRbUdpModule(&RudpEnd::SendCb, this, &RudpEnd::OobCb, this);
}

void RudpEnd::OobCb(void* user, NPC_DWORD connId, NPC_DWORD, NPC_WORD, NPC_DWORD,
                    const NPC_BYTE* data, NPC_INT len) {
  if (data && len > 0)
    static_cast<RudpEnd*>(user)->oob_.emplace_back(
        connId, std::string(reinterpret_cast<const char*>(data), size_t(len)));
}

std::vector<std::pair<NPC_DWORD, std::string>> RudpEnd::TakeOob() {
  std::vector<std::pair<NPC_DWORD, std::string>> v;
  v.swap(oob_);
  return v;
}

RudpEnd::~RudpEnd() {
  // The module goes before the sockets, so a SendCb call made while it shuts down would still find
  // fd_ open.
  NPC_F_RB_UDP_DestroyRbUdpModule(module_);
  if (fd_ >= 0) close(fd_);
  if (oldFd_ >= 0) close(oldFd_);
}

namespace {
int BindUdp(const char* ip, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port at bind, so the real one is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return fd;
}
}  // namespace

bool RudpEnd::Open(const char* ip, uint16_t port) {
  fd_ = BindUdp(ip, port, &port_);
  return fd_ >= 0 && module_;
}

bool RudpEnd::Rebind() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[16];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  uint16_t p = 0;
  int fd = BindUdp(ip, 0, &p);
  if (fd < 0) return false;
  // Only one earlier socket is kept: a second Rebind closes the first port for good. If BindUdp
  // fails, the current socket and port stay as they were.
  if (oldFd_ >= 0) close(oldFd_);
  oldFd_ = fd_;  // still read, so nothing sent to the old port is lost
  fd_ = fd;
  port_ = p;
  return true;
}

void RudpEnd::SendCb(void* user, NPC_DWORD, NPC_DWORD ip, NPC_WORD port, const NPC_BYTE* data,
                     NPC_INT len, NPC_INT, NPC_INT, NPC_INT) {
  auto* self = static_cast<RudpEnd*>(user);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  // A full send buffer is waited out for up to 200 tries of 5 ms, about one second; other errors
  // give the datagram up at once. sent_ goes up either way.
  for (int tries = 0; tries < 200; ++tries) {
    if (sendto(self->fd_, data, size_t(len), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0)
      break;
    if (errno != EAGAIN && errno != ENOBUFS) break;
    pollfd p{self->fd_, POLLOUT, 0};
    poll(&p, 1, 5);
  }
  self->sent_++;
}

void RudpEnd::Poll(int waitMs) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {oldFd_, POLLIN, 0}};
  int n = oldFd_ >= 0 ? 2 : 1;
  poll(p, nfds_t(n), waitMs);
  NPC_BYTE buf[65536];
  for (int i = 0; i < n; ++i) {
    // At most 256 datagrams are taken from each socket per call, so steady traffic can't keep the
    // timer and the events below from their turn.
    for (int k = 0; k < 256; ++k) {
      sockaddr_in src{};
      socklen_t len = sizeof src;
      ssize_t r = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (r < 0) break;
      NPC_F_RB_UDP_InputRecvUdpData(module_, 1, ntohl(src.sin_addr.s_addr), ntohs(src.sin_port),
                                    buf, NPC_INT(r));
    }
  }
  uint64_t now = npc::Clock::NowMs();
  if (now - lastTimerMs_ >= 20) {
    lastTimerMs_ = now;
    NPC_F_RB_UDP_Timer(module_);
  }
  _NPC_S_RB_UDP_BODY_MSG_DATA e;
  while (NPC_F_RB_UDP_GetMsgData(module_, &e)) events_.push_back(e);
}

std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA> RudpEnd::Take() {
  std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA> v;
  v.swap(events_);
  return v;
}

std::string RudpEnd::ReadAll(NPC_DWORD id) {
  std::string r;
  NPC_BYTE buf[65536];
  NPC_INT n;
  while ((n = NPC_F_RB_UDP_RecvData(module_, id, buf, sizeof buf, nullptr, nullptr, nullptr)) > 0)
    r.append(reinterpret_cast<char*>(buf), size_t(n));
  return r;
}

bool RudpEnd::Send(NPC_DWORD id, const std::string& bytes) {
  return NPC_F_RB_UDP_SendData(module_, id, reinterpret_cast<const NPC_BYTE*>(bytes.data()),
                               NPC_INT(bytes.size())) != 0;
}

bool PrepareNetnsTest() {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  npc::Clock::UseReal();
  return InPrivateNetns();
}

int RudpEnd::Count(NPC_DWORD type) const {
  int n = 0;
  // Looks only at events collected since the last Take, which empties the list.
  for (const auto& e : events_) n += e.dwMsgType == type;
  return n;
}

}  // namespace npc::test
