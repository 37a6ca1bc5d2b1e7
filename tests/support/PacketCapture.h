// tshark on one interface of the test's namespace, for tests that check
// what went out on the wire. The capture writes each packet to its file as
// it takes it; to count what went out up to a point, Stop() sends a
// datagram of its own last (the end mark) and waits until the file holds
// it: every packet that went out before it is then in the file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {

class PacketCapture {
 public:
  // The end mark's text: the payload of the mark datagram.
  static constexpr const char* kMark = "npc-capture-end";

  // iface: the interface; filter: the capture filter, which must keep the
  // mark datagram; markTo, markPort: where the mark goes (an address out
  // through iface where nothing takes it); markHead: bytes put before the
  // mark's text (to pass the filter).
  PacketCapture(const std::string& iface, const std::string& filter, const std::string& markTo,
                int markPort, const std::string& markHead = "")
      : markTo_(markTo), markPort_(markPort), markHead_(markHead) {
    dir_ = MakeScratchDir("capture-" + iface + "-" + std::to_string(getpid()));
    Sh("rm -f " + dir_ + "/c.pcap " + dir_ + "/c.log");
    Sh("tshark -q -i " + iface + " -f '" + filter + "' -w " + dir_ + "/c.pcap > " + dir_ +
       "/c.log 2>&1 & echo $! > " + dir_ + "/c.pid");
    // "Capturing on" comes before the capture runs; "Capture started" once it does.
    started_ = Wait([&] { return Log().find("Capture started") != std::string::npos; });
  }
  ~PacketCapture() { Stop(); }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool started() const { return started_; }

  // Sends the end mark, waits until the file holds it, ends the capture.
  // False when the mark never came into the file.
  bool Stop() {
    if (stopped_) return marked_;
    stopped_ = true;
    std::string bytes;
    for (unsigned char c : markHead_ + kMark) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      bytes += hex;
    }
    Sh("python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"" +
       bytes + "\", (\"" + markTo_ + "\", " + std::to_string(markPort_) + "))'");
    marked_ = Wait([&] { return Matching(std::string("udp contains \"") + kMark + "\"") > 0; });
    Sh("pid=$(cat " + dir_ + "/c.pid); kill $pid 2>/dev/null; "
       "for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done");
    return marked_;
  }
  // Stops the capture and counts its packets that the display filter keeps
  // (the end mark left out); -1 when the mark never came.
  int Count(const std::string& display = "") {
    if (!Stop()) return -1;
    const std::string notMark = std::string("!(udp contains \"") + kMark + "\")";
    return Matching(display.empty() ? notMark : "(" + display + ") && " + notMark);
  }
  std::string Log() const {
    std::ifstream f(dir_ + "/c.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  int Matching(const std::string& display) const {
    FILE* p = popen(("tshark -r " + dir_ + "/c.pcap -Y '" + display + "' 2>/dev/null | wc -l").c_str(),
                    "r");
    int n = -1;
    if (p && std::fscanf(p, "%d", &n) != 1) n = -1;
    if (p) pclose(p);
    return n;
  }
  template <class Pred>
  static bool Wait(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string dir_, markTo_;
  int markPort_;
  std::string markHead_;
  bool started_ = false, stopped_ = false, marked_ = false;
};

}  // namespace npc::test
