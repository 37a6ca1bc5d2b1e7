// Media pipeline costs against ffmpeg doing the same work, on 1080p25 H.264
// streams made once with libx264 and kept in the build tree
// (build/bench/media-cache):
//   1. decoding to YUYV: a child process that runs one decoder thread over the
//      clip, against `ffmpeg -threads 1 -filter_threads 1 ... -pix_fmt yuyv422
//      -f null -` on the same clip, whole process against whole process (CPU
//      from wait4); and the decoder thread's own CPU per frame against
//      ffmpeg's marginal CPU per frame (a long run less a short one);
//   2. 16 panes paced at 25 fps: a child process with 16 decoder threads, each
//      fed through a camera's frame list at the stream's rate, against 16
//      `ffmpeg -re` processes at once (CPU of the whole processes, and the
//      marginal CPU per frame of both from a long and a short run); frames
//      dropped or shown late are counted;
//   3. recording a 200 s stream to MP4: a child process that reads the raw
//      H.264 file, cuts it into access units and records them, against
//      `ffmpeg -c copy` to MP4 from the same file (CPU of the whole processes, and the
//      marginal CPU per frame of both); the recording
//      is checked with ffprobe and its packets against those of ffmpeg's copy;
//   4. the lag from a frame's arrival (paced at 25 fps) to its picture, with a
//      source the decoder thread waits on against one it polls, interleaved
//      A B A B; the anchor is the 99th percentile of one decoder's decode time.
// Runs are interleaved (ours, ffmpeg, ours, ffmpeg, ...); each part ends with
// its ratio line, part 4's last.
// Usage: media_pipeline_bench [seconds of video, default 10] [--only=decode|panes|record|lag]
//        [--lag-only] [--rounds=N (parts 1 and 3, default 5)]
//        [--paced-rounds=N (parts 2 and 4, default 2)] [--panes=N (default 16)]
//        [--record-seconds=N (default 200)]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/FfmpegH264Decoder.h"
#include "media/MP4Maker.h"
#include "media/VXDecoderThread.h"
#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;

namespace {

constexpr int kFps = 25;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Frames per group of pictures of the streams made here (-g).
constexpr int kGop = 50;
// The frame list a camera gives its pane holds this many frames.
constexpr int kCameraListFrames = 1024;
// A unit longer than this in a units file means the file is damaged.
constexpr uint32_t kMaxUnitBytes = 16u << 20;

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

std::string SelfExe() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// One finished process: its CPU (user + system, from wait4), its wall time
// from the start of the batch to the end of its output, whether it exited
// with 0, and what it printed on standard output.
struct Proc {
  double cpu = 0;
  double wall = 0;
  bool ok = false;
  std::string out;
};

// Starts every command at once (no shell; standard input from /dev/null,
// standard error shared) and waits for all of them.
std::vector<Proc> RunProcs(const std::vector<std::vector<std::string>>& cmds) {
  std::vector<Proc> procs(cmds.size());
  std::vector<pid_t> pids(cmds.size(), -1);
  std::vector<int> fds(cmds.size(), -1);
  const double t0 = Now();
  for (size_t i = 0; i < cmds.size(); ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) continue;
    std::vector<char*> argv;
    for (const std::string& a : cmds[i]) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      dup2(p[1], 1);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      continue;
    }
    pids[i] = pid;
    fds[i] = p[0];
  }
  // Output until each pipe's end: a process's wall time ends with its output.
  for (;;) {
    std::vector<pollfd> set;
    std::vector<size_t> of;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) {
        set.push_back(pollfd{fds[i], POLLIN, 0});
        of.push_back(i);
      }
    }
    if (set.empty()) break;
    if (poll(set.data(), set.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < set.size(); ++k) {
      if (set[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(set[k].fd, buf, sizeof buf);
      if (n > 0) {
        procs[of[k]].out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(set[k].fd);
        fds[of[k]] = -1;
        procs[of[k]].wall = Now() - t0;
      }
    }
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] < 0) continue;
    int status = 0;
    rusage ru{};
    if (wait4(pids[i], &status, 0, &ru) != pids[i]) continue;
    procs[i].cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
    procs[i].ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return procs;
}

// A key=value field of a child's report line; 0 when absent.
double Field(const std::string& out, const std::string& key) {
  std::istringstream words(out);
  std::string w;
  while (words >> w) {
    if (w.rfind(key + "=", 0) == 0) return std::atof(w.c_str() + key.size() + 1);
  }
  return 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return Spread{v.front(), v[v.size() / 2], v.back()};
}

std::string Show(const Spread& s, size_t runs) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f (min %.2f, max %.2f of %zu)", s.median, s.min, s.max,
                runs);
  return buf;
}

