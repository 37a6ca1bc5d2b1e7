// Draining a full reliable-UDP send buffer: the bus's send buffer of one
// reliable-UDP link (the bytes a link keeps while the module's window is
// full) filled to its 4 MB bound, then drained through the reliable-UDP
// module to a second module over loopback, against the same bytes held in a
// plain ring and handed to the same module in the same 4 KB pieces (the
// anchor: the least a drain can cost, no byte moved). Both ends are
// rudp_bench's RudpEnd, driven by one thread: its CPU time is the whole
// work of both, the wire's system calls included.
//   build/bench/rudp_drain_bench [--benchmark_filter=...]
// The bus record is made without its worker or sockets; its passes are
// played as the worker plays them: the module's events (a type 5 event
// hands the module more), then the buffer flushed once a pass.
// Last line: the bus's drain against the ring's, CPU time, pairs run A B A
// B, min/median/max (above 1: the bus's buffer costs more).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/bus/NPC_NXTP_McServerPr.h"
#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/net/RudpTestEnd.h"

namespace {

using npc::test::HostIp;
using npc::test::RudpEnd;
using Steady = std::chrono::steady_clock;

constexpr NPC_INT kPiece = NPC_D_NXTP_WORK_BUF_SIZE;  // what the bus hands the module at a time
constexpr NPC_INT kBound = NPC_D_NXTP_LINK_SEND_QUEUE_CAP;

double ThreadCpuSec() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The anchor's buffer: a ring of the bound's size; taking bytes only moves
// its head.
class Ring {
 public:
  Ring() : bytes_(size_t(kBound)) {}
  NPC_INT size() const { return len_; }
  bool Append(const NPC_BYTE* p, NPC_INT n) {
    if (n < 0 || len_ + n > kBound) return false;
    const NPC_INT tail = (head_ + len_) % kBound;
    const NPC_INT first = std::min(n, kBound - tail);
    std::memcpy(bytes_.data() + tail, p, size_t(first));
    std::memcpy(bytes_.data(), p + first, size_t(n - first));
    len_ += n;
    return true;
  }
  // Hands the module pieces while it takes them, as the bus's flush does.
  void Flush(NPC_HANDLE module, NPC_DWORD id) {
    while (len_ > 0 && NPC_F_RB_UDP_CheckConnIfAllowSend(module, id)) {
      const NPC_INT contiguous = std::min<NPC_INT>(len_, kBound - head_);
      const NPC_INT n = std::min(contiguous, kPiece);
      if (!NPC_F_RB_UDP_SendData(module, id, bytes_.data() + head_, n)) break;
      head_ = (head_ + n) % kBound;
      len_ -= n;
    }
  }

 private:
  std::vector<NPC_BYTE> bytes_;
  NPC_INT head_ = 0, len_ = 0;
};

// Two ends on loopback with one connection whose segment size is settled.
struct Pair {
  RudpEnd tx, rx;
  NPC_DWORD txId = 0, rxId = 0;
  long received = 0;
  bool ok = false;
  Pair() {
    if (!tx.Open("127.0.0.1") || !rx.Open("127.0.0.1")) return;
    NPC_F_RB_UDP_SetupLogicConnect(tx.module(), 1, HostIp("127.0.0.1"), rx.port(), &txId);
    auto deadline = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < deadline) {
      Pump();
      for (auto& e : rx.Take())
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_REQU) rxId = e.dwConnId;
      NPC_S_RB_UDP_CONN_INFO a{}, b{};
      if (rxId && NPC_F_RB_UDP_QueryConnInfo(tx.module(), txId, &a) &&
          NPC_F_RB_UDP_QueryConnInfo(rx.module(), rxId, &b) && !a.bMssProbing && !b.bMssProbing &&
          a.iState == NPC_D_RB_UDP_CONN_STATE_ESTABLISHED) {
        ok = true;
        break;
      }
    }
    tx.Take();
  }
  // One pass of both ends; the receiver's application reads everything.
  void Pump() {
    tx.Poll(0);
    rx.Poll(0);
    static NPC_BYTE buf[65536];
    NPC_INT n;
    while (rxId &&
           (n = NPC_F_RB_UDP_RecvData(rx.module(), rxId, buf, sizeof buf, nullptr, nullptr,
                                      nullptr)) > 0)
      received += n;
  }
  // True when the sender's module asked for more bytes in this pass.
  bool AllowSend() {
    bool any = false;
    for (auto& e : tx.Take()) any |= e.dwMsgType == NPC_D_RB_UDP_MSG_ALLOW_SEND;
    return any;
  }
};

