// Synchronous calls through the transport to an echo server, from one thread
// and from many at once, against a minimal blocking request/response over a
// loopback socket per thread to the same server in the same run. Reports
// calls per second and per-call latency (median and 99th percentile,
// microseconds). The server is in this process: one thread polling every
// connection, answering each packet with its own bytes as a response, so it
// costs the same whether the calls share one connection (the transport) or
// come on one each (the baseline); a server with a thread per connection
// would favour the baseline as threads are added.
//
//   build/bench/bench_transport [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"
#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr NPC_DWORD kEcho = 0x00010001;
constexpr size_t kMaxPacket = 1 << 20;
int g_port = 0;
NPC_HANDLE g_client = nullptr;

// The echo server: every complete packet (16-byte net head with its total
// length, then the packet head and body) goes back as it came, with the
// packet type's low bit set (request 0 becomes response 1; the bit is the
// same whether or not the rest is XOR-coded, as the coding is an XOR).
class EchoServer {
 public:
  bool Start() {
    lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lsock_ < 0 || bind(lsock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(lsock_, 128) != 0 ||
        getsockname(lsock_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return false;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_) close(c.fd);
    if (lsock_ >= 0) close(lsock_);
  }
  int port() const { return port_; }

 private:
  struct Conn {
    int fd;
    std::vector<uint8_t> in, out;
  };
  void Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{lsock_, POLLIN, 0});
      for (Conn& c : conns_)
        fds.push_back(pollfd{c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (poll(fds.data(), nfds_t(fds.size()), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd;
        while ((fd = accept4(lsock_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_.push_back(Conn{fd, {}, {}});
        }
      }
      for (size_t i = 0; i + 1 < fds.size() && i < conns_.size(); ++i) {
        if (fds[i + 1].revents && !Serve(conns_[i], fds[i + 1].revents)) {
          close(conns_[i].fd);
          conns_[i].fd = -1;
        }
      }
      conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd < 0; }),
                   conns_.end());
    }
  }
  // False when the connection is to be closed.
  bool Serve(Conn& c, short events) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return false;
        }
        c.in.insert(c.in.end(), buf, buf + n);
      }
      size_t pos = 0;
      while (c.in.size() - pos >= 16) {
        const uint32_t total = npc::RdLe32(c.in.data() + pos + 4);
        if (npc::RdLe32(c.in.data() + pos) != 0xFFFFFFFFu || total < 40 || total > kMaxPacket)
          return false;  // not a packet stream
        if (c.in.size() - pos < total) break;
        const size_t at = c.out.size();
        c.out.insert(c.out.end(), c.in.begin() + long(pos), c.in.begin() + long(pos + total));
        c.out[at + 18] |= 1;
        pos += total;
      }
      c.in.erase(c.in.begin(), c.in.begin() + long(pos));
    }
    while (!c.out.empty()) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  int lsock_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Conn> conns_;
};

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                         benchmark::Counter::kAvgThreads);
}

void BM_TransportCall(benchmark::State& state) {
  std::string body(size_t(state.range(0)), 'b');
  std::vector<double> us;
  us.reserve(1 << 16);
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = NPC_F_SMP_COM_TRANS_CallRemoteProcess(
        g_client, kEcho, reinterpret_cast<const NPC_BYTE*>(body.data()), NPC_INT(body.size()),
        &result, &buf, &cap, &len, 5000);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (rc != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
  state.counters["calls"] = benchmark::Counter(double(state.iterations()),
                                               benchmark::Counter::kIsRate);
  Percentiles(state, us);
}
BENCHMARK(BM_TransportCall)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_TransportCall)->Arg(16)->Threads(8)->UseRealTime();
BENCHMARK(BM_TransportCall)->Arg(16)->Threads(32)->UseRealTime();

// The baseline: one blocking socket per thread, write the request, read
// exactly the answer's bytes.
bool ReadFull(int s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void BM_BlockingBaseline(benchmark::State& state) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(g_port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    close(s);
    return;
  }
  size_t bodyLen = size_t(state.range(0));
  std::vector<uint8_t> req(40 + bodyLen, 'b'), ans(40 + bodyLen);
  npc::WrLe32(req.data(), 0xFFFFFFFFu);
  npc::WrLe32(req.data() + 4, uint32_t(req.size()));
  npc::WrLe32(req.data() + 8, 0);
  npc::WrLe32(req.data() + 12, 0);
  npc::WrLe16(req.data() + 16, 0x0100);
  npc::WrLe16(req.data() + 18, 0);
  npc::WrLe32(req.data() + 20, kEcho);
  npc::WrLe32(req.data() + 28, 0);
  npc::WrLe32(req.data() + 32, 0);
  npc::WrLe32(req.data() + 36, uint32_t(bodyLen));
  std::vector<double> us;
  us.reserve(1 << 16);
  uint32_t id = 0x80000000u;
  for (auto _ : state) {
    npc::WrLe32(req.data() + 24, ++id);
    auto t0 = std::chrono::steady_clock::now();
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()) ||
        !ReadFull(s, ans.data(), ans.size())) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  close(s);
  state.counters["calls"] = benchmark::Counter(double(state.iterations()),
                                               benchmark::Counter::kIsRate);
  Percentiles(state, us);
}
BENCHMARK(BM_BlockingBaseline)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_BlockingBaseline)->Arg(16)->Threads(8)->UseRealTime();
BENCHMARK(BM_BlockingBaseline)->Arg(16)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  signal(SIGPIPE, SIG_IGN);
  EchoServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "the echo server did not start\n");
    return 1;
  }
  g_port = server.port();
  g_client = NPC_F_SMP_COM_TRANS_StartClient("127.0.0.1", NPC_USHORT(g_port), nullptr, nullptr, 0);
  int rc = 1;
  if (g_client) {
    npc::bench::RecordingReporter rep;
    rc = npc::bench::RunAll(&argc, argv, &rep) ? 0 : 1;
    // Calls per second through the transport against the blocking round
    // trip, case by case.
    std::string line;
    for (const char* c : {"16/real_time", "4096/real_time", "16/real_time/threads:8", "16/real_time/threads:32"}) {
      const auto* t = rep.Find(std::string("BM_TransportCall/") + c);
      const auto* b = rep.Find(std::string("BM_BlockingBaseline/") + c);
      if (!t || !b || !t->counters.count("calls") || !b->counters.count("calls") || b->counters.at("calls") <= 0)
        continue;
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.2f", line.empty() ? "" : ", ", c,
                    t->counters.at("calls") / b->counters.at("calls"));
      line += part;
    }
    if (rc == 0) {
      if (line.empty())
        std::printf("ratio: none (no case ran both through the transport and the blocking baseline)\n");
      else
        std::printf("ratio: calls/s, transport / blocking socket round trip: %s (above 1: transport faster)\n",
                    line.c_str());
    }
  } else {
    std::fprintf(stderr, "the transport did not connect\n");
  }
  NPC_F_SMP_COM_TRANS_StopClient(g_client);
  return rc;
}
