// The log-listen service and the log upload client against plain sockets
// and socat on loopback; the probe and back-off intervals run on the manual
// clock, the rest on a scaled one. Nothing there measures an interval, and a
// stall that the scaled clock stretches changes no result: it can bring the
// service's 5 s probe early, which closes only listeners whose peer has
// gone, or end its 2 s send wait, which only a full socket buffer starts
// (a listener of these tests is sent tens of kilobytes at most).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

// ---- connect() observer: the upload client's attempts against a refusing
// port leave no trace at the peer, so the test watches them here.
namespace {
std::atomic<int> g_watchPort{0};
std::mutex g_attemptMu;
std::vector<uint64_t> g_attempts;  // library-clock ms of each attempt
}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const struct sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
  if (addr && addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(addr);
    if (g_watchPort.load() != 0 && ntohs(sa->sin_port) == g_watchPort.load()) {
      std::lock_guard<std::mutex> lk(g_attemptMu);
      g_attempts.push_back(npc::Clock::NowMs());
    }
  }
  return real(fd, addr, len);
}

namespace {

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads from s until text appears, EOF, or realMs pass. Returns what came.
std::string ReadUntil(int s, const std::string& text, int realMs, bool* eof = nullptr) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  if (eof) *eof = false;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  return got;
}

// Connects the service's 100 listeners one by one; each counts as accepted
// once it receives a line logged after it connected.
void FillListeners(int port, std::vector<int>* socks) {
  for (int i = 0; i < NPC_D_LOG_MAX_LISTEN_CLIENTS; ++i) {
    int s = ConnectLoopback(port);
    ASSERT_GT(s, 0);
    socks->push_back(s);
    std::string probe = "probe " + std::to_string(i) + ".";
    std::string got;
    for (int k = 0; k < 250 && got.find(probe) == std::string::npos; ++k) {
      NPC_F_LOG_SR_ShowInfo(probe.c_str());
      got += ReadUntil(s, probe, 20);
    }
    ASSERT_NE(got.find(probe), std::string::npos) << "listener " << i;
  }
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    npc::Clock::UseScaled(20);
  }
  void TearDown() override {
    npc::Clock::UseReal();  // first: a stop joins threads that wait on the clock
    NPC_F_LOG_SR_StopLogService();
    NPC_F_LOG_SR_StopLogUpClient();
  }
};

TEST_F(LogServiceTest, HundredListenersReceiveLinesTheHundredFirstIsClosed) {
  ASSERT_EQ(NPC_F_LOG_SR_StartLogService(0), 1);
  EXPECT_EQ(NPC_F_LOG_SR_StartLogService(0), 1);  // already running
  int port = NPC_F_LOG_SR_GetLogServicePort();
  ASSERT_GT(port, 0);

  std::vector<int> socks;
  ASSERT_NO_FATAL_FAILURE(FillListeners(port, &socks));
  int extra = ConnectLoopback(port);
  ASSERT_GT(extra, 0);
  bool eof = false;
  for (int k = 0; k < 50 && !eof; ++k) {
    NPC_F_LOG_SR_ShowInfo("for the extra one.");
    ReadUntil(extra, "never", 100, &eof);
  }
  EXPECT_TRUE(eof) << "the 101st listener must be closed";
  close(extra);

  NPC_F_LOG_SR_WriteLog("to all hundred.", 2);
  for (int s : socks) {
    std::string got = ReadUntil(s, "to all hundred.\r\n", 3000);
    EXPECT_NE(got.find("[日志]  to all hundred.\r\n"), std::string::npos);
  }
  for (int s : socks) close(s);
}

TEST_F(LogServiceTest, ClosedListenerIsNoticedByTheProbeAndItsSlotReused) {
  ASSERT_EQ(NPC_F_LOG_SR_StartLogService(0), 1);
  int port = NPC_F_LOG_SR_GetLogServicePort();
  std::vector<int> socks;
  ASSERT_NO_FATAL_FAILURE(FillListeners(port, &socks));
  close(socks[0]);
  // No line is logged now: only the 5-second probe can notice the close. The
  // manual clock moves in 100 ms steps, each once the service thread is
  // blocked in its wait.
  npc::Clock::UseManual();
  auto steps = [](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(npc::Clock::AwaitBlocked("log-service"));
      npc::Clock::Advance(100);
    }
    ASSERT_TRUE(npc::Clock::AwaitBlocked("log-service"));
  };
  ASSERT_NO_FATAL_FAILURE(steps(60));
  int fresh = ConnectLoopback(port);
  ASSERT_GT(fresh, 0);
  ASSERT_NO_FATAL_FAILURE(steps(5));  // accepted in a pass of its own
  npc::Clock::UseScaled(20);          // lines reach the service through a timed queue
  bool eof = false;
  std::string got;
  for (int k = 0; k < 50 && got.find("welcome.") == std::string::npos && !eof; ++k) {
    NPC_F_LOG_SR_ShowInfo("welcome.");
    got += ReadUntil(fresh, "welcome.", 100, &eof);
  }
  EXPECT_FALSE(eof);
  EXPECT_NE(got.find("welcome."), std::string::npos);
  close(fresh);
  for (size_t i = 1; i < socks.size(); ++i) close(socks[i]);
}

