// ZVSP live media through the module: 16 cameras of 1080p25 at 4 Mbit/s
// (20 KB frames, an 80 KB I-frame every 25) and one 4K stream at 16 Mbit/s,
// delivered in reads of the given size as the bus would hand them over.
// Reports frames per second, time per frame, the module's latency from a
// read to its 0x2A0 event (median and 99th percentile) and copies per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Bus {
  std::vector<Bytes> net;
  uint64_t frames = 0;
  Clock::time_point lastFrame;
  static void Cb(void* user, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
    auto* b = static_cast<Bus*>(user);
    if (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG) {
      if (npc::RdLe32(msg) != NPC_D_PVM_NET_MSG_NET_SEND_DATA) b->net.emplace_back(msg, msg + len);
      return;
    }
    if (npc::RdLe32(msg) == NPC_D_PVM_ORDER_MEDIA_DATA) {
      ++b->frames;
      b->lastFrame = Clock::now();
    }
  }
};

Bytes Msg(uint16_t id, size_t total, uint8_t flags) {
  Bytes b(total, 0);
  npc::WrLe32(b.data(), 0xFFFFEEEE);
  npc::WrLe32(b.data() + 4, uint32_t(total));
  npc::WrLe16(b.data() + 8, id);
  b[10] = flags;
  return b;
}

Bytes Order(NPC_DWORD id, NPC_DWORD cam, size_t body) {
  Bytes m(24 + body, 0);
  npc::WrLe32(m.data(), id);
  npc::WrLe32(m.data() + 20, uint32_t(body));
  npc::WrLe32(m.data() + 24, cam);
  return m;
}

void Data(NPC_C_PVM_DP_ZVSP_Protocol& m, NPC_DWORD conn, NPC_DWORD busId, const uint8_t* p, size_t n) {
  thread_local Bytes msg;
  msg.assign(36 + n, 0);
  npc::WrLe32(msg.data(), NPC_D_PVM_NET_MSG_NET_SEND_DATA);
  npc::WrLe32(msg.data() + 16, uint32_t(16 + n));
  npc::WrLe32(msg.data() + 20, conn);
  npc::WrLe32(msg.data() + 24, busId);
  npc::WrLe32(msg.data() + 28, uint32_t(n));
  std::memcpy(msg.data() + 36, p, n);
  m.NPC_F_PVM_InputNetData(msg.data(), NPC_INT(msg.size()));
}

NPC_DWORD Answer(NPC_C_PVM_DP_ZVSP_Protocol& m, Bus& bus, NPC_DWORD busId) {
  Bytes req = bus.net.back();
  _NPC_S_PVM_NET_MSG_TCP_CONNECT c;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(req.data(), req.size(), &c);
  c.dwMsgKind = 1;
  c.dwBusConnId = busId;
  c.dwState = NPC_D_PVM_NET_CONNECT_STATE_FINISHED;
  Bytes a = c.Encode();
  m.NPC_F_PVM_InputNetData(a.data(), NPC_INT(a.size()));
  return c.dwModuleConnId;
}

// Logs in `cameras` devices and opens live on each; returns the media connection ids.
std::vector<NPC_DWORD> Setup(NPC_C_PVM_DP_ZVSP_Protocol& m, Bus& bus, int cameras) {
  std::vector<NPC_DWORD> media;
  for (int i = 0; i < cameras; ++i) {
    NPC_DWORD cam = 0x80000000u + NPC_DWORD(i);
    Bytes o = Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam, 588);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, "", "10.0.0.1", NPC_USHORT(2000 + i), "admin", "x", 0, 0);
    std::memcpy(o.data() + 28, text, std::strlen(text));
    m.NPC_F_PVM_InputUpOrderData(o.data(), NPC_INT(o.size()));
    NPC_DWORD order = Answer(m, bus, 100 + i);
    Bytes ver = Msg(0x0101, 112, 1);
    npc::WrLe16(ver.data() + 46, 0x0103);
    Data(m, order, 100 + i, ver.data(), ver.size());
    Bytes login = Msg(0x0102, 548, 1);
    Data(m, order, 100 + i, login.data(), login.size());
    Bytes open = Order(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 12);
    m.NPC_F_PVM_InputUpOrderData(open.data(), NPC_INT(open.size()));
    NPC_DWORD mc = Answer(m, bus, 1000 + i);
    Bytes ok = Msg(0x0221, 36, 1);
    Data(m, mc, 1000 + i, ok.data(), ok.size());
    media.push_back(mc);
  }
  return media;
}

