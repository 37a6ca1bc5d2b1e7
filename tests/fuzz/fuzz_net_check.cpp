// Fuzz target: what the network-check servers answer. A check module
// without its thread, on the manual clock, probes a server played by a
// loopback socket of the target; the input is a sequence of records, each
// an answer datagram from that server: a probe the module sent with the
// record laid over its body from byte 9 on (its length made to fit the
// server list it announces, when the record says so), or the record's
// bytes alone. Server lists can only name loopback addresses, so nothing
// leaves the host. Between records the clock moves and the module steps.
// Nothing may fault, leak or grow without bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

constexpr size_t kBody = NPC_D_RB_UDP_HEAD_SIZE + 40;  // where a server packet's body starts

// Every server-list entry of a datagram names a loopback address.
void Loopback(std::vector<uint8_t>& d) {
  for (size_t o = kBody + 32; o + 8 <= d.size(); o += 8) d[o + 3] = 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int server = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    return fd;
  }();
  sockaddr_in self{};
  socklen_t sl = sizeof self;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&self), &sl);
  npc::Clock::UseManual();
  NPC_HANDLE h = NPC_F_NET_STP_MC_CreateCheckServer("127.0.0.1", ntohs(self.sin_port), NPC_FALSE, NPC_FALSE);
  if (!h) std::abort();
  std::vector<uint8_t> probe;
  sockaddr_in module{};
  auto collect = [&] {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (r <= 0) break;
      probe.assign(buf, buf + r);
      module = from;
      module.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
  };
  auto step = [&](uint64_t ms) {
    npc::Clock::Advance(ms);
    NPC_F_NET_STP_MC_DoNetEvent(h, 0);
    NPC_F_NET_STP_MC_DoStateStep(h);
    collect();
  };
  for (int i = 0; i < 4 && probe.empty(); ++i) step(200);
  size_t pos = 0;
  while (pos + 2 <= size && !probe.empty()) {
    const uint8_t opt = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> d;
    if (opt & 1) {
      d = probe;
      const size_t n = opt >> 4;
      if (opt & 2) d.resize(100 + 8 * n, 0);
      if (d.size() < kBody + 9 + len) d.resize(kBody + 9 + len, 0);
      std::memcpy(d.data() + kBody + 9, data + pos, len);
      if (opt & 2) {
        d.resize(100 + 8 * n);
        npc::WrLe16(d.data() + kBody + 22, uint16_t(n));
      }
      if (opt & 4) npc::WrLe32(d.data() + NPC_D_RB_UDP_HEAD_SIZE + 36, uint32_t(d.size() - kBody));
      if (opt & 8) d[kBody + 8] = uint8_t(d[kBody + 8] + 1);  // the next probe's slot
    } else {
      d.assign(data + pos, data + pos + len);
    }
    pos += len;
    Loopback(d);
    ::sendto(server, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&module), sizeof module);
    step(opt & 0x40 ? 200 : 20);
  }
  for (int i = 0; i < 3; ++i) step(200);
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  NPC_F_NET_STP_MC_QueryCheckState(h, &r);
  NPC_F_NET_STP_MC_StopCheckServer(h);
  npc::Clock::UseReal();
  return 0;
}
