// Logic links over device sessions in the NAT test network
// (tests/net/natnet-run): the bus in the client namespace, the cloud and
// relay simulators in the servers' namespace, the device agent behind the
// cone NAT. Over the TCP and the UDP relay the relay simulator plays the
// device's end of the links (tests/peers/relay_server.py), echoing or
// bridging them to a socat echo. Over the punched path the device agent
// hands the reliable UDP on to the device's link end, a reliable-UDP module
// run by this test in the device's namespace (LinkEnd below), which echoes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/net/RudpTestEnd.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/H264Units.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3102;
const char* kServerIp = "10.252.0.2";
constexpr int kEchoPort = 7707;

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

int CountLines(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(Contains(text), size_t(atLeast)));
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) % 253);
  return s;
}

std::string PushPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

std::vector<uint8_t> ClearCacheRequest(NPC_DWORD modId, NPC_DWORD busId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
  m.dwModuleConnId = modId;
  m.dwBusConnId = busId;
  return m.Encode();
}

// A frame of n bytes goes out in parts of at most partSize, at least three.
size_t MediaPart(size_t n, size_t partSize) { return std::max<size_t>(1, std::min(partSize, (n + 2) / 3)); }
size_t MediaDatagrams(size_t n, size_t partSize) {
  const size_t part = MediaPart(n, partSize);
  return (n + part - 1) / part;
}