// Units files: each access unit as a 4-byte little-endian length and its bytes.
bool WriteUnits(const std::string& path, const std::vector<Bytes>& units) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const Bytes& u : units) {
    const uint32_t n = static_cast<uint32_t>(u.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 24)};
    f.write(reinterpret_cast<const char*>(len), 4);
    f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
  }
  return static_cast<bool>(f);
}

// Reads units one at a time into a reused buffer.
class UnitReader {
 public:
  explicit UnitReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~UnitReader() {
    if (f_ != nullptr) std::fclose(f_);
  }
  UnitReader(const UnitReader&) = delete;
  UnitReader& operator=(const UnitReader&) = delete;
  bool open() const { return f_ != nullptr; }
  // False at the end, and on a damaged file (bad() then tells).
  bool next(Bytes* unit) {
    unsigned char len[4];
    if (f_ == nullptr || std::fread(len, 1, 4, f_) != 4) return false;
    const uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                       static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    if (n == 0 || n > kMaxUnitBytes) {
      bad_ = true;
      return false;
    }
    unit->resize(n);
    if (std::fread(unit->data(), 1, n, f_) != n) {
      bad_ = true;
      return false;
    }
    return true;
  }
  bool bad() const { return bad_; }

 private:
  std::FILE* f_;
  bool bad_ = false;
};

std::vector<Bytes> ReadUnits(const std::string& path) {
  std::vector<Bytes> units;
  UnitReader r(path);
  Bytes u;
  while (r.next(&u)) units.push_back(u);
  if (r.bad()) {
    std::fprintf(stderr, "%s: damaged units file\n", path.c_str());
    return {};
  }
  return units;
}

// A stream made once and kept: the raw H.264, its access units, and a short
// head of the same stream (for ffmpeg's marginal cost per frame).
struct Clip {
  std::string h264;
  std::string units;
  std::string shortH264;
  std::string shortUnits;
  int frames = 0;
  int shortFrames = 0;
};

std::string CacheDir() {
  const std::string dir = npc::test::BinaryDir() + "/bench/media-cache";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// The head files of a clip from its units.
bool WriteHead(const std::vector<Bytes>& units, const Clip& clip) {
  Bytes head;
  for (int i = 0; i < clip.shortFrames; ++i) {
    head.insert(head.end(), units[static_cast<size_t>(i)].begin(),
                units[static_cast<size_t>(i)].end());
  }
  {
    std::ofstream f(clip.shortH264 + ".part", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    if (!f) return false;
  }
  if (!WriteUnits(clip.shortUnits + ".part",
                  std::vector<Bytes>(units.begin(), units.begin() + clip.shortFrames))) {
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(clip.shortH264 + ".part", clip.shortH264, ec);
  if (!ec) std::filesystem::rename(clip.shortUnits + ".part", clip.shortUnits, ec);
  return !ec;
}

// The clip `name` of `frames` frames in the cache, encoded when missing (the
// files are renamed into place only once complete; delete the folder to make
// them again).
bool CachedClip(const std::string& name, int frames, const std::string& x264, Clip* clip) {
  const std::string dir = CacheDir();
  const std::string base = dir + "/" + name;
  clip->h264 = base + ".h264";
  clip->units = base + ".units";
  clip->frames = frames;
  // A fifth of the stream, in whole groups of pictures where it has two or
  // more, so that the head holds as large a share of I-frames as the rest.
  clip->shortFrames = frames >= 2 * kGop ? std::max(1, frames / 5 / kGop) * kGop
                                         : std::max(1, frames / 5);
  clip->shortH264 = base + "-head" + std::to_string(clip->shortFrames) + ".h264";
  clip->shortUnits = base + "-head" + std::to_string(clip->shortFrames) + ".units";
  std::error_code ec;
  auto have = [&](const std::string& p) { return std::filesystem::exists(p, ec); };
  if (have(clip->h264) && have(clip->units)) {
    if (have(clip->shortH264) && have(clip->shortUnits)) return true;
    const std::vector<Bytes> units = ReadUnits(clip->units);
    if (units.size() == static_cast<size_t>(frames)) return WriteHead(units, *clip);
  }
  std::printf("making %s (%d frames, 1080p25, libx264), kept in %s ...\n", name.c_str(), frames,
              dir.c_str());
  std::fflush(stdout);
  const std::string made = EncodeStream(dir, name + ".part", "testsrc2=size=1920x1080:rate=25",
                                        frames, x264);
  const std::vector<Bytes> units = made.empty() ? std::vector<Bytes>{} : CutAccessUnits(made);
  if (units.size() != static_cast<size_t>(frames)) {
    std::fprintf(stderr, "could not make %s (ffmpeg/ffprobe with libx264 needed)\n", name.c_str());
    return false;
  }
  if (!WriteHead(units, *clip) || !WriteUnits(base + ".units.part", units)) return false;
  std::filesystem::rename(base + ".units.part", clip->units, ec);
  if (!ec) std::filesystem::rename(made, clip->h264, ec);
  return !ec;
}

std::vector<std::string> FfmpegYuyv(const std::string& h264, bool paced) {
  std::vector<std::string> c = {"ffmpeg", "-nostdin", "-v", "error"};
  if (paced) c.push_back("-re");
  for (const char* a : {"-threads", "1", "-filter_threads", "1", "-i"}) c.push_back(a);
  c.push_back(h264);
  for (const char* a : {"-sws_flags", "fast_bilinear", "-pix_fmt", "yuyv422", "-f", "null", "-"}) {
    c.push_back(a);
  }
  return c;
}

// ---- The child processes (our side of parts 1-3) ----

// One decoder thread over every unit of a file, as fast as it takes them.
class FeedSource : public VXDecodeThreadDataSource, public VXDecodeThreadDelegate {
 public:
  explicit FeedSource(std::vector<Bytes> units) : units_(std::move(units)) {}
  std::unique_ptr<MediaData_FRAME> getVideoData() override {
    if (next_ == 0) cpu0_ = ThreadCpu();
    if (next_ >= units_.size()) return nullptr;
    const Bytes& u = units_[next_];
    auto f = MediaData_FRAME::Make(u.data(), u.size());
    f->pts = static_cast<NPC_DWORD>(next_++);
    return f;
  }
  void decodeFeedback(int32_t, int32_t) override {
    if (++pictures_ < units_.size()) return;
    const double cpu = ThreadCpu() - cpu0_;  // the loop's CPU, first fetch to last picture
    std::lock_guard<std::mutex> lock(mu_);
    threadCpu_ = cpu;
    done_ = true;
    cv_.notify_all();
  }
  // The decoder thread's CPU, or a negative value when the pictures did not
  // all come within the limit.
  double Wait(double limitSeconds) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(limitSeconds), [this] { return done_; })) {
      return -1;
    }
    return threadCpu_;
  }
  size_t Pictures() const { return pictures_.load(); }

 private:
  std::vector<Bytes> units_;
  size_t next_ = 0;  // decoder thread only
  double cpu0_ = 0;
  std::atomic<size_t> pictures_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  double threadCpu_ = 0;
};

