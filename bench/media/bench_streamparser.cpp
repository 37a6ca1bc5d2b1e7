// Stream parser throughput on streams made at start with ffmpeg and
// tests/media/streamparser/gen_streams.py (a plain program that prints its
// numbers):
//   1. DHAV (1080p H.264 with A-law audio) through the facade in 64 KiB
//      chunks, against a memchr scan for "DHAV" over the same bytes and
//      against ffmpeg's dhav demuxer (`ffmpeg -f dhav -i F -c copy -f null -`);
//   2. an MPEG-2 program stream (H.264 and MPEG audio);
//   3. ASF packets carrying the framed stream and A-law audio.
// Usage: bench_streamparser [repeat count of the 10 s source, default 8]
#include <time.h>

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

Result Parse(const Bytes& data, size_t chunk, int rounds) {
  Result best;
  for (int r = 0; r < rounds; ++r) {
    DhStreamParser p;
    size_t frames = 0, payload = 0;
    double t0 = Now();
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      size_t n = std::min(chunk, data.size() - pos);
      p.InputData(const_cast<uint8_t*>(data.data() + pos), n);
      while (DH_FRAME_INFO* f = p.GetNextFrame()) {
        ++frames;
        payload += f->nLength;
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
  int repeat = argc > 1 ? std::atoi(argv[1]) : 8;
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
  double t0 = Now();
  if (!Run("ffmpeg -nostdin -v error -f dhav -i " + Quote(dav) + " -map 0 -c copy -f null - ")) return 1;
  double tff = Now() - t0;
  std::printf("%-34s %8.1f MB/s  (%.3f s, whole process)\n", "ffmpeg -f dhav demux", double(dhav.size()) / 1e6 / tff,
              tff);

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
  // ffmpeg's demuxer (whole process).
  std::printf("ratio: DHAV through the facade (64 KiB) / memchr scan, time %.2f; / ffmpeg -f dhav demux, "
              "time %.3g (below 1: ours faster)\n",
              r.seconds / scan, r.seconds / tff);
  return 0;
}