// The device's end of links over reliable UDP: accepts the bus's
// connections, answers the link request, echoes stream bytes, answers a
// clear cache and a close, and notes what it saw. Packets are built here
// from the byte layout (16-byte net head, 24-byte packet head, body).
class LinkEnd {
 public:
  // ns: a namespace to run in, "" for the test's own.
  explicit LinkEnd(const std::string& ns) {
    thread_ = std::thread([this, ns] { Run(ns); });
    WaitUntil([&] { return port_.load() != 0 || failed_.load(); }, kPeerWaitMs);
  }
  ~LinkEnd() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_.load(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitFor(const std::string& text, int ms) {
    return WaitUntil([&] { return Count(text) > 0; }, ms);
  }
  // Video frames to send on the last connection as out-of-band packets of
  // at most partSize bytes, each frame in at least three; time stamp =
  // firstStamp + index.
  void SendMedia(const std::vector<std::pair<bool, std::string>>& frames, size_t partSize,
                 size_t firstStamp = 0) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t n = 0; n < frames.size(); ++n) {
      const size_t i = firstStamp + n;
      const std::string& f = frames[n].second;
      const size_t part = MediaPart(f.size(), partSize);
      const uint16_t count = uint16_t(MediaDatagrams(f.size(), partSize));
      std::vector<std::string> dgs;
      for (uint16_t k = 0; k < count; ++k) {
        std::string d(24, '\0');
        auto* b = reinterpret_cast<uint8_t*>(d.data());
        b[0] = 1;
        WrLe32(b + 4, uint32_t(i));
        WrLe16(b + 8, count);
        WrLe16(b + 10, k);
        b[12] = 1;
        b[13] = frames[n].first ? 1 : 2;
        b[14] = 25;
        WrLe16(b + 16, 160);
        WrLe16(b + 18, 120);
        WrLe32(b + 20, uint32_t(i));
        dgs.push_back(d + f.substr(size_t(k) * part, part));
      }
      media_.push_back(std::move(dgs));
    }
  }
  bool MediaSent() {
    std::lock_guard<std::mutex> lk(mu_);
    return media_.empty();
  }

 private:
  static std::string Pkt(uint16_t type, uint32_t func, int32_t result, const std::string& body) {
    std::string p(40, '\0');
    auto* b = reinterpret_cast<uint8_t*>(p.data());
    WrLe32(b, 0xFFFFFFFFu);
    WrLe32(b + 4, uint32_t(40 + body.size()));
    WrLe16(b + 16, 0x0100);
    WrLe16(b + 18, type);
    WrLe32(b + 20, func);
    WrLe32(b + 32, uint32_t(result));
    WrLe32(b + 36, uint32_t(body.size()));
    return p + body;
  }
  static std::string U32s(std::initializer_list<uint32_t> v) {
    std::string s;
    for (uint32_t x : v) {
      uint8_t b[4];
      WrLe32(b, x);
      s.append(reinterpret_cast<char*>(b), 4);
    }
    return s;
  }
  void Say(const std::string& l) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(l);
  }
  void OnPacket(RudpEnd& end, NPC_DWORD conn, const std::string& pkt) {
    const auto* p = reinterpret_cast<const uint8_t*>(pkt.data());
    uint16_t type = RdLe16(p + 18);
    uint32_t func = RdLe32(p + 20);
    std::string body = pkt.substr(40);
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    if (func == NPC_D_NXTP_STCP_TCP_CONNECT && type == 0 && body.size() >= 36) {
      uint32_t bus = RdLe32(b), dev = ++nextDev_;
      links_[dev] = bus;
      Say("LINK_CONNECT " + std::to_string(bus) + " FLAGS " + std::to_string(b[24]));
      std::string a = U32s({bus}) + std::string(28, '\0') + U32s({dev});
      end.Send(conn, Pkt(1, func, 0, a));
    } else if (func == NPC_D_NXTP_STCP_SEND_DATA && body.size() >= 16) {
      uint32_t recv = RdLe32(b), send = RdLe32(b + 4), n = RdLe32(b + 8);
      if (type == 1) {
        Say("LINK_ACK " + std::to_string(recv) + " " + std::to_string(n));
        return;
      }
      Say("LINK_DATA " + std::to_string(n));
      end.Send(conn, Pkt(0, func, 0, U32s({send, recv, uint32_t(body.size() - 16), 0}) +
                                         body.substr(16)));
    } else if (func == NPC_D_NXTP_STCP_REQU_CLEAR_CACHE && body.size() >= 12) {
      Say("LINK_CLEAR STEP " + std::to_string(RdLe32(b + 8)));
      if (type == 0) end.Send(conn, Pkt(1, func, 0, body.substr(0, 8) + U32s({1})));
    } else if (func == NPC_D_NXTP_STCP_TCP_DISCONNECT && type == 0 && body.size() >= 8) {
      Say("LINK_DISCONNECT " + std::to_string(RdLe32(b)));
      end.Send(conn, Pkt(1, func, 0, body.substr(0, 8)));
    } else {
      Say("OTHER " + std::to_string(func));
    }
  }
  void Run(const std::string& ns) {
    std::unique_ptr<NetnsScope> scope;
    if (!ns.empty()) scope = std::make_unique<NetnsScope>(ns);
    RudpEnd end;
    if ((scope && !scope->ok()) || !end.Open("127.0.0.1")) {
      failed_ = true;
      return;
    }
    port_ = end.port();
    std::map<NPC_DWORD, std::string> bufs;
    NPC_DWORD last = 0;
    while (!stop_) {
      end.Poll(2);
      for (const auto& [id, d] : end.TakeOob()) {
        if (d.empty() || uint8_t(d[0]) != 5) continue;
        Say("MEDIA_MODE " + std::to_string(d.size() >= 8 ? RdLe32(
                                                                reinterpret_cast<const uint8_t*>(d.data()) + 4)
                                                          : 0));
        const NPC_BYTE ok[4] = {5, 0, 0, 0};
        NPC_F_RB_UDP_SendOobData(end.module(), id, ok, sizeof ok);
      }
      {
        // One frame per pass.
        std::lock_guard<std::mutex> lk(mu_);
        // What the sender refuses (its window is full) goes in a later pass.
        if (!media_.empty() && last) {
          std::vector<std::string>& f = media_.front();
          while (mediaNext_ < f.size() &&
                 NPC_F_RB_UDP_SendOobData(end.module(), last,
                                          reinterpret_cast<const NPC_BYTE*>(f[mediaNext_].data()),
                                          NPC_INT(f[mediaNext_].size())))
            ++mediaNext_;
          if (mediaNext_ == f.size()) {
            media_.pop_front();
            mediaNext_ = 0;
          }
        }
      }
      for (const auto& e : end.Take()) {
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_REQU) Say("RUDP_CONNECTED");
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_DISCONNECT) Say("RUDP_CLOSED");
        if (e.dwMsgType != NPC_D_RB_UDP_MSG_RECV_DATA) continue;
        last = e.dwConnId;
        std::string& buf = bufs[e.dwConnId];
        buf += end.ReadAll(e.dwConnId);
        while (buf.size() >= 40) {
          uint32_t total = RdLe32(reinterpret_cast<const uint8_t*>(buf.data()) + 4);
          if (RdLe32(reinterpret_cast<const uint8_t*>(buf.data())) != 0xFFFFFFFFu || total < 40) {
            Say("BAD stream");
            buf.clear();
            break;
          }
          if (buf.size() < total) break;
          OnPacket(end, e.dwConnId, buf.substr(0, total));
          buf.erase(0, total);
        }
      }
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<uint32_t, uint32_t> links_;
  std::deque<std::vector<std::string>> media_;
  size_t mediaNext_ = 0;
  uint32_t nextDev_ = 0x6000;
};

class DevLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Net().empty());
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
  }
  void TearDown() override {
    Clock::UseReal();
    if (bus_) NPC_F_NXTP_DestroyProtocolBusServer(bus_);
    bus_ = nullptr;
    devices_.clear();
    linkEnd_.reset();
    server_.reset();
    relay_.reset();
    if (!echoPidFile_.empty()) Sh("kill $(cat " + echoPidFile_ + ") 2>/dev/null");
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  // The cloud simulator sends every link of devId to the TCP relay at once.
  void StartRelayed(const std::string& devId, std::vector<std::string> relayArgs) {
    std::vector<std::string> r = {"--netns", Net() + "-s", "--host", kServerIp};
    r.insert(r.end(), relayArgs.begin(), relayArgs.end());
    relay_ = std::make_unique<PeerProcess>("relay_server.py", r);
    ASSERT_TRUE(relay_->started());
    std::vector<std::string> s = {
        "--netns", Net() + "-s", "--host", kServerIp, "--auth", std::string(kServerIp) + ":8300",
        "--relay", std::string(kServerIp) + ":" + std::to_string(relay_->port(0)), "--udp-relay",
        std::string(kServerIp) + ":" + std::to_string(relay_->port(1)), "--relay-direct", devId,
        "--dev-mode", devId + "=3"};
    server_ = std::make_unique<PeerProcess>("p2p_server/main.py", s);
    ASSERT_TRUE(server_->started());
    ASSERT_NO_FATAL_FAILURE(StartBus());
    Device("d1", devId);
  }
  void StartBus() {
    NPC_USHORT port = NPC_USHORT(server_->port(0));
    bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, kServerIp, port, kServerIp, port, "old-flag", 3, 4,
                                              "user-1", 7, "client-1", 0, 0, nullptr, nullptr,
                                              nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus_) == 2; }, 20000));
    m_ = ModuleOf(kVendor);
    ASSERT_NE(m_, nullptr);
  }
  PeerProcess* Device(const std::string& ns, const std::string& id,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {
        "--server", std::string(kServerIp) + ":" + std::to_string(server_->port(0)), "--id", id};
    if (!ns.empty()) {
      a.push_back("--netns");
      a.push_back(Net() + "-" + ns);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    devices_.push_back(std::make_unique<PeerProcess>("p2p_device.py", a));
    PeerProcess* d = devices_.back().get();
    EXPECT_TRUE(d->started());
    EXPECT_TRUE(d->WaitForLine("REGISTERED", 10000));
    EXPECT_TRUE(server_->WaitForLine("DEVICE " + id, 10000));
    return d;
  }
  // A socat echo in the servers' namespace (one connection), or with
  // lan in the client's, on the loopback (any number of connections).
  bool StartEcho(bool lan = false, int port = kEchoPort) {
    std::string dir = MakeScratchDir("devlink-echo-" + std::to_string(getpid()));
    echoPidFile_ = dir + "/socat.pid";
    std::string ns = lan ? "" : "ip netns exec " + Net() + "-s ";
    Sh(ns + "socat TCP-LISTEN:" + std::to_string(port) + ",bind=" +
       (lan ? "127.0.0.1" : kServerIp) + ",reuseaddr" + (lan ? ",fork" : "") +
       " PIPE >/dev/null 2>&1 & echo $! > " + echoPidFile_);
    return WaitUntil([&] {
      return Sh(ns + "ss -ltn | grep -q ':" + std::to_string(port) + " '") == 0;
    }, 5000);
  }
  // Asks for a link to the device; the final answer's result, the bus id.
  bool Open(const std::string& dev, NPC_DWORD modId, NPC_INT* result, NPC_DWORD* busId,
            NPC_DWORD* detail = nullptr) {
    m_->SendNet(ConnectRequest("192.168.1.10", 34567, modId, dev));
    bool ok = WaitUntil([&] {
      for (const auto& a : ConnectAnswers(*m_, modId))
        if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return true;
      return false;
    }, 20000);
    for (const auto& a : ConnectAnswers(*m_, modId))
      if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
        *result = a.iResult;
        *busId = a.dwBusConnId;
        if (detail) *detail = a.dwDetail;
      }
    return ok;
  }
  int Redirects(NPC_DWORD busId) {
    int n = 0;
    for (const auto& b : m_->NetMessages()) {
      _NPC_S_PVM_NET_MSG_CONN_IDS ids;
      if (_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(b.data(), b.size(), &ids) &&
          ids.dwMsgType == NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA && ids.dwBusConnId == busId)
        ++n;
    }
    return n;
  }
  void ClearCache(NPC_DWORD modId, NPC_DWORD busId) { m_->SendNet(ClearCacheRequest(modId, busId)); }

  std::unique_ptr<PeerProcess> server_, relay_;
  std::vector<std::unique_ptr<PeerProcess>> devices_;
  NPC_HANDLE bus_ = nullptr;
  ScriptedModule* m_ = nullptr;
  std::string echoPidFile_;
  std::unique_ptr<LinkEnd> linkEnd_;

  // A punched session to a device behind the cone NAT whose link end is a
  // reliable-UDP module of this test.
  // agentNs: "d1" (behind the cone NAT) or "" (beside the client, found
  // on its local address).
  void StartPunched(const std::string& devId, std::vector<std::string> agentArgs = {},
                    const std::string& agentNs = "d1", std::vector<std::string> serverArgs = {}) {
    std::vector<std::string> r = {"--netns", Net() + "-s", "--host", kServerIp};
    relay_ = std::make_unique<PeerProcess>("relay_server.py", r);
    ASSERT_TRUE(relay_->started());
    std::vector<std::string> s = {
        "--netns", Net() + "-s", "--host", kServerIp, "--auth", std::string(kServerIp) + ":8300",
        "--relay", std::string(kServerIp) + ":" + std::to_string(relay_->port(0)), "--udp-relay",
        std::string(kServerIp) + ":" + std::to_string(relay_->port(1)), "--punch", "30"};
    s.insert(s.end(), serverArgs.begin(), serverArgs.end());
    server_ = std::make_unique<PeerProcess>("p2p_server/main.py", s);
    ASSERT_TRUE(server_->started());
    linkEnd_ = std::make_unique<LinkEnd>(agentNs.empty() ? "" : Net() + "-" + agentNs);
    ASSERT_NE(linkEnd_->port(), 0);
    ASSERT_NO_FATAL_FAILURE(StartBus());
    agentArgs.push_back("--rudp-to");
    agentArgs.push_back("127.0.0.1:" + std::to_string(linkEnd_->port()));
    agent_ = Device(agentNs, devId, agentArgs);
  }
  PeerProcess* agent_ = nullptr;
};

