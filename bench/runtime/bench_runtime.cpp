// Message queue put/get pairs against a plain std::mutex + std::deque queue
// of the same semantics (bounded, copying, blocking), and the cost of one
// log call with every output switched off.
#include <benchmark/benchmark.h>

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

class BaselineQueue {
 public:
  explicit BaselineQueue(size_t cap) : cap_(cap) {}
  bool Put(const void* p, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    notEmpty_.notify_one();
    return true;
  }
  bool Get(void* p, size_t* n) {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    std::vector<uint8_t>& m = q_.front();
    std::copy(m.begin(), m.end(), static_cast<uint8_t*>(p));
    *n = m.size();
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::vector<uint8_t>> q_;
};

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
BENCHMARK(BM_NpcQueueSameThread);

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
BENCHMARK(BM_BaselineQueueSameThread);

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
BENCHMARK(BM_NpcQueueTwoThreads)->UseRealTime();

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
BENCHMARK(BM_BaselineQueueTwoThreads)->UseRealTime();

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

// Prints the ratio of our queue's throughput to the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_name.function_name.find("Queue") != std::string::npos) {
        double rate = r.counters.count("items_per_second") ? double(r.counters.at("items_per_second")) : 0;
        rates_[r.run_name.function_name] = rate;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"SameThread", "TwoThreads"}) {
      double ours = rates_[std::string("BM_NpcQueue") + kind];
      double base = rates_[std::string("BM_BaselineQueue") + kind];
      if (base > 0)
        std::printf("queue %s: %.0f pairs/s vs baseline %.0f pairs/s, ratio %.2f\n", kind, ours, base,
                    ours / base);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
