// Protocol bus benchmark, through the transaction layer and a lean test
// module registered beside the placeholders:
//  - order round trip (call -> worker -> module -> answer -> caller):
//    median and 99th percentile, idle and while the module pushes 16
//    streams of 25 frames/s of 100 KB each;
//  - worker CPU (share of one core) idle and under that load;
//  - frames per second the bus carries to 16 cameras when the module
//    pushes as fast as the worker takes them, and whether any was dropped.
// The bus opens sockets and broadcasts, so the program runs itself in a
// private network namespace (tests/netns-run) first.
// Usage: bench_bus [seconds per phase, default 3]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/ReExec.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr NPC_DWORD kVendor = 3901;
constexpr int kCameras = 16;
constexpr size_t kFrameBytes = 100 * 1024;

// Pushes frames for the cameras from its timer; answers every order at once.
class BenchModule final : public NPC_I_PVM_DevProtocol {
 public:
  static std::atomic<BenchModule*> instance;
  std::atomic<int> fps{0};        // per camera; 0: none
  std::atomic<int> burst{0};      // frames per timer pass for each camera, flat out
  std::atomic<bool> haveWorker{false};
  pthread_t worker{};
  std::vector<NPC_DWORD> cameras;  // written before camerasReady is set
  std::atomic<bool> camerasReady{false};
  std::atomic<uint64_t> pushed{0};

  BenchModule() { instance = this; }
  ~BenchModule() { instance = nullptr; }
  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback cb,
                                           void* user) override {
    cb_ = cb;
    user_ = user;
    vendor_ = NPC_DWORD(vendorId);
    frame_.assign(92 + kFrameBytes, 0x5A);
    _NPC_S_PVM_ORDER_MSG_HEAD h;
    h.dwOrderId = NPC_D_PVM_ORDER_MEDIA_DATA;
    h.dwVendorId = vendor_;
    h.dwBodyLen = NPC_DWORD(frame_.size() - 24);
    h.Write(frame_.data());
    return 1;
  }
  void NPC_F_PVM_UninitDevProtocolModule() override {}
  void NPC_F_PVM_InputNetData(const NPC_BYTE*, NPC_INT) override {}
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override {
    answer_.assign(msg, msg + len);
    npc::WrLe32(answer_.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
    cb_(user_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, vendor_, answer_.data(), len);
  }
  void NPC_F_PVM_Timer() override {
    if (!haveWorker) {
      worker = pthread_self();
      haveWorker = true;
    }
    if (!camerasReady) {
      last_ = Steady::now();
      return;
    }
    int b = burst.load();
    if (b > 0) {
      for (int i = 0; i < b; ++i)
        for (NPC_DWORD cam : cameras) Push(cam);
      return;
    }
    int f = fps.load();
    if (f <= 0) {
      last_ = Steady::now();
      return;
    }
    // Frames due since the last pass, at f per second per camera.
    auto now = Steady::now();
    double due = std::chrono::duration<double>(now - last_).count() * f + carry_;
    int n = int(due);
    carry_ = due - n;
    last_ = now;
    for (int i = 0; i < n; ++i)
      for (NPC_DWORD cam : cameras) Push(cam);
  }

 private:
  void Push(NPC_DWORD cam) {
    npc::WrLe32(frame_.data() + 24, cam);
    cb_(user_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, vendor_, frame_.data(), NPC_INT(frame_.size()));
    ++pushed;
  }
  NPC_PVM_EventCallback cb_ = nullptr;
  void* user_ = nullptr;
  NPC_DWORD vendor_ = 0;
  std::vector<NPC_BYTE> frame_, answer_;
  Steady::time_point last_ = Steady::now();
  double carry_ = 0;
};
std::atomic<BenchModule*> BenchModule::instance{nullptr};

std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_bytes{0};
void OnMedia(void*, NPC_DWORD, NPC_INT, NPC_DWORD, const NPC_BYTE*, const NPC_BYTE*, NPC_INT n) {
  ++g_frames;
  g_bytes += uint64_t(n);
}

double ThreadCpuSec(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Latency {
  double p50us, p99us;
  int n;
};

Latency RoundTrips(NPC_HANDLE syn, double seconds) {
  std::vector<double> us;
  NPC_BYTE body[8] = {};
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = 0;
  auto end = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < end) {
    auto t0 = Steady::now();
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn, NPC_D_PVM_ORDER_PTZ, kVendor, body,
                                                 sizeof body, &result, &buf, &cap, &len, 2000);
    auto t1 = Steady::now();
    if (r != 0) std::printf("  call failed: %d\n", r);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // calls as a client makes them
  }
  NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0, 0};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], int(us.size())};
}

double WorkerShare(BenchModule* m, double seconds) {
  double c0 = ThreadCpuSec(m->worker);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  return (ThreadCpuSec(m->worker) - c0) / wall * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("NPC_IN_NETNS"))
    return npc::test::ReExecThrough(std::string(NPC_SOURCE_DIR) + "/tests/netns-run", argc, argv);
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  NPC_F_PVM_TEST_AddVendorModule(NPC_F_PVM_MakeVendorEntry<BenchModule>(kVendor, "BENCH"));
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0,
                                                          0, nullptr, nullptr);
  BenchModule* m = BenchModule::instance;
  if (!syn || !m) {
    std::printf("bus did not start\n");
    return 1;
  }
  while (!m->haveWorker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<NPC_DWORD> cams;
  for (int i = 0; i < kCameras; ++i)
    cams.push_back(NPC_F_NXTP_SYN_CreateCameraData(syn, OnMedia, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("bus benchmark, %.1f s per phase\n", seconds);
  double idleCpu = WorkerShare(m, seconds);
  Latency idle = RoundTrips(syn, seconds);
  std::printf("idle:            round trip median %7.1f us, p99 %7.1f us (%d calls); worker CPU %5.2f %%\n",
              idle.p50us, idle.p99us, idle.n, idleCpu);

  m->cameras = cams;
  m->fps = 25;
  m->camerasReady = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t f0 = g_frames.load();
  auto t0 = Steady::now();
  double loadCpu = WorkerShare(m, seconds);
  Latency load = RoundTrips(syn, seconds);
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  double rate = double(g_frames.load() - f0) / wall;
  std::printf("16 x 25 fps x 100 KB: round trip median %7.1f us, p99 %7.1f us (%d calls); worker CPU %5.2f %%; %.0f frames/s delivered (400 expected)\n",
              load.p50us, load.p99us, load.n, loadCpu, rate);

  m->fps = 0;
  m->burst = 4;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f0 = g_frames.load();
  uint64_t b0 = g_bytes.load();
  uint64_t p0 = m->pushed.load();
  t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wall = std::chrono::duration<double>(Steady::now() - t0).count();
  m->burst = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t pushed = m->pushed.load() - p0;
  uint64_t got = g_frames.load() - f0;
  std::printf("flat out, 16 cameras: %.0f frames/s (%.0f MB/s) carried; %llu pushed, %llu delivered%s\n",
              double(got) / wall, double(g_bytes.load() - b0) / wall / 1e6,
              static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(got),
              got + 64 >= pushed ? ", none dropped" : ", SOME DROPPED");
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  return 0;
}
