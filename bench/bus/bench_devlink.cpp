// Logic links over device sessions in the NAT test network
// (tests/net/natnet-run), the client's link delayed by wirefilter and both
// its directions losing packets (nftables): the bytes a module gets through
// a link per second, and a small message's round trip, over the punched
// path (reliable UDP through the cone NAT to the device agent), the UDP
// relay (reliable UDP to the relay simulator) and the TCP relay, against
// plain TCP from the client to the same sink through the same delay and loss.
//   build/bench/bench_devlink [seconds per path, default 5] [delay ms each
//                             way, default 20] [loss percent each way, default 1]
// The device's link ends are the Python simulators (tests/peers/devlink.py),
// which acknowledge every segment; they carry each link to a TCP sink in
// the servers' namespace that counts (or echoes) what comes. Every path
// keeps at most 256 KB sent but not yet counted at the sink. The bytes from
// the bus to the device are measured: the sender is the bus's own stream.
// Last line: each path's throughput against plain TCP, and the punched
// path's against the reliable stream's window bound (64 KB per round trip).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/net/RudpTestEnd.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace npc::test;
using Steady = std::chrono::steady_clock;
constexpr NPC_DWORD kVendor = 3202;
const std::string kServer = "10.252.0.2";
constexpr int kSinkPort = 7800;
constexpr long kWindow = 256 * 1024;
constexpr size_t kChunk = 8192;
constexpr int kProbes = 30;

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

double Secs(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A TCP sink in the servers' namespace: a connection whose first byte is
// 'T' is counted and dropped, one whose first byte is 'E' echoed.
class Sink {
 public:
  Sink() {
    thread_ = std::thread([this] { Run(); });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  bool ok() const { return fd_ >= 0; }
  long counted() const { return counted_.load(); }

 private:
  void Run() {
    NetnsScope scope(Net() + "-s");
    fd_ = scope.ok() ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSinkPort);
    inet_pton(AF_INET, kServer.c_str(), &a.sin_addr);
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                     listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
    }
    ready_ = true;
    while (fd_ >= 0 && !stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns_.emplace_back([this, c] { Serve(c); });
    }
    if (fd_ >= 0) close(fd_);
  }
  void Serve(int c) {
    std::vector<char> buf(65536);
    char mode = 0;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (mode == 0) mode = buf[0];
      if (mode == 'E') {
        if (send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) break;
      } else {
        counted_ += n;
      }
    }
    close(c);
  }
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<long> counted_{0};
  int fd_ = -1;
};

struct Result {
  double mbps = 0;     // MB/s counted at the sink
  double rttMs = 0;    // median round trip of a 64-byte message
};