int DecodeChild(const std::string& unitsPath) {
  std::vector<Bytes> units = ReadUnits(unitsPath);
  if (units.empty()) return 1;
  const size_t n = units.size();
  FeedSource source(std::move(units));
  VXDecoderThread thread;
  thread.setDataSource(&source);
  thread.setDelegate(&source);
  thread.start();
  const double cpu = source.Wait(600);
  thread.stop();
  std::printf("pictures=%zu of=%zu thread_cpu=%.6f\n", source.Pictures(), n, cpu);
  return cpu >= 0 ? 0 : 1;
}

// A pane's camera side: frames go into a camera's frame list at the stream's
// rate; the pane's decoder thread waits on the list as a player does.
class PaneSource : public VXDecodeThreadDataSource, public VXDecodeThreadDelegate {
 public:
  explicit PaneSource(size_t frames)
      : list_(NPC_F_VPI_TOOLS_MFL_CreateFrameList(kCameraListFrames)), arrival_(frames, 0) {
    lag_.reserve(frames);
  }
  ~PaneSource() override { NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(list_); }
  PaneSource(const PaneSource&) = delete;
  PaneSource& operator=(const PaneSource&) = delete;

  // Feeder thread: one frame arrives.
  void Arrive(const Bytes& unit, size_t index) {
    if (NPC_F_VPI_TOOLS_MFL_GetFrameNum(list_, NPC_D_VPI_TOOLS_MFL_TYPE_ALL) >=
        kCameraListFrames) {
      ++listFull_;  // the list drops it
      return;
    }
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
    h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
    h.dwWidth = kWidth;
    h.dwHeight = kHeight;
    h.dwFrameRate = kFps;
    h.dwFrameType = isIframe(unit.data(), static_cast<int>(unit.size())) ? NPC_D_MON_FRAME_TYPE_I
                                                                         : NPC_D_MON_FRAME_TYPE_P;
    h.dwPosition = static_cast<NPC_DWORD>(index);
    h.dwDataLen = static_cast<NPC_DWORD>(unit.size());
    arrival_[index] = Now();  // published to the decoder thread by the list's lock
    NPC_F_VPI_TOOLS_MFL_AddFrameData(list_, &h, unit.data(), static_cast<NPC_INT>(unit.size()));
  }

  std::unique_ptr<MediaData_FRAME> getVideoData() override { return Take(0); }
  bool canWaitForVideoData() override { return true; }
  std::unique_ptr<MediaData_FRAME> waitVideoData(int waitMs) override { return Take(waitMs); }
  void wakeVideoWait() override { NPC_F_VPI_TOOLS_MFL_WakeWaiters(list_); }

