// Fuzz target: the server transport's stream framing. A client of the
// transport is connected to a listener of the target on loopback; the
// input is written to the client's link in pieces (each behind a one-byte
// length; a piece of length 0 is a whole packet made around the next
// piece, as a push, an answer or a heartbeat request), then a marker push.
// The client either hands the marker up or drops the link; it must never
// fault, leak or hold more than its limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"

namespace {

constexpr uint32_t kMarkerFunc = 0x7E57AB1E;
std::atomic<int> gMarker{0};

NPC_BOOL OnData(NPC_PVOID, NPC_BYTE* data, NPC_INT length) {
  // From offset 16: the packet head, whose function id is at 4.
  if (length < 24) std::abort();
  if (npc::RdLe32(data + 4) == kMarkerFunc) gMarker.fetch_add(1);
  return 1;
}

std::vector<NPC_BYTE> Packet(uint16_t type, uint32_t func, uint32_t trans, const uint8_t* body, size_t n) {
  NPC_INT total = 0;
  NPC_BYTE* at = nullptr;
  NPC_BYTE* p = NPC_F_MON_COM_PACKET_SetPacketHead(type, func, trans, 0, 0, uint32_t(n), &total, &at);
  if (!p) std::abort();
  if (n) std::memcpy(at, body, n);
  std::vector<NPC_BYTE> v(p, p + total);
  std::free(p);
  return v;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads what the client sent (echoed heartbeats) without waiting; false once it closed.
bool Drain(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int listener = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)
      std::abort();
    return fd;
  }();
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sl);
  gMarker = 0;
  NPC_HANDLE client = NPC_F_SMP_COM_TRANS_StartClient("127.0.0.1", ntohs(sa.sin_port), OnData, nullptr, 0);
  if (!client) std::abort();
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  bool open = true;
  size_t pos = 0;
  while (open && pos < size) {
    size_t n = data[pos++];
    if (n == 0 && pos < size) {
      // A whole packet around the next piece.
      const uint8_t kind = data[pos++];
      size_t len = pos < size ? data[pos++] : 0;
      if (len > size - pos) len = size - pos;
      const uint16_t type = kind & 1 ? NPC_D_SMP_COM_PACKET_TYPE_RESPONSE : NPC_D_SMP_COM_PACKET_TYPE_REQUEST;
      const uint32_t func = kind & 2 ? NPC_D_SMP_COM_FUNC_HEARTBEAT : 0x30400u + (kind >> 2);
      auto p = Packet(type, func, kind & 4 ? 0x80000001u : 7u, data + pos, len);
      if (kind & 0x80) NPC_F_COM_PACKET_EncodePacket(p.data(), p.size());
      pos += len;
      open = SendAll(peer, p.data(), p.size());
    } else {
      if (n > size - pos) n = size - pos;
      open = SendAll(peer, data + pos, n);
      pos += n;
    }
    if (open) open = Drain(peer);
  }
  if (open) {
    auto m = Packet(NPC_D_SMP_COM_PACKET_TYPE_REQUEST, kMarkerFunc, 9, nullptr, 0);
    open = SendAll(peer, m.data(), m.size());
  }
  // The marker comes up, or the client drops the link (a framing fault), or
  // the link holds a packet not yet whole, which the stop ends.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (open && gMarker.load() == 0 && std::chrono::steady_clock::now() < end) {
    pollfd pf{peer, POLLIN, 0};
    ::poll(&pf, 1, 5);
    open = Drain(peer);
  }
  NPC_F_SMP_COM_TRANS_StopClient(client);
  ::close(peer);
  return 0;
}