Bytes Frame(bool iframe, size_t payload, uint32_t w, uint32_t h) {
  Bytes b = Msg(0x0E01, 32 + payload, 0);
  npc::WrLe32(b.data() + 20, 1u | ((iframe ? 1u : 2u) << 4) | (w << 8) | (h << 20));
  npc::WrLe32(b.data() + 24, 25);
  for (size_t i = 32; i < b.size(); i += 97) b[i] = uint8_t(i);
  return b;
}

// One second of media per camera, cut into reads of readSize bytes.
void Run(benchmark::State& state, int cameras, size_t frameBytes, uint32_t w, uint32_t h) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  const size_t readSize = size_t(state.range(0));
  Bus bus;  // outlives the module, whose teardown still reports through it
  NPC_C_PVM_DP_ZVSP_Protocol m;
  m.NPC_F_PVM_InitDevProtocolModule(1009, &Bus::Cb, &bus);
  std::vector<NPC_DWORD> media = Setup(m, bus, cameras);
  Bytes gop;
  for (int f = 0; f < 25; ++f) {
    Bytes fr = Frame(f == 0, f == 0 ? frameBytes * 4 : frameBytes * 21 / 24, w, h);
    gop.insert(gop.end(), fr.begin(), fr.end());
  }
  std::vector<double> latencyUs;
  uint64_t frames0 = bus.frames, buffered0 = m.TestBytesBuffered(), up0 = m.TestBytesUp();
  for (auto _ : state) {
    for (size_t off = 0; off < gop.size(); off += readSize) {
      size_t n = std::min(readSize, gop.size() - off);
      for (int c = 0; c < cameras; ++c) {
        uint64_t before = bus.frames;
        auto t0 = Clock::now();
        Data(m, media[c], 1000 + c, gop.data() + off, n);
        if (bus.frames != before && latencyUs.size() < 200000)
          latencyUs.push_back(std::chrono::duration<double, std::micro>(bus.lastFrame - t0).count());
      }
    }
  }
  uint64_t frames = bus.frames - frames0;
  state.SetItemsProcessed(int64_t(frames));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gop.size()) * cameras);
  std::sort(latencyUs.begin(), latencyUs.end());
  if (!latencyUs.empty()) {
    state.counters["lat_med_us"] = latencyUs[latencyUs.size() / 2];
    state.counters["lat_p99_us"] = latencyUs[latencyUs.size() * 99 / 100];
  }
  uint64_t up = m.TestBytesUp() - up0;
  if (up > 0)
    state.counters["copies_per_frame"] = double(up + (m.TestBytesBuffered() - buffered0)) / double(up);
  // Seconds of real-time media handled per second of CPU.
  state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Live16x1080p4M(benchmark::State& s) { Run(s, 16, 20000, 1920, 1080); }
void BM_Live4K16M(benchmark::State& s) { Run(s, 1, 80000, 3840, 2160); }

}  // namespace

BENCHMARK(BM_Live16x1080p4M)->Arg(1 << 30)->Arg(65536)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Live4K16M)->Arg(1 << 30)->Arg(65536)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  // One iteration is one second of every camera's media: its CPU time over
  // one second is the share of a core the module needs to keep up.
  std::string line;
  for (const char* c : {"BM_Live16x1080p4M/65536", "BM_Live16x1080p4M/16384", "BM_Live4K16M/65536"}) {
    const auto* r = rep.Find(c);
    if (!r) continue;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3g", line.empty() ? "" : ", ", c, r->cpuSec);
    line += part;
  }
  if (line.empty())
    std::printf("ratio: none (no live case ran)\n");
  else
    std::printf("ratio: module CPU per second of media / 1 s of real time: %s\n", line.c_str());
  return 0;
}
