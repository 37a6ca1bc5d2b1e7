// Goodput of one reliable UDP stream against TCP over the same namespace
// link (wirefilter delay each way, nftables loss on both hosts), and the time
// to the first 64 KB on a fresh connection. Needs root (it builds network
// namespaces with tests/net/rudp_netns.sh); run it inside tests/netns-run:
//   tests/netns-run build/bench/rudp_bench
// Each case runs once for NPC_RUDP_BENCH_SECONDS (default 8) per protocol.
// The stream's goodput is set against three anchors: its own window (the
// mean congestion window over the path's round trip: how well it fills what
// it allows itself), the fixed bound of a 64 KB window over the round trip,
// and TCP on the same link. The last line gives the ratios of the case with
// 40 ms round trip and 1% loss (or of the last case run).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/net/RudpTestEnd.h"

using npc::test::HostIp;
using npc::test::NetnsScope;
using npc::test::RudpEnd;

namespace {

double Seconds() {
  const char* v = std::getenv("NPC_RUDP_BENCH_SECONDS");
  return v ? std::atof(v) : 8.0;
}

int Sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

struct Link {
  std::string tag, script;
  bool ok = false;
  Link(int delayMs, int loss) {
    static int serial = 0;
    tag = "rb" + std::to_string(getpid() % 10000) + std::to_string(serial++);
    script = std::string(NPC_SOURCE_DIR) + "/tests/net/rudp_netns.sh";
    ok = Sh(script + " link-up " + tag + " " + std::to_string(delayMs) + " " +
            std::to_string(loss) + " >/dev/null 2>&1") == 0;
  }
  ~Link() { Sh(script + " down " + tag + " >/dev/null 2>&1"); }
};

struct RudpResult {
  double goodputBps = 0;
  double meanWindow = 0;  // bytes, sampled while goodput is measured
  double first64kMs = 0;
  double rttMs = 0;
};

// One stream h1 -> h2 for `seconds`; also the time until the first 64 KB arrived.
RudpResult RunRudp(const Link& link, double seconds) {
  RudpResult res;
  std::atomic<NPC_WORD> port{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> first64kAt{0};
  uint64_t startMs = 0;
  std::thread rx([&] {
    NetnsScope ns(link.tag + "-h2");
    RudpEnd b;
    if (!ns.ok() || !b.Open("10.79.0.2")) {
      stop = true;
      return;
    }
    port = b.port();
    NPC_DWORD id = 0;
    NPC_BYTE buf[65536];
    while (!stop) {
      b.Poll(2);
      for (auto& e : b.Take())
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_REQU) id = e.dwConnId;
      NPC_INT n;
      while (id && (n = NPC_F_RB_UDP_RecvData(b.module(), id, buf, sizeof buf, nullptr, nullptr,
                                              nullptr)) > 0) {
        received += uint64_t(n);
        if (!first64kAt && received >= 65536) first64kAt = npc::Clock::NowMs();
      }
    }
  });
  {
    NetnsScope ns(link.tag + "-h1");
    RudpEnd a;
    while (!port && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ns.ok() && a.Open("10.79.0.1")) {
      NPC_DWORD id = 0;
      startMs = npc::Clock::NowMs();
      NPC_F_RB_UDP_SetupLogicConnect(a.module(), 1, HostIp("10.79.0.2"), port.load(), &id);
      std::vector<NPC_BYTE> chunk(16384, 0x5A);
      bool up = false;
      uint64_t measureFrom = 0, bytesAtFrom = 0;
      double windowSum = 0;
      uint64_t windowSamples = 0;
      uint64_t end = startMs + uint64_t(seconds * 1000) + 2000;
      while (npc::Clock::NowMs() < end) {
        a.Poll(1);
        for (auto& e : a.Take())
          if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_RESULT) up = e.dwResult == 0;
        while (up && NPC_F_RB_UDP_CheckConnIfAllowSend(a.module(), id))
          NPC_F_RB_UDP_SendData(a.module(), id, chunk.data(), NPC_INT(chunk.size()));
        // Goodput is measured after the first 2 s (MSS probing, window growth).
        if (!measureFrom && npc::Clock::NowMs() >= startMs + 2000) {
          measureFrom = npc::Clock::NowMs();
          bytesAtFrom = received;
        }
        NPC_S_RB_UDP_CONN_INFO w{};
        if (measureFrom && NPC_F_RB_UDP_QueryConnInfo(a.module(), id, &w)) {
          windowSum += w.iCongestionWindow;
          ++windowSamples;
        }
      }
      if (windowSamples > 0) res.meanWindow = windowSum / double(windowSamples);
      NPC_S_RB_UDP_CONN_INFO info{};
      if (NPC_F_RB_UDP_QueryConnInfo(a.module(), id, &info)) res.rttMs = info.dwRttMs;
      uint64_t now = npc::Clock::NowMs();
      if (measureFrom && now > measureFrom)
        res.goodputBps = double(received - bytesAtFrom) * 1000.0 / double(now - measureFrom);
    }
    stop = true;
  }
  rx.join();
  if (first64kAt) res.first64kMs = double(first64kAt - startMs);
  return res;
}