TEST_F(DevLink, RelayLinkCarriesBytesBothWaysAndAcknowledgesThem) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-r1", {}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0, detail = 0;
  ASSERT_TRUE(Open("cam-r1", 1, &result, &busId, &detail));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(detail, NPC_D_PVM_NET_CONNECT_DETAIL_SESSION);
  // The request names the module's address and port; media mode 0 gives bit 0.
  ASSERT_TRUE(relay_->WaitForLine("LINK_CONNECT " + std::to_string(busId) +
                                      " 192.168.1.10:34567 0 FLAGS 0x01", 2000));
  std::string sent = Pattern(70000, 3);  // more than one part of the bus's sends
  m_->SendNet(SendDataRequest(1, busId, sent));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  // The bytes that came back are acknowledged but for less than 5120 of them.
  auto acked = [&] {
    long sum = 0;
    std::string key = "LINK_ACK " + std::to_string(busId) + " ";
    for (const std::string& l : Matching(relay_->LinesPrinted(), StartsWith(key)))
      sum += std::atol(l.c_str() + key.size());
    return sum;
  };
  EXPECT_TRUE(WaitUntil([&] { return acked() > long(sent.size()) - 5120; }, 3000));
  EXPECT_LE(acked(), long(sent.size()));
}

TEST_F(DevLink, AcknowledgementComesOnceMoreThan5119BytesCameIn) {
  // 3000 + 3000 give one acknowledgement of 6000; the next 3000 start over.
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-ack", {"--push", "3000,3000,3000"}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-ack", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= 9000; }, 5000));
  EXPECT_EQ(ReceivedOn(*m_, busId), PushPattern(3000) + PushPattern(3000) + PushPattern(3000));
  ASSERT_TRUE(relay_->WaitForLine("LINK_ACK " + std::to_string(busId) + " 6000", 3000));
  // The bus acknowledges as it hands the bytes on, so any acknowledgement of
  // the last 3000 went out before bytes the module sends now.
  m_->SendNet(SendDataRequest(1, busId, "after"));
  const std::vector<std::string> lines = relay_->LinesThrough(StartsWith("LINK_DATA "));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("LINK_ACK ")).size(), 1u) << Joined(lines);
}

// Relay packets carry up to 0x13FFFFF bytes: one of 1.5 MB and one of the
// largest size reach the module whole, and the session stays.
TEST_F(DevLink, RelayPacketsUpToTheLargestSizeCarryTheirBytes) {
  const size_t largest = 0x13FFFFF - 56;  // the packet with its 56-byte head
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-big", {"--push", "1500000," + std::to_string(largest)}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-big", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  const size_t total = 1500000 + largest;
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= total; }, 60000));
  EXPECT_TRUE(ReceivedOn(*m_, busId) == PushPattern(1500000) + PushPattern(largest));
  m_->SendNet(SendDataRequest(1, busId, "after"));
  EXPECT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= total + 5; }, 10000));
}

