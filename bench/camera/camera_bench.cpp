// Camera path from the device's socket to the consumer: cameras of the
// ZVSP device simulator (tests/peers/zvsp_device.py, one process each) send
// live H.264 over loopback TCP, through the real protocol bus, its socket
// engine and transaction layer, the ZVSP module and the P2P-bus camera into
// the camera's frame list; one consumer thread per camera waits in
// GetMediaFrameFromQueue (the list's event, as the decoder thread waits) and
// takes each frame as it comes.
//
// Latency is per frame: the simulator logs each frame's stamp with
// CLOCK_MONOTONIC read just before it writes the frame; the consumer reads
// the same clock the moment it has taken the frame (same host, same clock).
// Reports median, 99th percentile and worst latency, frames sent, delivered
// and dropped, and the round trip of a PTZ order to the device under that
// load. Anchors: the frame period, and a plain loopback TCP stream of the
// same frames at the same rate, its receiver blocked in poll(), measured in
// the same run just before.
//
// The bus opens sockets and broadcasts, so the program runs itself in a
// private network namespace (tests/netns-run) first.
// Run: build/bench/bench_camera [seconds, default 10] [cameras, default 16] [fps, default 25]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace {

// Frames as a 1080p25 camera at about 4 Mbit/s sends them: 20 KB, and an
// 80 KB I-frame every 25.
constexpr size_t kPFrameBytes = 20 * 1024;
constexpr size_t kIFrameBytes = 80 * 1024;
constexpr int kGop = 25;

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

size_t FrameBytes(int i) { return i % kGop == 0 ? kIFrameBytes : kPFrameBytes; }

// One group of pictures in Annex B: every frame one slice NAL unit (IDR
// first), its first macroblock 0, filler that holds no start code. Nothing
// on the way decodes it; the simulator splits it into access units.
void WriteClip(const std::string& path) {
  std::string es;
  for (int i = 0; i < kGop; ++i) {
    std::string f(FrameBytes(i), '\xAA');
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = i == 0 ? '\x65' : '\x41';
    f[5] = '\x80';
    es += f;
  }
  std::ofstream(path, std::ios::binary).write(es.data(), std::streamsize(es.size()));
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0;  // us
};

