// The request/response transport against the cloud TCP simulator on
// loopback, inside a private network namespace. Rules of tens of seconds
// run on the manual clock, moved only while the client's thread waits on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/support/ClockWatchdog.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace {

using npc::test::kPeerWaitMs;
using npc::test::WaitReal;

constexpr NPC_DWORD kEcho = 0x00010001;
constexpr NPC_DWORD kSilent = 0x00020001;
constexpr NPC_DWORD kScripted = 0x0003011D;
const char* kSim = "cloud_tcp/main.py";
// The waiter name of the client's thread.
const char* kWorker = "trans-client";


// The simulator with a line connection to its control port.
class CloudSim {
 public:
  explicit CloudSim(std::vector<std::string> args = {}, bool portArg = true)
      : proc_(kSim, args, portArg) {
    if (!proc_.started()) return;
    ctl_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(proc_.port(1)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ctl_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(ctl_);
      ctl_ = -1;
    }
  }
  ~CloudSim() {
    if (ctl_ > 0) close(ctl_);
  }
  bool ok() const { return ctl_ > 0; }
  NPC_USHORT port() const { return NPC_USHORT(proc_.port(0)); }
  npc::test::PeerProcess& proc() { return proc_; }

  std::string Ctl(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (write(ctl_, line.data(), line.size()) != ssize_t(line.size())) return "ERR write";
    std::string reply;
    char c;
    while (read(ctl_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }
  // The count after "name=" in the stats reply.
  int Stat(const std::string& name) {
    std::string s = Ctl("stats");
    size_t p = s.find(name + "=");
    return p == std::string::npos ? -1 : std::atoi(s.c_str() + p + name.size() + 1);
  }
  int CountLines(const std::string& text) {
    return int(proc_.CountPrinted(npc::test::Contains(text)));
  }

 private:
  npc::test::PeerProcess proc_;
  int ctl_ = -1;
};

// Every log record while the test runs.
class LogCapture {
 public:
  LogCapture() {
    NPC_F_TOOLS_QUEUE_InitQueue(&queue_, 5000);
    NPC_F_LOG_SR_SetRecvLogQueue(queue_);
  }
  ~LogCapture() {
    NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue_);
  }
  void Drain() {
    _NPC_S_LOG_SR_QUEUE_DATA rec;
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(queue_, &rec, &len, 0)) {
      texts_.emplace_back(rec.szText);
      len = sizeof rec;
    }
  }
  bool Has(const std::string& text, int realMs = 0) {
    return WaitReal(
        [&] {
          Drain();
          for (auto& t : texts_)
            if (t.find(text) != std::string::npos) return true;
          return false;
        },
        realMs);
  }
  std::vector<std::string> Matching(const std::string& text) {
    Drain();
    std::vector<std::string> out;
    for (auto& t : texts_)
      if (t.find(text) != std::string::npos) out.push_back(t);
    return out;
  }

 private:
  NPC_HANDLE queue_ = nullptr;
  std::vector<std::string> texts_;
};

// What reaches the data and state callbacks.
struct Sink {
  std::mutex mu;
  std::vector<std::vector<NPC_BYTE>> packets;
  std::vector<int> states;

  static NPC_BOOL OnData(NPC_PVOID user, NPC_BYTE* data, NPC_INT len) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lk(s->mu);
    s->packets.emplace_back(data, data + len);
    return NPC_TRUE;
  }
  static void OnState(NPC_PVOID user, NPC_INT state) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lk(s->mu);
    s->states.push_back(state);
  }
  size_t PacketCount() {
    std::lock_guard<std::mutex> lk(mu);
    return packets.size();
  }
  bool SawState(int state, size_t from = 0) {
    std::lock_guard<std::mutex> lk(mu);
    for (size_t i = from; i < states.size(); ++i)
      if (states[i] == state) return true;
    return false;
  }
  size_t StateCount() {
    std::lock_guard<std::mutex> lk(mu);
    return states.size();
  }
};

struct Answer {
  NPC_INT rc = 99;
  NPC_INT result = -99;
  std::string body;
};

Answer Call(NPC_HANDLE c, NPC_DWORD func, const std::string& body, NPC_INT waitMs) {
  Answer a;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  a.rc = NPC_F_SMP_COM_TRANS_CallRemoteProcess(
      c, func, reinterpret_cast<const NPC_BYTE*>(body.data()), NPC_INT(body.size()), &a.result,
      &buf, &cap, &len, waitMs);
  if (a.rc == 0) a.body.assign(reinterpret_cast<char*>(buf), size_t(len));
  NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
  return a;
}

