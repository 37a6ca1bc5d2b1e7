// ZVSP recordings through the module:
// - search: an answer of 10,000 NSP file items turned into the records of
//   order 0x221 (items per second, time per answer);
// - pacing: 16 files playing at once at 25 fps on the real clock and the
//   timer service; the interval between each camera's video frames going
//   up, its median and 99th percentile distance from 40 ms;
// - download: 32 KB file chunks passed through the module to 0x301 events,
//   rounds alternating with the least that work can cost: the same input
//   messages, each chunk's head checked and its payload copied once behind
//   an event head into a kept buffer, a progress event beside it.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Bus {
  std::vector<Bytes> net;
  uint64_t answers = 0;
  uint64_t downBytes = 0;
  std::map<NPC_DWORD, std::vector<Clock::time_point>> frameTimes;
  bool recordFrames = false;
  uint32_t lastTrans = 0;  // of the last request sent
  static void Cb(void* user, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
    auto* b = static_cast<Bus*>(user);
    if (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG) {
      if (npc::RdLe32(msg) != NPC_D_PVM_NET_MSG_NET_SEND_DATA)
        b->net.emplace_back(msg, msg + len);
      else if (len >= 36 + 20)
        b->lastTrans = npc::RdLe32(msg + 36 + 12);
      return;
    }
    NPC_DWORD id = npc::RdLe32(msg);
    if (id == NPC_D_PVM_ORDER_NSP_QUERY_FILE) ++b->answers;
    if (id == NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA) b->downBytes += size_t(len) - 96;
    if (id == NPC_D_PVM_ORDER_MEDIA_DATA && b->recordFrames && npc::RdLe32(msg + 28) == NPC_D_MON_MEDIA_TYPE_VIDEO)
      b->frameTimes[npc::RdLe32(msg + 24)].push_back(Clock::now());
  }
};

Bytes Msg(uint16_t id, size_t total, uint8_t flags, uint32_t trans = 0) {
  Bytes b(total, 0);
  npc::WrLe32(b.data(), 0xFFFFEEEE);
  npc::WrLe32(b.data() + 4, uint32_t(total));
  npc::WrLe16(b.data() + 8, id);
  b[10] = flags;
  npc::WrLe32(b.data() + 12, trans);
  return b;
}

Bytes Order(NPC_DWORD id, NPC_DWORD cam, size_t body) {
  Bytes m(24 + body, 0);
  npc::WrLe32(m.data(), id);
  npc::WrLe32(m.data() + 20, uint32_t(body));
  npc::WrLe32(m.data() + 24, cam);
  return m;
}

// The bus's net-data message carrying n received bytes (a buffer reused).
const Bytes& NetData(NPC_DWORD conn, NPC_DWORD busId, const uint8_t* p, size_t n) {
  thread_local Bytes msg;
  msg.assign(36 + n, 0);
  npc::WrLe32(msg.data(), NPC_D_PVM_NET_MSG_NET_SEND_DATA);
  npc::WrLe32(msg.data() + 16, uint32_t(16 + n));
  npc::WrLe32(msg.data() + 20, conn);
  npc::WrLe32(msg.data() + 24, busId);
  npc::WrLe32(msg.data() + 28, uint32_t(n));
  std::memcpy(msg.data() + 36, p, n);
  return msg;
}

void Data(NPC_C_PVM_DP_ZVSP_Protocol& m, NPC_DWORD conn, NPC_DWORD busId, const uint8_t* p, size_t n) {
  const Bytes& msg = NetData(conn, busId, p, n);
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

// Logs camera i in (a device of its own, version 0x0206); returns the order connection.
NPC_DWORD Login(NPC_C_PVM_DP_ZVSP_Protocol& m, Bus& bus, int i) {
  NPC_DWORD cam = 0x80000000u + NPC_DWORD(i);
  Bytes o = Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam, 588);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 1009, "", "10.0.0.1", NPC_USHORT(2000 + i), "admin", "x", 0, 0);
  std::memcpy(o.data() + 28, text, std::strlen(text));
  m.NPC_F_PVM_InputUpOrderData(o.data(), NPC_INT(o.size()));
  NPC_DWORD order = Answer(m, bus, 100 + i);
  Bytes ver = Msg(0x0101, 112, 1);
  npc::WrLe16(ver.data() + 46, 0x0206);
  Data(m, order, 100 + i, ver.data(), ver.size());
  Bytes login = Msg(0x0102, 548, 1);
  Data(m, order, 100 + i, login.data(), login.size());
  return order;
}