  void decodeFeedback(int32_t pts, int32_t) override {
    if (pts >= 0 && static_cast<size_t>(pts) < arrival_.size()) {
      lag_.push_back(Now() - arrival_[static_cast<size_t>(pts)]);
    }
    ++shown_;
  }
  size_t Shown() const { return shown_.load(); }
  size_t ListFull() const { return listFull_.load(); }
  // Read once the decoder thread has stopped.
  const std::vector<double>& Lags() const { return lag_; }

 private:
  // As a player takes a frame off its camera's list.
  std::unique_ptr<MediaData_FRAME> Take(int waitMs) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = NPC_F_VPI_TOOLS_MFL_GetFrameData(list_, waitMs);
    if (f == nullptr) return nullptr;
    std::unique_ptr<MediaData_FRAME> rec;
    if (f->pMediaData != nullptr && f->iMediaDataLen > 0) {
      rec = MediaData_FRAME::Make(f->pMediaData, static_cast<size_t>(f->iMediaDataLen));
      rec->kind = MEDIADATA_KIND_VIDEO;
      rec->codecType = MEDIADATA_CODEC_H264;
      rec->width = static_cast<NPC_INT>(f->tHead.dwWidth);
      rec->height = static_cast<NPC_INT>(f->tHead.dwHeight);
      rec->frameRate = f->tHead.dwFrameRate;
      rec->key = f->tHead.dwFrameType;
      rec->pts = f->tHead.dwPosition;
    }
    NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
    return rec;
  }

  NPC_HANDLE list_;
  std::vector<double> arrival_;
  std::vector<double> lag_;  // decoder thread
  std::atomic<size_t> shown_{0};
  std::atomic<size_t> listFull_{0};
};

int PanesChild(const std::string& unitsPath, int panes) {
  const std::vector<Bytes> units = ReadUnits(unitsPath);
  if (units.empty() || panes < 1) return 1;
  const size_t frames = units.size();
  std::vector<std::unique_ptr<PaneSource>> sources;
  std::vector<std::unique_ptr<VXDecoderThread>> threads;
  for (int p = 0; p < panes; ++p) {
    sources.push_back(std::make_unique<PaneSource>(frames));
    threads.push_back(std::make_unique<VXDecoderThread>());
    threads.back()->setDataSource(sources.back().get());
    threads.back()->setDelegate(sources.back().get());
    threads.back()->start();
  }
  // Every pane at 25 fps, the cameras' phases spread over one frame period.
  const auto period = std::chrono::microseconds(1000000 / kFps);
  const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (size_t i = 0; i < frames; ++i) {
    for (int p = 0; p < panes; ++p) {
      std::this_thread::sleep_until(t0 + period * i + period * p / panes);
      sources[static_cast<size_t>(p)]->Arrive(units[i], i);
    }
  }
  // A second after the last arrival, what has not been shown is dropped.
  const double end = Now() + 1.0;
  for (;;) {
    size_t shown = 0;
    for (const auto& s : sources) shown += s->Shown();
    if (shown >= frames * static_cast<size_t>(panes) || Now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& t : threads) t->stop();
  std::vector<double> lags;
  size_t shown = 0, listFull = 0, late = 0;
  const double periodS = 1.0 / kFps;
  for (const auto& s : sources) {
    shown += s->Shown();
    listFull += s->ListFull();
    for (double l : s->Lags()) {
      lags.push_back(l);
      if (l > periodS) ++late;
    }
  }
  std::sort(lags.begin(), lags.end());
  auto pct = [&](double p) {
    return lags.empty() ? 0.0
                        : 1e3 * lags[std::min(lags.size() - 1,
                                              static_cast<size_t>(p * static_cast<double>(lags.size())))];
  };
  const size_t fed = frames * static_cast<size_t>(panes);
  std::printf("fed=%zu shown=%zu dropped=%zu list_full=%zu late=%zu p50=%.2f p99=%.2f max=%.2f\n",
              fed, shown, fed - std::min(fed, shown), listFull, late, pct(0.50), pct(0.99),
              lags.empty() ? 0.0 : 1e3 * lags.back());
  return 0;
}

// The recorder over a raw H.264 file, the same input ffmpeg gets: read in
// 64 KiB pieces and cut into access units as ffmpeg's parser cuts them (a
// unit ends before the first parameter set, SEI, delimiter or first slice of
// a picture that follows a slice), each unit recorded as it is cut.
int RecordChild(const std::string& h264Path, const std::string& out) {
  std::FILE* f = std::fopen(h264Path.c_str(), "rb");
  if (f == nullptr) return 1;
  MP4Maker m;
  m.startEx(out);
  Bytes buf;
  size_t n = 0;
  size_t scan = 0;        // where the search for the next start code goes on
  bool seenSlice = false;  // the unit being cut holds a slice
  bool bad = false;
  auto record = [&](size_t len) {
    m.initMP4Ex(kFps, kWidth, kHeight);
    m.addH264FrameEx(buf.data(), static_cast<uint32_t>(len));
    ++n;
  };
  unsigned char piece[65536];
  for (;;) {
    const size_t got = std::fread(piece, 1, sizeof piece, f);
    buf.insert(buf.end(), piece, piece + got);
    const bool atEnd = got == 0;
    // Each start code 00 00 01 with its NAL head and one byte after it.
    size_t j = scan;
    while (j + 5 <= buf.size()) {
      if (buf[j + 2] > 1) {
        j += 3;
        continue;
      }
      if (buf[j] != 0 || buf[j + 1] != 0 || buf[j + 2] != 1) {
        ++j;
        continue;
      }
      const int type = buf[j + 3] & 0x1F;
      const bool slice = type == 1 || type == 5;
      const bool firstSlice = slice && (buf[j + 4] & 0x80) != 0;  // first_mb_in_slice 0
      const bool opens = type == 6 || type == 7 || type == 8 || type == 9 ||
                         (type >= 14 && type <= 18) || firstSlice;
      if (opens && seenSlice) {
        const size_t start = j > 0 && buf[j - 1] == 0 ? j - 1 : j;
        record(start);
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
        j -= start;
        seenSlice = false;
      }
      if (slice) seenSlice = true;
      j += 3;
    }
    scan = j;
    if (buf.size() > kMaxUnitBytes) bad = true;
    if (atEnd || bad) break;
  }
  if (!buf.empty() && !bad) record(buf.size());
  std::fclose(f);
  const std::string path = m.stopEx();
  std::printf("units=%zu samples=%u\n", n, m.framesCount());
  return !bad && path == out ? 0 : 1;
}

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

// One decoder's wall time per frame over the clip, in this process: the
// anchor of part 4.
struct DecodeTimes {
  double meanMs = 0, p99Ms = 0;
};

DecodeTimes TimeDecoder(const std::vector<Bytes>& units) {
  auto dec = FfmpegH264Decoder::create();
  std::vector<uint8_t> out;
  std::vector<double> each;
  const double t0 = Now();
  for (const Bytes& u : units) {
    int size = 0, w = 0, h = 0;
    const double f0 = Now();
    dec->decode(u.data(), static_cast<int>(u.size()), out, &size, &w, &h);
    each.push_back(1e3 * (Now() - f0));
  }
  DecodeTimes t;
  t.meanMs = 1e3 * (Now() - t0) / static_cast<double>(units.size());
  std::sort(each.begin(), each.end());
  t.p99Ms = each[std::min(each.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(each.size())))];
  return t;
}