std::string Hex(const std::vector<NPC_BYTE>& b) {
  std::string s;
  char t[3];
  for (NPC_BYTE x : b) {
    std::snprintf(t, sizeof t, "%02x", x);
    s += t;
  }
  return s;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  }
  void TearDown() override {
    npc::Clock::UseReal();  // first: the stop joins a thread that may wait on the clock
    if (client_) NPC_F_SMP_COM_TRANS_StopClient(client_);
    if (nftTable_) npc::test::Sh("nft delete table ip transport_test");
  }
  NPC_HANDLE Start(CloudSim& sim) {
    client_ = NPC_F_SMP_COM_TRANS_StartClient("127.0.0.1", sim.port(), Sink::OnData, &sink_, 0);
    // The simulator has taken the connection before pushes are sent to it.
    if (client_) WaitReal([&] { return sim.Stat("conns") >= 1; }, 3000);
    return client_;
  }
  NPC_HANDLE StartEx(NPC_USHORT port, bool autoReconnect) {
    client_ = NPC_F_SMP_COM_TRANS_StartClientEx("127.0.0.1", port, Sink::OnData, &sink_,
                                                Sink::OnState, &sink_, autoReconnect);
    return client_;
  }
  // Every segment to or from the port vanishes (loopback passes output once
  // per direction).
  bool DropPort(NPC_USHORT port) {
    std::string p = std::to_string(port);
    nftTable_ = npc::test::Nft("table ip transport_test {\n chain out {\n"
                               "  type filter hook output priority 0;\n"
                               "  tcp dport " + p + " drop\n  tcp sport " + p + " drop\n }\n}\n");
    return nftTable_;
  }

  // Moves the manual clock on stepMs at a time, each step once the waiter
  // (the client's thread) waits on the clock again, until cond holds; false
  // when it does not within maxMs of clock time or the waiter stops waiting.
  static bool PumpUntil(const std::function<bool()>& cond, uint64_t maxMs,
                        uint64_t stepMs = 1000, const std::string& waiter = kWorker) {
    const uint64_t start = npc::Clock::NowMs();
    for (;;) {
      if (!WaitReal([&] { return npc::Clock::BlockedWaiters(waiter) > 0 || cond(); }, kPeerWaitMs))
        return false;
      if (cond()) return true;
      if (npc::Clock::NowMs() - start >= maxMs) return false;
      npc::Clock::Advance(stepMs);
    }
  }
  // Moves the manual clock on by ms, stepMs at a time, each step once the
  // client's thread waits; returns once it waits again after the last step,
  // so every step has been handled.
  static bool Run(uint64_t ms, uint64_t stepMs = 1000) {
    for (uint64_t moved = 0; moved < ms; moved += stepMs) {
      if (!npc::Clock::AwaitBlocked(kWorker, kPeerWaitMs)) return false;
      npc::Clock::Advance(std::min(stepMs, ms - moved));
    }
    return npc::Clock::AwaitBlocked(kWorker, kPeerWaitMs);
  }

  Sink sink_;
  NPC_HANDLE client_ = nullptr;
  bool nftTable_ = false;
};

TEST_F(TransportTest, NullHandleAndNoConnection) {
  EXPECT_EQ(Call(nullptr, kEcho, "x", 100).rc, -1);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(nullptr), 0);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_SendPacketData(nullptr, nullptr, 0, 0), 1);
  NPC_F_SMP_COM_TRANS_StopClient(nullptr);

  std::string longName(128, 'a');
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_StartClient(longName.c_str(), 1, nullptr, nullptr, 0), nullptr);

  // A closed port: the client runs, but is not connected.
  int closedPort = 0;
  int holder = npc::test::BindLoopbackPort(&closedPort);
  ASSERT_NE(StartEx(NPC_USHORT(closedPort), false), nullptr);
  ASSERT_TRUE(WaitReal([&] { return sink_.SawState(0); }, 3000));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(client_, kEcho, "x", 5000).rc, -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_SendRequData(client_, kEcho, nullptr, 0, nullptr, nullptr, 100),
            0);
  close(holder);
}

TEST_F(TransportTest, CallsReturnTheAnswerAndTheServersResult) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 1);
  Answer a = Call(client_, kEcho, "hello server", 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.body, "hello server");

  ASSERT_EQ(sim.Ctl("answer 0x3011d 1004 c0ffee"), "OK");
  a = Call(client_, kScripted, "", 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.result, 1004);
  EXPECT_EQ(a.body, "\xc0\xff\xee");

  // An empty answer body is a valid answer.
  ASSERT_EQ(sim.Ctl("answer 0x3011d 0 -"), "OK");
  a = Call(client_, kScripted, "q", 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, "");

  // An answer larger than one receive.
  std::string big(10000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  a = Call(client_, kEcho, big, 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, big);
  EXPECT_EQ(sink_.PacketCount(), 0u);

  // Waited calls carry bit 31; requests without an answer do not.
  NPC_DWORD id = 0, serial = 0;
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_SendRequData(client_, kSilent, nullptr, 0, &id, &serial, 1000), 1);
  EXPECT_EQ(id & 0x80000000u, 0u);
  const auto lines = sim.proc().LinesThrough(npc::test::Contains("func=0x20001"));
  ASSERT_FALSE(lines.empty());
  for (auto& line : lines) {
    size_t at = line.find("trans=0x");
    if (line.find("REQ func=0x10001") != std::string::npos && at != std::string::npos) {
      uint32_t trans = uint32_t(std::strtoul(line.c_str() + at + 6, nullptr, 16));
      EXPECT_NE(trans & 0x80000000u, 0u) << line;
    }
  }
}