// On the manual clock, moved in 500 ms steps while the client is blocked in
// its wait: the attempts come exactly 4, 6, 8, 10 and 10 s apart.
TEST_F(LogServiceTest, UploadClientBacksOffAgainstARefusingPort) {
  npc::Clock::UseManual();
  int port = 0;
  int holder = npc::test::BindLoopbackPort(&port, false);
  {
    std::lock_guard<std::mutex> lk(g_attemptMu);
    g_attempts.clear();
  }
  g_watchPort = port;
  uint64_t start = npc::Clock::NowMs();
  ASSERT_EQ(NPC_F_LOG_SR_StartLogUpClient("client", "id-1", "127.0.0.1", NPC_USHORT(port)), 1);
  // Until the sixth attempt (at 38 s) or 45 s of clock time.
  for (int i = 0; i < 90; ++i) {
    {
      std::lock_guard<std::mutex> lk(g_attemptMu);
      if (g_attempts.size() >= 6) break;
    }
    ASSERT_TRUE(npc::Clock::AwaitBlocked("log-upload")) << "step " << i;
    npc::Clock::Advance(500);
  }
  npc::Clock::UseReal();  // the client's wait ends, so the stop can join it
  NPC_F_LOG_SR_StopLogUpClient();
  g_watchPort = 0;
  close(holder);

  std::vector<uint64_t> at;
  {
    std::lock_guard<std::mutex> lk(g_attemptMu);
    at = g_attempts;
  }
  ASSERT_EQ(at.size(), 6u) << "attempts at 0, 4, 10, 18, 28 and 38 s";
  EXPECT_EQ(at[0], start);
  const uint64_t gaps[] = {4000, 6000, 8000, 10000, 10000};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(at[i + 1] - at[i], gaps[i]) << "gap " << i;
}

TEST_F(LogServiceTest, StartingTheUploadClientAgainReplacesTheFirst) {
  npc::Clock::UseReal();
  int port = 0;
  int ls = npc::test::BindLoopbackPort(&port, true);
  ASSERT_EQ(NPC_F_LOG_SR_StartLogUpClient("first", "one", "127.0.0.1", NPC_USHORT(port)), 1);
  int a = accept(ls, nullptr, nullptr);
  ASSERT_GT(a, 0);
  std::string hello = ReadUntil(a, std::string("one"), 3000);
  ASSERT_GE(hello.size(), 68u);
  const auto* h = reinterpret_cast<const uint8_t*>(hello.data());
  EXPECT_EQ(npc::RdLe32(h), 0xFF01EFFFu);
  EXPECT_EQ(npc::RdFixedStr(h + 4, 32), "first");
  EXPECT_EQ(npc::RdFixedStr(h + 36, 32), "one");

  ASSERT_EQ(NPC_F_LOG_SR_StartLogUpClient("second", "two", "127.0.0.1", NPC_USHORT(port)), 1);
  bool eof = false;
  ReadUntil(a, "never", 3000, &eof);
  EXPECT_TRUE(eof) << "the first client's connection is closed";
  int b = accept(ls, nullptr, nullptr);
  ASSERT_GT(b, 0);
  hello = ReadUntil(b, std::string("two"), 3000);
  ASSERT_GE(hello.size(), 68u);
  EXPECT_EQ(npc::RdFixedStr(reinterpret_cast<const uint8_t*>(hello.data()) + 4, 32), "second");
  NPC_F_LOG_SR_ShowInfo("after the switch.");
  EXPECT_NE(ReadUntil(b, "after the switch.\r\n", 3000).find("after the switch.\r\n"),
            std::string::npos);
  close(a);
  close(b);
  close(ls);
}

TEST_F(LogServiceTest, ALineOf3000BytesReachesASocatSinkIntact) {
  NPC_NEED_TOOL(npc::test::HaveTool("socat"), "socat");
  npc::Clock::UseReal();
  std::string dir = npc::test::MakeScratchDir("log_upload_sink");
  std::string out = dir + "/sink.bin";
  int port = 0;
  int holder = npc::test::BindLoopbackPort(&port, false);
  close(holder);
  std::string cmd = "socat -u TCP-LISTEN:" + std::to_string(port) +
                    ",bind=127.0.0.1,reuseaddr OPEN:" + out + ",creat,trunc & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  // Wait until socat listens.
  for (int i = 0; i < 200; ++i) {
    // Probing would use up socat's one connection; look at the table instead.
    std::ifstream tcp("/proc/net/tcp");
    std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    if (all.find(std::string("0100007F") + hexPort + " 00000000:0000 0A") != std::string::npos)
      break;
    usleep(10000);
  }
  std::string message;
  for (int i = 0; i < 3000; ++i) message.push_back(char('a' + i % 26));
  ASSERT_EQ(NPC_F_LOG_SR_StartLogUpClient("client", "sink-test", "127.0.0.1", NPC_USHORT(port)),
            1);
  NPC_F_LOG_SR_WriteLog(message.c_str(), 2);
  std::string data;
  for (int i = 0; i < 300; ++i) {
    std::ifstream f(out, std::ios::binary);
    data.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.find(message + "\r\n") != std::string::npos) break;
    usleep(10000);
  }
  NPC_F_LOG_SR_StopLogUpClient();
  kill(pid, SIGTERM);
  ASSERT_GE(data.size(), 68u);
  const auto* h = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_EQ(npc::RdLe32(h), 0xFF01EFFFu);
  EXPECT_EQ(npc::RdFixedStr(h + 4, 32), "client");
  EXPECT_EQ(npc::RdFixedStr(h + 36, 32), "sink-test");
  std::string lines = data.substr(68);
  EXPECT_NE(lines.find("    [日志]  " + message + "\r\n"), std::string::npos);
}

}  // namespace
