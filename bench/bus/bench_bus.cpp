// Protocol bus benchmark, through the transaction layer and a lean test
// module registered beside the placeholders:
//  - order round trip (call -> worker -> module -> answer -> caller):
//    median and 99th percentile, idle and while the module pushes one
//    stream of 25 frames/s of 100 KB to each camera;
//  - worker CPU (share of one core) idle and under that load;
//  - frames per second the bus carries to the cameras when the module
//    pushes as fast as the worker takes them;
//  - in both streaming phases, every frame pushed and every frame that
//    reached a camera, counted per camera from a quiet bus to a drained
//    one, so the dropped count is exact.
// Anchor of the last line: a plain round trip to a worker thread woken in
// poll() through an eventfd (see PlainHandOff), measured apart from the
// bus's round trips: blocks of one and of the other alternate, five pairs a
// phase, so that neither's calls and wake-ups fall inside the other's.
// The bus opens sockets and broadcasts, so the program runs itself in a
// private network namespace (tests/netns-run) first.
// Usage: bench_bus [seconds per phase, default 3] [cameras, default 16]
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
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

// What reached one camera.
struct Sink {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
};
std::atomic<uint64_t> g_frames{0};
void OnMedia(void* user, NPC_DWORD, NPC_INT, NPC_DWORD, const NPC_BYTE*, const NPC_BYTE*, NPC_INT n) {
  auto* s = static_cast<Sink*>(user);
  ++s->frames;
  s->bytes += uint64_t(n);
  ++g_frames;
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

Latency Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0, 0};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], int(us.size())};
}

// The anchor: the least a round trip through a worker like the bus's can
// cost. The worker waits in poll() on an eventfd, as the bus's worker waits
// in poll() on its sockets and its wake-up; a call is counted under a
// std::mutex, the eventfd wakes the worker, and the answer comes back
// through a std::condition_variable.
class PlainHandOff {
 public:
  PlainHandOff() : efd_(eventfd(0, EFD_CLOEXEC)), worker_([this] { Run(); }) {}
  ~PlainHandOff() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    Wake();
    worker_.join();
    close(efd_);
  }
  void Call() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++asked_;
    }
    Wake();
    std::unique_lock<std::mutex> lk(mu_);
    toCaller_.wait(lk, [&] { return answered_ == asked_; });
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (write(efd_, &one, sizeof one) != ssize_t(sizeof one)) std::perror("eventfd write");
  }
  void Run() {
    for (;;) {
      pollfd p{efd_, POLLIN, 0};
      if (poll(&p, 1, 1000) < 0) return;
      uint64_t n = 0;
      if ((p.revents & POLLIN) && read(efd_, &n, sizeof n) < 0) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (quit_) return;
        answered_ = asked_;
      }
      toCaller_.notify_one();
    }
  }
  int efd_;
  std::mutex mu_;
  std::condition_variable toCaller_;
  uint64_t asked_ = 0, answered_ = 0;
  bool quit_ = false;
  std::thread worker_;  // last: starts once the rest is made
};