// 1. One decoder against ffmpeg, whole process against whole process, and
// the decoder thread against ffmpeg's marginal cost per frame.
bool DecodePart(const Clip& clip, int rounds) {
  const std::string self = SelfExe();
  const double n = clip.frames, k = clip.shortFrames;
  std::vector<double> wholeRatio, threadRatio;
  std::printf("\n1. decode 1080p25 to YUYV with one decoder, %d frames (head: %d), runs interleaved\n"
              "   ms CPU per frame   ours: process  thread | ffmpeg: process  head  marginal\n",
              clip.frames, clip.shortFrames);
  for (int r = 0; r < rounds; ++r) {
    const Proc ours = RunProcs({{self, "--child-decode", clip.units}})[0];
    const Proc ff = RunProcs({FfmpegYuyv(clip.h264, false)})[0];
    const Proc head = RunProcs({FfmpegYuyv(clip.shortH264, false)})[0];
    const double thread = Field(ours.out, "thread_cpu");
    if (!ours.ok || !ff.ok || !head.ok || thread <= 0 || ff.cpu <= head.cpu) {
      std::fprintf(stderr, "decode run failed: ours %d (%s) ffmpeg %d head %d\n", ours.ok,
                   ours.out.c_str(), ff.ok, head.ok);
      return false;
    }
    const double marginal = (ff.cpu - head.cpu) / (n - k);
    std::printf("   run %d             %14.3f %7.3f | %15.3f %5.3f %9.3f\n", r + 1,
                1e3 * ours.cpu / n, 1e3 * thread / n, 1e3 * ff.cpu / n, 1e3 * head.cpu / k,
                1e3 * marginal);
    wholeRatio.push_back(ours.cpu / ff.cpu);
    threadRatio.push_back((thread / n) / marginal);
  }
  std::printf("ratio: decode CPU ours / ffmpeg (below 1: ours cheaper): whole process %s;"
              " decoder thread per frame / ffmpeg's marginal per frame %s\n",
              Show(SpreadOf(wholeRatio), wholeRatio.size()).c_str(),
              Show(SpreadOf(threadRatio), threadRatio.size()).c_str());
  return true;
}

