// Reliable stream over real UDP sockets in a private network namespace:
// handshake, data and closes over loopback, crafted datagrams from scapy, a
// moving peer, the SYN and heartbeat time-outs on the manual clock, and a
// transfer between two namespaces through a lossy, delayed link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "tests/net/RudpTestEnd.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using npc::test::HostIp;
using npc::test::RudpEnd;

namespace {

const uint32_t kLo = 0x7F000001;

class RudpUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!npc::test::PrepareNetnsTest()) GTEST_SKIP() << "needs the private namespace of netns-run";
  }
  void TearDown() override { npc::Clock::UseReal(); }
  // Pumps both ends until pred holds or ms pass, of clock time and of real
  // time both (a manual clock that nobody moves must not pump for ever).
  template <class Pred>
  bool PumpUntil(RudpEnd& a, RudpEnd& b, uint64_t ms, Pred pred) {
    uint64_t end = npc::Clock::NowMs() + ms;
    auto realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (npc::Clock::NowMs() < end && std::chrono::steady_clock::now() < realEnd) {
      a.Poll(1);
      b.Poll(1);
      if (pred()) return true;
    }
    return pred();
  }
  // Opens a and b on loopback and connects a to b.
  void OpenAndConnect() {
    ASSERT_TRUE(a.Open("127.0.0.1"));
    ASSERT_TRUE(b.Open("127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(Connect(a, b, &idA, &idB));
  }
  RudpEnd a, b;
  NPC_DWORD idA = 0, idB = 0;
  // Connects a to b; fills the ids.
  void Connect(RudpEnd& a, RudpEnd& b, NPC_DWORD* idA, NPC_DWORD* idB) {
    ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module(), 1, kLo, b.port(), idA));
    ASSERT_TRUE(PumpUntil(a, b, 3000, [&] {
      return a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT) == 1 &&
             b.Count(NPC_D_RB_UDP_MSG_CONNECT_REQU) == 1;
    }));
    EXPECT_EQ(a.events().back().dwResult, 0u);
    *idB = b.events().back().dwConnId;
    a.Take();
    b.Take();
  }
};

TEST_F(RudpUdpTest, HandshakeDataFinAndRstOverLoopback) {
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  // 300 KB both ways at once.
  std::string ab(300000, 0), ba(300000, 0);
  for (size_t i = 0; i < ab.size(); ++i) {
    ab[i] = char(npc::Random32());
    ba[i] = char(i * 31);
  }
  size_t sentA = 0, sentB = 0;
  std::string gotA, gotB;
  ASSERT_TRUE(PumpUntil(a, b, 20000, [&] {
    auto feed = [](RudpEnd& e, NPC_DWORD id, const std::string& s, size_t& sent) {
      while (sent < s.size() && NPC_F_RB_UDP_CheckConnIfAllowSend(e.module(), id)) {
        NPC_INT n = NPC_INT(std::min<size_t>(4000, s.size() - sent));
        ASSERT_TRUE(NPC_F_RB_UDP_SendData(e.module(), id,
                                          reinterpret_cast<const NPC_BYTE*>(s.data() + sent), n));
        sent += size_t(n);
      }
    };
    feed(a, idA, ab, sentA);
    feed(b, idB, ba, sentB);
    gotB += b.ReadAll(idB);
    gotA += a.ReadAll(idA);
    return gotA.size() == ba.size() && gotB.size() == ab.size();
  }));
  EXPECT_TRUE(gotB == ab);
  EXPECT_TRUE(gotA == ba);
  // FIN from a: b is told, a is not; both forget the connection.
  NPC_F_RB_UDP_CloseLogicConnect(a.module(), idA);
  ASSERT_TRUE(PumpUntil(a, b, 3000, [&] {
    return NPC_F_RB_UDP_QueryConnNum(a.module()) == 0 && NPC_F_RB_UDP_QueryConnNum(b.module()) == 0;
  }));
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 0);
  // The other direction: b closes a fresh connection and a is told.
  a.Take();
  b.Take();
  NPC_DWORD idA2 = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module(), 1, kLo, b.port(), &idA2));
  ASSERT_TRUE(PumpUntil(a, b, 3000, [&] { return b.Count(NPC_D_RB_UDP_MSG_CONNECT_REQU) == 1; }));
  NPC_F_RB_UDP_CloseLogicConnect(b.module(), b.events().back().dwConnId);
  ASSERT_TRUE(PumpUntil(a, b, 3000, [&] { return a.Count(NPC_D_RB_UDP_MSG_DISCONNECT) == 1; }));
  EXPECT_EQ(a.events().back().dwConnId, idA2);
}