Stats Summarise(std::vector<int64_t> ns) {
  Stats s;
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  s.p50 = double(ns[ns.size() / 2]) / 1e3;
  s.p99 = double(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1e3;
  s.max = double(ns.back()) / 1e3;
  return s;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The anchor: n loopback TCP streams of the same frames at fps, one sender
// thread (stamp, then send, as the simulator does), one receiver per stream
// blocked in poll(); latency from the stamp to the frame's last byte read.
std::vector<int64_t> PlainSocketLatencies(int n, int fps, int frames) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, n) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    std::perror("plain socket anchor");
    if (ls >= 0) close(ls);
    return {};
  }
  std::vector<int> tx, rx;
  for (int i = 0; i < n; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("plain socket anchor connect");
      break;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tx.push_back(c);
    rx.push_back(accept(ls, nullptr, nullptr));
  }
  close(ls);
  std::vector<std::vector<int64_t>> lat(rx.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < rx.size(); ++i)
    readers.emplace_back([&, i] {
      std::vector<uint8_t> buf(kIFrameBytes + 16);
      for (;;) {
        pollfd p{rx[i], POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        if (!ReadAll(rx[i], buf.data(), 12)) return;
        const size_t len = npc::RdLe32(buf.data());
        const int64_t sent = int64_t(npc::RdLe64(buf.data() + 4));
        if (len > kIFrameBytes || !ReadAll(rx[i], buf.data() + 12, len)) return;
        lat[i].push_back(MonoNs() - sent);
      }
    });
  std::vector<uint8_t> frame(12 + kIFrameBytes, 0xAA);
  const auto period = std::chrono::nanoseconds(1000000000 / std::max(fps, 1));
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    const size_t len = FrameBytes(f);
    npc::WrLe32(frame.data(), uint32_t(len));
    for (int c : tx) {
      npc::WrLe64(frame.data() + 4, uint64_t(MonoNs()));
      if (send(c, frame.data(), 12 + len, MSG_NOSIGNAL) != ssize_t(12 + len)) break;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  for (int c : tx) close(c);
  for (auto& t : readers) t.join();
  for (int c : rx) close(c);
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return all;
}

struct Taken {
  NPC_DWORD stamp;
  int64_t at;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("NPC_IN_NETNS"))
    return npc::test::ReExecThrough(std::string(NPC_SOURCE_DIR) + "/tests/netns-run", argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int ncam = argc > 2 ? std::atoi(argv[2]) : 16;
  const int fps = argc > 3 ? std::atoi(argv[3]) : 25;
  if (seconds < 1 || ncam < 1 || ncam > 256 || fps < 1 || fps > 100) {
    std::fprintf(stderr, "usage: bench_camera [seconds >= 1] [cameras 1-256] [fps 1-100]\n");
    return 2;
  }
  const int frames = seconds * fps;
  const double periodMs = 1000.0 / fps;
  // Python leaves no byte-code caches beside the simulators.
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);

  std::printf("camera benchmark: %d cameras, %d fps each, %d frames each (%d KB, an %d KB I-frame every %d)\n",
              ncam, fps, frames, int(kPFrameBytes / 1024), int(kIFrameBytes / 1024), kGop);
  const Stats plain = Summarise(PlainSocketLatencies(ncam, fps, std::min(frames, 5 * fps)));
  std::printf("plain loopback TCP, %d streams, send -> received (poll): median %8.1f us, p99 %8.1f us, max %8.1f us\n",
              ncam, plain.p50, plain.p99, plain.max);

  const std::string dir = npc::test::MakeScratchDir("bench_camera");
  const std::string clip = dir + "/gop.h264";
  WriteClip(clip);
  std::vector<std::unique_ptr<npc::test::PeerProcess>> devs;
  for (int i = 0; i < ncam; ++i) {
    devs.push_back(std::make_unique<npc::test::PeerProcess>(
        "zvsp_device.py",
        std::vector<std::string>{"--password", "123456", "--video", clip, "--width", "1920",
                                 "--height", "1080", "--fps", std::to_string(fps), "--loop",
                                 "--frames", std::to_string(frames), "--log-sends"}));
    if (!devs.back()->started()) {
      std::fprintf(stderr, "simulator %d did not start\n", i);
      return 1;
    }
  }
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0,
                                                          0, nullptr, nullptr);
  if (!syn) {
    std::fprintf(stderr, "bus did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<NPC_C_VPI_NXTP_Camera>> cams;
  for (int i = 0; i < ncam; ++i) {
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(devs[size_t(i)]->port()), "admin",
                                              "123456", 0, 0);
    cams.push_back(std::make_unique<NPC_C_VPI_NXTP_Camera>(
        syn, ("ZVSP-" + std::to_string(i)).c_str(), NPC_D_PVM_VENDOR_ID_ZVSP, "admin", "123456",
        text, 1, 5000, 10));
    if (cams.back()->NPC_F_MPI_MON_Camera_Connect(10000) != 0) {
      std::fprintf(stderr, "camera %d did not connect\n", i);
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<Taken>> taken(static_cast<size_t>(ncam));
  std::vector<std::thread> consumers;
  for (int i = 0; i < ncam; ++i) {
    taken[size_t(i)].reserve(size_t(frames) + 16);
    consumers.emplace_back([&, i] {
      NPC_C_VPI_NXTP_Camera& c = *cams[size_t(i)];
      while (!stop.load()) {
        _NPC_S_MPI_MON_MEDIA_FRAME* f = c.NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(200);
        if (!f) continue;
        const int64_t at = MonoNs();
        if (f->tHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO)
          taken[size_t(i)].push_back({f->tHead.dwTimeStamp, at});
        c.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
      }
    });
  }
  for (int i = 0; i < ncam; ++i)
    if (cams[size_t(i)]->NPC_F_MPI_MON_Camera_Play(0, NPC_D_MPI_MON_MEDIA_VIDEO) != 0) {
      std::fprintf(stderr, "camera %d did not play\n", i);
      stop = true;
      for (auto& t : consumers) t.join();
      return 1;
    }
  // PTZ orders to the first device while the streams run.
  std::vector<int64_t> ptz;
  int ptzFailed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    const int64_t a = MonoNs();
    if (cams[0]->NPC_F_MPI_MON_Camera_PtzControl(21, 1, 0, 0) != 0) ++ptzFailed;
    ptz.push_back(MonoNs() - a);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < devs.size(); ++i)
    if (!devs[i]->WaitForLine("stream done", 30000))
      std::fprintf(stderr, "simulator %zu did not finish its stream\n", i);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The last frames' way up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& c : cams) c->WakeMediaFrameWaiters();
  for (auto& t : consumers) t.join();

  std::vector<int64_t> lat;
  uint64_t sent = 0, delivered = 0, unknown = 0, slowest = UINT64_MAX;
  int residual = 0;
  for (int i = 0; i < ncam; ++i) {
    std::map<NPC_DWORD, int64_t> sends;
    for (const std::string& l : devs[size_t(i)]->LinesPrinted()) {
      unsigned long stamp = 0;
      long long ns = 0;
      if (std::sscanf(l.c_str(), "sent video stamp=%lu mono_ns=%lld", &stamp, &ns) == 2)
        sends[NPC_DWORD(stamp)] = ns;
    }
    sent += sends.size();
    uint64_t got = 0;
    for (const Taken& t : taken[size_t(i)]) {
      auto it = sends.find(t.stamp);
      if (it == sends.end()) {
        ++unknown;
        continue;
      }
      lat.push_back(t.at - it->second);
      ++got;
    }
    delivered += got;
    slowest = std::min(slowest, got);
    residual += cams[size_t(i)]->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0);
  }
  const Stats bus = Summarise(lat);
  const uint64_t dropped = sent - std::min(sent, delivered);
  std::string drops = dropped == 0 ? "none dropped" : std::to_string(dropped) + " DROPPED";
  if (unknown) drops += ", " + std::to_string(unknown) + " taken frames of no logged send";
  std::printf("%d cameras, %.1f s: %llu frames sent, %llu delivered (slowest camera %llu), %s, %d left in lists\n",
              ncam, elapsed, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(slowest),
              drops.c_str(), residual);
  std::printf("device send -> GetMediaFrameFromQueue (bus, ZVSP module, camera): median %8.1f us, p99 %8.1f us, max %8.1f us\n",
              bus.p50, bus.p99, bus.max);
  const Stats p = Summarise(ptz);
  std::printf("PTZ round trip to the device under load: median %.0f us, p99 %.0f us (%zu orders, %d failed)\n",
              p.p50, p.p99, ptz.size(), ptzFailed);
  for (auto& c : cams) {
    c->NPC_F_MPI_MON_Camera_Stop();
    c->NPC_F_MPI_MON_Camera_Disconnect();
  }
  cams.clear();
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  std::printf("ratio: p99 device send -> frame taken %.2f ms = %.3f of the %.0f ms frame period at %d fps "
              "(anchor); the plain loopback socket's p99 in this run %.3f ms, the path's p99 %.1fx of it; %llu dropped\n",
              bus.p99 / 1e3, bus.p99 / 1e3 / periodMs, periodMs, fps, plain.p99 / 1e3,
              plain.p99 > 0 ? bus.p99 / plain.p99 : 0.0, static_cast<unsigned long long>(dropped));
  return 0;
}
