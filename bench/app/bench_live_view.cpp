// The live view with 16 panes under its own Xvfb (Mesa's software GL), fed by
// the ZVSP device simulator through the real bus, for 1080p25 and 720p25:
//   - redraws per second per pane (each new picture is one; the status tick
//     adds up to two a second) and the pictures short of 25 per second,
//   - CPU of this program against 16 `ffmpeg -f null` decodes of the same
//     stream at its own rate (-re) for as long,
//   - the time a 16 -> 4 -> 16 layout change takes (calls and the events
//     they cause).
// Usage: live_view_bench [seconds, default 10]. It starts the bus: run it in a
// private network namespace (tests/netns-run) on a machine with 8 cores.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QOpenGLWidget>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/PlayerController.h"
#include "bridge/VXSCameraProvider.h"
#include "media/OpenDisplay.h"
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

struct BusCameras : VXSCameraProvider {
  NPC_HANDLE syn = nullptr;
  int port = 0;
  NPC_I_MPI_MON_Camera* createCamera(const char* id) override {
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(port), "admin", "123456", 0, 0);
    return new NPC_C_VPI_NXTP_Camera(syn, id, NPC_D_PVM_VENDOR_ID_ZVSP, "admin", "123456", text, 1,
                                     5000, 10);
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* c) override {
    delete static_cast<NPC_C_VPI_NXTP_Camera*>(c);
  }
  int lastErrorCode() override { return 0; }
};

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
    std::array<std::atomic<long>, 16> drawn{};
    for (int i = 0; i < 16; ++i) {
      OpenDisplay* pane = view->displayManager()->displayAtChannel(i);
      QObject::connect(pane, &QOpenGLWidget::frameSwapped, [&drawn, i] { ++drawn[static_cast<size_t>(i)]; });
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
      const double c0 = ProcessCpu(), t0 = Now();
      PumpUntil([] { return false; }, seconds);
      const double cpu = ProcessCpu() - c0, wall = Now() - t0;
      long least = -1, total = 0, shortBy = 0;
      for (auto& d : drawn) {
        const long v = d.load();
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
      std::printf("   CPU of 16 ffmpeg -f null  %6.2f s  (ratio %.2f)\n", ffCpu,
                  ffCpu > 0 ? cpu / ffCpu : 0.0);
      std::printf("   layout 16 -> 4 -> 16      %6.2f ms\n", change / 10 * 1000);
    }
    view->stopBeforeRemoval();
    view.reset();
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
  VXSSetCameraProvider(nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers only: no log lines on the console or in files.
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: live_view_bench [seconds]\n");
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
  std::printf("live view, %u cores\n", std::thread::hardware_concurrency());
  bool ok = RunSize(dir, syn, 1920, 1080, seconds);
  ok = RunSize(dir, syn, 1280, 720, seconds) && ok;
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  return ok ? 0 : 1;
}
