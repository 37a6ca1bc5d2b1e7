// LAN device search with 4,000 devices answering every period: the search
// thread's cost of applying one period's answers to the table, and the cost
// of one table snapshot. Answers are fed straight into the module's handler
// (no sockets), so the figures are the table work alone, except in
// BM_SocketPeriod, which sends them over loopback. The module sends nothing
// (no periodic search); the benchmark still moves into a private network
// namespace first when it can.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"

#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr int kDevices = 4000;
constexpr int kAdapters = 1;
constexpr int kLen = NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN + kAdapters * NPC_D_NM_ADAPTER_WIRE_LEN;

// Version 2 answers with their reachability byte set, so no echo is sent.
std::vector<std::vector<NPC_BYTE>> MakeAnswers(int period) {
  std::vector<std::vector<NPC_BYTE>> out(kDevices, std::vector<NPC_BYTE>(kLen, 0));
  for (int i = 0; i < kDevices; ++i) {
    NPC_BYTE* p = out[size_t(i)].data();
    npc::WrLe32(p, NPC_D_NSCOMMN_MAGIC);
    npc::WrLe16(p + 4, kLen);
    p[6] = NM_DEV_SEARCH_RSP_V2;
    p[7] = 1;
    npc::WrLe32(p + 20, 0xC0DE0000u + uint32_t(i));
    npc::WrLe32(p + 28, 1009);
    npc::WrFixedStr(p + 32, 32, "BENCH-MODEL");
    npc::WrFixedStr(p + 112, 32, "camera " + std::to_string(i) + " p" + std::to_string(period));
    npc::WrFixedStr(p + 144, 32, "ZV" + std::to_string(10000000 + i));
    npc::WrFixedStr(p + 212, 64, "cloud.example.invalid");
    npc::WrLe16(p + 296, 16);
    npc::WrLe32(p + 384, kAdapters);
    p[388] = 1;
    NPC_BYTE* a = p + NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN;
    npc::WrFixedStr(a, 32, "eth0");
    a[32] = 0x00, a[33] = 0x1A, a[34] = NPC_BYTE(i >> 8), a[35] = NPC_BYTE(i);
    npc::WrLe32(a + 44, 0x0A0000FE);
    npc::WrLe32(a + 52, 0x0A000000u + uint32_t(i));
    npc::WrLe32(a + 56, 0xFFFF0000u);
  }
  return out;
}

void Feed(_NPC_S_MPI_MON_SEARCH_DEV_MODULE* m, const std::vector<std::vector<NPC_BYTE>>& ans) {
  for (const auto& a : ans)
    NPC_F_MPI_MON_SEARCH_DoUdpMsg(m, a.data(), NPC_INT(a.size()), "10.0.0.1", 28450);
}

double CpuSec(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One period over the loopback socket: 4,000 answers sent to the module's
// port (in bursts of 200, as devices do not all answer in the same
// microsecond), then a marker answer whose arrival ends the period. The
// counter "search_cpu_ms" is the search thread's CPU time per period: the
// process's CPU time less the sending thread's.
void BM_SocketPeriod(benchmark::State& state) {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE m;
  if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 3600, nullptr, 0)) {
    state.SkipWithError("start failed");
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.usLocalPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::vector<NPC_BYTE>& a) {
    sendto(s, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto ans = MakeAnswers(0);
  Feed(&m, ans);  // the table is full before the first measured period
  std::vector<NPC_BYTE> marker = ans[0];
  double searchCpu = 0;
  int period = 0;
  for (auto _ : state) {
    ++period;
    std::string name = "marker " + std::to_string(period);
    npc::WrFixedStr(marker.data() + 112, 32, name);
    double p0 = CpuSec(CLOCK_PROCESS_CPUTIME_ID), t0 = CpuSec(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kDevices; ++i) {
      send(ans[size_t(i)]);
      if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> v;
    for (int tries = 0; tries < 20000; ++tries) {
      send(marker);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      bool seen = false;
      {
        std::lock_guard<std::mutex> lk(m.mutex);
        for (auto& rec : m.devTable)
          if (rec && name == rec->data.sDevName) seen = true;
      }
      if (seen) break;
    }
    searchCpu += (CpuSec(CLOCK_PROCESS_CPUTIME_ID) - p0) - (CpuSec(CLOCK_THREAD_CPUTIME_ID) - t0);
  }
  close(s);
  state.counters["search_cpu_ms"] = searchCpu * 1000.0 / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_SocketPeriod)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every period after the first: all 4,000 devices are known and updated.
void BM_TableUpdatePeriod(benchmark::State& state) {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE m;
  if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 3600, nullptr, 0)) {
    state.SkipWithError("start failed");
    return;
  }
  auto first = MakeAnswers(0), next = MakeAnswers(1);
  Feed(&m, first);
  for (auto _ : state) Feed(&m, next);
  state.SetItemsProcessed(state.iterations() * kDevices);
  state.counters["answers/period"] = kDevices;
}
BENCHMARK(BM_TableUpdatePeriod)->Unit(benchmark::kMillisecond);

