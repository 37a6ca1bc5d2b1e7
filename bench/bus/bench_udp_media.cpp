// Reassembly of UDP media frames (the per-link frame list alone, no
// network): frames per second put back together and handed on, and the
// thread CPU per frame, for a 2 Mbit/s-like stream (a group of 25 frames:
// one 40 KB I-frame, 24 P-frames of 8 KB, 1000-byte packets) in order, with
// the packets of each frame shuffled, and spread over 16 links at once.
//   build/bench/bench_udp_media [frames per run, default 5000] [rounds, default 3]
// Anchor: the same datagrams' payloads copied into one buffer per frame
// (the least any reassembly must do), run interleaved with each case,
// A B A B; the medians of the rounds are printed. Last line: CPU per frame
// of reassembly against that copy, per case.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_UdpMedia.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr size_t kPart = 1000;
constexpr int kGop = 25;

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double WallNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = uint8_t(v);
  d[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The video datagrams of frame n (24-byte head, then up to kPart bytes).
std::vector<std::vector<uint8_t>> FrameDatagrams(uint32_t n) {
  bool key = n % kGop == 0;
  size_t size = key ? 40000 : 8000;
  uint16_t count = uint16_t((size + kPart - 1) / kPart);
  std::vector<std::vector<uint8_t>> out;
  for (uint16_t k = 0; k < count; ++k) {
    size_t len = std::min(kPart, size - size_t(k) * kPart);
    std::vector<uint8_t> d(24 + len, uint8_t(n + k));
    d[0] = 1;
    d[1] = d[2] = d[3] = 0;
    Put32(d, 4, n);
    Put16(d, 8, count);
    Put16(d, 10, k);
    d[12] = 1;
    d[13] = key ? 1 : 2;
    d[14] = 25;
    d[15] = 0;
    Put16(d, 16, 1280);
    Put16(d, 18, 720);
    Put32(d, 20, n * 40);
    out.push_back(std::move(d));
  }
  return out;
}

struct Case {
  const char* name;
  int links;
  bool shuffle;
};

// The datagrams of a run, in arrival order, with the link each is for.
struct Arrival {
  int link;
  std::vector<uint8_t> data;
};

std::vector<Arrival> Arrivals(const Case& c, int frames) {
  std::mt19937 rng(7);
  std::vector<Arrival> out;
  int perLink = frames / c.links;
  for (int f = 0; f < perLink; ++f)
    for (int l = 0; l < c.links; ++l) {
      auto dgs = FrameDatagrams(uint32_t(f));
      if (c.shuffle) std::shuffle(dgs.begin(), dgs.end(), rng);
      for (auto& d : dgs) out.push_back({l, std::move(d)});
    }
  return out;
}

struct Figures {
  double cpuPerFrameUs = 0;
  double framesPerSec = 0;
  int frames = 0;
};

Figures Reassemble(const std::vector<Arrival>& in, int links) {
  std::vector<_NPC_S_NXTP_UDP_MEDIA_LIST> lists(static_cast<size_t>(links));
  int frames = 0;
  uint64_t touched = 0;
  NPC_NXTP_UDP_MEDIA_DELIVER deliver = [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h,
                                           const std::vector<NPC_BYTE>& data) {
    ++frames;
    touched += h.dwTimeStamp + data.size() + data[data.size() / 2];
  };
  double c0 = CpuNow(), w0 = WallNow();
  for (const Arrival& a : in)
    NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&lists[size_t(a.link)], a.data.data(), a.data.size(),
                                        deliver);
  double c1 = CpuNow(), w1 = WallNow();
  if (touched == 42) std::printf(" ");
  Figures f;
  f.frames = frames;
  f.cpuPerFrameUs = frames ? (c1 - c0) * 1e6 / frames : 0;
  f.framesPerSec = w1 > w0 ? frames / (w1 - w0) : 0;
  return f;
}

// The anchor: each frame's payloads copied into one buffer, in index order.
Figures Copy(const std::vector<Arrival>& in, int links) {
  struct Pending {
    uint32_t frame = 0xFFFFFFFF;
    std::vector<std::vector<uint8_t>> parts;
    int have = 0;
  };
  std::vector<Pending> pend(static_cast<size_t>(links));
  int frames = 0;
  uint64_t touched = 0;
  double c0 = CpuNow(), w0 = WallNow();
  for (const Arrival& a : in) {
    Pending& p = pend[size_t(a.link)];
    const uint8_t* d = a.data.data();
    uint32_t f = uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
    uint16_t count = uint16_t(d[8] | d[9] << 8), k = uint16_t(d[10] | d[11] << 8);
    if (p.frame != f) {
      p.frame = f;
      p.parts.assign(count, {});
      p.have = 0;
    }
    p.parts[k].assign(d + 24, d + a.data.size());
    if (++p.have == count) {
      std::vector<uint8_t> joined(60);
      for (const auto& part : p.parts) joined.insert(joined.end(), part.begin(), part.end());
      touched += joined.size() + joined[joined.size() / 2];
      ++frames;
    }
  }
  double c1 = CpuNow(), w1 = WallNow();
  if (touched == 42) std::printf(" ");
  Figures fg;
  fg.frames = frames;
  fg.cpuPerFrameUs = frames ? (c1 - c0) * 1e6 / frames : 0;
  fg.framesPerSec = w1 > w0 ? frames / (w1 - w0) : 0;
  return fg;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (frames < 100 || rounds < 1) {
    std::printf("usage: bench_udp_media [frames per run, at least 100] [rounds]\n");
    return 2;
  }
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  const Case cases[] = {{"in order, 1 link", 1, false},
                        {"packets shuffled, 1 link", 1, true},
                        {"in order, 16 links", 16, false}};
  std::string last = "reassembly CPU per frame against a plain copy:";
  for (const Case& c : cases) {
    std::vector<Arrival> in = Arrivals(c, frames);
    std::vector<double> cpu, fps, copyCpu;
    int got = 0;
    for (int r = 0; r < rounds; ++r) {
      Figures a = Reassemble(in, c.links);
      Figures b = Copy(in, c.links);
      cpu.push_back(a.cpuPerFrameUs);
      fps.push_back(a.framesPerSec);
      copyCpu.push_back(b.cpuPerFrameUs);
      got = a.frames;
    }
    double perLink = Median(fps) / c.links;
    std::printf("%-26s %d of %d frames  %9.0f frames/s (%8.0f per link, %6.0f links of 25 fps "
                "a core)  CPU %6.2f us/frame  copy %6.2f us/frame\n",
                c.name, got, (frames / c.links) * c.links, Median(fps), perLink,
                Median(fps) / 25, Median(cpu), Median(copyCpu));
    char part[96];
    std::snprintf(part, sizeof part, " %s %.2f;", c.name, Median(cpu) / Median(copyCpu));
    last += part;
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
