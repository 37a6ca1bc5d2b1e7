// Device sessions in the NAT test network (tests/net/natnet-run): the time
// from a link request naming a device id to the session being up, for each
// path (punched UDP through the cone NAT, UDP to the device's local address
// beside the client, the TCP relay, the UDP relay), and the sessions set up
// per second when N devices are asked for at once.
//   build/bench/bench_session [rounds per path, default 20] [devices at once, default 100]
//                             [delay ms each way on the client's link, default 20]
// The path figures include the cloud server's and the device agent's time
// (both Python simulators) and the link delay (vde_switch and wirefilter).
#include <algorithm>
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
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace npc::test;
using Clock = std::chrono::steady_clock;
constexpr NPC_DWORD kVendor = 3201;
const std::string kServer = "10.252.0.2";

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> IdArgs(const std::vector<std::string>& ids) {
  std::vector<std::string> a;
  for (const auto& i : ids) {
    a.push_back("--id");
    a.push_back(i);
  }
  return a;
}

// Prints the path's figures; returns its median in ms (negative: none came up).
double Report(const char* path, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-22s no session came up\n", path);
    return -1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s n=%zu  median %.1f ms  p90 %.1f ms  max %.1f ms\n", path, ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return ms[ms.size() / 2];
}

// "1.23" for a median against the anchor, "none up" when no session came up.
std::string Against(double medianMs, double anchorMs) {
  if (medianMs < 0) return "none up";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", medianMs / anchorMs);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (Net().empty()) {
    setenv("NPC_NATNET_DELAY_MS", argc > 3 ? argv[3] : "20", 1);
    return ReExecThrough(SourceDir() + "/tests/net/natnet-run", argc, argv);
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int burst = argc > 2 ? std::atoi(argv[2]) : 100;
  if (rounds < 1 || burst < 1 || burst > 900) {
    std::printf("usage: bench_session [rounds 1..] [devices at once 1..900]\n");
    return 2;
  }
  const char* delay = std::getenv("NPC_NATNET_DELAY_MS");
  std::printf("link delay %s ms each way\n", delay ? delay : "0");
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ScriptedModule::Register(kVendor, "BENCH");

  PeerProcess relay("relay_server.py", {"--netns", Net() + "-s", "--host", kServer});
  if (!relay.started()) return 1;
  std::vector<std::string> punched = Ids("p-", rounds), local = Ids("l-", rounds),
                           tcp = Ids("t-", rounds), udp = Ids("u-", rounds),
                           many = Ids("m-", burst);
  std::vector<std::string> sargs = {
      "--netns", Net() + "-s", "--host", kServer, "--auth", kServer + ":8300", "--punch", "30",
      "--relay", kServer + ":" + std::to_string(relay.port(0)), "--udp-relay",
      kServer + ":" + std::to_string(relay.port(1))};
  for (const auto& t : tcp) {
    sargs.insert(sargs.end(), {"--relay-direct", t, "--dev-mode", t + "=3"});
  }
  PeerProcess server("p2p_server/main.py", sargs);
  if (!server.started()) return 1;
  std::string srv = kServer + ":" + std::to_string(server.port(0));
  std::vector<std::string> coneIds = punched;
  coneIds.insert(coneIds.end(), tcp.begin(), tcp.end());
  coneIds.insert(coneIds.end(), many.begin(), many.end());
  std::vector<std::string> a1 = {"--netns", Net() + "-d1", "--server", srv};
  std::vector<std::string> ids1 = IdArgs(coneIds);
  a1.insert(a1.end(), ids1.begin(), ids1.end());
  PeerProcess cone("p2p_device.py", a1);
  std::vector<std::string> besideIds = local;
  besideIds.insert(besideIds.end(), udp.begin(), udp.end());
  std::vector<std::string> a2 = {"--server", srv, "--local", "127.0.0.1"};
  std::vector<std::string> ids2 = IdArgs(besideIds);
  a2.insert(a2.end(), ids2.begin(), ids2.end());
  PeerProcess beside("p2p_device.py", a2);
  if (!cone.started() || !beside.started()) return 1;
  cone.WaitForLine("REGISTERED", 10000);
  beside.WaitForLine("REGISTERED", 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every id registered

  LogCapture log;
  NPC_USHORT port = NPC_USHORT(server.port(0));
  NPC_HANDLE bus = NPC_F_NXTP_CreateProtocolBusServer(0, kServer.c_str(), port, kServer.c_str(),
                                                      port, "", 0, 0, "user", 7, "client", 0, 0,
                                                      nullptr, nullptr, nullptr, nullptr);
  if (!bus || !WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus) == 2; }, 20000)) {
    std::printf("bus did not log in\n");
    return 1;
  }
  ScriptedModule* m = ModuleOf(kVendor);
  NPC_DWORD modId = 1;
  auto timeOne = [&](const std::string& id, std::vector<double>* out) {
    auto t0 = Clock::now();
    m->SendNet(ConnectRequest("192.168.1.10", 34567, modId++, id));
    if (log.WaitFor("session " + id + " up", 20000))
      out->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  std::vector<double> r;
  for (const auto& id : punched) timeOne(id, &r);
  const double punchedMs = Report("punched UDP (cone NAT)", r);
  r.clear();
  for (const auto& id : local) timeOne(id, &r);
  const double localMs = Report("local address", r);
  r.clear();
  for (const auto& id : tcp) timeOne(id, &r);
  const double tcpMs = Report("TCP relay", r);
  r.clear();
  NPC_F_NXTP_SetUdpTransConn(bus, 1);
  for (const auto& id : udp) timeOne(id, &r);
  const double udpMs = Report("UDP relay", r);
  NPC_F_NXTP_SetUdpTransConn(bus, 0);

  auto t0 = Clock::now();
  for (const auto& id : many) m->SendNet(ConnectRequest("192.168.1.10", 34567, modId++, id));
  int up = 0;
  auto countUp = [&] {
    up = 0;
    for (const std::string& l : log.Lines())
      if (l.find("session m-") != std::string::npos && l.find(" up over") != std::string::npos) ++up;
    return up >= burst;
  };
  for (int i = 0; i < 6000 && !countUp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d devices at once: %d up in %.2f s, %.1f sessions/s\n", burst, up, sec, up / sec);
  NPC_F_NXTP_DestroyProtocolBusServer(bus);
  // The anchor: one round trip of the client's delayed link, the least any
  // path that crosses it can take.
  const double rttMs = 2 * (delay ? std::atof(delay) : 0.0);
  if (rttMs > 0) {
    std::printf("ratio: median time to session / link round trip (%.0f ms): punched %s, local address %s, "
                "TCP relay %s, UDP relay %s\n",
                rttMs, Against(punchedMs, rttMs).c_str(), Against(localMs, rttMs).c_str(),
                Against(tcpMs, rttMs).c_str(), Against(udpMs, rttMs).c_str());
  } else {
    std::printf("ratio: none (no link delay, so no round trip to set the times against)\n");
  }
  return 0;
}