TEST_F(TransportTest, AHostNameIsResolvedBeforeConnecting) {
  ASSERT_TRUE(npc::test::UseHostsFile("127.0.0.1 cloud.example.test\n"));
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  LogCapture logs;
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_StartClient("no-such.example.test", sim.port(), nullptr, nullptr,
                                            0),
            nullptr);
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_ConnectServer NPC_F_SYS_SOCKET_GetNetIpAddr fail."));
  client_ = NPC_F_SMP_COM_TRANS_StartClient("cloud.example.test", sim.port(), Sink::OnData, &sink_,
                                            0);
  ASSERT_NE(client_, nullptr);
  EXPECT_EQ(Call(client_, kEcho, "by name", 3000).rc, 0);
}

TEST_F(TransportTest, CodedAnswersAreDecoded) {
  CloudSim sim({"--coded"});
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  Answer a = Call(client_, kEcho, "coded both ways?", 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, "coded both ways?");
}

TEST_F(TransportTest, The513thConcurrentCallFindsNoSlotAndADropWakesEveryCaller) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  LogCapture logs;
  std::atomic<int> minus2{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < NPC_D_SMP_COM_TRANS_WAIT_SLOTS; ++i) {
    callers.emplace_back([&] {
      int rc = Call(client_, kSilent, "wait", 60000).rc;
      (rc == -2 ? minus2 : other)++;
    });
  }
  ASSERT_TRUE(WaitReal([&] { return sim.Stat("requests") == NPC_D_SMP_COM_TRANS_WAIT_SLOTS; },
                       20000));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(client_, kEcho, "one more", 5000).rc, -3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_CreateTrans no free pos."));

  // The server goes away: every waiting caller returns at once.
  t0 = std::chrono::steady_clock::now();
  sim.Ctl("close");
  for (auto& t : callers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(minus2.load(), NPC_D_SMP_COM_TRANS_WAIT_SLOTS);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 0);
}

TEST_F(TransportTest, ALateAnswerFindsNoSlot) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  LogCapture logs;
  ASSERT_EQ(sim.Ctl("delay 0x10001 400"), "OK");
  EXPECT_EQ(Call(client_, kEcho, "late", 100).rc, -5);
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_DoRecvTrans no find.", 3000));
  EXPECT_EQ(sink_.PacketCount(), 0u);
  ASSERT_EQ(sim.Ctl("delay 0x10001 0"), "OK");
  EXPECT_EQ(Call(client_, kEcho, "in time", 3000).rc, 0);
}

TEST_F(TransportTest, ServerHeartbeatsAreEchoedPlainAndNeverReachTheCallback) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  ASSERT_EQ(sim.Ctl("heartbeat"), "OK 1");
  ASSERT_TRUE(sim.proc().WaitForLine("HB_RESP coded=0 type=1", 3000));
  ASSERT_EQ(sim.Ctl("heartbeat coded"), "OK 1");
  ASSERT_TRUE(WaitReal([&] { return sim.Stat("hb_resp") == 2; }, 3000));
  // The event line follows the count; wait for it to come through the pipe.
  EXPECT_TRUE(WaitReal([&] { return sim.CountLines("HB_RESP coded=0 type=1") == 2; }, 3000));
  // A heartbeat answer from the server is ignored as well.
  ASSERT_EQ(sim.Ctl("push 1 1 0 0 0 -"), "OK 1");
  EXPECT_EQ(Call(client_, kEcho, "after", 3000).rc, 0);
  EXPECT_EQ(sink_.PacketCount(), 0u);
  EXPECT_EQ(sim.Stat("framing_errors"), 0);
}

