// LAN device search with 4,000 devices answering every period: the search
// thread's cost of applying one period's answers to the table, and the cost
// of one table snapshot. Answers are fed straight into the module's handler
// (no sockets), so the figures are the table work alone. The module itself
// opens a socket but sends nothing (no periodic search); the benchmark still
// moves into a private network namespace first when it can.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  if (unshare(CLONE_NEWNET) != 0)
    std::fprintf(stderr, "note: no private network namespace; nothing is sent anyway\n");
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
