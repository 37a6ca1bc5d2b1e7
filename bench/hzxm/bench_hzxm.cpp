// XM live media from the device simulator through the real protocol bus:
// 16 streams of 8 Mbit/s H.264 and one 16 Mbit/s H.265 stream (a 4K bit
// rate), 25 frames/s with an I-frame every 25. Reports the bus worker's CPU
// (share of one core), the whole process's CPU, the latency from the
// simulator's send to the camera's media callback (median and 99th
// percentile; the send time travels in the first payload bytes; frames are
// cut into packets of 8 KiB bodies), frames
// dropped, and the bytes the XM module copies per payload byte. The
// baseline does the same work the plainest way: a poll() loop over 17 TCP
// sockets that cuts the packets, gathers each frame's payload into one
// buffer and hands it to the same callback on its own thread, as the bus
// worker does. Bus and baseline run in turns, A B A B A B.
// The bus opens sockets and broadcasts, so the program runs itself in a
// private network namespace (tests/netns-run) first.
// Usage: bench_hzxm [seconds of streaming a turn, default 5] [turns, default 3]
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"

namespace {

// The XM module under a vendor id of its own, so the benchmark can read its counters.
constexpr NPC_DWORD kXmVendor = 3960;
constexpr NPC_DWORD kProbeVendor = 3961;
constexpr int kStreams = 17;

NPC_C_PVM_DP_HZXM_Protocol* g_xm = nullptr;
NPC_I_PVM_DevProtocol* CreateXm() { return g_xm = new NPC_C_PVM_DP_HZXM_Protocol; }

// Records the bus worker thread from its timer call.
class Probe final : public NPC_I_PVM_DevProtocol {
 public:
  static std::atomic<bool> have;
  static pthread_t worker;
  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT, NPC_PVM_EventCallback, void*) override { return 1; }
  void NPC_F_PVM_UninitDevProtocolModule() override {}
  void NPC_F_PVM_InputNetData(const NPC_BYTE*, NPC_INT) override {}
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE*, NPC_INT) override {}
  void NPC_F_PVM_Timer() override {
    if (!have.load()) {
      worker = pthread_self();
      have = true;
    }
  }
};
std::atomic<bool> Probe::have{false};
pthread_t Probe::worker;

double ThreadCpuSec(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double ProcessCpuSec() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double ThisThreadCpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
uint64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Stats {
  std::mutex mu;
  std::vector<double> latUs;
  uint64_t frames = 0;
  bool measuring = false;
  void Add(const uint8_t* payload, size_t len) {
    if (len < 8) return;
    double us = double(MonoNs() - npc::RdLe64(payload)) / 1000.0;
    std::lock_guard<std::mutex> lk(mu);
    ++frames;
    if (measuring) latUs.push_back(us);
  }
  double p99Us = 0, cpuPct = 0;  // kept by Report for the closing ratio
  void Reset() {
    std::lock_guard<std::mutex> lk(mu);
    latUs.clear();
    frames = 0;
    measuring = false;
    p99Us = cpuPct = 0;
  }
  void Report(const char* what, double seconds, double cpu1, const char* cpuName, double cpu2) {
    std::lock_guard<std::mutex> lk(mu);
    std::sort(latUs.begin(), latUs.end());
    double p50 = latUs.empty() ? 0 : latUs[latUs.size() / 2];
    double p99 = latUs.empty() ? 0 : latUs[std::min(latUs.size() - 1, latUs.size() * 99 / 100)];
    p99Us = p99;
    cpuPct = cpu1;
    std::printf("%-10s latency median %8.1f us, p99 %8.1f us (%zu frames in %.1f s); %s CPU %5.1f %%; process CPU %5.1f %%\n",
                what, p50, p99, latUs.size(), seconds, cpuName, cpu1, cpu2);
  }
};

Stats g_bus;
Stats g_plain;

void OnMedia(void*, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload, NPC_INT len) {
  if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr || npc::RdLe32(head) != 0 || payload == nullptr) return;
  g_bus.Add(payload, size_t(len));
}

// Once the simulator printed its "stream end" (waited for before).
uint64_t SentFrames(npc::test::PeerProcess& p) {
  uint64_t n = 0;
  for (const std::string& l : p.LinesPrinted()) {
    unsigned long v = 0;
    if (std::sscanf(l.c_str(), "stream end video=%lu", &v) == 1) n += v;
  }
  return n;
}

std::vector<std::string> SimArgs(bool big, double seconds, bool raw) {
  std::vector<std::string> a = {"--synthetic", big ? "16000000" : "8000000", "--codec", big ? "h265" : "h264",
                                "--width", "1920", "--height", "1080", "--fps", "25", "--seconds",
                                std::to_string(seconds)};
  if (raw) a.push_back("--raw");
  return a;
}