// Order round trips through the bus and through the plain hand-off, in
// alternating blocks (bus, plain, bus, plain, ...), each side `seconds` in
// all; calls paced as a client makes them. Each pair of blocks gives one
// median and one p99 ratio.
constexpr int kBlockPairs = 5;
struct RoundTripPair {
  Latency bus, plain;                     // over all blocks of each
  std::vector<double> p50Ratio, p99Ratio;  // block pair by block pair
};
RoundTripPair RoundTrips(NPC_HANDLE syn, PlainHandOff& plain, double seconds) {
  std::vector<double> us, plainUs;
  NPC_BYTE body[8] = {};
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = 0;
  const auto block = std::chrono::duration<double>(seconds / kBlockPairs);
  RoundTripPair out;
  for (int pair = 0; pair < kBlockPairs; ++pair) {
    std::vector<double> b, p;
    auto end = Steady::now() + block;
    while (Steady::now() < end) {
      auto t0 = Steady::now();
      NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn, NPC_D_PVM_ORDER_PTZ, kVendor, body,
                                                   sizeof body, &result, &buf, &cap, &len, 2000);
      auto t1 = Steady::now();
      if (r != 0) std::printf("  call failed: %d\n", r);
      b.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    end = Steady::now() + block;
    while (Steady::now() < end) {
      auto t0 = Steady::now();
      plain.Call();
      auto t1 = Steady::now();
      p.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    us.insert(us.end(), b.begin(), b.end());
    plainUs.insert(plainUs.end(), p.begin(), p.end());
    const Latency lb = Summarise(std::move(b)), lp = Summarise(std::move(p));
    if (lp.p50us > 0 && lp.p99us > 0) {
      out.p50Ratio.push_back(lb.p50us / lp.p50us);
      out.p99Ratio.push_back(lb.p99us / lp.p99us);
    }
  }
  NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
  out.bus = Summarise(std::move(us));
  out.plain = Summarise(std::move(plainUs));
  return out;
}

// Frames pushed to the cameras and frames that reached them, per camera.
struct Count {
  uint64_t pushed = 0, delivered = 0, slowest = 0;
  uint64_t Dropped() const { return pushed > delivered ? pushed - delivered : 0; }
  std::string Text() const {
    char t[160];
    std::snprintf(t, sizeof t, "%llu pushed, %llu delivered (slowest camera %llu), ",
                  static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(delivered),
                  static_cast<unsigned long long>(slowest));
    if (Dropped() == 0) return std::string(t) + "none dropped";
    return std::string(t) + std::to_string(Dropped()) + " DROPPED";
  }
};

std::vector<uint64_t> Delivered(const std::vector<std::unique_ptr<Sink>>& sinks) {
  std::vector<uint64_t> v;
  for (const auto& s : sinks) v.push_back(s->frames.load());
  return v;
}

// Once the module has stopped pushing: waits until the bus has handed on
// everything it took, or nothing has moved for half a second (the rest is
// lost), and counts from the quiet start.
Count Drain(BenchModule* m, const std::vector<std::unique_ptr<Sink>>& sinks, uint64_t pushed0,
            const std::vector<uint64_t>& delivered0) {
  auto total = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < sinks.size(); ++i) n += sinks[i]->frames.load() - delivered0[i];
    return n;
  };
  // A timer pass under way finishes its pushes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t last = total();
  auto still = Steady::now();
  while (total() < m->pushed.load() - pushed0 && Steady::now() - still < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = total();
    if (now != last) {
      last = now;
      still = Steady::now();
    }
  }
  Count c;
  c.pushed = m->pushed.load() - pushed0;
  c.slowest = UINT64_MAX;
  for (size_t i = 0; i < sinks.size(); ++i) {
    uint64_t n = sinks[i]->frames.load() - delivered0[i];
    c.delivered += n;
    c.slowest = std::min(c.slowest, n);
  }
  if (sinks.empty()) c.slowest = 0;
  return c;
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
  int ncam = argc > 2 ? std::atoi(argv[2]) : 16;
  if (!(seconds > 0) || ncam < 1 || ncam > 1024) {
    std::fprintf(stderr, "usage: bench_bus [seconds per phase > 0] [cameras 1-1024]\n");
    return 2;
  }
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
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<NPC_DWORD> cams;
  for (int i = 0; i < ncam; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    cams.push_back(NPC_F_NXTP_SYN_CreateCameraData(syn, OnMedia, sinks.back().get(), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("bus benchmark, %.1f s per phase, %d cameras\n", seconds, ncam);
  PlainHandOff plain;
  double idleCpu = WorkerShare(m, seconds);
  const RoundTripPair idleTrips = RoundTrips(syn, plain, seconds);
  const Latency idle = idleTrips.bus, plainIdle = idleTrips.plain;
  std::printf("idle: round trip median %7.1f us, p99 %7.1f us (%d calls); worker CPU %5.2f %%; "
              "plain hand-off in blocks of its own: median %5.1f us, p99 %5.1f us\n",
              idle.p50us, idle.p99us, idle.n, idleCpu, plainIdle.p50us, plainIdle.p99us);

  // Paced: 25 frames/s of 100 KB to every camera, counted from a quiet bus.
  m->cameras = cams;
  uint64_t pushed0 = m->pushed.load();
  std::vector<uint64_t> delivered0 = Delivered(sinks);
  m->fps = 25;
  m->camerasReady = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t f0 = g_frames.load();
  auto t0 = Steady::now();
  double loadCpu = WorkerShare(m, seconds);
  const RoundTripPair loadTrips = RoundTrips(syn, plain, seconds);
  const Latency load = loadTrips.bus, plainLoad = loadTrips.plain;
  double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  double rate = double(g_frames.load() - f0) / wall;
  m->fps = 0;
  Count paced = Drain(m, sinks, pushed0, delivered0);
  std::printf("%d x 25 fps x 100 KB: round trip median %7.1f us, p99 %7.1f us (%d calls); worker CPU %5.2f %%; "
              "plain hand-off in blocks of its own: median %5.1f us, p99 %5.1f us\n",
              ncam, load.p50us, load.p99us, load.n, loadCpu, plainLoad.p50us, plainLoad.p99us);
  std::printf("  %.0f frames/s delivered (%d expected); %s\n", rate, ncam * 25, paced.Text().c_str());

  // Flat out: four frames to every camera on every timer pass.
  pushed0 = m->pushed.load();
  delivered0 = Delivered(sinks);
  uint64_t b0 = 0;
  for (const auto& sk : sinks) b0 += sk->bytes.load();
  t0 = Steady::now();
  m->burst = 4;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  m->burst = 0;
  Count flat = Drain(m, sinks, pushed0, delivered0);
  wall = std::chrono::duration<double>(Steady::now() - t0).count();
  uint64_t b1 = 0;
  for (const auto& sk : sinks) b1 += sk->bytes.load();
  std::printf("flat out, %d cameras: %.0f frames/s (%.0f MB/s) carried, drain included; %s\n", ncam,
              double(flat.delivered) / wall, double(b1 - b0) / wall / 1e6, flat.Text().c_str());
  using npc::bench::ShowSpread;
  using npc::bench::SpreadOf;
  std::printf("ratio: order round trip under %d streams against a plain hand-off to a thread waiting in poll() "
              "on an eventfd (anchor), in alternating blocks of %d pairs: median %s, p99 %s "
              "(idle bus: median %s, p99 %s); frames dropped: %llu paced, %llu flat out\n",
              ncam, kBlockPairs, ShowSpread(SpreadOf(loadTrips.p50Ratio)).c_str(),
              ShowSpread(SpreadOf(loadTrips.p99Ratio)).c_str(), ShowSpread(SpreadOf(idleTrips.p50Ratio)).c_str(),
              ShowSpread(SpreadOf(idleTrips.p99Ratio)).c_str(), static_cast<unsigned long long>(paced.Dropped()),
              static_cast<unsigned long long>(flat.Dropped()));
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  return 0;
}