TEST_F(TransportTest, PacketsOtherThanWaitedAnswersGoToTheDataCallback) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  LogCapture logs;
  // A response with bit 31 clear, a pushed request, and a coded push.
  ASSERT_EQ(sim.Ctl("push 1 0x3011d 0x12345678 7 0 aabb"), "OK 1");
  ASSERT_EQ(sim.Ctl("push 0 0x40001 0 0 0 -"), "OK 1");
  ASSERT_EQ(sim.Ctl("push 0 0x40002 5 6 0 0102 coded"), "OK 1");
  // A response with bit 31 set that nobody waits for is dropped.
  ASSERT_EQ(sim.Ctl("push 1 0x3011d 0x80000077 1 0 -"), "OK 1");
  ASSERT_TRUE(WaitReal([&] { return sink_.PacketCount() == 3; }, 3000));
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_DoRecvTrans no find.", 3000));
  std::lock_guard<std::mutex> lk(sink_.mu);
  ASSERT_EQ(sink_.packets.size(), 3u);
  // The callback gets the packet from offset 16 on: packet head and body.
  const auto& p0 = sink_.packets[0];
  ASSERT_EQ(p0.size(), 26u);
  EXPECT_EQ(npc::RdLe16(p0.data() + 2), 1);
  EXPECT_EQ(npc::RdLe32(p0.data() + 4), 0x3011Du);
  EXPECT_EQ(npc::RdLe32(p0.data() + 8), 0x12345678u);
  EXPECT_EQ(npc::RdLe32(p0.data() + 20), 2u);
  EXPECT_EQ(p0[24], 0xAA);
  EXPECT_EQ(npc::RdLe32(sink_.packets[1].data() + 4), 0x40001u);
  const auto& p2 = sink_.packets[2];
  ASSERT_EQ(p2.size(), 26u);
  EXPECT_EQ(npc::RdLe32(p2.data() + 4), 0x40002u);
  EXPECT_EQ(p2[24], 0x01);
  EXPECT_EQ(p2[25], 0x02);
}

TEST_F(TransportTest, CoalescedAndSplitPacketsAreHandledInOrder) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  // Two packets in one write.
  std::string two;
  for (int i = 1; i <= 2; ++i) {
    std::vector<NPC_BYTE> p(44);
    npc::WrLe32(p.data(), 0xFFFFFFFFu);
    npc::WrLe32(p.data() + 4, 44);
    npc::WrLe16(p.data() + 16, 0x0100);
    npc::WrLe32(p.data() + 20, 0x50000u + uint32_t(i));
    npc::WrLe32(p.data() + 36, 4);
    npc::WrLe32(p.data() + 40, uint32_t(i));
    two += Hex(p);
  }
  ASSERT_EQ(sim.Ctl("raw " + two), "OK 1");
  ASSERT_TRUE(WaitReal([&] { return sink_.PacketCount() == 2; }, 3000));
  {
    std::lock_guard<std::mutex> lk(sink_.mu);
    EXPECT_EQ(npc::RdLe32(sink_.packets[0].data() + 4), 0x50001u);
    EXPECT_EQ(npc::RdLe32(sink_.packets[1].data() + 4), 0x50002u);
  }
  // An answer cut in three pieces (inside the net head, inside the packet
  // head, the body) waits for its rest.
  ASSERT_EQ(sim.Ctl("fault split"), "OK");
  Answer a = Call(client_, kEcho, "split in three", 3000);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.body, "split in three");
  // Two answers held back and sent in one write.
  ASSERT_EQ(sim.Ctl("fault coalesce 2"), "OK");
  Answer b1, b2;
  std::thread t1([&] { b1 = Call(client_, kEcho, "first", 3000); });
  std::thread t2([&] { b2 = Call(client_, kEcho, "second", 3000); });
  t1.join();
  t2.join();
  EXPECT_EQ(b1.rc, 0);
  EXPECT_EQ(b1.body, "first");
  EXPECT_EQ(b2.rc, 0);
  EXPECT_EQ(b2.body, "second");
}

struct BrokenCase {
  const char* fault;
  const char* logText;
};

class BrokenStreamTest : public TransportTest,
                         public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenStreamTest, DropsTheLinkAndWakesTheCaller) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  LogCapture logs;
  ASSERT_EQ(sim.Ctl(std::string("fault ") + GetParam().fault), "OK");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(client_, kEcho, "broken", 20000).rc, -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 0);
  EXPECT_TRUE(logs.Has(GetParam().logText, 3000));
  EXPECT_EQ(sink_.PacketCount(), 0u);
  // Not reconnected by itself: only a requested reconnect brings it back.
  NPC_F_SMP_COM_TRANS_SetReConnect(client_);
  ASSERT_TRUE(WaitReal([&] { return NPC_F_SMP_COM_TRANS_CheckConnectState(client_) == 1; },
                       5000));
  EXPECT_EQ(Call(client_, kEcho, "again", 3000).rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenStreamTest,
    ::testing::Values(
        BrokenCase{"bad_magic", "NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error."},
        BrokenCase{"size 0", "NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error."},
        BrokenCase{"size 16", "NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error."},
        BrokenCase{"size 39", "NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error."},
        BrokenCase{"huge", "NPC_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error."},
        BrokenCase{"close_mid", "NPC_F_SMP_COM_TRANS_PR_DoTcpRecvEvent peer close."}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
      std::string n = info.param.fault;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

TEST_F(TransportTest, MoreThanFourMegabytesPendingDropTheLink) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  LogCapture logs;
  ASSERT_EQ(sim.Ctl("stall on"), "OK");
  std::vector<NPC_BYTE> body(1 << 20, 0x5A);
  int sends = 0;
  // The kernel's buffers fill first; then the client keeps the rest.
  while (NPC_F_SMP_COM_TRANS_CheckConnectState(client_) == 1 && sends < 200) {
    NPC_F_SMP_COM_TRANS_SendRequData(client_, kSilent, body.data(), NPC_INT(body.size()), nullptr,
                                     nullptr, 5);
    ++sends;
  }
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 0) << sends << " sends";
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_SendData pending data too large."));
  EXPECT_EQ(Call(client_, kEcho, "x", 100).rc, -2);
  sim.Ctl("stall off");
}

