// Camera path under load: 16 P2P-bus cameras, 25 frames per second each,
// delivered by one worker thread that holds one mutex while it runs the
// camera callbacks (as the bus's transaction layer does), into the cameras'
// frame lists, with one consumer thread per camera taking frames the way a
// decoder thread does. Measures delivered frames per second and drops, the
// latency from the worker's hand-over to GetMediaFrame (median, 99th
// percentile), and the round trip of a PTZ order answered by the same
// worker under that load.
//
// Run: build/bench/bench_camera [seconds] [cameras] [fps]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Clock = std::chrono::steady_clock;
uint64_t NowUs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      Clock::now().time_since_epoch())
                      .count());
}

// A transaction layer whose answers and events come from one worker
// thread under one mutex.
struct Layer {
  struct Cam {
    NPC_VPI_NXTP_SYN_MEDIA_CALLBACK media;
    void* user;
    NPC_DWORD id;
  };
  struct Pending {
    std::vector<NPC_BYTE> body;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::mutex mu;  // the layer's one mutex
  std::vector<Cam> cams;
  std::mutex qmu;
  std::condition_variable wake;  // an order wakes the worker, as the bus's queue event does
  std::deque<std::shared_ptr<Pending>> orders;
  NPC_DWORD nextId = 1;

  static Layer* L(NPC_HANDLE h) { return static_cast<Layer*>(h); }
  static NPC_DWORD Create(NPC_HANDLE syn, NPC_VPI_NXTP_SYN_MEDIA_CALLBACK media, void* mu,
                          NPC_VPI_NXTP_SYN_ALARM_CALLBACK, void*, NPC_VPI_NXTP_SYN_TIMER_CALLBACK,
                          void*, NPC_VPI_NXTP_SYN_STATE_CALLBACK, void*,
                          NPC_VPI_NXTP_SYN_PORT_DATA_CALLBACK, void*) {
    Layer* l = L(syn);
    std::lock_guard<std::mutex> lk(l->mu);
    NPC_DWORD id = l->nextId++;
    l->cams.push_back({media, mu, id});
    return id;
  }
  static void Delete(NPC_HANDLE syn, NPC_DWORD id) {
    Layer* l = L(syn);
    std::lock_guard<std::mutex> lk(l->mu);
    l->cams.erase(std::remove_if(l->cams.begin(), l->cams.end(),
                                 [id](const Cam& c) { return c.id == id; }),
                  l->cams.end());
  }
  static NPC_INT Call(NPC_HANDLE syn, NPC_DWORD, NPC_DWORD, const NPC_BYTE* body, NPC_INT len,
                      NPC_INT* result, NPC_BYTE** buf, NPC_INT* cap, NPC_INT* alen, NPC_INT) {
    Layer* l = L(syn);
    auto p = std::make_shared<Pending>();
    p->body.assign(body, body + len);
    {
      std::lock_guard<std::mutex> lk(l->qmu);
      l->orders.push_back(p);
    }
    l->wake.notify_one();
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv.wait(lk, [&] { return p->done; });
    *result = 0;
    std::free(*buf);
    *buf = static_cast<NPC_BYTE*>(std::malloc(p->body.size()));
    std::memcpy(*buf, p->body.data(), p->body.size());
    *cap = *alen = NPC_INT(p->body.size());
    return 0;
  }
  static NPC_BOOL Send(NPC_HANDLE, NPC_DWORD, NPC_DWORD, const NPC_BYTE*, NPC_INT, NPC_DWORD*,
                       NPC_INT) {
    return NPC_TRUE;
  }
  static void Release(NPC_BYTE* b) { std::free(b); }

  // One pass of the worker: answer queued orders, then deliver one frame
  // to every camera, all under the layer's mutex.
  void Pass(const std::vector<NPC_BYTE>& head, std::vector<NPC_BYTE>& payload, bool frame) {
    std::deque<std::shared_ptr<Pending>> todo;
    {
      std::lock_guard<std::mutex> lk(qmu);
      todo.swap(orders);
    }
    std::lock_guard<std::mutex> lk(mu);
    for (auto& p : todo) {
      std::lock_guard<std::mutex> pl(p->mu);
      p->done = true;
      p->cv.notify_one();
    }
    if (!frame) return;
    for (auto& c : cams) {
      npc::WrLe64(payload.data(), NowUs());
      c.media(c.user, c.id, 0, 0, head.data(), payload.data(), NPC_INT(payload.size()));
    }
  }
};

const _NPC_S_VPI_NXTP_SYN_API kApi = {Layer::Create, Layer::Delete, Layer::Call, Layer::Send,
                                      Layer::Release};

double Pct(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int ncam = argc > 2 ? std::atoi(argv[2]) : 16;
  int fps = argc > 3 ? std::atoi(argv[3]) : 25;
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);