// 2. Panes paced at 25 fps against as many `ffmpeg -re` processes: whole
// processes over the clip, and the marginal cost per frame (the clip less its
// head, both sides run on each).
bool PanesPart(const Clip& clip, int panes, int rounds) {
  const std::string self = SelfExe();
  const double total = static_cast<double>(clip.frames) * panes;
  const double extra = static_cast<double>(clip.frames - clip.shortFrames) * panes;
  const double duration = static_cast<double>(clip.frames) / kFps;
  std::vector<double> ratio, marginalRatio;
  size_t dropped = 0, late = 0, fed = 0;
  double p99 = 0;
  auto ffmpegs = [&](const std::string& h264, double* cpu, double* wall) {
    const std::vector<Proc> ff = RunProcs(
        std::vector<std::vector<std::string>>(static_cast<size_t>(panes), FfmpegYuyv(h264, true)));
    bool ok = true;
    *cpu = *wall = 0;
    for (const Proc& p : ff) {
      *cpu += p.cpu;
      *wall = std::max(*wall, p.wall);
      ok = ok && p.ok;
    }
    return ok;
  };
  std::printf("\n2. %d panes of 1080p25 paced at 25 fps for %.0f s (head: %.0f s; %u cores),"
              " runs interleaved\n",
              panes, duration, static_cast<double>(clip.shortFrames) / kFps,
              std::thread::hardware_concurrency());
  for (int r = 0; r < rounds; ++r) {
    const Proc ours = RunProcs({{self, "--child-panes", clip.units, std::to_string(panes)}})[0];
    double ffCpu = 0, ffWall = 0, ffHeadCpu = 0, ffHeadWall = 0;
    const bool ffOk = ffmpegs(clip.h264, &ffCpu, &ffWall);
    const Proc head = RunProcs({{self, "--child-panes", clip.shortUnits, std::to_string(panes)}})[0];
    const bool ffHeadOk = ffmpegs(clip.shortH264, &ffHeadCpu, &ffHeadWall);
    if (!ours.ok || !head.ok || !ffOk || !ffHeadOk || Field(ours.out, "fed") <= 0 ||
        ours.cpu <= head.cpu || ffCpu <= ffHeadCpu) {
      std::fprintf(stderr, "panes run failed: ours %d (%s) head %d ffmpeg %d head %d\n", ours.ok,
                   ours.out.c_str(), head.ok, ffOk, ffHeadOk);
      return false;
    }
    const size_t d = static_cast<size_t>(Field(ours.out, "dropped"));
    const size_t l = static_cast<size_t>(Field(ours.out, "late"));
    fed += static_cast<size_t>(Field(ours.out, "fed"));
    dropped += d;
    late += l;
    p99 = std::max(p99, Field(ours.out, "p99"));
    const double marginal = (ours.cpu - head.cpu) / extra;
    const double ffMarginal = (ffCpu - ffHeadCpu) / extra;
    std::printf("   run %d ours:   %6.2f s CPU  %6.3f ms/frame (marginal %6.3f)  %5.2f cores"
                "  dropped %zu (list full %.0f)  late (> 40 ms) %zu  lag p50 %.1f p99 %.1f max %.1f ms\n",
                r + 1, ours.cpu, 1e3 * ours.cpu / total, 1e3 * marginal, ours.cpu / ours.wall, d,
                Field(ours.out, "list_full"), l, Field(ours.out, "p50"), Field(ours.out, "p99"),
                Field(ours.out, "max"));
    std::printf("   run %d ffmpeg: %6.2f s CPU  %6.3f ms/frame (marginal %6.3f)  %5.2f cores"
                "  slowest done after %.2f s of %.0f s\n",
                r + 1, ffCpu, 1e3 * ffCpu / total, 1e3 * ffMarginal, ffCpu / ffWall, ffWall,
                duration);
    ratio.push_back(ours.cpu / ffCpu);
    marginalRatio.push_back(marginal / ffMarginal);
  }
  std::printf("ratio: %d paced panes, CPU ours / %d ffmpeg -re (below 1: ours cheaper): whole"
              " processes %s, marginal per frame %s; dropped %zu and late %zu of %zu frames,"
              " worst p99 lag %.1f ms\n",
              panes, panes, Show(SpreadOf(ratio), ratio.size()).c_str(),
              Show(SpreadOf(marginalRatio), marginalRatio.size()).c_str(), dropped, late, fed, p99);
  return true;
}