TEST_F(RudpUdpTest, CraftedDatagramsFromScapy) {
  NPC_NEED_TOOL(std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") == 0,
                "python3-scapy");
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "/usr/bin/python3 %s/tests/net/rudp_craft.py --dst-port %u --dest-id 0x%x "
                "--src-id 0x%x 2>&1",
                npc::test::SourceDir().c_str(), b.port(), idB, idA);
  std::string out;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    FILE* f = popen(cmd, "r");
    if (f) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) out += line;
      pclose(f);
    }
    done = true;
  });
  while (!done) {
    a.Poll(2);
    b.Poll(2);
  }
  runner.join();
  EXPECT_NE(out.find("CASE size NONE"), std::string::npos) << out;
  EXPECT_NE(out.find("CASE checksum NONE"), std::string::npos) << out;
  EXPECT_NE(out.find("CASE norut NONE"), std::string::npos) << out;
  EXPECT_NE(out.find("CASE unknown REPLY 0a0b0c0d 01020304 0900 28"), std::string::npos) << out;
  // None of those touched the connection; the last case, a sound RST from
  // the peer's ids (at another source port), ends it.
  EXPECT_NE(out.find("CASE rst NONE"), std::string::npos) << out;
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module()), 0);
}

TEST_F(RudpUdpTest, ConnectionFollowsPeerToNewPort) {
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  ASSERT_TRUE(a.Rebind());
  const std::string msg = "after the move";
  ASSERT_TRUE(a.Send(idA, msg));
  std::string got;
  ASSERT_TRUE(PumpUntil(a, b, 3000, [&] {
    got += b.ReadAll(idB);
    return got == msg;
  }));
  NPC_S_RB_UDP_CONN_INFO info{};
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module(), idB, &info));
  EXPECT_EQ(info.usPeerPort, a.port());
  // b's answers now reach a at its new port.
  ASSERT_TRUE(b.Send(idB, msg));
  std::string back;
  ASSERT_TRUE(PumpUntil(a, b, 3000, [&] {
    back += a.ReadAll(idA);
    return back == msg;
  }));
}

// The time-outs run on the manual clock, moved in 50 ms steps while the real
// sockets are polled; the silenced path makes them independent of real time.
TEST_F(RudpUdpTest, SynTimeoutOnManualClock) {
  RudpEnd silent;
  ASSERT_TRUE(a.Open("127.0.0.1"));
  ASSERT_TRUE(silent.Open("127.0.0.1"));
  ASSERT_TRUE(
      npc::test::Nft("table ip t { chain cin { type filter hook input priority 0; udp dport " +
                     std::to_string(silent.port()) + " drop; }; }"));
  npc::Clock::UseManual();
  uint64_t start = npc::Clock::NowMs();
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module(), 1, kLo, silent.port(), &id));
  uint64_t sentAtStart = a.sentDatagrams();
  while (a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT) == 0 && npc::Clock::NowMs() - start < 30000) {
    npc::Clock::Advance(50);
    a.Poll(0);
  }
  uint64_t elapsed = npc::Clock::NowMs() - start;
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT), 1);
  EXPECT_EQ(a.events()[0].dwResult, 2u);
  EXPECT_GE(elapsed, 20000u);
  EXPECT_LE(elapsed, 20600u);
  EXPECT_GE(a.sentDatagrams() - sentAtStart, 39u);  // a SYN every 500 ms
  for (int i = 0; i < 50; ++i) {
    npc::Clock::Advance(50);
    a.Poll(0);
  }
  EXPECT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 0);
  npc::test::Nft("delete table ip t");
}

