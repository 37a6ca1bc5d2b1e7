// Select engine benchmark, on loopback:
//  - for each stream count given (default 1 16 256): throughput of that many
//    concurrent TCP streams paced at 8 Mbit/s each (and, up to 16 streams,
//    flat out), received through the engine (one thread) and through a plain
//    blocking recv loop (one thread reading the streams in turn; for more
//    than one stream also one thread per stream; 8192 bytes a recv, while the
//    engine reads up to 16 x 8192 bytes of a stream a pass), engine and
//    plain runs alternating: MB/s, receiver CPU seconds per GB,
//    and the ratios;
//  - latency from a peer's send to the engine's callback (median, p99);
//  - latency of a wake-up from another thread ending DoNetEvent's wait;
//  - cost of queueing a send on a connection whose peer reads nothing, by
//    queue length (it should not grow with the length).
// The last line is the engine's receiver CPU per byte against the plain
// one-thread loop's at the largest stream count, 8 Mbit/s each: min, median
// and max of the per-repetition ratios.
// Usage: bench_select [stream counts ...] [--seconds=S (default 1)]
//                     [--repeats=N (default 5)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "npc/net/NPC_NET_SELECT_McServer.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Steady = std::chrono::steady_clock;

double ThreadCpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

int ConnectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return s;
}