TEST_F(DevLink, BareHeadPacketDeliversNothingButCountsItsLength) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-head", {"--push", "h3000,3000"}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-head", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(relay_->WaitForLine("LINK_ACK " + std::to_string(busId) + " 6000", 5000));
  EXPECT_EQ(ReceivedOn(*m_, busId), PushPattern(3000));
}

TEST_F(DevLink, ClearCacheGivesRedirectOnceTheDeviceAnswers) {
  // The second request must reach the bus while the first is pending. Sent
  // from this thread, a stall between the two would let the device's answer
  // in first; the module sends both on the bus worker instead, as the bus
  // hands it the echo of "clear twice", and the worker takes the module's
  // messages queued in one pass before it reads the network again.
  ScriptedModule::Script s;
  s.onNet = [](ScriptedModule& m, const ScriptedModule::Bytes& msg) {
    _NPC_S_PVM_NET_MSG_SEND_DATA d;
    if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg.data(), msg.size(), &d) ||
        std::string(reinterpret_cast<const char*>(d.pData), d.dwDataLen) != "clear twice")
      return;
    m.SendNet(ClearCacheRequest(d.dwModuleConnId, d.dwBusConnId));
    m.SendNet(ClearCacheRequest(d.dwModuleConnId, d.dwBusConnId));  // pending: nothing more
  };
  ScriptedModule::SetScript(s);
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-cc", {}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-cc", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  m_->SendNet(SendDataRequest(1, busId, "clear twice"));
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 1; }, 5000));
  ASSERT_TRUE(relay_->WaitForLine("STEP 2", 2000));
  EXPECT_EQ(CountLines(*relay_, "STEP 0", 1), 1);
  // Once answered, a new request goes out again.
  ClearCache(1, busId);
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 2; }, 5000));
  // The relay logs the request before it answers; the line may still be on
  // its way through the pipe when the answer has been handled.
  EXPECT_TRUE(relay_->WaitForCount(Contains("STEP 0"), 2, 10000));
  EXPECT_EQ(CountLines(*relay_, "STEP 0", 2), 2);
}

TEST_F(DevLink, ModuleCloseReachesTheDeviceAndEndsWithDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-close", {}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-close", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  m_->SendNet(DisconnectRequest(1, busId));
  ASSERT_TRUE(relay_->WaitForLine("LINK_DISCONNECT", 3000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
  // Bytes for the closed link go nowhere.
  m_->SendNet(SendDataRequest(1, busId, "late"));
  // A second link asked for after them goes out on the same session behind
  // anything the bytes could have caused.
  NPC_INT result2 = -1;
  NPC_DWORD busId2 = 0;
  ASSERT_TRUE(Open("cam-close", 2, &result2, &busId2));
  const std::vector<std::string> lines =
      relay_->LinesThrough(StartsWith("LINK_CONNECT " + std::to_string(busId2) + " "));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, StartsWith("LINK_DATA")).size(), 0u) << Joined(lines);
}

TEST_F(DevLink, DeviceRefusalGives1003) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-no", {"--link-result", "7"}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-no", 1, &result, &busId));
  EXPECT_EQ(result, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
}

TEST_F(DevLink, KeepAliveRequestIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-ka", {"--active-request"}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-ka", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(relay_->WaitForLine("RELAY_ACTIVE_ANSWER", 3000));
  // The bus answers as it reads the request; bytes of the module sent now
  // come behind any second answer.
  m_->SendNet(SendDataRequest(1, busId, "after"));
  const std::vector<std::string> lines = relay_->LinesThrough(StartsWith("LINK_DATA "));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Matching(lines, Equals("RELAY_ACTIVE_ANSWER")).size(), 1u) << Joined(lines);
}