// Whether a connection end still probes its segment size.
bool Probing(const RudpEnd& e, NPC_DWORD id) {
  NPC_S_RB_UDP_CONN_INFO info{};
  return NPC_F_RB_UDP_QueryConnInfo(e.module(), id, &info) && info.bMssProbing;
}

// Drops every UDP datagram in this namespace while it lives.
struct Blackhole {
  bool ok = npc::test::Nft(
      "table ip hole { chain cin { type filter hook input priority 0; meta l4proto udp drop; }; }");
  ~Blackhole() { npc::test::Nft("delete table ip hole"); }
};

// Moves the manual clock in 50 ms steps, pumping both ends, until both have
// reported the connection gone or limitMs pass; returns the clock time taken.
uint64_t RunUntilBothGone(RudpEnd& a, RudpEnd& b, uint64_t limitMs) {
  uint64_t cut = npc::Clock::NowMs();
  while (
      !(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT) == 1 && b.Count(NPC_D_RB_UDP_MSG_DISCONNECT) == 1) &&
      npc::Clock::NowMs() - cut < limitMs) {
    npc::Clock::Advance(50);
    a.Poll(0);
    b.Poll(0);
  }
  return npc::Clock::NowMs() - cut;
}

TEST_F(RudpUdpTest, BlackholedLinkResetsAfter120s) {
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  // Both ends must have finished probing their segment size before the cut:
  // an end still probing sends no heartbeat (see the next test).
  ASSERT_TRUE(PumpUntil(a, b, 20000, [&] { return !Probing(a, idA) && !Probing(b, idB); }));
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module(), idA), 1420);
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(b.module(), idB), 1420);
  Blackhole hole;
  ASSERT_TRUE(hole.ok);
  npc::Clock::UseManual();
  uint64_t elapsed = RunUntilBothGone(a, b, 200000);
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  // The first unanswered heartbeat leaves within 30 s; the reset follows 120 s later.
  EXPECT_GE(elapsed, 120000u);
  EXPECT_LE(elapsed, 150500u);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(a.module()), 0);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module()), 0);
}

// A link that dies while both ends still probe: the probes go unanswered
// (three failures of three attempts, 4 s apart: 36 s), probing gives up, the
// first heartbeat follows 30 s after the last probe and the reset 120 s
// after that, about 182 s after the first probe.
TEST_F(RudpUdpTest, LinkDeadDuringSizeProbingStillResets) {
  // With the clock standing, the module timer runs once per end and before
  // the connection exists, so no probe leaves until the link is cut.
  npc::Clock::UseManual();
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  ASSERT_TRUE(Probing(a, idA));
  ASSERT_TRUE(Probing(b, idB));
  Blackhole hole;
  ASSERT_TRUE(hole.ok);
  uint64_t elapsed = RunUntilBothGone(a, b, 250000);
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_GE(elapsed, 180000u);
  EXPECT_LE(elapsed, 183000u);
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module(), idA), 0);  // gone
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(a.module()), 0);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module()), 0);
}

