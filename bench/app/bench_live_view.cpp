// The live view with 16 panes under its own Xvfb (Mesa's software GL), fed by
// the ZVSP device simulator through the real bus, for 1080p25 and 720p25:
//   - redraws per second per pane (presents on the screen that drew the
//     pane: each new picture is one) and the pictures short of 25 per second,
//   - CPU of this program against 16 `ffmpeg -f null` decodes of the same
//     stream at its own rate (-re) for as long,
//   - the time a 16 -> 4 -> 16 layout change takes (calls and the events
//     they cause).
// With --latency, the camera-to-pane latency instead: 1 and then 16 panes,
// each fed by a simulator of its own playing a 1080p25 clip whose pictures
// carry their frame number (a row of black and white blocks). A simulator
// notes the CLOCK_MONOTONIC time just before it sends each frame; the panes'
// upload observer reads the number out of each picture as soon as its texture
// upload has returned and notes the time there. Printed: median and p99 of
// the latency, the share of frames that reached a texture, the CPU per pane;
// the last line is the p99 against the 50 ms aim.
// With --display-only, the display alone: each pane handed pictures of its
// own pixel size at 25 fps by one thread, no decoding, no bus.
// Usage: live_view_bench [--latency | --display-only] [seconds, default 10]. It starts the bus:
// run it in a private network namespace (tests/netns-run) on a machine with
// 8 cores.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/PlayerController.h"
#include "media/FfmpegH264Decoder.h"
#include "bridge/VXSCameraProvider.h"
#include "media/OpenDisplay.h"
#include "media/VideoSurface.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace npc::test::media;
using npc::test::PeerProcess;

