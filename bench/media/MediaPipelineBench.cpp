// Media pipeline costs against ffmpeg in the same run, on a 1080p25 H.264
// stream made with libx264 at start:
//   1. decoding to YUYV with one decoder against `ffmpeg -threads 1` (CPU per frame);
//   2. 16 decoder threads at once against 16 ffmpeg processes (frames per second);
//   3. recording to MP4 against `ffmpeg -c copy` into MP4 (CPU per frame);
//   4. the lag from a frame's arrival (paced at 25 fps) to its picture, with a
//      source the decoder thread waits on against one it polls, interleaved
//      A B A B; the anchor is the 99th percentile of part 1's decode time.
// Usage: media_pipeline_bench [seconds of video, default 10] [--lag-only]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/FfmpegH264Decoder.h"
#include "media/MP4Maker.h"
#include "media/VXDecoderThread.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/media/MediaTestUtil.h"

using namespace npc::test::media;

namespace {

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the commands at once; returns wall seconds and adds their CPU to *cpu.
double RunAll(const std::vector<std::string>& cmds, double* cpu) {
  const double c0 = ChildrenCpu();
  const double t0 = Now();
  std::vector<pid_t> pids;
  for (const std::string& c : cmds) {
    const pid_t p = fork();
    if (p == 0) {
      execl("/bin/sh", "sh", "-c", c.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(p);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  const double wall = Now() - t0;
  if (cpu) *cpu = ChildrenCpu() - c0;
  return wall;
}

class LoopSource : public VXDecodeThreadDataSource {
 public:
  LoopSource(const std::vector<Bytes>& units, size_t total) : units_(units), total_(total) {}
  std::unique_ptr<MediaData_FRAME> getVideoData() override {
    if (next_ >= total_) return nullptr;
    const Bytes& u = units_[next_++ % units_.size()];
    return MediaData_FRAME::Make(u.data(), u.size());
  }
  bool Done() const { return next_.load() >= total_; }

 private:
  const std::vector<Bytes>& units_;
  size_t total_;
  std::atomic<size_t> next_{0};
};

class CountingDelegate : public VXDecodeThreadDelegate {
 public:
  void decodeFeedback(int32_t, int32_t) override { ++pictures; }
  std::atomic<long> pictures{0};
};

// Frames that arrive at 25 fps on a feeder thread, each stamped on arrival;
// the decoder thread either waits for them (woken by each arrival) or polls.
class PacedSource : public VXDecodeThreadDataSource, public VXDecodeThreadDelegate {
 public:
  PacedSource(const std::vector<Bytes>& units, bool wait) : units_(units), wait_(wait) {
    arrival_.resize(units.size());
    lag_.reserve(units.size());
  }
  ~PacedSource() override {
    if (feeder_.joinable()) feeder_.join();
  }
  void Start() {
    feeder_ = std::thread([this] {
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t i = 0; i < units_.size(); ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
        auto f = MediaData_FRAME::Make(units_[i].data(), units_[i].size());
        f->pts = static_cast<NPC_DWORD>(i);
        std::lock_guard<std::mutex> lock(mu_);
        arrival_[i] = Now();
        q_.push_back(std::move(f));
        cv_.notify_one();
      }
    });
  }
  std::unique_ptr<MediaData_FRAME> getVideoData() override {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }
  bool canWaitForVideoData() override { return wait_; }
  std::unique_ptr<MediaData_FRAME> waitVideoData(int waitMs) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !q_.empty() || woken_; });
    woken_ = false;
    return TakeLocked();
  }
  void wakeVideoWait() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  void decodeFeedback(int32_t pts, int32_t) override {
    const double now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    if (pts >= 0 && static_cast<size_t>(pts) < arrival_.size()) {
      lag_.push_back(now - arrival_[static_cast<size_t>(pts)]);
    }
  }
  size_t Pictures() {
    std::lock_guard<std::mutex> lock(mu_);
    return lag_.size();
  }
  // The p-th percentile of the lag in ms.
  double LagMs(double p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lag_.empty()) return 0;
    std::vector<double> v = lag_;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return 1e3 * v[at];
  }

 private:
  std::unique_ptr<MediaData_FRAME> TakeLocked() {
    if (q_.empty()) return nullptr;
    auto f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  const std::vector<Bytes>& units_;
  bool wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::deque<std::unique_ptr<MediaData_FRAME>> q_;
  std::vector<double> arrival_;
  std::vector<double> lag_;
  std::thread feeder_;
};