// Transfer between two namespaces through wirefilter (delay each way) and
// nftables loss. NPC_RUDP_TRANSFER_MB sets the size (default 1; the full
// profile is 100).
TEST_F(RudpUdpTest, LossyDelayedTransferMatchesSha256) {
  NPC_NEED_TOOL(npc::test::HaveTool("vde_switch") && npc::test::HaveTool("wirefilter"),
                "vde2 (vde_switch, wirefilter)");
  const char* mbEnv = std::getenv("NPC_RUDP_TRANSFER_MB");
  const size_t total = size_t(mbEnv ? std::atoi(mbEnv) : 1) * 1024 * 1024;
  // A minute, plus the size at 20 KB/s (the slowest goodput seen at 2% loss is ~70 KB/s).
  const uint64_t limitMs = 60000 + total / 20;
  const std::string tag = "rt" + std::to_string(getpid() % 100000);
  const std::string script = npc::test::SourceDir() + "/tests/net/rudp_netns.sh";
  ASSERT_EQ(npc::test::Sh(script + " link-up " + tag + " 50 2"), 0);
  struct Down {
    std::string cmd;
    ~Down() { npc::test::Sh(cmd); }
  } down{script + " down " + tag};

  // One scratch folder for both ends, made before they start; a hash tool
  // that dies must fail the test, not end the process.
  const std::string scratch = npc::test::MakeScratchDir("rudp_transfer");
  signal(SIGPIPE, SIG_IGN);
  std::atomic<NPC_DWORD> listenPort{0};
  std::atomic<bool> failed{false};
  std::string sentHash, recvHash;
  size_t received = 0;
  std::thread receiver([&] {
    npc::test::NetnsScope ns(tag + "-h2");
    RudpEnd rxEnd;
    if (!ns.ok() || !rxEnd.Open("10.79.0.2")) {
      failed = true;
      return;
    }
    listenPort = rxEnd.port();
    std::string tmp = scratch + "/recv.sha";
    FILE* h = popen(("sha256sum >" + tmp).c_str(), "w");
    NPC_DWORD id = 0;
    NPC_BYTE buf[65536];
    uint64_t deadline = npc::Clock::NowMs() + limitMs;
    while (!failed && received < total && npc::Clock::NowMs() < deadline) {
      rxEnd.Poll(5);
      for (auto& e : rxEnd.Take())
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_REQU) id = e.dwConnId;
      NPC_INT n;
      while (id && (n = NPC_F_RB_UDP_RecvData(rxEnd.module(), id, buf, sizeof buf, nullptr, nullptr,
                                              nullptr)) > 0) {
        fwrite(buf, 1, size_t(n), h);
        received += size_t(n);
      }
    }
    // Keep answering a little so the sender sees its last acknowledgements.
    for (int i = 0; i < 100; ++i) rxEnd.Poll(5);
    pclose(h);
    FILE* r = fopen(tmp.c_str(), "r");
    char line[128] = {};
    if (r && fgets(line, sizeof line, r)) recvHash = std::string(line).substr(0, 64);
    if (r) fclose(r);
  });
  std::thread sender([&] {
    npc::test::NetnsScope ns(tag + "-h1");
    RudpEnd txEnd;
    while (!listenPort && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ns.ok() || !txEnd.Open("10.79.0.1")) {
      failed = true;
      return;
    }
    std::string tmp = scratch + "/sent.sha";
    FILE* h = popen(("sha256sum >" + tmp).c_str(), "w");
    NPC_DWORD id = 0;
    NPC_F_RB_UDP_SetupLogicConnect(txEnd.module(), 1, HostIp("10.79.0.2"),
                                   NPC_WORD(listenPort.load()), &id);
    std::vector<NPC_BYTE> chunk(8192);
    size_t sent = 0;
    bool up = false;
    uint64_t deadline = npc::Clock::NowMs() + limitMs;
    while (!failed && npc::Clock::NowMs() < deadline &&
           (sent < total || NPC_F_RB_UDP_GetWaitSendDataLen(txEnd.module(), id) > 0)) {
      txEnd.Poll(2);
      for (auto& e : txEnd.Take()) {
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_RESULT) up = e.dwResult == 0;
        if (e.dwMsgType == NPC_D_RB_UDP_MSG_DISCONNECT ||
            (e.dwMsgType == NPC_D_RB_UDP_MSG_CONNECT_RESULT && e.dwResult != 0))
          failed = true;
      }
      while (up && sent < total && NPC_F_RB_UDP_CheckConnIfAllowSend(txEnd.module(), id)) {
        size_t n = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < n; ++i) chunk[i] = NPC_BYTE(npc::Random32());
        fwrite(chunk.data(), 1, n, h);
        NPC_F_RB_UDP_SendData(txEnd.module(), id, chunk.data(), NPC_INT(n));
        sent += n;
      }
    }
    pclose(h);
    FILE* r = fopen(tmp.c_str(), "r");
    char line[128] = {};
    if (r && fgets(line, sizeof line, r)) sentHash = std::string(line).substr(0, 64);
    if (r) fclose(r);
  });
  sender.join();
  receiver.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(received, total);
  ASSERT_EQ(sentHash.size(), 64u);
  EXPECT_EQ(sentHash, recvHash);
}

}  // namespace
