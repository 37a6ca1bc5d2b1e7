// Message queue put/get pairs against a plain std::mutex + std::deque queue
// of the same semantics (bounded, copying, blocking), and the cost of one
// log call with every output switched off. The queue and its baseline run
// interleaved, A B A B A B, so that drift of a shared machine moves both;
// the ratios (ours / baseline, above 1 is faster) are given as min / median
// / max of the three pairs, the last line being the summary. Plain output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// With kKeep, taken message buffers are kept for later puts, as our queue
// does, so that neither side allocates per message once warm.
template <bool kKeep>
class BaselineQueueT {
 public:
  explicit BaselineQueueT(size_t cap) : cap_(cap) {}
  bool Put(const void* p, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    const auto* b = static_cast<const uint8_t*>(p);
    if (kKeep && !spare_.empty()) {
      q_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      q_.back().assign(b, b + n);
    } else {
      q_.emplace_back(b, b + n);
    }
    notEmpty_.notify_one();
    return true;
  }
  bool Get(void* p, size_t* n) {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    std::vector<uint8_t>& m = q_.front();
    std::copy(m.begin(), m.end(), static_cast<uint8_t*>(p));
    *n = m.size();
    if (kKeep && spare_.size() < 64) spare_.push_back(std::move(m));
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::vector<uint8_t>> q_;
  std::vector<std::vector<uint8_t>> spare_;
};
using BaselineQueue = BaselineQueueT<false>;
using BaselineKeptQueue = BaselineQueueT<true>;

constexpr int kMsg = 256;

void BM_NpcQueueSameThread(benchmark::State& st) {
  NPC_HANDLE q;
  NPC_F_TOOLS_QUEUE_InitQueue(&q, 10000);
  uint8_t msg[kMsg] = {}, out[kMsg];
  for (auto _ : st) {
    NPC_F_TOOLS_QUEUE_SetData(q, msg, kMsg, 0);
    NPC_INT len = kMsg;
    NPC_F_TOOLS_QUEUE_GetData(q, out, &len, 0);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
  NPC_F_TOOLS_QUEUE_FreeQueue(&q);
}

void BM_BaselineQueueSameThread(benchmark::State& st) {
  BaselineQueue q(10000);
  uint8_t msg[kMsg] = {}, out[kMsg];
  for (auto _ : st) {
    q.Put(msg, kMsg);
    size_t n;
    q.Get(out, &n);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_BaselineKeptQueueSameThread(benchmark::State& st) {
  BaselineKeptQueue q(10000);
  uint8_t msg[kMsg] = {}, out[kMsg];
  for (auto _ : st) {
    q.Put(msg, kMsg);
    size_t n;
    q.Get(out, &n);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

// One producer thread, one consumer thread, N messages.
void BM_NpcQueueTwoThreads(benchmark::State& st) {
  const int n = 20000;
  for (auto _ : st) {
    NPC_HANDLE q;
    NPC_F_TOOLS_QUEUE_InitQueue(&q, 1000);
    std::thread prod([&] {
      uint8_t msg[kMsg] = {};
      for (int i = 0; i < n; ++i) NPC_F_TOOLS_QUEUE_SetData(q, msg, kMsg, 1000);
    });
    uint8_t out[kMsg];
    for (int i = 0; i < n;) {
      NPC_INT len = kMsg;
      if (NPC_F_TOOLS_QUEUE_GetData(q, out, &len, 1000)) ++i;
    }
    prod.join();
    NPC_F_TOOLS_QUEUE_FreeQueue(&q);
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void BM_BaselineQueueTwoThreads(benchmark::State& st) {
  const int n = 20000;
  for (auto _ : st) {
    BaselineQueue q(1000);
    std::thread prod([&] {
      uint8_t msg[kMsg] = {};
      for (int i = 0; i < n; ++i) q.Put(msg, kMsg);
    });
    uint8_t out[kMsg];
    for (int i = 0; i < n; ++i) {
      size_t len;
      q.Get(out, &len);
    }
    prod.join();
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void BM_LogCallAllOutputsOff(benchmark::State& st) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
  for (auto _ : st) NPC_F_LOG_SR_WriteLog("NPC_F_BENCH_Call NPC_F_Something fail.", 2);
}
BENCHMARK(BM_LogCallAllOutputsOff);

void BM_LogCallIntoRecordQueue(benchmark::State& st) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_HANDLE q;
  NPC_F_TOOLS_QUEUE_InitQueue(&q, 500);
  NPC_F_LOG_SR_SetRecvLogQueue(q);
  for (auto _ : st) {
    NPC_F_LOG_SR_WriteLog("NPC_F_BENCH_Call NPC_F_Something fail.", 2);
    NPC_F_TOOLS_QUEUE_MoveData(q);
  }
  NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
  NPC_F_TOOLS_QUEUE_FreeQueue(&q);
}
BENCHMARK(BM_LogCallIntoRecordQueue);

// Prints the ratios of our queue's throughput to the baseline's, pair by pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}  // no colour codes
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (name.find("Queue") == std::string::npos) continue;
      const double rate =
          r.counters.count("items_per_second") ? double(r.counters.at("items_per_second")) : 0;
      rates_[name].push_back(rate);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::string summary =
        "ratio (queue / std::mutex+std::deque, min/median/max of 3 A B pairs; Kept: the deque keeps "
        "its buffers too):";
    const std::pair<const char*, const char*> cases[] = {{"SameThread", "BM_BaselineQueue"},
                                                         {"SameThread", "BM_BaselineKeptQueue"},
                                                         {"TwoThreads", "BM_BaselineQueue"}};
    for (const auto& [kind, baseName] : cases) {
      const std::vector<double>& ours = rates_[std::string("BM_NpcQueue") + kind];
      const std::vector<double>& base = rates_[std::string(baseName) + kind];
      const bool kept = std::string(baseName).find("Kept") != std::string::npos;
      std::vector<double> ratios;
      for (size_t i = 0; i < ours.size() && i < base.size(); ++i) {
        if (base[i] > 0) ratios.push_back(ours[i] / base[i]);
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      std::printf("queue %s%s: pairs/s ours", kind, kept ? " (kept)" : "");
      for (double v : ours) std::printf(" %.0f", v);
      std::printf(", baseline");
      for (double v : base) std::printf(" %.0f", v);
      std::printf("\n");
      char part[160];
      std::snprintf(part, sizeof part, " %s%s %.2f/%.2f/%.2f", kind, kept ? "Kept" : "",
                    ratios.front(),
                    ratios[ratios.size() / 2], ratios.back());
      summary += part;
    }
    std::printf("%s\n", summary.c_str());
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A B C A B C ...: each group runs back to back, so drift moves both alike.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_NpcQueueSameThread", BM_NpcQueueSameThread);
    benchmark::RegisterBenchmark("BM_BaselineQueueSameThread", BM_BaselineQueueSameThread);
    benchmark::RegisterBenchmark("BM_BaselineKeptQueueSameThread", BM_BaselineKeptQueueSameThread);
  }
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_NpcQueueTwoThreads", BM_NpcQueueTwoThreads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_BaselineQueueTwoThreads", BM_BaselineQueueTwoThreads)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