TEST_F(DevLink, RelayLinkBridgedToSocatEcho) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  ASSERT_TRUE(StartEcho());
  ASSERT_NO_FATAL_FAILURE(
      StartRelayed("cam-echo", {"--bridge", std::string(kServerIp) + ":" + std::to_string(kEchoPort)}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-echo", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    std::string part = Pattern(20000 + size_t(i) * 777, i);
    m_->SendNet(SendDataRequest(1, busId, part));
    sent += part;
  }
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  // The echo ends: the device closes the link, the module hears of it.
  Sh("kill $(cat " + echoPidFile_ + ") 2>/dev/null");
  ASSERT_TRUE(relay_->WaitForLine("LINK_BRIDGE_CLOSED", 5000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
}

TEST_F(DevLink, UdpRelayLinkBridgedToSocatEchoCarriesBytesAcknowledgesAndClearsItsCache) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  ASSERT_TRUE(StartEcho());
  // No relay-direct word: with the bus's UDP relay flag the session goes to
  // the relay's UDP port, whose reliable-UDP connections carry the links.
  std::vector<std::string> r = {"--netns", Net() + "-s", "--host", kServerIp, "--bridge",
                                std::string(kServerIp) + ":" + std::to_string(kEchoPort)};
  relay_ = std::make_unique<PeerProcess>("relay_server.py", r);
  ASSERT_TRUE(relay_->started());
  server_ = std::make_unique<PeerProcess>(
      "p2p_server/main.py",
      std::vector<std::string>{"--netns", Net() + "-s", "--host", kServerIp, "--auth",
                               std::string(kServerIp) + ":8300", "--relay",
                               std::string(kServerIp) + ":" + std::to_string(relay_->port(0)),
                               "--udp-relay",
                               std::string(kServerIp) + ":" + std::to_string(relay_->port(1))});
  ASSERT_TRUE(server_->started());
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_EQ(NPC_F_NXTP_SetUdpTransConn(bus_, 1), 1);
  Device("d1", "cam-urelay");
  NPC_INT result = -1;
  NPC_DWORD busId = 0, detail = 0;
  ASSERT_TRUE(Open("cam-urelay", 1, &result, &busId, &detail));
  ASSERT_EQ(result, 0);
  EXPECT_EQ(detail, NPC_D_PVM_NET_CONNECT_DETAIL_SESSION);
  EXPECT_TRUE(server_->WaitForLine("relay=1"));
  EXPECT_EQ(CountLines(*relay_, "RUDP_UP", 1), 1);
  EXPECT_EQ(CountLines(*relay_, "RELAY_CONNECT"), 0);
  ASSERT_TRUE(relay_->WaitForLine("LINK_CONNECT " + std::to_string(busId)));
  std::string sent;
  for (int i = 0; i < 4; ++i) {
    std::string part = Pattern(30000 + size_t(i) * 999, i);
    m_->SendNet(SendDataRequest(1, busId, part));
    sent += part;
  }
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  EXPECT_TRUE(relay_->WaitForLine("LINK_ACK " + std::to_string(busId), 3000));
  ClearCache(1, busId);
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 1; }, 5000));
  EXPECT_TRUE(relay_->WaitForLine("STEP 2", 2000));
  // The echo ends: the device closes the link, the module hears of it.
  Sh("kill $(cat " + echoPidFile_ + ") 2>/dev/null");
  ASSERT_TRUE(relay_->WaitForLine("LINK_BRIDGE_CLOSED", 5000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
  EXPECT_EQ(CountLines(*relay_, "BAD"), 0);
}

TEST_F(DevLink, PunchedLinkOpensItsReliableUdpThenCarriesBytesBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartPunched("cam-p1"));
  NPC_INT result = -1;
  NPC_DWORD busId = 0, detail = 0;
  ASSERT_TRUE(Open("cam-p1", 1, &result, &busId, &detail));
  ASSERT_EQ(result, 0);
  EXPECT_EQ(detail, NPC_D_PVM_NET_CONNECT_DETAIL_SESSION);
  EXPECT_TRUE(agent_->WaitForLine("RUDP_FROM", 3000));
  EXPECT_EQ(linkEnd_->Count("RUDP_CONNECTED"), 1);
  EXPECT_EQ(linkEnd_->Count("LINK_CONNECT " + std::to_string(busId) + " FLAGS 1"), 1);
  std::string sent = Pattern(50000, 9);
  m_->SendNet(SendDataRequest(1, busId, sent));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  EXPECT_TRUE(linkEnd_->WaitFor("LINK_ACK " + std::to_string(busId), 3000));
  ClearCache(1, busId);
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 1; }, 5000));
  EXPECT_TRUE(linkEnd_->WaitFor("LINK_CLEAR STEP 2", 2000));
  m_->SendNet(DisconnectRequest(1, busId));
  // The close message and the link's own connection end go out together;
  // the device's module may end the connection before the message is read.
  EXPECT_TRUE(WaitUntil([&] {
    return linkEnd_->Count("LINK_DISCONNECT") + linkEnd_->Count("RUDP_CLOSED") > 0;
  }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
}

TEST_F(DevLink, TwoLinksOnOnePunchedSessionEachHaveTheirOwnConnection) {
  ASSERT_NO_FATAL_FAILURE(StartPunched("cam-p2"));
  NPC_INT r1 = -1, r2 = -1;
  NPC_DWORD b1 = 0, b2 = 0;
  ASSERT_TRUE(Open("cam-p2", 1, &r1, &b1));
  ASSERT_TRUE(Open("cam-p2", 2, &r2, &b2));
  ASSERT_EQ(r1, 0);
  ASSERT_EQ(r2, 0);
  EXPECT_EQ(linkEnd_->Count("RUDP_CONNECTED"), 2);
  m_->SendNet(SendDataRequest(1, b1, "one"));
  m_->SendNet(SendDataRequest(2, b2, "two"));
  ASSERT_TRUE(WaitUntil([&] {
    return ReceivedOn(*m_, b1) == "one" && ReceivedOn(*m_, b2) == "two";
  }, 5000));
}

TEST_F(DevLink, OnTheLanTheLinkGoesDirectlyToTheDevicesTcpPortByItsIndex) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  constexpr int kLanPort = 7710;
  ASSERT_TRUE(StartEcho(true, kLanPort));
  // Extra ports: a dead one, then the echo.
  ASSERT_NO_FATAL_FAILURE(
      StartPunched("cam-lan", {"--local", "127.0.0.1", "--tcp-port", std::to_string(kLanPort)}, "",
                   {"--extra-ports", "cam-lan=7799," + std::to_string(kLanPort)}));
  struct Case {
    unsigned index;
    bool deviceFlag;
    bool direct;
    int flags;  // byte 24 of the link request when it goes to the device
  } cases[] = {
      {0, false, true, 0},     // the local table's TCP port
      {2, false, true, 0},     // the second extra port
      {3, false, false, 0x31},  // beyond the two announced: asked of the device
      {0, true, false, 0x09},  // the device flag: asked of the device
  };
  NPC_DWORD modId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + (c.deviceFlag ? " flag" : ""));
    _NPC_S_PVM_NET_MSG_TCP_CONNECT req;
    req.sDevId = "cam-lan";
    req.sAddress = "192.168.1.10";
    req.usPort = 34567;
    req.dwModuleConnId = modId;
    ASSERT_TRUE(req.tOptions.SetExtraPortIndex(c.index));
    req.tOptions.SetDeviceFlag(c.deviceFlag);
    int before = linkEnd_->Count("LINK_CONNECT");
    m_->SendNet(req.Encode());
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& a : ConnectAnswers(*m_, modId))
        if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return true;
      return false;
    }, 20000));
    _NPC_S_PVM_NET_MSG_TCP_CONNECT fin;
    for (const auto& a : ConnectAnswers(*m_, modId))
      if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) fin = a;
    EXPECT_EQ(fin.iResult, 0);
    if (c.direct) {
      EXPECT_EQ(fin.dwDetail, NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT);
      EXPECT_EQ(linkEnd_->Count("LINK_CONNECT"), before);
      std::string sent = Pattern(9000, int(modId));
      m_->SendNet(SendDataRequest(modId, fin.dwBusConnId, sent));
      EXPECT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, fin.dwBusConnId) == sent; }, 5000));
    } else {
      EXPECT_EQ(fin.dwDetail, NPC_D_PVM_NET_CONNECT_DETAIL_SESSION);
      EXPECT_EQ(linkEnd_->Count("LINK_CONNECT " + std::to_string(fin.dwBusConnId) + " FLAGS " +
                                std::to_string(c.flags)), 1);
    }
    ++modId;
  }
  // Every link opened its own reliable-UDP connection first.
  EXPECT_EQ(linkEnd_->Count("RUDP_CONNECTED"), 4);
}