TEST_F(TransportTest, FirstConnectTriesFourSixAndEightSeconds) {
  ASSERT_TRUE(DropPort(9));
  LogCapture logs;
  npc::Clock::UseManual();
  const uint64_t t0 = npc::Clock::NowMs();
  std::atomic<bool> done{false};
  NPC_HANDLE started = nullptr;
  std::thread starter([&] {
    npc::Clock::SetWaiterName("first-connect");
    started = NPC_F_SMP_COM_TRANS_StartClient("127.0.0.1", 9, nullptr, nullptr, 0);
    done = true;
  });
  // Each try waits for its connect on the clock: a second at a time.
  const bool pumped = PumpUntil([&] { return done.load(); }, 60000, 1000, "first-connect");
  const uint64_t spent = npc::Clock::NowMs() - t0;
  npc::Clock::UseReal();  // a try still waiting then ends in real time
  starter.join();
  ASSERT_TRUE(pumped) << "StartClient did not return on the stepped clock";
  EXPECT_EQ(started, nullptr);
  EXPECT_GE(spent, 18000u);
  EXPECT_LT(spent, 20500u);
  auto tries = logs.Matching("NPC_F_SMP_COM_TRANS_PR_ConnectServer connect server time out");
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_NE(tries[0].find("(4000 ms), retry."), std::string::npos);
  EXPECT_NE(tries[1].find("(6000 ms), retry."), std::string::npos);
  EXPECT_NE(tries[2].find("(8000 ms), give up."), std::string::npos);
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_StartClient NPC_F_SMP_COM_TRANS_PR_ConnectServer fail."));
}

TEST_F(TransportTest, HeartbeatsStartOnlyAfterTheThreadsOwnConnect) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  npc::Clock::UseManual();
  npc::test::ClockWatchdog watchdog(kPeerWaitMs);  // the calls below are answered, not timed out
  ASSERT_NE(Start(sim), nullptr);
  ASSERT_TRUE(Run(65000));
  // The simulator reads the link in order: once the echo is answered, it
  // has counted every heartbeat sent before it.
  EXPECT_EQ(Call(client_, kEcho, "after 65 s", 3000).rc, 0);
  EXPECT_EQ(sim.Stat("hb_req"), 0) << "a first connection of StartClient sends no heartbeat";
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 1);
  NPC_F_SMP_COM_TRANS_SetReConnect(client_);
  // The thread takes the request in its next pass.
  ASSERT_TRUE(PumpUntil([&] { return sim.Stat("conns") == 1 && sim.CountLines("CONN") == 2; },
                        10000));
  ASSERT_TRUE(Run(65000));
  EXPECT_EQ(Call(client_, kEcho, "after 130 s", 3000).rc, 0);
  int hb = sim.Stat("hb_req");
  EXPECT_GE(hb, 2);
  EXPECT_LE(hb, 3);
  EXPECT_TRUE(WaitReal([&] { return sim.CountLines("HB_REQ coded=0") >= hb; }, kPeerWaitMs));
  // The heartbeat answers came before the echo's.
  EXPECT_EQ(sink_.PacketCount(), 0u) << "heartbeat answers are not handed on";
}

TEST_F(TransportTest, NinetySecondsOfSilenceDropTheLink) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  LogCapture logs;
  npc::Clock::UseManual();
  ASSERT_NE(StartEx(sim.port(), false), nullptr);
  ASSERT_TRUE(WaitReal([&] { return sink_.SawState(1); }, kPeerWaitMs));
  uint64_t t0 = npc::Clock::NowMs();  // the last packet "received" is the connect
  ASSERT_TRUE(DropPort(sim.port()));
  ASSERT_TRUE(PumpUntil([&] { return sink_.SawState(0); }, 120000));
  uint64_t silent = npc::Clock::NowMs() - t0;
  npc::Clock::UseReal();
  EXPECT_GE(silent, 89000u);
  EXPECT_LT(silent, 97000u);
  EXPECT_TRUE(logs.Has("NPC_F_SMP_COM_TRANS_PR_CheckHeartbeat heartbeat time out."));
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 0);
}

