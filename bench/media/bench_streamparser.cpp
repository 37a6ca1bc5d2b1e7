// Stream parser throughput on streams made at start with ffmpeg and
// tests/media/streamparser/gen_streams.py (a plain program that prints its
// numbers):
//   1. DHAV (1080p H.264 with A-law audio) through the facade in 64 KiB
//      chunks, against a memchr scan for "DHAV" over the same bytes and
//      against ffmpeg's dhav demuxer (`ffmpeg -f dhav -i F -c copy -f null -`),
//      both as marginal cost (ffmpeg: a one-round stream looped 255 more
//      times in one process less reading it once; ours: the long stream
//      three times less one round), so that start-up drops out;
//   2. an MPEG-2 program stream (H.264 and MPEG audio);
//   3. ASF packets carrying the framed stream and A-law audio.
// Usage: bench_streamparser [repeat count of the 10 s source, default 16]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/streamparser/DhStreamParser.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/media/MediaTestUtil.h"

using namespace npc::test::media;

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Result {
  double seconds = 0;
  size_t frames = 0;
  size_t payload = 0;
};

// Best of `rounds` parses of `loops` copies of data back to back, fed in chunks.
Result Parse(const Bytes& data, size_t chunk, int rounds, int loops = 1) {
  Result best;
  for (int r = 0; r < rounds; ++r) {
    DhStreamParser p;
    size_t frames = 0, payload = 0;
    double t0 = Now();
    for (int l = 0; l < loops; ++l) {
      for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t n = std::min(chunk, data.size() - pos);
        p.InputData(const_cast<uint8_t*>(data.data() + pos), n);
        while (DH_FRAME_INFO* f = p.GetNextFrame()) {
          ++frames;
          payload += f->nLength;
        }
      }
    }
    double t = Now() - t0;
    if (r == 0 || t < best.seconds) best = {t, frames, payload};
  }
  return best;
}

double MemchrScan(const Bytes& data, size_t* count, int rounds) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    size_t n = 0;
    double t0 = Now();
    const uint8_t* p = data.data();
    const uint8_t* end = p + data.size();
    while (p + 4 <= end) {
      const void* q = std::memchr(p, 'D', size_t(end - p - 3));
      if (!q) break;
      p = static_cast<const uint8_t*>(q);
      if (std::memcmp(p, "DHAV", 4) == 0) ++n;
      ++p;
    }
    double t = Now() - t0;
    if (r == 0 || t < best) best = t;
    *count = n;
  }
  return best;
}