std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(DevLink, UdpMediaUnderLossArrivesWholeFromAnIFrameAndDecodes) {
  NPC_NEED_TOOL(Sh("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0,
                "ffmpeg");
  std::string dir = MakeScratchDir("devlink-media-" + std::to_string(getpid()));
  ASSERT_EQ(Sh("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 8 -c:v libx264 "
               "-g 12 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + dir + "/src.h264"), 0);
  auto frames = AccessUnits(ReadFile(dir + "/src.h264"));
  ASSERT_GT(frames.size(), 150u);
  ASSERT_TRUE(frames[0].first);
  ASSERT_NO_FATAL_FAILURE(StartPunched("cam-media"));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-media", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE sw;
  sw.dwModuleConnId = 1;
  sw.dwBusConnId = busId;
  sw.iMediaTransMode = 2;
  m_->SendNet(sw.Encode());
  ASSERT_TRUE(linkEnd_->WaitFor("MEDIA_MODE 2", 3000));
  // Every 50th datagram into the client is lost (2%), whatever it carries.
  // A loss costs at most the rest of its group of pictures (12 frames, the
  // encoder's -g), so at most 12 frames per lost datagram go missing. A
  // tighter loss would leave the count that comes through to chance: at
  // every 20th an I-frame of 9 datagrams is hit in about half the groups.
  constexpr size_t kLossEvery = 50, kGop = 12;
  ASSERT_TRUE(Nft("table inet medialoss {\n chain in { type filter hook input priority 0;\n"
                  "  iifname \"wan0\" meta l4proto udp numgen inc mod " +
                  std::to_string(kLossEvery) + " == 0 drop\n }\n}\n"));
  linkEnd_->SendMedia(frames, 300);
  ASSERT_TRUE(WaitUntil([&] { return linkEnd_->MediaSent(); }, 20000));
  std::vector<_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME> got;
  std::vector<std::string> payloads;
  auto collect = [&] {
    got.clear();
    payloads.clear();
    for (const auto& b : m_->NetMessages()) {
      _NPC_S_PVM_NET_MSG_HEAD head;
      _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME f;
      if (_NPC_S_PVM_NET_MSG_HEAD::Read(b.data(), b.size(), &head) &&
          head.dwMsgType == NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME &&
          _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(b.data(), b.size(), &f) &&
          f.dwBusConnId == busId) {
        got.push_back(f);
        payloads.emplace_back(reinterpret_cast<const char*>(f.pPayload), f.dwPayloadLen);
      }
    }
    return got.size();
  };
  // The loss ends; one more I-frame, sent after all the others, shows when
  // every frame that came through has been handed on.
  EXPECT_TRUE(Nft("delete table inet medialoss\n"));
  linkEnd_->SendMedia({frames[0]}, 300, frames.size());
  ASSERT_TRUE(WaitUntil(
      [&] { return collect() > 0 && got.back().tFrameHead.dwTimeStamp == frames.size(); }, kPeerWaitMs));
  got.pop_back();
  payloads.pop_back();
  // Frames went missing, many came through, each one whole and in order.
  size_t mediaDatagrams = 0;
  for (const auto& f : frames) mediaDatagrams += MediaDatagrams(f.second.size(), 300);
  const size_t maxLost = mediaDatagrams / kLossEvery + 1;
  ASSERT_GE(got.size() + kGop * maxLost, frames.size())
      << mediaDatagrams << " media datagrams";
  EXPECT_LT(got.size(), frames.size());
  EXPECT_EQ(got[0].tFrameHead.dwFrameType, 1u);
  std::string joined;
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t ts = got[i].tFrameHead.dwTimeStamp;
    ASSERT_LT(ts, frames.size());
    if (i > 0) {
      EXPECT_GT(ts, got[i - 1].tFrameHead.dwTimeStamp);
    }
    EXPECT_EQ(payloads[i], frames[ts].second) << "frame " << ts;
    EXPECT_EQ(got[i].tFrameHead.dwFrameType, frames[ts].first ? 1u : 2u);
    joined += payloads[i];
    if (std::getenv("NPC_MEDIA_TRACE")) std::printf("TS %u %zu\n", ts, payloads[i].size());
  }
  {
    std::ofstream out(dir + "/got.h264", std::ios::binary);
    out << joined;
  }
  EXPECT_EQ(Sh("ffmpeg -v error -i " + dir + "/got.h264 -f null - > " + dir + "/dec.log 2>&1"), 0);
  EXPECT_EQ(ReadFile(dir + "/dec.log"), "");
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
               "stream=nb_read_frames -of csv=p=0 " + dir + "/got.h264 > " + dir + "/n.txt"), 0);
  // A frame lost whole (the sender packs several packets in one datagram)
  // leaves no trace to wait for: the P-frames after it are handed on, and
  // the decoder passes over them. Every I-frame decodes.
  int iFrames = 0;
  for (const auto& f : got) iFrames += f.tFrameHead.dwFrameType == 1;
  int decoded = std::atoi(ReadFile(dir + "/n.txt").c_str());
  EXPECT_GE(decoded, iFrames);
  EXPECT_LE(decoded, int(got.size()));
}