TEST_F(TransportTest, ReconnectsAfterTheServerRestarts) {
  npc::Clock::UseManual();  // stepped past the 4-second gap between attempts
  npc::test::ClockWatchdog watchdog(kPeerWaitMs);  // the calls below are answered, not timed out
  int port;
  {
    CloudSim sim;
    ASSERT_TRUE(sim.ok());
    port = sim.port();
    ASSERT_NE(StartEx(sim.port(), true), nullptr);
    ASSERT_TRUE(WaitReal([&] { return sink_.SawState(1); }, 3000));
    EXPECT_EQ(Call(client_, kEcho, "before", 3000).rc, 0);
  }
  ASSERT_TRUE(WaitReal([&] { return sink_.SawState(0); }, 3000));
  EXPECT_EQ(Call(client_, kEcho, "while down", 3000).rc, -2);
  size_t seen = sink_.StateCount();
  CloudSim again({"--port", std::to_string(port)}, false);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(PumpUntil([&] { return sink_.SawState(1, seen); }, 10000));
  EXPECT_EQ(Call(client_, kEcho, "after", 3000).rc, 0);
}

// The link lost and no reconnect asked for: the thread pauses on the clock
// between its passes. A stop ends the pause at once; the clock stands still
// throughout, as a test's manual clock does while it tears the client down.
TEST_F(TransportTest, AStopEndsTheThreadsPausesWithoutTheClockMoving) {
  npc::Clock::UseManual();
  {
    CloudSim sim;
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(StartEx(sim.port(), false), nullptr);
    ASSERT_TRUE(WaitReal([&] { return sink_.SawState(1); }, kPeerWaitMs));
  }
  ASSERT_TRUE(WaitReal([&] { return sink_.SawState(0); }, kPeerWaitMs));
  ASSERT_TRUE(npc::Clock::AwaitBlocked(kWorker, kPeerWaitMs));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    NPC_F_SMP_COM_TRANS_StopClient(client_);
    stopped = true;
  });
  const uint64_t clockAtStop = npc::Clock::NowMs();
  EXPECT_TRUE(WaitReal([&] { return stopped.load(); }, kPeerWaitMs))
      << "the stop waited for the clock";
  // Without the fix the stop waits until the clock moves: move it so that the
  // test can end.
  while (!stopped.load()) {
    npc::Clock::Advance(1000);
    usleep(2000);
  }
  stopper.join();
  client_ = nullptr;
  EXPECT_EQ(npc::Clock::NowMs(), clockAtStop);
}

TEST_F(TransportTest, ReconnectAttemptsComeAtMostEveryFourSeconds) {
  LogCapture logs;
  int closedPort = 0;
  int holder = npc::test::BindLoopbackPort(&closedPort);
  npc::Clock::UseManual();
  ASSERT_NE(StartEx(NPC_USHORT(closedPort), true), nullptr);
  ASSERT_TRUE(Run(17000));  // from the thread's first attempt on
  npc::Clock::UseReal();
  // The first at once, then at 4, 8, 12 and 16 s.
  size_t n = logs.Matching("NPC_F_SMP_COM_TRANS_PR_ThreadConnectServer connect server fail.").size();
  EXPECT_GE(n, 4u);
  EXPECT_LE(n, 5u);
  EXPECT_LE(logs.Matching("auto reconnect the server.").size(), 4u);
  close(holder);
}

struct TimerCount {
  std::atomic<int> runs{0};
  static void Tick(NPC_DWORD, NPC_PVOID user) { static_cast<TimerCount*>(user)->runs++; }
};

TEST_F(TransportTest, TimersRunOncePerSecond) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  npc::Clock::UseManual();
  ASSERT_NE(Start(sim), nullptr);
  TimerCount one, zero, three;
  ASSERT_TRUE(npc::Clock::AwaitBlocked(kWorker, kPeerWaitMs));  // its first pass is over
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 1, 11, TimerCount::Tick, &one), 1);
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 0, 10, TimerCount::Tick, &zero), 1);
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 3, 13, TimerCount::Tick, &three), 1);
  ASSERT_TRUE(Run(9500, 500));
  NPC_F_SMP_COM_TRANS_StopTimer(client_, 11);
  NPC_F_SMP_COM_TRANS_StopTimer(client_, 10);
  NPC_F_SMP_COM_TRANS_StopTimer(client_, 13);
  int a = one.runs, b = zero.runs, c = three.runs;
  EXPECT_GE(a, 8);
  EXPECT_LE(a, 10);
  EXPECT_GE(b, 9);  // period 0 is due at once, then once a second
  EXPECT_LE(b, 11);
  EXPECT_GE(c, 2);
  EXPECT_LE(c, 4);
  ASSERT_TRUE(Run(3000));
  EXPECT_EQ(one.runs, a);
  EXPECT_EQ(zero.runs, b);

  // 256 slots.
  for (int i = 0; i < NPC_D_SMP_COM_TRANS_TIMER_SLOTS; ++i)
    ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 100, NPC_DWORD(i), TimerCount::Tick, &one),
              1);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 100, 999, TimerCount::Tick, &one), 0);
}

// A callback held inside its call until the test lets it go.
struct HeldTimer {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  static void Tick(NPC_DWORD, NPC_PVOID user) {
    auto* h = static_cast<HeldTimer*>(user);
    std::unique_lock<std::mutex> lk(h->mu);
    h->entered++;
    h->cv.notify_all();
    h->cv.wait(lk, [&] { return h->release; });
  }
};