// The parts of a file ffprobe reports, as "key=value" lines.
std::string ProbeCopyable(const std::string& path) {
  return RunOutput("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                   "stream=codec_name,width,height,nb_read_packets,r_frame_rate:format=duration "
                   "-of default=nw=1 " + Quote(path));
}

// Size and hash of every video packet, in order.
std::vector<std::string> PacketHashes(const std::string& path) {
  const std::string out =
      RunOutput("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -c copy -f framemd5 -");
  std::vector<std::string> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash: the time base differs between files
    size_t at = line.size();
    for (int commas = 0; commas < 2 && at != std::string::npos; ++commas) {
      at = line.rfind(',', at == 0 ? 0 : at - 1);
    }
    v.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return v;
}

// 3. The recorder against `ffmpeg -c copy` to MP4, on the long stream.
bool RecordPart(const Clip& clip, int rounds) {
  const std::string self = SelfExe();
  // Both write to memory where it can (no disk write-back in the figures).
  std::error_code ec;
  std::string tmpl = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                         ? "/dev/shm/npc-media-bench-XXXXXX"
                         : "/tmp/npc-media-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  const std::string dir = tmpl;
  const std::string ours = dir + "/ours.mp4";
  const std::string copy = dir + "/copy.mp4";
  const double n = clip.frames;
  std::vector<double> ratio, marginalRatio;
  std::printf("\n3. record %d s of 1080p25 H.264 (%d frames, %.0f MB) to MP4, runs interleaved\n",
              clip.frames / kFps, clip.frames,
              static_cast<double>(std::filesystem::file_size(clip.h264, ec)) / 1e6);
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    std::filesystem::remove(ours, ec);
    std::filesystem::remove(copy, ec);
    auto ffCopy = [](const std::string& in, const std::string& out) {
      return RunProcs({{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-c", "copy", "-f",
                        "mp4", out}})[0];
    };
    const Proc a = RunProcs({{self, "--child-record", clip.h264, ours}})[0];
    const Proc b = ffCopy(clip.h264, copy);
    const Proc ah = RunProcs({{self, "--child-record", clip.shortH264, dir + "/ours-head.mp4"}})[0];
    const Proc bh = ffCopy(clip.shortH264, dir + "/copy-head.mp4");
    if (!a.ok || !b.ok || !ah.ok || !bh.ok || a.cpu <= ah.cpu || b.cpu <= bh.cpu) {
      std::fprintf(stderr, "record run failed: ours %d (%s) ffmpeg %d, heads %d %d\n", a.ok,
                   a.out.c_str(), b.ok, ah.ok, bh.ok);
      ok = false;
      break;
    }
    const double extra = n - clip.shortFrames;
    const double ma = (a.cpu - ah.cpu) / extra, mb = (b.cpu - bh.cpu) / extra;
    std::printf("   run %d  ours %6.1f us CPU/frame (%.3f s; marginal %5.1f us)   ffmpeg -c copy"
                " %6.1f us CPU/frame (%.3f s; marginal %5.1f us)\n",
                r + 1, 1e6 * a.cpu / n, a.cpu, 1e6 * ma, 1e6 * b.cpu / n, b.cpu, 1e6 * mb);
    ratio.push_back(a.cpu / b.cpu);
    marginalRatio.push_back(ma / mb);
    if (r > 0) continue;
    // The recording holds what ffmpeg's copy holds: the same stream, the
    // same packets, the same length.
    const std::string pa = ProbeCopyable(ours), pb = ProbeCopyable(copy);
    auto flat = [](std::string t) {
      std::replace(t.begin(), t.end(), '\n', ' ');
      return t;
    };
    const std::string fa = flat(pa);
    const double dur = Field(fa, "duration");
    const bool probed = fa.find("codec_name=h264 ") != std::string::npos &&
                        Field(fa, "width") == kWidth && Field(fa, "height") == kHeight &&
                        Field(fa, "nb_read_packets") == n && std::abs(dur - n / kFps) < 0.05;
    const std::vector<std::string> ha = PacketHashes(ours), hb = PacketHashes(copy);
    const bool same = ha.size() == static_cast<size_t>(clip.frames) && ha == hb;
    auto rate = [](const std::string& t) {
      const size_t at = t.find("r_frame_rate=");
      return at == std::string::npos ? std::string("?")
                                     : t.substr(at + 13, t.find(' ', at) - at - 13);
    };
    std::printf("   check (ffprobe): ours %s (h264 %dx%d, %.0f packets, %.2f s; frame rate %s, ffmpeg's copy"
                " %s); packets %s ffmpeg's copy\n",
                probed ? "as expected" : "WRONG", static_cast<int>(Field(fa, "width")),
                static_cast<int>(Field(fa, "height")), Field(fa, "nb_read_packets"), dur,
                rate(fa).c_str(), rate(flat(pb)).c_str(), same ? "identical to" : "DIFFER from");
    if (!probed) std::printf("   ours:\n%s   ffmpeg's copy:\n%s", pa.c_str(), pb.c_str());
    ok = probed && same;
  }
  std::filesystem::remove_all(dir, ec);
  if (!ok) return false;
  std::printf("ratio: recording CPU ours / ffmpeg -c copy (below 1: ours cheaper): whole process"
              " %s, marginal per frame %s\n",
              Show(SpreadOf(ratio), ratio.size()).c_str(),
              Show(SpreadOf(marginalRatio), marginalRatio.size()).c_str());
  return true;
}