// Starts a playback (or download) on camera i; returns the file connection.
NPC_DWORD Open(NPC_C_PVM_DP_ZVSP_Protocol& m, Bus& bus, int i, NPC_DWORD orderId) {
  NPC_DWORD cam = 0x80000000u + NPC_DWORD(i);
  Bytes o = Order(orderId, cam, 164);
  std::memcpy(o.data() + 28, "rec", 3);
  m.NPC_F_PVM_InputUpOrderData(o.data(), NPC_INT(o.size()));
  NPC_DWORD file = Answer(m, bus, 5000 + i);
  Bytes ans = Msg(0x0311, 384, 1);
  npc::WrLe32(ans.data() + 160, 0x42);
  uint8_t* item = ans.data() + 164;
  npc::WrLe32(item + 164, 60000);   // length
  npc::WrLe32(item + 168, 100000);  // kilobytes
  npc::WrLe32(item + 172, 1);
  npc::WrLe32(item + 188, 25);
  Data(m, file, 5000 + i, ans.data(), ans.size());
  return file;
}

Bytes Chunk(uint8_t media, uint8_t ftype, uint8_t state, uint32_t pos, size_t payload) {
  Bytes b = Msg(0x0313, 64 + payload, 0);
  b[34] = media;
  b[35] = uint8_t(ftype | (state << 4));
  b[37] = media == 1 ? 25 : 0;
  npc::WrLe32(b.data() + 40, pos);
  npc::WrLe32(b.data() + 44, pos);
  for (size_t i = 64; i < b.size(); i += 61) b[i] = uint8_t(i);
  return b;
}

void BM_Search10000Records(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  Bus bus;
  NPC_C_PVM_DP_ZVSP_Protocol m;
  m.NPC_F_PVM_InitDevProtocolModule(1009, &Bus::Cb, &bus);
  NPC_DWORD order = Login(m, bus, 0);
  constexpr size_t kItems = 10000;
  Bytes ans = Msg(0x0302, 88 + 192 * kItems, 1);
  npc::WrLe32(ans.data() + 84, kItems);
  for (size_t i = 0; i < kItems; ++i) {
    uint8_t* it = ans.data() + 88 + 192 * i;
    std::memcpy(it, "ch0-000000.rec", 14);
    it[131] = 1;
    npc::WrLe16(it + 136, 2026);
    npc::WrLe32(it + 160, uint32_t(i));
  }
  Bytes q = Order(NPC_D_PVM_ORDER_NSP_QUERY_FILE, 0x80000000u, 68);
  for (auto _ : state) {
    m.NPC_F_PVM_InputUpOrderData(q.data(), NPC_INT(q.size()));
    npc::WrLe32(ans.data() + 12, bus.lastTrans);
    // The answer arrives as the bus hands it over: reads of 64 KB.
    for (size_t off = 0; off < ans.size(); off += 65536)
      Data(m, order, 100, ans.data() + off, std::min<size_t>(65536, ans.size() - off));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kItems));
  state.counters["answers"] = double(bus.answers);
}