TEST_F(TransportTest, StopTimerWaitsForTheCallbackInProgress) {
  int closedPort = 0;
  int holder = npc::test::BindLoopbackPort(&closedPort);
  npc::Clock::UseManual();
  ASSERT_NE(StartEx(NPC_USHORT(closedPort), false), nullptr);
  HeldTimer held;
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 1, 5, HeldTimer::Tick, &held), 1);
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lk(held.mu);
        return held.entered == 1;
      },
      5000));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    NPC_F_SMP_COM_TRANS_StopTimer(client_, 5);
    stopped = true;
  });
  // While the callback runs, the stop does not return.
  EXPECT_FALSE(WaitReal([&] { return stopped.load(); }, 200));
  {
    std::lock_guard<std::mutex> lk(held.mu);
    held.release = true;
    held.cv.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(Run(3000));  // three timer seconds
  std::lock_guard<std::mutex> lk(held.mu);
  EXPECT_EQ(held.entered, 1);
  close(holder);
}

// Callbacks that stop timers on the client's thread: their own (no wait,
// no deadlock) and one due later in the same pass, which then never runs.
struct Stopper {
  NPC_HANDLE client = nullptr;
  std::atomic<int> runs{0};
  static void StopBoth(NPC_DWORD id, NPC_PVOID user) {
    auto* s = static_cast<Stopper*>(user);
    s->runs++;
    NPC_F_SMP_COM_TRANS_StopTimer(s->client, id);
    NPC_F_SMP_COM_TRANS_StopTimer(s->client, id + 1);
  }
};

TEST_F(TransportTest, ACallbackMayStopTimersItselfAndAStoppedTimerIsNotCalled) {
  int closedPort = 0;
  int holder = npc::test::BindLoopbackPort(&closedPort);
  npc::Clock::UseManual();
  ASSERT_NE(StartEx(NPC_USHORT(closedPort), false), nullptr);
  Stopper first;
  first.client = client_;
  TimerCount second;
  // Period 0: both are due in the thread's next pass (its first one is
  // over, the clock stands still meanwhile), the first one first.
  ASSERT_TRUE(npc::Clock::AwaitBlocked(kWorker, kPeerWaitMs));
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 0, 20, Stopper::StopBoth, &first), 1);
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 0, 21, TimerCount::Tick, &second), 1);
  ASSERT_TRUE(PumpUntil([&] { return first.runs.load() == 1; }, 5000));
  ASSERT_TRUE(Run(3000));
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 0);
  // Both slots are free again.
  for (int i = 0; i < NPC_D_SMP_COM_TRANS_TIMER_SLOTS; ++i)
    ASSERT_EQ(NPC_F_SMP_COM_TRANS_StartTimer(client_, 100, NPC_DWORD(100 + i), TimerCount::Tick,
                                             &second),
              1);
  close(holder);
}

// A server that reads only what the test takes: the client's backlog keeps
// only unsent bytes while ~18 MB pass through it, and nothing is lost.
TEST_F(TransportTest, WrittenBytesLeaveTheSendBacklog) {
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &sl);
  ASSERT_EQ(listen(lst, 4), 0);
  client_ =
      NPC_F_SMP_COM_TRANS_StartClient("127.0.0.1", ntohs(sa.sin_port), Sink::OnData, &sink_, 0);
  ASSERT_NE(client_, nullptr);
  int srv = accept(lst, nullptr, nullptr);
  ASSERT_GT(srv, 0);
  std::vector<NPC_BYTE> body(64 * 1024 - 40, 0x5A);
  const size_t packet = body.size() + 40;
  size_t sent = 0, got = 0;
  auto send = [&] {
    NPC_F_SMP_COM_TRANS_SendRequData(client_, kSilent, body.data(), NPC_INT(body.size()), nullptr,
                                     nullptr, 0);
    sent += packet;
  };
  auto read = [&](size_t n) {
    std::vector<char> buf(n);
    for (size_t have = 0; have < n;) {
      ssize_t r = recv(srv, buf.data() + have, n - have, 0);
      if (r <= 0) return false;
      have += size_t(r);
    }
    got += n;
    return true;
  };
  NPC_INT held = 0, unsent = 0;
  // The kernel's buffers fill, then a backlog of a megabyte builds up.
  while (unsent < (1 << 20) && sent < (64u << 20)) {
    send();
    ASSERT_TRUE(NPC_F_SMP_COM_TRANS_GetSendBacklog(client_, &held, &unsent));
  }
  ASSERT_GE(unsent, 1 << 20);
  // Each round the server takes a little less than the client adds, so the
  // backlog lasts while the client's thread writes from it.
  // A round adds nothing while 3 MiB wait: when the client's thread waits
  // for the processor, the test drains the kernel's buffers meanwhile, and
  // sending on would push the backlog past the 4 MiB guard.
  int withBacklog = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(NPC_F_SMP_COM_TRANS_GetSendBacklog(client_, &held, &unsent));
    EXPECT_EQ(held, unsent);  // nothing written is held
    EXPECT_LT(held, 4 << 20);
    withBacklog += unsent > 0;
    if (unsent < (3 << 20)) send();
    ASSERT_TRUE(read(60 * 1024));
  }
  EXPECT_GT(withBacklog, 0);  // a backlog was there while the bytes went through
  ASSERT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 1);
  ASSERT_TRUE(NPC_F_SMP_COM_TRANS_GetSendBacklog(client_, &held, &unsent));
  EXPECT_EQ(held, unsent);
  EXPECT_LT(held, 4 << 20) << got << " bytes went through";
  // Everything arrives, and the backlog is gone.
  ASSERT_TRUE(read(sent - got));
  EXPECT_TRUE(WaitReal(
      [&] {
        NPC_F_SMP_COM_TRANS_GetSendBacklog(client_, &held, &unsent);
        return held == 0;
      },
      3000));
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_CheckConnectState(client_), 1);
  close(srv);
  close(lst);
}

