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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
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

// The anchor: the same period's answers given the same work the plainest
// way: each answer's head, length and adapter count checked, then, under a
// std::mutex, its record found in a std::unordered_map keyed by the 6-byte
// device key, stamped with the time and every field decoded into the same
// device record (texts bounded and NUL-ended, the MAC and the addresses
// turned into text), the sender's adapter marked reachable.
struct PlainRecord {
  uint32_t word16 = 0;
  uint64_t lastAnswerMs = 0;
  _NPC_S_MPI_MON_SEARCH_DEV_DATA data{};
};

template <size_t N>
void PlainText(char (&dst)[N], const NPC_BYTE* src, size_t width) {
  const void* nul = std::memchr(src, 0, width);
  size_t n = nul ? size_t(static_cast<const NPC_BYTE*>(nul) - src) : width;
  n = std::min(n, N - 1);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

template <size_t N>
void PlainAddr(char (&dst)[N], uint32_t hostOrder) {
  const in_addr a{htonl(hostOrder)};
  if (!inet_ntop(AF_INET, &a, dst, N)) dst[0] = 0;
}

void PlainApply(std::mutex& mu, std::unordered_map<uint64_t, PlainRecord>& table, const NPC_BYTE* p, size_t len,
                const char* ip) {
  if (len < 8 || npc::RdLe32(p) != NPC_D_NSCOMMN_MAGIC || npc::RdLe16(p + 4) != len ||
      p[6] != NM_DEV_SEARCH_RSP_V2 || len < size_t(NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN))
    return;
  const int32_t count = int32_t(npc::RdLe32(p + 384));
  const int n = std::clamp(count, 0, NPC_D_MPI_MON_SEARCH_MAX_ADAPTER);
  if (len < size_t(NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN + n * NPC_D_NM_ADAPTER_WIRE_LEN)) return;
  uint64_t key = 0;
  std::memcpy(&key, p + 20, 6);
  std::lock_guard<std::mutex> lk(mu);
  PlainRecord& r = table[key];
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  r.lastAnswerMs = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  r.word16 = npc::RdLe32(p + 16);
  _NPC_S_MPI_MON_SEARCH_DEV_DATA& d = r.data;
  d.iReplyVersion = 2;
  d.dwVendorId = npc::RdLe32(p + 28);
  PlainText(d.sDevModel, p + 32, 32);
  PlainText(d.sZVDevModel, p + 64, 32);
  PlainText(d.sExtText1, p + 96, 16);
  PlainText(d.sDevName, p + 112, 32);
  PlainText(d.sDevId, p + 144, 32);
  PlainText(d.sDevUserName, p + 176, 32);
  d.bIfSetPwd = npc::RdLe32(p + 208);
  PlainText(d.sCloudServerAddr, p + 212, 64);
  d.usCloudServerPort = npc::RdLe16(p + 276);
  PlainText(d.sExtText2, p + 278, 16);
  d.usNetAgentTcpPort = npc::RdLe16(p + 294);
  d.usChNum = npc::RdLe16(p + 296);
  d.dwExtValue = npc::RdLe32(p + 300);
  PlainText(d.sExtText3, p + 304, 64);
  d.iDevIdType = int32_t(npc::RdLe32(p + 368));
  d.bIfAllowSetIpaddr = int32_t(npc::RdLe32(p + 372));
  d.bIfEnableDhcp = int32_t(npc::RdLe32(p + 376));
  const NPC_BYTE reach = p[388];
  d.usNetAgentUdpPort = npc::RdLe16(p + 390);
  d.iAdapterNum = n;
  for (int i = 0; i < n; ++i) {
    const NPC_BYTE* w = p + NPC_D_NM_DEV_SEARCH_RSP_V2_MIN_LEN + size_t(i) * NPC_D_NM_ADAPTER_WIRE_LEN;
    _NPC_S_MPI_MON_SEARCH_ADAPTER& a = d.adapters[i];
    PlainText(a.sAdapterName, w, 32);
    std::snprintf(a.sAdapterMac, sizeof a.sAdapterMac, "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X", w[32], w[33], w[34],
                  w[35], w[36], w[37]);
    PlainAddr(a.sIpaddr, npc::RdLe32(w + 52));
    PlainAddr(a.sNetmask, npc::RdLe32(w + 56));
    PlainAddr(a.sGateway, npc::RdLe32(w + 44));
    if (std::strcmp(a.sIpaddr, ip) == 0 && a.iConnState < reach) a.iConnState = reach;
  }
}

void BM_PlainMapUpdatePeriod(benchmark::State& state) {
  auto first = MakeAnswers(0), next = MakeAnswers(1);
  std::mutex mu;
  std::unordered_map<uint64_t, PlainRecord> table;
  for (const auto& a : first) PlainApply(mu, table, a.data(), a.size(), "10.0.0.1");
  for (auto _ : state) {
    for (const auto& a : next) PlainApply(mu, table, a.data(), a.size(), "10.0.0.1");
    benchmark::ClobberMemory();
  }
  if (table.size() != size_t(kDevices)) state.SkipWithError("table not full");
  state.SetItemsProcessed(state.iterations() * kDevices);
}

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
  // Table and anchor alternate, A B A B ..., so that drift moves both alike.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_TableUpdatePeriod", BM_TableUpdatePeriod)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlainMapUpdatePeriod", BM_PlainMapUpdatePeriod)->Unit(benchmark::kMillisecond);
  }
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  std::printf("ratio: one period of 4,000 answers, table update / the same answers checked, decoded into the same "
              "records and applied to a std::unordered_map under a mutex (anchor), CPU time, pairs run A B A B: %s\n",
              npc::bench::ShowSpread(npc::bench::PairRatios(
                  rep.FindAll("BM_TableUpdatePeriod"), rep.FindAll("BM_PlainMapUpdatePeriod"),
                  [](const npc::bench::RunFigures& f) { return f.cpuSec; })).c_str());
  return 0;
}