// Sends for `seconds`, from the moment `go` is set: flat out in 64 KB writes,
// or paced at bytesPerSec in 10 ms slices. Closes the socket at the end.
void Sender(int s, double seconds, double bytesPerSec, const std::atomic<bool>* go) {
  go->wait(false);
  std::vector<char> buf(65536, 'x');
  auto end = Steady::now() + std::chrono::duration<double>(seconds);
  if (bytesPerSec <= 0) {
    while (Steady::now() < end)
      if (send(s, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
  } else {
    const size_t slice = size_t(bytesPerSec / 100);
    auto next = Steady::now();
    while (Steady::now() < end) {
      size_t left = slice;
      while (left > 0) {
        ssize_t n = send(s, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= size_t(n);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  close(s);
}

void RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

struct Result {
  double mbPerSec = 0;
  double cpuSecPerGb = 0;
};

Result Median(std::vector<Result> v) {
  Result m;
  std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.mbPerSec < b.mbPerSec; });
  m.mbPerSec = v[v.size() / 2].mbPerSec;
  std::sort(v.begin(), v.end(),
            [](const Result& a, const Result& b) { return a.cpuSecPerGb < b.cpuSecPerGb; });
  m.cpuSecPerGb = v[v.size() / 2].cpuSecPerGb;
  return m;
}

struct EngineCounter {
  NPC_HANDLE sv = nullptr;
  int64_t bytes = 0;
  int accepted = 0;
  int closed = 0;
};

void OnEngineEvent(void* user, NPC_BYTE* block, NPC_INT len) {
  auto* c = static_cast<EngineCounter*>(user);
  NPC_DWORD type = npc::RdLe32(block);
  if (type == NPC_D_NETCOM_EVENT_DATA) {
    c->bytes += npc::RdLe32(block + 60);
  } else if (type == NPC_D_NETCOM_EVENT_CONNECT) {
    ++c->accepted;
  } else if (type == NPC_D_NETCOM_EVENT_DISCONNECT) {
    ++c->closed;
    NPC_F_NETCOM_CloseTcpConnect(c->sv, npc::RdLe32(block + 8));
  }
}

Result RunEngine(int streams, double seconds, double bytesPerSec) {
  EngineCounter c;
  c.sv = NPC_F_NETCOM_StartNetServerByNoThread(OnEngineEvent, &c);
  NPC_USHORT port = 0;
  NPC_DWORD lid = 0;
  NPC_F_NETCOM_StartTcpListen(c.sv, &port, &lid);
  std::vector<int> socks;
  for (int i = 0; i < streams; ++i) socks.push_back(ConnectTo(port));
  while (c.accepted < streams) NPC_F_NETCOM_DoNetEvent(c.sv, 100);  // one accept per pass
  // The senders are made before the clock starts: making hundreds of
  // threads is no part of receiving.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int s : socks) senders.emplace_back(Sender, s, seconds, bytesPerSec, &go);
  double cpu0 = ThreadCpuSec();
  auto t0 = Steady::now();
  go = true;
  go.notify_all();
  while (c.closed < streams) NPC_F_NETCOM_DoNetEvent(c.sv, 100);
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = ThreadCpuSec() - cpu0;
  for (auto& t : senders) t.join();
  NPC_F_NETCOM_CloseNetServer(c.sv);
  double gb = double(c.bytes) / 1e9;
  return {double(c.bytes) / 1e6 / elapsed, gb > 0 ? cpu / gb : 0};
}

// Plain receivers: one thread per stream, or (oneThread) a single thread
// that reads the streams in turn with blocking receives.
Result RunPlain(int streams, double seconds, double bytesPerSec, bool oneThread) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(l, SOMAXCONN);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> socks, accepted;
  for (int i = 0; i < streams; ++i) {
    socks.push_back(ConnectTo(ntohs(sa.sin_port)));
    accepted.push_back(accept(l, nullptr, nullptr));
  }
  close(l);
  std::atomic<int64_t> bytes{0};
  std::atomic<double> cpu{0};
  auto t0 = Steady::now();
  std::vector<std::thread> receivers, senders;
  if (oneThread) {
    receivers.emplace_back([accepted, &bytes, &cpu]() mutable {
      double c0 = ThreadCpuSec();
      char buf[NPC_D_NET_SELECT_RECV_BUF_SIZE];
      int64_t n = 0;
      while (!accepted.empty()) {
        for (size_t i = 0; i < accepted.size();) {
          ssize_t r = recv(accepted[i], buf, sizeof buf, 0);
          if (r <= 0) {
            close(accepted[i]);
            accepted.erase(accepted.begin() + long(i));
            continue;
          }
          n += r;
          ++i;
        }
      }
      bytes += n;
      cpu = ThreadCpuSec() - c0;
    });
    accepted.clear();
  }
  for (int a : accepted) {
    receivers.emplace_back([a, &bytes, &cpu] {
      double c0 = ThreadCpuSec();
      char buf[NPC_D_NET_SELECT_RECV_BUF_SIZE];
      int64_t n = 0;
      for (;;) {
        ssize_t r = recv(a, buf, sizeof buf, 0);
        if (r <= 0) break;
        n += r;
      }
      bytes += n;
      double used = ThreadCpuSec() - c0;
      double old = cpu.load();
      while (!cpu.compare_exchange_weak(old, old + used)) {
      }
      close(a);
    });
  }
  std::atomic<bool> go{false};
  for (int s : socks) senders.emplace_back(Sender, s, seconds, bytesPerSec, &go);
  go = true;
  go.notify_all();
  for (auto& t : receivers) t.join();
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  for (auto& t : senders) t.join();
  double gb = double(bytes.load()) / 1e9;
  return {double(bytes.load()) / 1e6 / elapsed, gb > 0 ? cpu.load() / gb : 0};
}

struct LatencyCounter {
  std::vector<int64_t> samples;
};

void OnLatencyEvent(void* user, NPC_BYTE* block, NPC_INT len) {
  if (npc::RdLe32(block) != NPC_D_NETCOM_EVENT_DATA) return;
  auto* c = static_cast<LatencyCounter*>(user);
  int64_t now = NowNs();
  NPC_DWORD body = npc::RdLe32(block + 60);
  for (NPC_DWORD off = 0; off + 8 <= body; off += 8) {
    int64_t sent;
    std::memcpy(&sent, block + 64 + off, 8);
    c->samples.push_back(now - sent);
  }
}

void Percentiles(std::vector<int64_t>& v, const char* what) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-40s median %7.1f us   p99 %7.1f us   (%zu samples)\n", what,
              double(v[v.size() / 2]) / 1e3, double(v[v.size() * 99 / 100]) / 1e3, v.size());
}

void RunLatency(int samples) {
  LatencyCounter c;
  c.samples.reserve(size_t(samples));
  NPC_HANDLE sv = NPC_F_NETCOM_StartNetServerByNoThread(OnLatencyEvent, &c);
  NPC_USHORT port = 0;
  NPC_DWORD lid = 0;
  NPC_F_NETCOM_StartTcpListen(sv, &port, &lid);
  int s = ConnectTo(port);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  for (int i = 0; i < 50; ++i) NPC_F_NETCOM_DoNetEvent(sv, 1);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < samples; ++i) {
      int64_t t = NowNs();
      send(s, &t, sizeof t, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });
  while (!done || int(c.samples.size()) < samples) {
    NPC_F_NETCOM_DoNetEvent(sv, 100);
    if (done && int(c.samples.size()) < samples) {
      NPC_F_NETCOM_DoNetEvent(sv, 100);
      break;
    }
  }
  sender.join();
  close(s);
  NPC_F_NETCOM_CloseNetServer(sv);
  Percentiles(c.samples, "peer send -> engine callback");

  // Wake-up: another thread ends a 100 ms wait.
  NPC_HANDLE sv2 = NPC_F_NETCOM_StartNetServerByNoThread(OnLatencyEvent, &c);
  NPC_USHORT up = 0;
  NPC_DWORD uid = 0;
  NPC_F_NETCOM_StartUdpListen(sv2, &up, &uid);
  std::vector<int64_t> wake;
  std::atomic<int64_t> wokeAt{0};
  std::atomic<bool> stop{false};
  std::atomic<int> round{0};
  std::thread waker([&] {
    int seen = 0;
    while (!stop) {
      if (round.load() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = round.load();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      wokeAt = NowNs();
      NPC_F_NETCOM_WakeUpNetEvent(sv2);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ++round;
    NPC_F_NETCOM_DoNetEvent(sv2, 100);
    wake.push_back(NowNs() - wokeAt.load());
  }
  stop = true;
  waker.join();
  NPC_F_NETCOM_CloseNetServer(sv2);
  Percentiles(wake, "wake-up from another thread -> return");
}

// Queues small sends on a connection nobody reads, at two priorities, and
// reports the time per insert while the queue grows.
void OnNoEvent(void*, NPC_BYTE*, NPC_INT) {}

void RunQueueInsert() {
  NPC_HANDLE sv = NPC_F_NETCOM_StartNetServerByNoThread(OnNoEvent, nullptr);
  NPC_USHORT port = 0;
  NPC_DWORD lid = 0;
  NPC_F_NETCOM_StartTcpListen(sv, &port, &lid);
  NPC_DWORD id = 0;
  NPC_F_NETCOM_AddTcpConnect(sv, "127.0.0.1", port, &id);
  for (int i = 0; i < 50; ++i) NPC_F_NETCOM_DoNetEvent(sv, 1);
  const char data[52] = {};
  int queued = 0;
  for (int upTo : {10000, 100000, 400000}) {
    auto t0 = Steady::now();
    int n = 0;
    for (; queued < upTo; ++queued, ++n)
      NPC_F_NETCOM_SendTcpData(sv, id, data, sizeof data, queued % 8 == 0 ? 1 : 0, 0, 0);
    double ns = std::chrono::duration<double, std::nano>(Steady::now() - t0).count();
    std::printf("queue insert, queue %7d..%7d: %8.1f ns per insert\n", upTo - n, upTo,
                n > 0 ? ns / n : 0);
  }
  NPC_F_NETCOM_CloseNetServer(sv);
}

}  // namespace

int main(int argc, char** argv) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  double seconds = 1.0;
  int repeats = 5;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--seconds=", 10) == 0) {
      seconds = std::atof(a + 10);
    } else if (std::strncmp(a, "--repeats=", 10) == 0) {
      repeats = std::atoi(a + 10);
    } else {
      char* end = nullptr;
      long n = std::strtol(a, &end, 10);
      if (!end || *end || n < 1 || n > 1000) {
        std::fprintf(stderr,
                     "usage: bench_select [stream counts 1..1000 ...] [--seconds=S] "
                     "[--repeats=N]\n");
        return 2;
      }
      counts.push_back(int(n));
    }
  }
  if (seconds <= 0) seconds = 1.0;
  if (repeats <= 0) repeats = 5;
  if (counts.empty()) counts = {1, 16, 256};
  RaiseFdLimit(4096);
  const double paced = 8e6 / 8;  // 8 Mbit/s per stream
  std::printf("%-22s %12s %12s %14s %14s %8s %8s\n", "case", "engine MB/s", "plain MB/s",
              "engine s/GB", "plain s/GB", "tput", "cpu");
  std::vector<double> lastRatios;
  int lastCount = 0;
  for (int streams : counts) {
    for (double rate : {paced, 0.0}) {
      // Flat out, hundreds of sender threads would only measure the machine.
      if (rate <= 0 && streams > 16) continue;
      // Engine and plain runs alternate; the median of the repetitions
      // stands, since loopback figures swing with the machine's load.
      std::vector<Result> es, ps, pts;
      std::vector<double> ratios;
      for (int r = 0; r < repeats; ++r) {
        es.push_back(RunEngine(streams, seconds, rate));
        ps.push_back(RunPlain(streams, seconds, rate, true));
        if (streams > 1) pts.push_back(RunPlain(streams, seconds, rate, false));
        if (ps.back().cpuSecPerGb > 0) ratios.push_back(es.back().cpuSecPerGb / ps.back().cpuSecPerGb);
      }
      Result e = Median(es), p = Median(ps);
      char name[64];
      std::snprintf(name, sizeof name, "%3d stream%s %s", streams, streams > 1 ? "s" : " ",
                    rate > 0 ? "8 Mbit/s" : "flat out");
      std::printf("%-22s %12.1f %12.1f %14.3f %14.3f %8.2f %8.2f\n", name, e.mbPerSec, p.mbPerSec,
                  e.cpuSecPerGb, p.cpuSecPerGb, p.mbPerSec > 0 ? e.mbPerSec / p.mbPerSec : 0,
                  p.cpuSecPerGb > 0 ? e.cpuSecPerGb / p.cpuSecPerGb : 0);
      if (!pts.empty()) {
        Result t = Median(pts);
        std::printf("%-22s %12s %12.1f %14s %14.3f %8.2f %8.2f\n", "  (plain: a thread each)", "",
                    t.mbPerSec, "", t.cpuSecPerGb, t.mbPerSec > 0 ? e.mbPerSec / t.mbPerSec : 0,
                    t.cpuSecPerGb > 0 ? e.cpuSecPerGb / t.cpuSecPerGb : 0);
      }
      if (rate > 0 && streams >= lastCount) {
        lastCount = streams;
        lastRatios = ratios;
      }
    }
  }
  std::printf("(tput: engine/plain throughput, aim >= 0.8; cpu: engine/plain receiver CPU per "
              "byte, aim <= 1.5)\n");
  RunLatency(2000);
  RunQueueInsert();
  std::sort(lastRatios.begin(), lastRatios.end());
  if (lastRatios.empty()) {
    std::printf("engine / plain loop CPU per byte, %d streams at 8 Mbit/s: no figure\n", lastCount);
    return 1;
  }
  std::printf("engine / plain loop CPU per byte, %d streams at 8 Mbit/s: min %.2f median %.2f "
              "max %.2f (%zu pairs)\n",
              lastCount, lastRatios.front(), lastRatios[lastRatios.size() / 2], lastRatios.back(),
              lastRatios.size());
  return 0;
}