int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSinkPort);
  inet_pton(AF_INET, kServer.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Result PlainTcp(Sink& sink, double seconds) {
  Result r;
  int t = Connect(), e = Connect();
  if (t < 0 || e < 0) return r;
  std::string chunk(kChunk, 'T');
  long sent = 0, base = sink.counted();
  auto t0 = Steady::now();
  while (Secs(t0, Steady::now()) < seconds) {
    if (sent - (sink.counted() - base) >= kWindow) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    ssize_t n = send(t, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  r.mbps = double(sink.counted() - base) / Secs(t0, Steady::now()) / 1e6;
  std::vector<double> rtt;
  std::string probe(64, 'E');
  char back[64];
  for (int i = 0; i < kProbes; ++i) {
    auto a = Steady::now();
    if (send(e, probe.data(), probe.size(), MSG_NOSIGNAL) != 64) break;
    size_t got = 0;
    while (got < 64) {
      ssize_t n = recv(e, back + got, 64 - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    rtt.push_back(Secs(a, Steady::now()) * 1000);
  }
  r.rttMs = Median(rtt);
  close(t);
  close(e);
  return r;
}

// A link of the module to devId; its bus connection id, 0 on failure.
NPC_DWORD Open(ScriptedModule* m, NPC_DWORD modId, const std::string& devId) {
  m->SendNet(ConnectRequest("192.168.1.10", 34567, modId, devId));
  NPC_DWORD bus = 0;
  WaitUntil([&] {
    for (const auto& a : ConnectAnswers(*m, modId))
      if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
        bus = a.iResult == 0 ? a.dwBusConnId : 0;
        return true;
      }
    return false;
  }, 30000);
  return bus;
}

Result OverLinks(Sink& sink, ScriptedModule* m, NPC_DWORD* modId, const std::string& devId,
                 double seconds) {
  Result r;
  NPC_DWORD tm = (*modId)++, em = (*modId)++;
  NPC_DWORD t = Open(m, tm, devId), e = Open(m, em, devId);
  if (t == 0 || e == 0) {
    std::printf("  %s: no link\n", devId.c_str());
    return r;
  }
  std::string chunk(kChunk, 'T');
  long sent = 0, base = sink.counted();
  auto t0 = Steady::now();
  while (Secs(t0, Steady::now()) < seconds) {
    if (sent - (sink.counted() - base) >= kWindow) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    m->SendNet(SendDataRequest(tm, t, chunk));
    sent += long(chunk.size());
  }
  r.mbps = double(sink.counted() - base) / Secs(t0, Steady::now()) / 1e6;
  // Let what is in flight drain before the round trips.
  WaitUntil([&] { return sink.counted() - base >= sent; }, 20000);
  std::vector<double> rtt;
  std::string probe(64, 'E');
  for (int i = 0; i < kProbes; ++i) {
    auto a = Steady::now();
    m->SendNet(SendDataRequest(em, e, probe));
    if (!WaitUntil([&] { return ReceivedOn(*m, e).size() >= size_t(i + 1) * 64; }, 10000)) break;
    rtt.push_back(Secs(a, Steady::now()) * 1000);
  }
  r.rttMs = Median(rtt);
  m->SendNet(DisconnectRequest(tm, t));
  m->SendNet(DisconnectRequest(em, e));
  return r;
}

void Print(const char* path, const Result& r) {
  std::printf("%-26s %7.3f MB/s   round trip median %6.1f ms\n", path, r.mbps, r.rttMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (Net().empty()) {
    setenv("NPC_NATNET_DELAY_MS", argc > 2 ? argv[2] : "20", 1);
    return ReExecThrough(SourceDir() + "/tests/net/natnet-run", argc, argv);
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int loss = argc > 3 ? std::atoi(argv[3]) : 1;
  if (seconds <= 0 || loss < 0 || loss > 50) {
    std::printf("usage: bench_devlink [seconds per path] [delay ms] [loss percent 0..50]\n");
    return 2;
  }
  const char* delay = std::getenv("NPC_NATNET_DELAY_MS");
  std::printf("link delay %s ms each way, loss %d%% each way, %.0f s per path\n",
              delay ? delay : "0", loss, seconds);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ScriptedModule::Register(kVendor, "BENCH");
  Sink sink;
  if (!sink.ok()) {
    std::printf("sink did not listen\n");
    return 1;
  }
  std::string sinkAddr = kServer + ":" + std::to_string(kSinkPort);
  PeerProcess relay("relay_server.py",
                    {"--netns", Net() + "-s", "--host", kServer, "--bridge", sinkAddr});
  if (!relay.started()) return 1;
  PeerProcess server("p2p_server/main.py",
                     {"--netns", Net() + "-s", "--host", kServer, "--auth", kServer + ":8300",
                      "--punch", "30", "--relay", kServer + ":" + std::to_string(relay.port(0)),
                      "--udp-relay", kServer + ":" + std::to_string(relay.port(1)),
                      "--relay-direct", "b-tcp", "--dev-mode", "b-tcp=3"});
  if (!server.started()) return 1;
  PeerProcess agent("p2p_device.py",
                    {"--netns", Net() + "-d1", "--server",
                     kServer + ":" + std::to_string(server.port(0)), "--id", "b-punch", "--id",
                     "b-tcp", "--id", "b-udp", "--bridge", sinkAddr});
  if (!agent.started() || !server.WaitForLine("DEVICE b-udp", 10000)) return 1;
  NPC_USHORT port = NPC_USHORT(server.port(0));
  NPC_HANDLE bus = NPC_F_NXTP_CreateProtocolBusServer(0, kServer.c_str(), port, kServer.c_str(),
                                                      port, "", 0, 0, "user", 7, "client", 0, 0,
                                                      nullptr, nullptr, nullptr, nullptr);
  if (!bus || !WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus) == 2; }, 20000)) {
    std::printf("bus did not log in\n");
    return 1;
  }
  ScriptedModule* m = ModuleOf(kVendor);
  // Loss on both directions of the client's link, for every protocol.
  if (loss > 0 &&
      !Nft("table inet benchloss {\n"
           " chain in { type filter hook input priority 0;\n"
           "  iifname \"wan0\" numgen random mod 100 < " + std::to_string(loss) + " drop\n }\n"
           " chain out { type filter hook output priority 0;\n"
           "  oifname \"wan0\" numgen random mod 100 < " + std::to_string(loss) + " drop\n }\n"
           "}\n")) {
    std::printf("nftables refused the loss rule\n");
    return 1;
  }
  NPC_DWORD modId = 1;
  Result tcp = PlainTcp(sink, seconds);
  Print("plain TCP", tcp);
  Result punched = OverLinks(sink, m, &modId, "b-punch", seconds);
  Print("punched (reliable UDP)", punched);
  NPC_F_NXTP_SetUdpTransConn(bus, 1);
  Result udp = OverLinks(sink, m, &modId, "b-udp", seconds);
  NPC_F_NXTP_SetUdpTransConn(bus, 0);
  Print("UDP relay (reliable UDP)", udp);
  Result trelay = OverLinks(sink, m, &modId, "b-tcp", seconds);
  Print("TCP relay", trelay);
  NPC_F_NXTP_DestroyProtocolBusServer(bus);
  double bound = punched.rttMs > 0 ? 65536.0 / (punched.rttMs / 1000) / 1e6 : 0;
  std::printf("window bound (64 KB per %.1f ms round trip) %.3f MB/s\n", punched.rttMs, bound);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("ratio against plain TCP: punched %.3f, UDP relay %.3f, TCP relay %.3f; "
              "punched against the window bound %.3f\n",
              ratio(punched.mbps, tcp.mbps), ratio(udp.mbps, tcp.mbps),
              ratio(trelay.mbps, tcp.mbps), ratio(punched.mbps, bound));
  return 0;
}