TEST_F(TransportTest, RawPacketsGoBehindANetHead) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  ASSERT_NE(Start(sim), nullptr);
  // A packet head and body of our own behind the 16-byte net head.
  std::vector<NPC_BYTE> p(28);
  npc::WrLe16(p.data(), 0x0100);
  npc::WrLe32(p.data() + 4, kEcho);
  npc::WrLe32(p.data() + 8, 0x00000042);
  npc::WrLe32(p.data() + 20, 4);
  std::memcpy(p.data() + 24, "raw!", 4);
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_SendPacketData(client_, p.data(), NPC_INT(p.size()), 1000), 1);
  // The echo answers with bit 31 clear: the data callback gets it.
  ASSERT_TRUE(WaitReal([&] { return sink_.PacketCount() == 1; }, 3000));
  std::lock_guard<std::mutex> lk(sink_.mu);
  EXPECT_EQ(npc::RdLe32(sink_.packets[0].data() + 8), 0x42u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sink_.packets[0].data() + 24), 4), "raw!");
}

TEST_F(TransportTest, SetServerAddrMovesTheLink) {
  CloudSim first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  npc::Clock::UseManual();
  npc::test::ClockWatchdog watchdog(kPeerWaitMs);  // the call below is answered, not timed out
  ASSERT_NE(StartEx(first.port(), true), nullptr);
  ASSERT_TRUE(WaitReal([&] { return sink_.SawState(1); }, kPeerWaitMs));
  EXPECT_EQ(NPC_F_SMP_COM_TRANS_SetServerAddr(client_, "127.0.0.1", second.port()), 1);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return second.Stat("conns") == 1 && NPC_F_SMP_COM_TRANS_CheckConnectState(client_) == 1;
      },
      10000));
  EXPECT_EQ(Call(client_, kEcho, "moved", 3000).rc, 0);
  EXPECT_EQ(second.Stat("requests"), 1);
}

TEST_F(TransportTest, DirectCall) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok());
  auto direct = [&](NPC_DWORD func, const std::string& body, int ms, std::string* out,
                    NPC_INT* result) {
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    int rc = NPC_F_SMP_COM_TRANS_DirectCallRemoteProcess(
        "127.0.0.1", sim.port(), func, reinterpret_cast<const NPC_BYTE*>(body.data()),
        NPC_INT(body.size()), result, &buf, &cap, &len, ms);
    if (rc == 0 && out) out->assign(reinterpret_cast<char*>(buf), size_t(len));
    NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
    return rc;
  };
  std::string out;
  NPC_INT result = -1;
  EXPECT_EQ(direct(kEcho, "one shot", 3000, &out, &result), 0);
  EXPECT_EQ(out, "one shot");
  EXPECT_EQ(result, 0);
  // A heartbeat ahead of the answer, in the same write, is answered.
  ASSERT_EQ(sim.Ctl("fault hb_first"), "OK");
  EXPECT_EQ(direct(kEcho, "after a heartbeat", 3000, &out, &result), 0);
  EXPECT_EQ(out, "after a heartbeat");
  EXPECT_TRUE(sim.proc().WaitForLine("HB_RESP coded=0 type=1", 3000));
  // An empty answer body, a broken stream and silence fail with 5.
  ASSERT_EQ(sim.Ctl("answer 0x3011d 0 -"), "OK");
  EXPECT_EQ(direct(kScripted, "x", 3000, nullptr, &result), 5);
  for (const char* f : {"fault bad_magic", "fault size 16", "fault size 0"}) {
    ASSERT_EQ(sim.Ctl(f), "OK");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(direct(kEcho, "x", 3000, nullptr, &result), 5) << f;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << f;
  }
  EXPECT_EQ(direct(kSilent, "x", 300, nullptr, &result), 5);
  // Nobody listening: no connection within the budget.
  sim.proc().Stop();
  EXPECT_EQ(direct(kEcho, "x", 300, nullptr, &result), 3);
}

}  // namespace