// 16 playbacks at 25 fps for two seconds of real time: chunks are fed as
// the module asks for them (50 frames a request), the module timer runs
// every millisecond as the bus worker's would.
void BM_Pacing16At25Fps(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  constexpr int kFiles = 16;
  std::vector<double> dev;
  for (auto _ : state) {
    Bus bus;
    NPC_C_PVM_DP_ZVSP_Protocol m;
    m.NPC_F_PVM_InitDevProtocolModule(1009, &Bus::Cb, &bus);
    std::vector<NPC_DWORD> files;
    std::vector<uint32_t> next(kFiles, 0);
    for (int i = 0; i < kFiles; ++i) {
      Login(m, bus, i);
      files.push_back(Open(m, bus, i, NPC_D_PVM_ORDER_START_PLAY_RECFILE));
    }
    auto feed = [&](int i, int frames) {
      for (int f = 0; f < frames; ++f, ++next[i]) {
        Bytes c = Chunk(1, next[i] % 25 == 0 ? 1 : 2, f == frames - 1 ? 1 : 0, next[i] * 40, 8000);
        Data(m, files[i], 5000 + i, c.data(), c.size());
      }
    };
    std::vector<NPC_DWORD> seq(kFiles, 0);
    for (int i = 0; i < kFiles; ++i) {
      feed(i, 150);
      seq[i] = m.TestCameraByConnId(0x80000000u + NPC_DWORD(i))->dwGetSeq;
    }
    bus.recordFrames = true;
    auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      m.NPC_F_PVM_Timer();
      // Each new request of the module is answered with 50 frames.
      for (int i = 0; i < kFiles; ++i) {
        const auto* cam = m.TestCameraByConnId(0x80000000u + NPC_DWORD(i));
        if (cam && cam->dwGetSeq != seq[i]) {
          seq[i] = cam->dwGetSeq;
          feed(i, 50);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bus.recordFrames = false;
    for (auto& [cam, times] : bus.frameTimes)
      for (size_t k = 1; k < times.size(); ++k)
        dev.push_back(std::fabs(std::chrono::duration<double, std::milli>(times[k] - times[k - 1]).count() - 40.0));
  }
  std::sort(dev.begin(), dev.end());
  if (!dev.empty()) {
    state.counters["intervals"] = double(dev.size());
    state.counters["jitter_med_ms"] = dev[dev.size() / 2];
    state.counters["jitter_p99_ms"] = dev[dev.size() * 99 / 100];
  }
}

// A 64 MB file in 32 KB chunks through the module's download path.
void BM_DownloadThroughModule(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  Bus bus;
  NPC_C_PVM_DP_ZVSP_Protocol m;
  m.NPC_F_PVM_InitDevProtocolModule(1009, &Bus::Cb, &bus);
  Login(m, bus, 0);
  NPC_DWORD file = Open(m, bus, 0, NPC_D_PVM_ORDER_REC_DOWNLOAD_START);
  constexpr size_t kChunk = 32768, kFile = 64u << 20;
  // One net-data message, only its position rewritten per chunk: the
  // bus's copy into the message is not the module's cost.
  const Bytes c = Chunk(3, 0, 0, 0, kChunk);
  Bytes msg = NetData(file, 5000, c.data(), c.size());
  for (auto _ : state) {
    for (size_t off = 0; off < kFile; off += kChunk) {
      npc::WrLe32(msg.data() + 36 + 40, uint32_t(off));
      m.NPC_F_PVM_InputNetData(msg.data(), NPC_INT(msg.size()));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
  state.counters["bytes_up"] = double(bus.downBytes);
}

// The anchor: the same 64 MB in the same net-data message, handled the
// plainest way the download needs: the message and the chunk's head checked
// (kind, magic, length, message id), its media, state and position read, the
// payload copied once behind a 96-byte event head into a kept buffer and
// handed to the same callback, and a progress event beside it.
void BM_DownloadPlainCopy(benchmark::State& state) {
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  Bus bus;
  constexpr size_t kChunk = 32768, kFile = 64u << 20;
  const Bytes c = Chunk(3, 0, 0, 0, kChunk);
  Bytes msg = NetData(7, 5000, c.data(), c.size());
  Bytes event, progress(24 + 16, 0);
  bool bad = false;
  for (auto _ : state) {
    for (size_t off = 0; off < kFile; off += kChunk) {
      npc::WrLe32(msg.data() + 36 + 40, uint32_t(off));
      benchmark::ClobberMemory();
      const uint8_t* p = msg.data() + 36;
      const size_t n = npc::RdLe32(msg.data() + 28);
      if (npc::RdLe32(msg.data()) != NPC_D_PVM_NET_MSG_NET_SEND_DATA || n + 36 > msg.size() || n < 64 ||
          npc::RdLe32(p) != 0xFFFFEEEE || npc::RdLe32(p + 4) != n || npc::RdLe16(p + 8) != 0x0313) {
        bad = true;
        continue;
      }
      const uint8_t media = p[34], st = uint8_t(p[35] >> 4);
      const uint32_t pos = npc::RdLe32(p + 40);
      event.resize(96 + n - 64);
      npc::WrLe32(event.data(), NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA);
      npc::WrLe32(event.data() + 20, uint32_t(event.size() - 24));
      npc::WrLe32(event.data() + 24, 0x80000000u);
      event[28] = media;
      event[29] = st;
      npc::WrLe32(event.data() + 32, pos);
      npc::WrLe32(event.data() + 36, uint32_t(n - 64));
      std::memcpy(event.data() + 96, p + 64, n - 64);
      Bus::Cb(&bus, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, 1009, event.data(), NPC_INT(event.size()));
      npc::WrLe32(progress.data(), NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE);
      npc::WrLe32(progress.data() + 28, uint32_t(uint64_t(pos) * 100 / (100000u * 1024u)));
      Bus::Cb(&bus, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, 1009, progress.data(), NPC_INT(progress.size()));
    }
  }
  if (bad) state.SkipWithError("chunk refused");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
  state.counters["bytes_up"] = double(bus.downBytes);
}

}  // namespace

BENCHMARK(BM_Search10000Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pacing16At25Fps)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kRounds = 5;

int main(int argc, char** argv) {
  // Module and anchor alternate, A B A B ..., so that drift moves both alike.
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_DownloadThroughModule", BM_DownloadThroughModule)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_DownloadPlainCopy", BM_DownloadPlainCopy)->Unit(benchmark::kMillisecond);
  }
  npc::bench::RecordingReporter rep;
  if (!npc::bench::RunAll(&argc, argv, &rep)) return 1;
  const auto* pace = rep.Find("BM_Pacing16At25Fps/iterations:1");
  const auto down = rep.FindAll("BM_DownloadThroughModule");
  const auto plain = rep.FindAll("BM_DownloadPlainCopy");
  std::string pacing = "not run";
  if (pace && pace->counters.count("jitter_p99_ms")) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", pace->counters.at("jitter_p99_ms") / 40.0);
    pacing = b;
  }
  const std::string download = npc::bench::ShowSpread(
      npc::bench::PairRatios(down, plain, [](const npc::bench::RunFigures& f) { return f.cpuSec; }));
  std::printf("ratio: 64 MB download through the module / the same messages checked and their payload copied "
              "once into events (anchor), CPU time, pairs run A B A B: %s; playback pacing p99 distance from "
              "40 ms / the 40 ms frame period %s\n",
              download.c_str(), pacing.c_str());
  return 0;
}