struct Lag {
  double p50 = 0, p99 = 0;
};

// One paced run of the first `count` units; the lag percentiles.
Lag PacedRun(const std::vector<Bytes>& units, bool wait) {
  PacedSource source(units, wait);
  VXDecoderThread thread;
  thread.setDataSource(&source);
  thread.setDelegate(&source);
  thread.start();
  source.Start();
  while (source.Pictures() < units.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread.stop();
  return Lag{source.LagMs(0.50), source.LagMs(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers only: no log lines on the console or in files.
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool lagOnly = argc > 2 && std::string(argv[2]) == "--lag-only";
  const int frames = seconds * 25;
  char tmpl[] = "/tmp/npc-media-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::printf("making a %d s 1080p25 H.264 stream (libx264 veryfast, High, no B-frames)...\n",
              seconds);
  const std::string h264 =
      EncodeStream(dir, "hd1080", "testsrc2=size=1920x1080:rate=25", frames,
                   "-preset veryfast -profile:v high -pix_fmt yuv420p -g 50");
  const std::vector<Bytes> units = h264.empty() ? std::vector<Bytes>{} : CutAccessUnits(h264);
  if (units.size() != static_cast<size_t>(frames)) {
    std::fprintf(stderr, "could not make the stream (ffmpeg/ffprobe with libx264 needed)\n");
    return 1;
  }
  const double n = static_cast<double>(frames);

  double decodeMsPerFrame = 0;  // one decoder's mean wall time per frame
  double decodeMsP99 = 0;       // and its 99th percentile: the anchor of part 4
  // 1. One decoder.
  {
    auto dec = FfmpegH264Decoder::create();
    std::vector<uint8_t> out;
    int pics = 0;
    const double c0 = ThreadCpu(), t0 = Now();
    std::vector<double> each;
    for (const Bytes& u : units) {
      int size = 0, w = 0, h = 0;
      const double f0 = Now();
      if (dec->decode(u.data(), static_cast<int>(u.size()), out, &size, &w, &h) == 0) ++pics;
      each.push_back(1e3 * (Now() - f0));
    }
    const double cpu = ThreadCpu() - c0, wall = Now() - t0;
    decodeMsPerFrame = 1e3 * wall / n;
    std::sort(each.begin(), each.end());
    decodeMsP99 = each[std::min(each.size() - 1, static_cast<size_t>(0.99 * n))];
    if (lagOnly) goto lag;
    {
    double ffCpu = 0, ffYuyvCpu = 0;
    const double ffWall = RunAll({"ffmpeg -nostdin -v error -threads 1 -i " + Quote(h264) +
                                  " -f null -"}, &ffCpu);
    const double ffYuyvWall =
        RunAll({"ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -i " + Quote(h264) +
                " -sws_flags fast_bilinear -pix_fmt yuyv422 -f null -"}, &ffYuyvCpu);
    std::printf("\n1. decode 1080p25 to YUYV, one decoder (%d pictures)\n", pics);
    std::printf("   ours                           %7.1f fps  %6.3f ms CPU/frame\n", n / wall,
                1e3 * cpu / n);
    std::printf("   ffmpeg -threads 1 -f null      %7.1f fps  %6.3f ms CPU/frame  (ratio %.2f)\n",
                n / ffWall, 1e3 * ffCpu / n, cpu / ffCpu);
    std::printf("   ffmpeg -threads 1 to yuyv422   %7.1f fps  %6.3f ms CPU/frame  (ratio %.2f)\n",
                n / ffYuyvWall, 1e3 * ffYuyvCpu / n, cpu / ffYuyvCpu);
    }
  }

  // 2. Sixteen decoder threads at once.
  {
    constexpr int kThreads = 16;
    std::vector<std::unique_ptr<LoopSource>> sources;
    std::vector<std::unique_ptr<CountingDelegate>> delegates;
    std::vector<std::unique_ptr<VXDecoderThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      sources.push_back(std::make_unique<LoopSource>(units, units.size()));
      delegates.push_back(std::make_unique<CountingDelegate>());
      threads.push_back(std::make_unique<VXDecoderThread>());
      threads.back()->setDataSource(sources.back().get());
      threads.back()->setDelegate(delegates.back().get());
    }
    const double c0 = ProcessCpu(), t0 = Now();
    for (auto& t : threads) t->start();
    for (;;) {
      bool done = true;
      for (int i = 0; i < kThreads; ++i) {
        done = done && delegates[i]->pictures.load() >= static_cast<long>(units.size());
      }
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double wall = Now() - t0;
    for (auto& t : threads) t->stop();
    const double cpu = ProcessCpu() - c0;
    std::vector<std::string> cmds(kThreads, "ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -i " +
                                                Quote(h264) +
                                                " -sws_flags fast_bilinear -pix_fmt yuyv422 -f null -");
    double ffCpu = 0;
    const double ffWall = RunAll(cmds, &ffCpu);
    const double total = n * kThreads;
    std::printf("\n2. %d decoders at once (%u cores)\n", kThreads,
                std::thread::hardware_concurrency());
    std::printf("   ours: 16 decoder threads       %7.1f fps in total  %6.3f ms CPU/frame\n",
                total / wall, 1e3 * cpu / total);
    std::printf("   16 ffmpeg processes (yuyv422)  %7.1f fps in total  %6.3f ms CPU/frame"
                "  (ratio of fps %.2f)\n",
                total / ffWall, 1e3 * ffCpu / total, (total / wall) / (total / ffWall));
  }

  // 3. Recording.
  {
    const std::string rec = dir + "/rec.mp4";
    MP4Maker m;
    const double c0 = ThreadCpu(), t0 = Now();
    m.startEx(rec);
    for (const Bytes& u : units) {
      m.initMP4Ex(25, 1920, 1080);
      m.addH264FrameEx(u.data(), static_cast<uint32_t>(u.size()));
    }
    m.stopEx();
    const double cpu = ThreadCpu() - c0, wall = Now() - t0;
    double ffCpu = 0;
    RunAll({"ffmpeg -nostdin -v error -y -i " + Quote(h264) + " -c copy -f mp4 " +
            Quote(dir + "/copy.mp4")}, &ffCpu);
    std::printf("\n3. record to MP4 (%u samples, %.1f MB)\n", m.framesCount(),
                static_cast<double>(std::filesystem::file_size(rec)) / 1e6);
    std::printf("   ours                           %6.1f us CPU/frame  (%.1f ms wall in all)\n",
                1e6 * cpu / n, 1e3 * wall);
    std::printf("   ffmpeg -c copy to mp4          %6.1f us CPU/frame  (ratio %.2f)\n",
                1e6 * ffCpu / n, cpu / ffCpu);
  }
lag:
  // 4. Arrival to picture, paced at 25 fps: polled (A) and waited on (B).
  {
    std::vector<Lag> polled, waited;
    for (int round = 0; round < 2; ++round) {
      polled.push_back(PacedRun(units, false));
      waited.push_back(PacedRun(units, true));
    }
    std::printf("\n4. arrival to picture at 25 fps, %d frames per run, runs A B A B\n", frames);
    auto line = [](const char* name, const std::vector<Lag>& v) {
      std::printf("   %-28s p50 %6.1f %6.1f ms   p99 %6.1f %6.1f ms\n", name, v[0].p50, v[1].p50,
                  v[0].p99, v[1].p99);
    };
    line("A: polled (20 ms idle sleep)", polled);
    line("B: woken on arrival", waited);
    std::printf("   decode time per frame (part 1)   mean %6.1f ms   p99 %6.1f ms\n",
                decodeMsPerFrame, decodeMsP99);
    const double worstB = std::max(waited[0].p99, waited[1].p99);
    const double worstA = std::max(polled[0].p99, polled[1].p99);
    std::printf("ratio: p99 lag woken on arrival / p99 decode time = %.2f (polled: %.2f)\n",
                worstB / decodeMsP99, worstA / decodeMsP99);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