// One TCP connection h1 -> h2 for `seconds` (after its first 2 s).
double RunTcp(const Link& link, double seconds) {
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<uint64_t> received{0};
  std::thread rx([&] {
    NetnsScope ns(link.tag + "-h2");
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(45001);
    a.sin_addr.s_addr = htonl(HostIp("10.79.0.2"));
    if (!ns.ok() || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(ls, 1) != 0) {
      stop = true;
      ready = true;
      close(ls);
      return;
    }
    ready = true;
    pollfd p{ls, POLLIN, 0};
    while (!stop && poll(&p, 1, 50) == 0) {
    }
    int c = stop ? -1 : accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    while (c >= 0 && !stop) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += uint64_t(n);
    }
    if (c >= 0) close(c);
    close(ls);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double goodput = 0;
  {
    NetnsScope ns(link.tag + "-h1");
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(45001);
    a.sin_addr.s_addr = htonl(HostIp("10.79.0.2"));
    if (ns.ok() && !stop && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fcntl(s, F_SETFL, O_NONBLOCK);
      std::vector<char> chunk(1 << 16, 'x');
      uint64_t start = npc::Clock::NowMs(), from = 0, atFrom = 0;
      uint64_t end = start + uint64_t(seconds * 1000) + 2000;
      while (npc::Clock::NowMs() < end) {
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, 5) > 0) send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (!from && npc::Clock::NowMs() >= start + 2000) {
          from = npc::Clock::NowMs();
          atFrom = received;
        }
      }
      uint64_t now = npc::Clock::NowMs();
      if (from && now > from) goodput = double(received - atFrom) * 1000.0 / double(now - from);
    }
    close(s);
    stop = true;
  }
  rx.join();
  return goodput;
}

struct Summary {
  bool any = false;
  int delay = 0, loss = 0;
  double ofOwn = 0, ofBound = 0, ofTcp = 0, kBps = 0;
};
Summary g_summary;

void BM_RudpVsTcp(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  const int delay = int(state.range(0));
  const int loss = int(state.range(1));
  for (auto _ : state) {
    Link link(delay, loss);
    if (!link.ok) {
      state.SkipWithError("cannot build the namespaces (root, vde2 and nftables needed)");
      return;
    }
    RudpResult r = RunRudp(link, Seconds());
    double tcp = RunTcp(link, Seconds());
    double rttMs = 2.0 * delay;
    double bound = 65536.0 * 1000.0 / rttMs;  // the stream's window ceiling over the path RTT
    double own = r.meanWindow * 1000.0 / rttMs;  // its own mean window over the path RTT
    state.SetIterationTime(Seconds() * 2);
    state.counters["rudp_KBps"] = r.goodputBps / 1024.0;
    state.counters["tcp_KBps"] = tcp / 1024.0;
    state.counters["rudp_of_window_bound"] = r.goodputBps / bound;
    state.counters["rudp_of_own_window"] = own > 0 ? r.goodputBps / own : 0;
    state.counters["rudp_of_tcp"] = tcp > 0 ? r.goodputBps / tcp : 0;
    state.counters["rudp_mean_window_B"] = r.meanWindow;
    state.counters["rudp_first64KB_ms"] = r.first64kMs;
    state.counters["rudp_srtt_ms"] = r.rttMs;
    std::printf(
        "delay %3d ms each way (RTT %3.0f ms), loss %d%%: rudp %8.1f KB/s, tcp %8.1f KB/s, "
        "rudp/tcp %.3f, rudp/own-window %.3f (mean window %.0f B), rudp/64KB-window-bound %.3f, "
        "first 64 KB after %.0f ms\n",
        delay, rttMs, loss, r.goodputBps / 1024.0, tcp / 1024.0, tcp > 0 ? r.goodputBps / tcp : 0,
        own > 0 ? r.goodputBps / own : 0, r.meanWindow, r.goodputBps / bound, r.first64kMs);
    if (!g_summary.any || (g_summary.delay != 20 || g_summary.loss != 1)) {
      g_summary = Summary{true, delay, loss, own > 0 ? r.goodputBps / own : 0, r.goodputBps / bound,
                          tcp > 0 ? r.goodputBps / tcp : 0, r.goodputBps / 1024.0};
    }
  }
}

BENCHMARK(BM_RudpVsTcp)
    ->ArgNames({"delay_ms", "loss_pct"})
    ->ArgsProduct({{20, 100}, {0, 1, 5}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_summary.any) {
    std::printf("ratio (RTT %d ms, loss %d%%, %.1f KB/s): rudp/own-window %.3f, "
                "rudp/64KB-window-bound %.3f, rudp/tcp %.4f\n",
                2 * g_summary.delay, g_summary.loss, g_summary.kBps, g_summary.ofOwn,
                g_summary.ofBound, g_summary.ofTcp);
  }
  return 0;
}