bool Run(const std::string& cmd) {
  if (RunShell(cmd) != 0) {
    std::fprintf(stderr, "bench_streamparser: failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

void Report(const char* name, const Bytes& data, const Result& r) {
  double mb = double(data.size()) / 1e6;
  std::printf("%-34s %8.1f MB/s  (%zu frames, %.1f MB payload, %.3f s)\n", name, mb / r.seconds, r.frames,
              double(r.payload) / 1e6, r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = argc > 1 ? std::atoi(argv[1]) : 16;
  if (repeat < 1 || repeat > 1000) {
    std::fprintf(stderr, "usage: %s [repeat count 1..1000]\n", argv[0]);
    return 2;
  }
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  std::string dir = (std::filesystem::temp_directory_path() / "bench_streamparser").string();
  std::filesystem::create_directories(dir);
  std::string gen = "python3 " + Quote(std::string(NPC_SOURCE_DIR) + "/tests/media/streamparser/gen_streams.py");
  std::string ff = "ffmpeg -nostdin -v error -y ";
  std::string h264 = dir + "/src.h264", alaw = dir + "/src.alaw", mp2 = dir + "/src.mp2";
  if (!Run(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -c:v libx264 -preset ultrafast -g 25 -bf 0 "
                "-b:v 8M -bsf:v h264_metadata=aud=insert -f h264 " + Quote(h264)) ||
      !Run(ff + "-f lavfi -i sine=sample_rate=8000 -t 10 -c:a pcm_alaw -f alaw " + Quote(alaw)) ||
      !Run(ff + "-f lavfi -i sine=sample_rate=48000 -t 10 -c:a mp2 " + Quote(mp2)))
    return 1;

  // 1. DHAV.
  std::string dav = dir + "/s.dav";
  if (!Run(gen + " dhav --width 1920 --height 1080 --video " + Quote(h264) + " --audio " + Quote(alaw) +
           " --repeat " + std::to_string(repeat) + " --out " + Quote(dav) + " --index /dev/null"))
    return 1;
  Bytes dhav = ReadAll(dav);
  std::printf("DHAV stream: %.1f MB\n", double(dhav.size()) / 1e6);
  Result r = Parse(dhav, 65536, 5);
  Report("DHAV through the facade, 64 KiB", dhav, r);
  Report("DHAV through the facade, 1400 B", dhav, Parse(dhav, 1400, 3));
  size_t signs = 0;
  double scan = MemchrScan(dhav, &signs, 5);
  std::printf("%-34s %8.1f MB/s  (%zu signs, %.3f s)\n", "memchr scan for \"DHAV\"", double(dhav.size()) / 1e6 / scan,
              signs, scan);
  // Marginal cost: the same source once, against the long stream.
  std::string dav1 = dir + "/s1.dav";
  if (!Run(gen + " dhav --width 1920 --height 1080 --video " + Quote(h264) + " --audio " + Quote(alaw) +
           " --repeat 1 --out " + Quote(dav1) + " --index /dev/null"))
    return 1;
  Bytes dhav1 = ReadAll(dav1);
  Result r1 = Parse(dhav1, 65536, 5);
  // ffmpeg reads the one-round stream once, and again looped kLoops more
  // times in the same process: the difference is its cost for kLoops rounds
  // with its start-up left out (best of 3 processes each).
  constexpr int kLoops = 255;
  auto ffmpegBest = [&](int loops, double* best) {
    for (int i = 0; i < 3; ++i) {
      double t0 = Now();
      if (!Run("ffmpeg -nostdin -v error -stream_loop " + std::to_string(loops) + " -f dhav -i " +
               Quote(dav1) + " -map 0 -c copy -f null - "))
        return false;
      double t = Now() - t0;
      if (i == 0 || t < *best) *best = t;
    }
    return true;
  };
  double tffLong = 0, tffOne = 0;
  if (!ffmpegBest(kLoops, &tffLong) || !ffmpegBest(0, &tffOne)) return 1;
  // Ours the same way, but over the long stream (three times), whose bytes do
  // not stay in the caches, as ffmpeg's reads do not; one round taken off.
  Result rl = Parse(dhav, 65536, 3, 3);
  const double oursMb = double(dhav.size() * 3 - dhav1.size()) / 1e6;
  const size_t oursFrames = rl.frames > r1.frames ? rl.frames - r1.frames : 1;
  const double oursMarginal = std::max(rl.seconds - r1.seconds, 1e-9) / oursMb;  // s per MB
  const double ffMb = double(dhav1.size()) * kLoops / 1e6;
  const size_t ffFrames = r1.frames * size_t(kLoops);
  const double ffMarginal = std::max(tffLong - tffOne, 1e-9) / ffMb;
  std::printf("%-34s %8.3f s whole process for one round, %.3f s for %d rounds more\n", "ffmpeg -f dhav demux",
              tffOne, tffLong - tffOne, kLoops);
  std::printf("%-34s %8.1f MB/s  ours, %8.1f MB/s ffmpeg  (%.2f us and %.2f us a frame)\n",
              "DHAV marginal (a round less)", 1.0 / oursMarginal, 1.0 / ffMarginal,
              oursMarginal * oursMb * 1e6 / double(oursFrames), ffMarginal * ffMb * 1e6 / double(ffFrames));

  // 2. Program stream.
  std::string vob = dir + "/s.vob", ps1 = dir + "/s1.ps";
  if (!Run(ff + "-i " + Quote(h264) + " -i " + Quote(mp2) + " -c copy -f vob " + Quote(vob)) ||
      !Run(gen + " psfix --in " + Quote(vob) + " --out " + Quote(ps1) + " --index /dev/null"))
    return 1;
  Bytes one = ReadAll(ps1), ps;
  for (int i = 0; i < repeat; ++i) ps.insert(ps.end(), one.begin(), one.end());
  Report("program stream, 64 KiB", ps, Parse(ps, 65536, 3));

  // 3. ASF carrying the framed stream in 131072-byte records.
  std::string rec = dir + "/s.new", raw = dir + "/s.asf", asf = dir + "/dev.asf";
  if (!Run(gen + " new --width 1920 --height 1080 --video " + Quote(h264) + " --record 131072 --out " + Quote(rec) +
           " --index /dev/null") ||
      !Run(ff + "-f rawvideo -pix_fmt gray -video_size 512x256 -framerate 25 -i " + Quote(rec) +
           " -f alaw -ar 8000 -ac 1 -i " + Quote(alaw) + " -c:v rawvideo -c:a copy -f asf " + Quote(raw)) ||
      !Run(gen + " asffix --in " + Quote(raw) + " --out " + Quote(asf) + " --repeat " + std::to_string(repeat)))
    return 1;
  Bytes a = ReadAll(asf);
  Report("ASF, 64 KiB", a, Parse(a, 65536, 3));
  std::filesystem::remove_all(dir);
  // The DHAV stream's time through the facade against the two anchors over
  // the same bytes: the memchr scan (the least any parser must do) and
  // ffmpeg's demuxer, both ffmpeg's and ours as marginal cost (long stream
  // less one round), so that neither's start-up is counted.
  std::printf("ratio: DHAV through the facade (64 KiB) / memchr scan, time %.2f; marginal / ffmpeg -f dhav "
              "demux marginal, time %.3g (below 1: ours faster)\n",
              r.seconds / scan, oursMarginal / ffMarginal);
  return 0;
}