// 4. Arrival to picture, paced at 25 fps: polled (A) and waited on (B).
void LagPart(const std::vector<Bytes>& units, int rounds) {
  const DecodeTimes dt = TimeDecoder(units);
  std::vector<Lag> polled, waited;
  for (int round = 0; round < rounds; ++round) {
    polled.push_back(PacedRun(units, false));
    waited.push_back(PacedRun(units, true));
  }
  std::printf("\n4. arrival to picture at 25 fps, %zu frames per run, runs A B A B\n", units.size());
  auto line = [](const char* name, const std::vector<Lag>& v) {
    std::printf("   %-28s p50", name);
    for (const Lag& l : v) std::printf(" %6.1f", l.p50);
    std::printf(" ms   p99");
    for (const Lag& l : v) std::printf(" %6.1f", l.p99);
    std::printf(" ms\n");
  };
  line("A: polled (20 ms idle sleep)", polled);
  line("B: woken on arrival", waited);
  std::printf("   one decoder's decode time        mean %6.1f ms   p99 %6.1f ms\n", dt.meanMs,
              dt.p99Ms);
  double worstA = 0, worstB = 0;
  for (const Lag& l : polled) worstA = std::max(worstA, l.p99);
  for (const Lag& l : waited) worstB = std::max(worstB, l.p99);
  std::printf("ratio: p99 lag woken on arrival / p99 decode time = %.2f (polled: %.2f)\n",
              worstB / dt.p99Ms, worstA / dt.p99Ms);
}

int IntOption(const std::string& arg, const char* name, int fallback) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return fallback;
  return std::max(1, std::atoi(arg.c_str() + prefix.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers only: no log lines on the console or in files.
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--child-decode") return DecodeChild(args[1]);
  if (args.size() == 3 && args[0] == "--child-panes") {
    return PanesChild(args[1], std::atoi(args[2].c_str()));
  }
  if (args.size() == 3 && args[0] == "--child-record") return RecordChild(args[1], args[2]);

  int seconds = 10, rounds = 5, pacedRounds = 2, panes = 16, recordSeconds = 200;
  std::string only;
  for (const std::string& a : args) {
    if (!a.empty() && a[0] != '-') {
      seconds = std::max(1, std::atoi(a.c_str()));
    } else if (a == "--lag-only") {
      only = "lag";
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = IntOption(a, "--rounds", rounds);
    } else if (a.rfind("--paced-rounds=", 0) == 0) {
      pacedRounds = IntOption(a, "--paced-rounds", pacedRounds);
    } else if (a.rfind("--panes=", 0) == 0) {
      panes = IntOption(a, "--panes", panes);
    } else if (a.rfind("--record-seconds=", 0) == 0) {
      recordSeconds = IntOption(a, "--record-seconds", recordSeconds);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!only.empty() && only != "decode" && only != "panes" && only != "record" && only != "lag") {
    std::fprintf(stderr, "--only= takes decode, panes, record or lag\n");
    return 2;
  }
  auto want = [&](const char* part) { return only.empty() || only == part; };

  const std::string x264 =
      "-preset veryfast -profile:v high -pix_fmt yuv420p -g " + std::to_string(kGop);
  Clip clip;
  if ((want("decode") || want("panes") || want("lag")) &&
      !CachedClip("hd1080-" + std::to_string(seconds) + "s", seconds * kFps, x264, &clip)) {
    return 1;
  }
  if (want("decode") && !DecodePart(clip, rounds)) return 1;
  if (want("panes") && !PanesPart(clip, panes, pacedRounds)) return 1;
  if (want("record")) {
    // A camera's rate: 4 Mbit/s.
    Clip rec;
    if (!CachedClip("hd1080-4M-" + std::to_string(recordSeconds) + "s", recordSeconds * kFps,
                    x264 + " -b:v 4M -maxrate 4M -bufsize 8M -threads 6", &rec) ||
        !RecordPart(rec, rounds)) {
      return 1;
    }
  }
  if (want("lag")) {
    const std::vector<Bytes> units = ReadUnits(clip.units);
    if (units.size() != static_cast<size_t>(clip.frames)) return 1;
    LagPart(units, pacedRounds);
  }
  return 0;
}