namespace {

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
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the commands at once and waits for them; their CPU seconds.
double RunAllCpu(const std::vector<std::string>& cmds) {
  const double c0 = ChildrenCpu();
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
  return ChildrenCpu() - c0;
}

template <class F>
bool PumpUntil(F done, double seconds) {
  const double end = Now() + seconds;
  while (!done()) {
    if (Now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

double ThreadsCpu(const std::string& prefix);

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Cameras "ZVSP-<i>" on the bus: all at one simulator's port, or with one
// port per camera, camera i at ports[i].
struct BusCameras : VXSCameraProvider {
  NPC_HANDLE syn = nullptr;
  int port = 0;
  std::vector<int> ports;
  NPC_I_MPI_MON_Camera* createCamera(const char* id) override {
    int at = port;
    if (!ports.empty() && std::strncmp(id, "ZVSP-", 5) == 0) {
      const size_t i = std::strtoul(id + 5, nullptr, 10);
      at = ports[std::min(i, ports.size() - 1)];
    }
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(at), "admin", "123456", 0, 0);
    return new NPC_C_VPI_NXTP_Camera(syn, id, NPC_D_PVM_VENDOR_ID_ZVSP, "admin", "123456", text, 1,
                                     5000, 10);
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* c) override {
    delete static_cast<NPC_C_VPI_NXTP_Camera*>(c);
  }
  int lastErrorCode() override { return 0; }
};

// Counts each pane's redraws that reached the screen (GUI thread).
struct Redraws : OpenDisplayUploadObserver {
  std::map<OpenDisplay*, size_t> paneOf;
  std::array<long, 16> drawn{};
  explicit Redraws(vigil::DisplayManager* grid) {
    for (int i = 0; i < 16; ++i) paneOf[grid->displayAtChannel(i)] = static_cast<size_t>(i);
    OpenDisplay::setUploadObserver(this);
  }
  ~Redraws() override { OpenDisplay::setUploadObserver(nullptr); }
  void pictureUploaded(OpenDisplay*, const uint8_t*, int, int) override {}
  void paneDrawn(OpenDisplay* view) override {
    const auto it = paneOf.find(view);
    if (it != paneOf.end()) ++drawn[it->second];
  }
};

// One size's figures for the closing line.
struct SizeResult {
  std::string name;
  double least;  // redraws a second of the least-served pane
  double ratio;  // program CPU against the 16 ffmpeg decodes
};
std::vector<SizeResult> g_results;

bool RunSize(const std::string& dir, NPC_HANDLE syn, int w, int h, double seconds) {
  const std::string name = std::to_string(h) + "p25";
  const std::string clip = EncodeStream(dir, name, "testsrc2=size=" + std::to_string(w) + "x" +
                                                       std::to_string(h) + ":rate=25",
                                        250, "-g 25");
  if (clip.empty()) {
    std::fprintf(stderr, "could not make the stream (ffmpeg with libx264 needed)\n");
    return false;
  }
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width",
                                     std::to_string(w), "--height", std::to_string(h), "--fps",
                                     "25", "--loop", "--channels", "16"});
  if (!dev.started()) {
    std::fprintf(stderr, "the ZVSP device simulator did not start\n");
    return false;
  }
  auto cams = std::make_shared<BusCameras>();
  cams->syn = syn;
  cams->port = dev.port();
  VXSSetCameraProvider(cams);
  bool ok = true;
  {
    auto view = std::make_unique<vigil::ZVLiveViewController>();
    view->resize(1270, 1000);
    view->show();
    QApplication::processEvents();
    Redraws redraws(view->displayManager());
    auto& drawn = redraws.drawn;
    for (int i = 0; i < 16; ++i) {
      auto node = std::make_shared<VXSDevNodeItem>();
      node->nodeType = 3;
      node->devId = "ZVSP-" + std::to_string(i);
      node->nodeName = "Camera " + std::to_string(i + 1);
      npc::platform::NotificationCenter::defaultCenter().post(
          npc::platform::Notifications::kNewPlayerStartLive, nullptr, {{"deviceNode", node}, {"index", i}});
    }
    auto players = view->playerController();
    ok = PumpUntil(
        [&] {
          for (int i = 0; i < 16; ++i)
            if (!players->playerAt(i) || players->playerAt(i)->playerState() != 1) return false;
          return true;
        },
        60);
    if (!ok) {
      std::fprintf(stderr, "%s: not every pane played within 60 s\n", name.c_str());
    } else {
      PumpUntil([] { return false; }, 2.0);  // warm up
      for (auto& d : drawn) d = 0;
      const double c0 = ProcessCpu(), t0 = Now(), g0 = ThreadCpu(),
                   r0 = ThreadsCpu("llvmpipe");
      PumpUntil([] { return false; }, seconds);
      const double cpu = ProcessCpu() - c0, wall = Now() - t0, gui = ThreadCpu() - g0,
                   raster = ThreadsCpu("llvmpipe") - r0;
      long least = -1, total = 0, shortBy = 0;
      for (long v : drawn) {
        total += v;
        least = least < 0 ? v : std::min(least, v);
        shortBy += std::max(0L, static_cast<long>(25 * wall) - v);
      }
      // 16 -> 4 -> 16, ten times.
      double change = 0;
      for (int k = 0; k < 10; ++k) {
        const double s = Now();
        view->onScreem(4);
        QApplication::processEvents();
        view->onScreem(16);
        QApplication::processEvents();
        change += Now() - s;
      }
      std::vector<std::string> cmds;
      const std::string secs = std::to_string(static_cast<int>(wall + 0.5));
      for (int i = 0; i < 16; ++i)
        cmds.push_back("ffmpeg -nostdin -v error -threads 1 -re -stream_loop -1 -t " + secs +
                       " -i " + Quote(clip) + " -f null -");
      const double ffCpu = RunAllCpu(cmds);
      std::printf("%s, 16 panes, %.1f s:\n", name.c_str(), wall);
      std::printf("   redraws per pane          %6.1f /s average, %6.1f /s least\n",
                  total / 16.0 / wall, least / wall);
      std::printf("   pictures short of 25/s    %6ld in all panes\n", shortBy);
      std::printf("   CPU of the program        %6.2f s (%.0f%% of one core)\n", cpu, 100 * cpu / wall);
      std::printf("     of it the GUI thread    %6.2f s (%.0f%% of one core), Mesa's rasteriser threads "
                  "%.2f s, the rest (decoders, bus) %.2f s\n",
                  gui, 100 * gui / wall, raster, cpu - gui - raster);
      std::printf("   CPU of 16 ffmpeg -f null  %6.2f s  (ratio %.2f)\n", ffCpu,
                  ffCpu > 0 ? cpu / ffCpu : 0.0);
      std::printf("   layout 16 -> 4 -> 16      %6.2f ms\n", change / 10 * 1000);
      g_results.push_back({name, least / wall, ffCpu > 0 ? cpu / ffCpu : 0.0});
    }
    view->stopBeforeRemoval();
    view.reset();
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
  VXSSetCameraProvider(nullptr);
  return ok;
}

// ---- display only: pictures of the panes' own size handed straight to them

// 16 panes fed at 25 fps each, every pane on its own phase (as 16 cameras
// are), by one thread writing pane-size pictures into the panes' hand-offs:
// no decoding, no bus, so what is measured is the display alone.
bool RunDisplayOnly(double seconds) {
  auto view = std::make_unique<vigil::ZVLiveViewController>();
  view->resize(1270, 1000);
  view->show();
  view->onScreem(16);
  PumpUntil([] { return false; }, 1.0);
  Redraws redraws(view->displayManager());
  auto& drawn = redraws.drawn;
  std::array<std::shared_ptr<VXVideoOutput>, 16> outs;
  for (int i = 0; i < 16; ++i)
    outs[static_cast<size_t>(i)] = view->displayManager()->displayAtChannel(i)->videoOutput();
  std::atomic<bool> stop{false};
  std::atomic<long> handed{0};
  std::thread feeder([&] {
    std::vector<uint8_t> pic;
    const auto start = std::chrono::steady_clock::now();
    long tick = 0;
    while (!stop.load()) {
      // Pane i gets its pictures at 40 ms * (k + i / 16).
      const int i = static_cast<int>(tick % 16);
      const auto due = start + std::chrono::microseconds(40000 * tick / 16);
      std::this_thread::sleep_until(due);
      int w = 0, h = 0;
      auto& out = outs[static_cast<size_t>(i)];
      out->wantedPictureSize(&w, &h);
      if (w > 0 && h > 0) {
        out->resizeTexture(static_cast<float>(w), static_cast<float>(h));
        pic.resize(YuyvRowBytes(w) * static_cast<size_t>(h));
        for (size_t b = 0; b < pic.size(); ++b) pic[b] = static_cast<uint8_t>(b * 7 + tick);
        out->displayYUV422(pic.data(), pic.size());
        ++handed;
      }
      ++tick;
    }
  });
  PumpUntil([] { return false; }, 2.0);  // warm up
  for (auto& d : drawn) d = 0;
  handed = 0;
  VideoSurface* surface = view->displayManager()->displayAtChannel(0)->surface();
  const long p0 = surface != nullptr ? surface->presents() : 0;
  const double c0 = ProcessCpu(), t0 = Now(), g0 = ThreadCpu(), r0 = ThreadsCpu("llvmpipe");
  PumpUntil([] { return false; }, seconds);
  const double cpu = ProcessCpu() - c0, wall = Now() - t0, gui = ThreadCpu() - g0,
               raster = ThreadsCpu("llvmpipe") - r0;
  const long given = handed.load();
  const long presents = (surface != nullptr ? surface->presents() : 0) - p0;
  stop = true;
  feeder.join();
  long least = -1, total = 0;
  for (long d : drawn) {
    total += d;
    least = least < 0 ? d : std::min(least, d);
  }
  std::printf("display only, 16 panes fed pane-size pictures at 25 fps each, %.1f s:\n", wall);
  std::printf("   pictures handed over      %6.1f /s per pane\n", given / 16.0 / wall);
  std::printf("   redraws per pane          %6.1f /s average, %6.1f /s least\n", total / 16.0 / wall,
              least / wall);
  std::printf("   window redraws            %6.1f /s (%.1f panes each)\n", presents / wall,
              presents > 0 ? static_cast<double>(total) / presents : 0.0);
  std::printf("   CPU of the program        %6.2f s (%.0f%% of one core): GUI thread %.2f s, Mesa's "
              "rasteriser threads %.2f s, the rest %.2f s\n",
              cpu, 100 * cpu / wall, gui, raster, cpu - gui - raster);
  std::printf("   CPU per pane redraw       %6.2f ms\n", total > 0 ? 1000 * cpu / total : 0.0);
  std::printf("least-served pane against 24 redraws/s, display only: %.1f /s (%.2f)\n", least / wall,
              least / wall / 24);
  view->stopBeforeRemoval();
  view.reset();
  QApplication::processEvents();
  return least > 0;
}

// ---- latency: camera to pane

// The frame number each picture of the clip carries: bit b is the block of
// kBit x kBit pixels at (b * kBit, 0), white for 1, black for 0.
constexpr int kBit = 48;
constexpr int kBits = 12;
constexpr int kClipFrames = 250;  // 10 s at 25 fps, looped by the simulator
constexpr double kAimMs = 50.0;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The frame number of a packed YUYV picture (luma at byte 2x of a row), or
// -1 when its blocks do not read as one. The pane may get the 1920x1080
// picture scaled down to its own size: the blocks are read where they went.
int FrameNumber(const uint8_t* yuyv, int w, int h) {
  if (w < 1920 * 4 / kBit || h < 1080 * 4 / kBit) return -1;  // blocks of 4 pixels at least
  const auto at = [](int v, int size, int full) {
    return static_cast<int>(static_cast<int64_t>(v) * size / full);
  };
  const uint8_t* row = yuyv + YuyvRowBytes(w) * static_cast<size_t>(at(kBit / 2, h, 1080));
  int n = 0;
  for (int b = 0; b < kBits; ++b) {
    const int luma = row[2 * at(b * kBit + kBit / 2, w, 1920)];
    if (luma > 60 && luma < 190) return -1;  // neither black nor white
    if (luma >= 190) n |= 1 << b;
  }
  return n < kClipFrames ? n : -1;
}

// CPU seconds so far of this process's threads whose name begins with
// prefix (Mesa's software rasteriser runs in threads "llvmpipe-<n>").
double ThreadsCpu(const std::string& prefix) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double sum = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(t.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    std::ifstream statFile(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {  // fields 14 and 15: user and system ticks
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    sum += (utime + stime) / tick;
  }
  return sum;
}

struct Upload {
  int frame;
  int64_t ns;
};

// Notes (frame number, time) of each pane's uploads while `on`.
struct UploadProbe : OpenDisplayUploadObserver {
  std::map<OpenDisplay*, size_t> paneOf;
  std::vector<std::vector<Upload>> uploads;
  std::vector<long> seen;  // uploads at any time, per pane
  long unreadable = 0;
  bool on = false;
  void pictureUploaded(OpenDisplay* view, const uint8_t* bytes, int w, int h) override {
    const int64_t now = MonotonicNs();
    const auto it = paneOf.find(view);
    if (it == paneOf.end()) return;
    ++seen[it->second];
    if (!on) return;
    const int n = FrameNumber(bytes, w, h);
    if (n < 0) {
      ++unreadable;
      return;
    }
    uploads[it->second].push_back({n, now});
  }
};

// A simulator's send times: for each frame number, the CLOCK_MONOTONIC ns of
// its sends, in order; *within counts the sends between from and to.
std::map<int, std::vector<int64_t>> ReadSendTimes(const std::string& path, int64_t from,
                                                  int64_t to, long* within) {
  std::map<int, std::vector<int64_t>> sends;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long port = 0;
    int frame = -1;
    int64_t ns = 0;
    if (!(f >> port >> frame >> ns)) continue;
    sends[frame].push_back(ns);
    if (ns >= from && ns < to) ++*within;
  }
  for (auto& [frame, times] : sends) std::sort(times.begin(), times.end());
  return sends;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

struct LatencyResult {
  bool ok = false;
  double medianMs = 0, p99Ms = 0, maxMs = 0;
  size_t samples = 0;
  long unmatched = 0;
  double cpuPerPane = 0;  // share of one core
  double glPerPane = 0;   // of it, Mesa's software rasteriser
  double reached = 0;     // share of the frames sent that reached a texture
};

LatencyResult RunLatency(const std::string& dir, const std::string& clip, NPC_HANDLE syn, int panes,
                         double seconds) {
  LatencyResult r;
  std::vector<std::unique_ptr<PeerProcess>> devs;
  std::vector<std::string> sendLogs;
  auto cams = std::make_shared<BusCameras>();
  cams->syn = syn;
  for (int i = 0; i < panes; ++i) {
    sendLogs.push_back(dir + "/sends-" + std::to_string(panes) + "-" + std::to_string(i) + ".txt");
    std::remove(sendLogs.back().c_str());
    devs.push_back(std::make_unique<PeerProcess>(
        "zvsp_device.py",
        std::vector<std::string>{"--password", "123456", "--video", clip, "--width", "1920",
                                 "--height", "1080", "--fps", "25", "--loop", "--channels", "1",
                                 "--send-times", sendLogs.back()}));
    if (!devs.back()->started()) {
      std::fprintf(stderr, "the ZVSP device simulator did not start\n");
      return r;
    }
    cams->ports.push_back(devs.back()->port());
  }
  VXSSetCameraProvider(cams);
  UploadProbe probe;
  probe.uploads.resize(static_cast<size_t>(panes));
  probe.seen.resize(static_cast<size_t>(panes));
  double cpu = 0, gl = 0, wall = 0;
  int64_t from = 0, to = 0;  // the window uploads are noted in
  {
    auto view = std::make_unique<vigil::ZVLiveViewController>();
    view->resize(1270, 1000);
    view->show();
    view->onScreem(panes == 1 ? 1 : 16);
    QApplication::processEvents();
    for (int i = 0; i < panes; ++i) {
      probe.paneOf[view->displayManager()->displayAtChannel(i)] = static_cast<size_t>(i);
    }
    OpenDisplay::setUploadObserver(&probe);
    for (int i = 0; i < panes; ++i) {
      auto node = std::make_shared<VXSDevNodeItem>();
      node->nodeType = 3;
      node->devId = "ZVSP-" + std::to_string(i);
      node->nodeName = "Camera " + std::to_string(i + 1);
      npc::platform::NotificationCenter::defaultCenter().post(
          npc::platform::Notifications::kNewPlayerStartLive, nullptr, {{"deviceNode", node}, {"index", i}});
    }
    auto players = view->playerController();
    r.ok = PumpUntil(
        [&] {
          for (int i = 0; i < panes; ++i) {
            if (!players->playerAt(i) || players->playerAt(i)->playerState() != 1) return false;
            if (probe.seen[static_cast<size_t>(i)] == 0) return false;
          }
          return true;
        },
        60);
    if (!r.ok) {
      std::fprintf(stderr, "%d panes: not every pane showed a picture within 60 s\n", panes);
    } else {
      PumpUntil([] { return false; }, 2.0);  // warm up
      probe.on = true;
      const double c0 = ProcessCpu(), g0 = ThreadsCpu("llvmpipe"), t0 = Now();
      from = MonotonicNs();
      PumpUntil([] { return false; }, seconds);
      probe.on = false;
      to = MonotonicNs();
      cpu = ProcessCpu() - c0;
      gl = ThreadsCpu("llvmpipe") - g0;
      wall = Now() - t0;
    }
    OpenDisplay::setUploadObserver(nullptr);
    view->stopBeforeRemoval();
    view.reset();
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
  VXSSetCameraProvider(nullptr);
  for (auto& d : devs) d->Stop();
  if (!r.ok) return r;
  std::vector<double> ms;
  long uploaded = 0, sent = 0;
  for (int i = 0; i < panes; ++i) {
    const auto sends = ReadSendTimes(sendLogs[static_cast<size_t>(i)], from, to, &sent);
    for (const Upload& u : probe.uploads[static_cast<size_t>(i)]) {
      ++uploaded;
      const auto it = sends.find(u.frame);
      if (it == sends.end()) {
        ++r.unmatched;
        continue;
      }
      // The latest send of that frame number before the upload (the clip loops).
      const auto at = std::upper_bound(it->second.begin(), it->second.end(), u.ns);
      if (at == it->second.begin()) {
        ++r.unmatched;
        continue;
      }
      ms.push_back(static_cast<double>(u.ns - *(at - 1)) * 1e-6);
    }
  }
  std::sort(ms.begin(), ms.end());
  r.samples = ms.size();
  r.ok = !ms.empty();
  r.medianMs = Percentile(ms, 0.5);
  r.p99Ms = Percentile(ms, 0.99);
  r.maxMs = ms.empty() ? 0 : ms.back();
  r.cpuPerPane = cpu / panes / wall;
  r.glPerPane = gl / panes / wall;
  r.reached = sent > 0 ? static_cast<double>(uploaded) / static_cast<double>(sent) : 0;
  r.unmatched += probe.unreadable;
  return r;
}

int LatencyMain(const std::string& dir, NPC_HANDLE syn, double seconds) {
  // testsrc2 with the frame number in its top left corner.
  const std::string bits = "color=black:size=" + std::to_string(kBit * kBits) + "x" +
                           std::to_string(kBit) + ":rate=25,format=yuv420p,geq=lum='if(mod(floor(N/pow(2\\," +
                           "floor(X/" + std::to_string(kBit) + ")))\\,2)\\,235\\,16)':cb=128:cr=128";
  const std::string clip =
      EncodeStream(dir, "numbered1080p25",
                   "testsrc2=size=1920x1080:rate=25[a];" + bits + "[b];[a][b]overlay=0:0",
                   kClipFrames);
  if (clip.empty()) {
    std::fprintf(stderr, "could not make the stream (ffmpeg with libx264 needed)\n");
    return 1;
  }
  std::printf("camera to pane latency, 1080p25, loopback, %u cores, %.0f s a case\n",
              std::thread::hardware_concurrency(), seconds);
  double worstP99 = 0;
  int worstPanes = 1;
  for (int panes : {1, 16}) {
    const LatencyResult r = RunLatency(dir, clip, syn, panes, seconds);
    if (!r.ok) {
      std::fprintf(stderr, "%d panes: no latency measured\n", panes);
      return 1;
    }
    std::printf("%2d pane%s: median %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu pictures, %.0f%% of "
                "the frames sent meanwhile, %ld unmatched)\n",
                panes, panes == 1 ? " " : "s", r.medianMs, r.p99Ms, r.maxMs, r.samples,
                100 * r.reached, r.unmatched);
    std::printf("          CPU per pane %5.1f%% of one core (process CPU / panes / seconds), of "
                "it %.1f%% in Mesa's software rasteriser\n",
                100 * r.cpuPerPane, 100 * r.glPerPane);
    if (r.p99Ms >= worstP99) {
      worstP99 = r.p99Ms;
      worstPanes = panes;
    }
  }
  std::printf("p99 latency against the %.0f ms aim (%d pane%s, the worse case): %.2f\n", kAimMs,
              worstPanes, worstPanes == 1 ? "" : "s", worstP99 / kAimMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers only: no log lines on the console or in files.
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  int arg = 1;
  const bool latency = argc > arg && std::strcmp(argv[arg], "--latency") == 0;
  if (latency) ++arg;
  const bool displayOnly = !latency && argc > arg && std::strcmp(argv[arg], "--display-only") == 0;
  if (displayOnly) ++arg;
  const double seconds = argc > arg ? std::atof(argv[arg]) : 10.0;
  if (seconds <= 0 || argc > arg + 1) {
    std::fprintf(stderr, "usage: live_view_bench [--latency | --display-only] [seconds]\n");
    return 2;
  }
  npc::test::UseSoftwareGl();
  npc::test::XvfbServer xvfb;
  if (!xvfb.Start()) {
    std::fprintf(stderr, "Xvfb is needed\n");
    return 1;
  }
  const std::string dir = npc::test::MakeScratchDir("live_view_bench");
  QApplication app(argc, argv);
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0,
                                                          0, nullptr, nullptr);
  if (syn == nullptr) {
    std::fprintf(stderr, "the bus did not start\n");
    return 1;
  }
  bool ok;
  if (displayOnly) {
    ok = RunDisplayOnly(seconds);
  } else if (latency) {
    ok = LatencyMain(dir, syn, seconds) == 0;
  } else {
    std::printf("live view, %u cores\n", std::thread::hardware_concurrency());
    ok = RunSize(dir, syn, 1920, 1080, seconds);
    ok = RunSize(dir, syn, 1280, 720, seconds) && ok;
    std::printf("least-served pane against 24 redraws/s, CPU against 16 ffmpeg decodes (aim 1.15):");
    for (const SizeResult& r : g_results)
      std::printf("  %s %.1f /s (%.2f), CPU %.2f", r.name.c_str(), r.least, r.least / 24, r.ratio);
    std::printf("\n");
  }
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  return ok ? 0 : 1;
}