TEST_F(DevLink, MediaModeOnARelayedLinkIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartRelayed("cam-rmode", {}));
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-rmode", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  LogCapture log;
  _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE sw;
  sw.dwModuleConnId = 1;
  sw.dwBusConnId = busId;
  sw.iMediaTransMode = 2;
  m_->SendNet(sw.Encode());
  EXPECT_TRUE(log.WaitFor("has no reliable-UDP connection: refused", 3000));
  // No retries follow. The session's keep-alives to the relay go out in the
  // same timer pass as the links' own timers, one every 5 s at the least: the
  // second one the relay prints after the refusal was sent after it (the
  // first may have been on its way) and at least 5 s later, well past the
  // 2 s a retry of the announcement would wait.
  const size_t keepAlives = relay_->CountPrinted(StartsWith("RELAY_ACTIVE "));
  ASSERT_TRUE(relay_->WaitForCount(StartsWith("RELAY_ACTIVE "), keepAlives + 2));
  EXPECT_EQ(log.Count("has no reliable-UDP connection"), 1);
  EXPECT_EQ(log.Count("SendOobData fail"), 0);
}

}  // namespace
}  // namespace npc::test

int main(int argc, char** argv) {
  // Outside the NAT test network: run again inside a fresh one.
  if (npc::test::Net().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/natnet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
