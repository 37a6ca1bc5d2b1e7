// Synchronous calls through the transport to the cloud simulator's echo
// handler, from one thread and from many at once, against a minimal
// blocking request/response over a loopback socket to the same simulator in
// the same run. Reports calls per second and per-call latency (median and
// 99th percentile, microseconds).
//
//   build/bench/bench_transport [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"
#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr NPC_DWORD kEcho = 0x00010001;
pid_t g_sim = -1;
int g_port = 0;
NPC_HANDLE g_client = nullptr;

bool StartSimulator() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_sim = fork();
  if (g_sim == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::string script = std::string(NPC_PEERS_DIR) + "/cloud_tcp/main.py";
    execlp("python3", "python3", "-u", script.c_str(), "--port", "0", nullptr);
    _exit(127);
  }
  close(fds[1]);
  FILE* f = fdopen(fds[0], "r");
  char line[256];
  while (f && fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "PORT %d", &g_port) == 1) break;
  }
  // Keep reading the simulator's event lines so its output never blocks.
  if (fork() == 0) {
    while (fgets(line, sizeof line, f)) {
    }
    _exit(0);
  }
  return g_port > 0;
}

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
  if (!StartSimulator()) {
    std::fprintf(stderr, "the cloud simulator did not start\n");
    return 1;
  }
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
  kill(g_sim, SIGTERM);
  waitpid(g_sim, nullptr, 0);
  return rc;
}