  Layer layer;
  std::vector<std::unique_ptr<NPC_C_VPI_NXTP_Camera>> cams;
  std::atomic<bool> run{true};
  std::atomic<bool> stopConsumers{false};
  std::thread worker;
  std::vector<NPC_BYTE> head(64), payload(30000, 0x11);  // ~6 Mbit/s per camera at 25 fps
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
  h.dwFrameType = NPC_D_MON_FRAME_TYPE_P;
  h.Write(head.data());
  std::atomic<bool> framesOn{false};
  // The worker runs 100 passes a second; a frame goes out every 100/fps passes.
  worker = std::thread([&] {
    uint64_t pass = 0;
    auto next = Clock::now();
    int every = std::max(1, 100 / fps);
    next += std::chrono::milliseconds(10);
    while (run.load()) {
      bool frame = Clock::now() >= next;
      layer.Pass(head, payload, frame && framesOn.load() && pass % uint64_t(every) == 0);
      if (frame) {
        ++pass;
        next += std::chrono::milliseconds(10);
      }
      std::unique_lock<std::mutex> lk(layer.qmu);
      layer.wake.wait_until(lk, next, [&] { return !layer.orders.empty() || !run.load(); });
    }
  });
  for (int i = 0; i < ncam; ++i) {
    cams.push_back(std::make_unique<NPC_C_VPI_NXTP_Camera>(&layer, "BENCH", 1009, "u", "p",
                                                           "VendorId=1009", 1, 5000, 10, &kApi));
    if (cams.back()->NPC_F_MPI_MON_Camera_Connect(0) != 0 ||
        cams.back()->NPC_F_MPI_MON_Camera_Play(0, 0) != 0) {
      std::fprintf(stderr, "camera %d did not start\n", i);
      return 1;
    }
  }
  std::vector<std::vector<uint64_t>> lat(static_cast<size_t>(ncam));
  std::vector<uint64_t> got(static_cast<size_t>(ncam), 0);
  std::vector<std::thread> consumers;
  for (int i = 0; i < ncam; ++i)
    consumers.emplace_back([&, i] {
      NPC_C_VPI_NXTP_Camera& c = *cams[size_t(i)];
      while (!stopConsumers.load()) {
        _NPC_S_MPI_MON_MEDIA_FRAME* f = c.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
        if (!f) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        lat[size_t(i)].push_back(NowUs() - npc::RdLe64(f->pMediaData));
        ++got[size_t(i)];
        c.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
      }
    });
  std::vector<uint64_t> rtt;
  framesOn.store(true);
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    uint64_t a = NowUs();
    cams[0]->NPC_F_MPI_MON_Camera_PtzControl(21, 1, 0, 0);
    rtt.push_back(NowUs() - a);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  framesOn.store(false);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopConsumers.store(true);
  for (auto& t : consumers) t.join();
  std::vector<uint64_t> all;
  uint64_t total = 0, minGot = UINT64_MAX;
  int residual = 0;
  for (int i = 0; i < ncam; ++i) {
    all.insert(all.end(), lat[size_t(i)].begin(), lat[size_t(i)].end());
    total += got[size_t(i)];
    minGot = std::min(minGot, got[size_t(i)]);
    residual += cams[size_t(i)]->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0);
  }
  std::printf("cameras %d, %d fps each, %.1f s\n", ncam, fps, elapsed);
  std::printf("delivered: %.1f fps per camera (slowest %.1f), left in lists %d\n",
              double(total) / elapsed / ncam, double(minGot) / elapsed, residual);
  std::printf("latency worker -> GetMediaFrame: median %.0f us, p99 %.0f us\n", Pct(all, 0.5),
              Pct(all, 0.99));
  std::printf("PTZ round trip under load: median %.0f us, p99 %.0f us (%zu orders)\n",
              Pct(rtt, 0.5), Pct(rtt, 0.99), rtt.size());
  // The cameras disconnect through the worker, so it stops last.
  for (auto& c : cams) c.reset();
  run.store(false);
  layer.wake.notify_one();
  worker.join();
  return 0;
}