NPC_INT Call(NPC_HANDLE syn, NPC_DWORD order, const std::vector<uint8_t>& body) {
  NPC_INT result = 0, size = 0, len = 0;
  NPC_BYTE* buf = nullptr;
  NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn, order, kXmVendor, body.data(), NPC_INT(body.size()), &result,
                                               &buf, &size, &len, 10000);
  NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
  return r == 0 ? result : -1000 - r;
}

void ThroughTheBus(double seconds) {
  g_bus.Reset();
  g_xm = nullptr;
  Probe::have = false;
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
  if (!syn || !g_xm) {
    std::printf("bus did not start\n");
    std::exit(1);
  }
  while (!Probe::have) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double run = seconds + 2;  // one second of warm-up either side
  npc::test::PeerProcess small("xm_device.py", SimArgs(false, run, false));
  npc::test::PeerProcess big("xm_device.py", SimArgs(true, run, false));
  if (!small.started() || !big.started()) {
    std::printf("simulator did not start\n");
    std::exit(1);
  }
  std::vector<NPC_DWORD> cams;
  for (int i = 0; i < kStreams; ++i) {
    NPC_DWORD cam = NPC_F_NXTP_SYN_CreateCameraData(syn, OnMedia, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    cams.push_back(cam);
    std::vector<uint8_t> body(588, 0);
    npc::WrLe32(body.data(), cam);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_INT(kXmVendor), "", "127.0.0.1",
                                              NPC_USHORT(i == kStreams - 1 ? big.port() : small.port()), "admin",
                                              "", 0, 0);
    std::memcpy(body.data() + 4, text, std::strlen(text));
    NPC_INT r = Call(syn, NPC_D_PVM_ORDER_CAMERA_CONNECT, body);
    std::vector<uint8_t> open(12, 0);
    npc::WrLe32(open.data(), cam);
    NPC_INT o = Call(syn, NPC_D_PVM_ORDER_OPEN_REALPLAY, open);
    if (r != 0 || o != 0) std::printf("camera %d: connect %d, open %d\n", i, r, o);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double w0 = ThreadCpuSec(Probe::worker), p0 = ProcessCpuSec();
  const uint64_t c0 = g_xm->TestBytesCopied(), u0 = g_xm->TestPayloadBytesUp();
  { std::lock_guard<std::mutex> lk(g_bus.mu); g_bus.measuring = true; }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  { std::lock_guard<std::mutex> lk(g_bus.mu); g_bus.measuring = false; }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double worker = (ThreadCpuSec(Probe::worker) - w0) / wall * 100.0;
  const double proc = (ProcessCpuSec() - p0) / wall * 100.0;
  const uint64_t copied = g_xm->TestBytesCopied() - c0, up = g_xm->TestPayloadBytesUp() - u0;
  // Let the streams end on their own, then count.
  small.WaitForLine("stream end", int(run * 1000) + 5000);
  big.WaitForLine("stream end", int(run * 1000) + 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const uint64_t sent = SentFrames(small) + SentFrames(big);
  g_bus.Report("bus", wall, worker, "worker", proc);
  uint64_t got;
  { std::lock_guard<std::mutex> lk(g_bus.mu); got = g_bus.frames; }
  std::printf("           %llu frames sent, %llu reached the cameras (%lld dropped); the module copied %.2f bytes per "
              "payload byte\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got),
              static_cast<long long>(sent) - static_cast<long long>(got), up ? double(copied) / double(up) : 0.0);
  for (NPC_DWORD c : cams) NPC_F_NXTP_SYN_DeleteCameraData(syn, c);
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
}

// The baseline: the same streams read from plain sockets, packets found by
// their heads, each frame's payload gathered into one buffer and handed on
// once its last byte is in, as the bus hands a frame to the camera.
void PlainTcp(double seconds) {
  g_plain.Reset();
  const double run = seconds + 2;
  npc::test::PeerProcess small("xm_device.py", SimArgs(false, run, true));
  npc::test::PeerProcess big("xm_device.py", SimArgs(true, run, true));
  if (!small.started() || !big.started()) return;
  struct Sock {
    int fd = -1;
    std::vector<uint8_t> buf;
    size_t frameLeft = 0;  // bytes of the current frame still to come
    size_t headLeft = 0;   // of its frame head, not part of the payload
    std::vector<uint8_t> frame;  // its payload so far
  };
  std::vector<Sock> socks(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    socks[i].fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(i == kStreams - 1 ? big.port() : small.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socks[i].fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  }
  Stats& st = g_plain;
  std::vector<uint8_t> chunk(256 * 1024);
  auto start = std::chrono::steady_clock::now();
  double c0 = 0, p0 = 0;
  bool measuring = false, done = false;
  std::chrono::steady_clock::time_point t0;
  double wall = 0, cpu = 0, proc = 0;
  int open = kStreams;
  while (open > 0) {
    std::vector<pollfd> pfd;
    for (Sock& s : socks)
      if (s.fd >= 0) pfd.push_back({s.fd, POLLIN, 0});
    ::poll(pfd.data(), nfds_t(pfd.size()), 100);
    auto now = std::chrono::steady_clock::now();
    double since = std::chrono::duration<double>(now - start).count();
    if (!measuring && !done && since >= 1.0) {
      measuring = true;
      st.measuring = true;
      t0 = now;
      c0 = ThisThreadCpuSec();
      p0 = ProcessCpuSec();
    }
    if (measuring && std::chrono::duration<double>(now - t0).count() >= seconds) {
      wall = std::chrono::duration<double>(now - t0).count();
      cpu = (ThisThreadCpuSec() - c0) / wall * 100.0;
      proc = (ProcessCpuSec() - p0) / wall * 100.0;
      measuring = false;
      st.measuring = false;
      done = true;
    }
    for (const pollfd& p : pfd) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Sock* s = nullptr;
      for (Sock& k : socks)
        if (k.fd == p.fd) s = &k;
      ssize_t n = ::recv(s->fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        ::close(s->fd);
        s->fd = -1;
        --open;
        continue;
      }
      s->buf.insert(s->buf.end(), chunk.begin(), chunk.begin() + n);
      size_t pos = 0;
      while (s->buf.size() - pos >= 20) {
        size_t total = 20 + npc::RdLe32(s->buf.data() + pos + 16);
        if (s->buf.size() - pos < total) break;
        const uint8_t* body = s->buf.data() + pos + 20;
        const size_t bodyLen = total - 20;
        if (s->frameLeft == 0 && bodyLen >= 16) {
          const size_t hs = body[3] == 0xFC ? 16 : 8;
          s->frameLeft = hs + (hs == 16 ? npc::RdLe32(body + 12) : npc::RdLe32(body + 4));
          s->headLeft = hs;
          s->frame.clear();
        }
        const size_t in = std::min(s->frameLeft, bodyLen);
        const size_t head = std::min(s->headLeft, in);
        s->frame.insert(s->frame.end(), body + head, body + in);
        s->headLeft -= head;
        s->frameLeft -= in;
        // A frame is handed on once its last byte is in, as in the bus path.
        if (s->frameLeft == 0 && !s->frame.empty()) {
          st.Add(s->frame.data(), s->frame.size());
          s->frame.clear();
        }
        pos += total;
      }
      s->buf.erase(s->buf.begin(), s->buf.begin() + long(pos));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  st.Report("plain TCP", wall, cpu, "reader", proc);
  uint64_t sent = SentFrames(small) + SentFrames(big);
  std::printf("           %llu frames sent, %llu read\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(st.frames));
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("NPC_IN_NETNS"))
    return npc::test::ReExecThrough(std::string(NPC_SOURCE_DIR) + "/tests/netns-run", argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  const int kTurns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf("XM live media: 16 x 8 Mbit/s H.264 + 1 x 16 Mbit/s H.265, 25 frames/s, %.1f s measured a turn, "
              "%d turns of bus then plain reader\n",
              seconds, kTurns);
  NPC_F_PVM_TEST_AddVendorModule({kXmVendor, "HZXM-BENCH", &CreateXm,
                                  &NPC_F_PVM_DestroyModule<NPC_C_PVM_DP_HZXM_Protocol>});
  NPC_F_PVM_TEST_AddVendorModule(NPC_F_PVM_MakeVendorEntry<Probe>(kProbeVendor, "PROBE"));
  std::vector<double> cpu, p99;
  for (int turn = 0; turn < kTurns; ++turn) {
    ThroughTheBus(seconds);
    PlainTcp(seconds);
    if (g_plain.cpuPct > 0 && g_plain.p99Us > 0) {
      cpu.push_back(g_bus.cpuPct / g_plain.cpuPct);
      p99.push_back(g_bus.p99Us / g_plain.p99Us);
      std::printf("turn %d: bus / plain reader, CPU %.2f, p99 latency %.2f\n", turn + 1, cpu.back(), p99.back());
    }
  }
  std::printf("ratio: bus / plain TCP poll() reader gathering the same frames (anchor), turns run A B A B A B: "
              "CPU (worker / reader) %s; p99 latency %s\n",
              npc::bench::ShowSpread(npc::bench::SpreadOf(cpu)).c_str(),
              npc::bench::ShowSpread(npc::bench::SpreadOf(p99)).c_str());
  return 0;
}