void DropUp(void*, const NPC_BYTE*, NPC_INT) {}

// One drain of a full buffer; viaBus: the bus's send buffer, else the ring.
void BM_DrainFullSendBuffer(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  const bool viaBus = state.range(0) != 0;
  const std::vector<NPC_BYTE> piece(size_t(kPiece), 0x5A);
  double cpuTotal = 0;
  long bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pair p;
    if (!p.ok) {
      state.SkipWithError("no loopback connection");
      return;
    }
    auto owner = std::make_unique<NPC_NXTP_BUS>();
    NPC_NXTP_BUS& bus = *owner;
    bus.hRbUdpModule = p.tx.module();
    bus.pUpCallback = DropUp;
    NPC_NXTP_RBCONN* rc = nullptr;
    Ring ring;
    long filled = 0;
    // Filled to the bound (the module takes its first window as it goes, the
    // same for both).
    if (viaBus) {
      rc = NPC_F_NXTP_MC_CreateRbUdpConnData(&bus, p.txId, HostIp("127.0.0.1"), p.rx.port(),
                                             NPC_D_NXTP_RB_UDP_CONN_TYPE_LOGIC);
      while (rc && NPC_F_NXTP_MC_SendRbUdpPacketData(&bus, rc, piece.data(), kPiece))
        filled += kPiece;
    } else {
      while (ring.Append(piece.data(), kPiece)) {
        filled += kPiece;
        ring.Flush(p.tx.module(), p.txId);
      }
    }
    const long target = filled;
    state.ResumeTiming();
    const double cpu0 = ThreadCpuSec();
    auto deadline = Steady::now() + std::chrono::seconds(60);
    while (p.received < target && Steady::now() < deadline) {
      p.Pump();
      p.AllowSend();  // either way the buffer is flushed once a pass below
      if (viaBus) {
        if (rc->iSendDataLen > 0) NPC_F_NXTP_MC_FlushRbUdpSendBuf(&bus, rc);
      } else {
        ring.Flush(p.tx.module(), p.txId);
      }
    }
    cpuTotal += ThreadCpuSec() - cpu0;
    state.PauseTiming();
    if (p.received < target) state.SkipWithError("the drain did not finish within 60 s");
    bytes += target;
    if (rc) NPC_F_NXTP_MC_DeleteRbUdpConnData(&bus, rc);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["drain_cpu_ms"] = cpuTotal * 1000 / double(state.iterations());
  state.counters["drained_MB"] = double(bytes) / double(state.iterations()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Bus and ring alternate, A B A B ..., so that drift moves both alike.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round)
    benchmark::RegisterBenchmark("BM_DrainFullSendBuffer", BM_DrainFullSendBuffer)
        ->ArgName("bus")
        ->Arg(1)
        ->Arg(0)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  const auto bus = rep.FindAll("BM_DrainFullSendBuffer/bus:1/iterations:5");
  const auto ring = rep.FindAll("BM_DrainFullSendBuffer/bus:0/iterations:5");
  auto cpu = [](const npc::bench::RunFigures& f) {
    auto it = f.counters.find("drain_cpu_ms");
    return it == f.counters.end() ? 0.0 : it->second;
  };
  std::printf("ratio: draining a full 4 MB reliable-UDP send buffer in 4 KB pieces to a loopback "
              "peer, the bus's send buffer / a plain ring of the same bytes (anchor), CPU time of "
              "both ends, pairs run A B A B: %s\n",
              npc::bench::ShowSpread(npc::bench::PairRatios(bus, ring, cpu)).c_str());
  return 0;
}