// The anchor: the same period applied to a plain std::unordered_map keyed by
// the serial number, each known device's answer bytes replaced.
void BM_PlainMapUpdatePeriod(benchmark::State& state) {
  auto first = MakeAnswers(0), next = MakeAnswers(1);
  std::unordered_map<std::string, std::vector<NPC_BYTE>> table;
  auto key = [](const std::vector<NPC_BYTE>& a) {
    const char* s = reinterpret_cast<const char*>(a.data() + 144);
    return std::string(s, strnlen(s, 32));
  };
  for (const auto& a : first) table[key(a)] = a;
  for (auto _ : state) {
    for (const auto& a : next) table[key(a)].assign(a.begin(), a.end());
    benchmark::ClobberMemory();
  }
  if (table.size() != size_t(kDevices)) state.SkipWithError("table not full");
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_PlainMapUpdatePeriod)->Unit(benchmark::kMillisecond);

// The first period: 4,000 new records.
void BM_TableFillPeriod(benchmark::State& state) {
  auto ans = MakeAnswers(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new _NPC_S_MPI_MON_SEARCH_DEV_MODULE;
    NPC_F_MPI_MON_SEARCH_StartDevSearchServer(m, 3600, nullptr, 0);
    state.ResumeTiming();
    Feed(m, ans);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_TableFillPeriod)->Unit(benchmark::kMillisecond);

// One snapshot of the full table into a buffer the caller keeps.
void BM_SnapshotReusedBuffer(benchmark::State& state) {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE m;
  NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 3600, nullptr, 0);
  Feed(&m, MakeAnswers(0));
  _NPC_S_MPI_MON_SEARCH_DEV_DATA* recs = nullptr;
  NPC_INT count = 0, cap = 0;
  for (auto _ : state) {
    NPC_F_MPI_MON_SEARCH_GetDevTable(&m, &count, &recs, &cap);
    benchmark::DoNotOptimize(recs);
  }
  if (count != kDevices) state.SkipWithError("table not full");
  state.counters["bytes/snapshot"] = double(count) * sizeof(_NPC_S_MPI_MON_SEARCH_DEV_DATA);
  std::free(recs);
}
BENCHMARK(BM_SnapshotReusedBuffer)->Unit(benchmark::kMicrosecond);

// One snapshot into a fresh vector.
void BM_SnapshotVector(benchmark::State& state) {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE m;
  NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 3600, nullptr, 0);
  Feed(&m, MakeAnswers(0));
  for (auto _ : state) {
    std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> v;
    NPC_F_MPI_MON_SEARCH_GetDevTable(&m, &v);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_SnapshotVector)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) == 0) {
    if (std::system("ip link set lo up") != 0) std::fprintf(stderr, "note: loopback not up\n");
  } else {
    std::fprintf(stderr, "note: no private network namespace; only loopback is used anyway\n");
  }
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  const auto* table = rep.Find("BM_TableUpdatePeriod");
  const auto* plain = rep.Find("BM_PlainMapUpdatePeriod");
  if (table && plain)
    std::printf("ratio: one period of 4,000 answers, table update / plain unordered_map update, time %.2f\n",
                table->realSec / plain->realSec);
  else
    std::printf("ratio: none (BM_TableUpdatePeriod or BM_PlainMapUpdatePeriod did not run)\n");
  return 0;
}
