// Finding the user's account server, in a private network namespace: the
// UDP query to the cloud server rotating over the three addresses of a name
// (captured with tshark and checked by an independent reader: checksum,
// head, front, fields), the TCP and UDP which-server queries with their
// failure codes and decoy answers, the user-exists query over its parser,
// and the connection test. Time runs on a manual clock where a query waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_AuthQuery.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/ClockSteps.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::ControlLine;
using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::Matching;
using npc::test::StartsWith;

namespace {

// All the simulated cloud servers listen on this one port, each on its own loopback address,
// because the query takes a single port for all the addresses of a name.
constexpr int kCloudPort = 18301;

// The static installs the hosts file once per process and keeps the result, so a failed first
// attempt fails each later caller too. cloud3.test has three addresses for the rotation;
// cloud1.test has one, so the searches through it don't depend on the time.
bool Hosts() {
  static const bool ok = npc::test::UseHostsFile(
      "127.0.0.2 cloud3.test\n127.0.0.3 cloud3.test\n127.0.0.4 cloud3.test\n"
      "127.0.0.2 cloud1.test\n");
  return ok;
}

// A tshark capture of the UDP datagrams to one port, as text lines.
class Capture {
 public:
  // Starts tshark in the background and keeps its process id from the shell's $!, which Stop
  // needs. With -l each line is flushed as it is printed; without it the polling in this class
  // would see the output late. Create the object before the traffic to be captured.
  explicit Capture(int port) : port_(port) {
    dir_ = npc::test::MakeScratchDir("authquery-" + std::to_string(getpid()));
    out_ = dir_ + "/cap.txt";
    const std::string err = dir_ + "/cap.err", pid = dir_ + "/cap.pid";
    npc::test::Sh("rm -f " + out_ + " " + err);
    npc::test::Sh("tshark -l -n -i lo -f 'udp dst port " + std::to_string(port) +
                  "' -T fields -e ip.dst -e udp.dstport -e udp.payload > " + out_ + " 2> " + err +
                  " & echo $! > " + pid);
    std::ifstream(pid) >> pid_;
    // Running once a probe shows up in the output.
    for (int i = 0; i < 400 && !ok_; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(port));
      to.sin_addr.s_addr = htonl(0x7F000009);
      sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ok_ = Text().find("127.0.0.9") != std::string::npos;
    }
  }
  ~Capture() { Stop(); }
  bool ok() const { return ok_; }
  void Stop() {
    // Waits until the process is gone, so the output file no longer grows when Queries reads it.
    // Clearing pid_ makes a second call harmless, which matters because the destructor calls Stop
    // again after a test has done so.
    if (pid_ > 0) {
      npc::test::Sh("kill " + std::to_string(pid_) + " 2>/dev/null; while kill -0 " +
                    std::to_string(pid_) + " 2>/dev/null; do sleep 0.05; done");
      pid_ = 0;
    }
  }
  // Waits (real time, up to 10 s) until n datagrams to the port other than
  // the probes are in the output.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 200; ++i) {
      size_t got = 0;
      std::istringstream in(Text());
      // The tab between the fields must be there, so an empty line or one whose first field is
      // still being written isn't counted.
      for (std::string l; std::getline(in, l);)
        if (l.rfind("127.0.0.9", 0) != 0 && l.find('\t') != std::string::npos) ++got;
      if (got >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Reads the file from the start on each call, so the polling loops see what tshark has added
  // since.
  std::string Text() {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The reader's JSON lines of the queries (probes left out).
  std::vector<std::string> Queries() {
    // The reader gets the whole output file, probes included, and the probes are dropped from its
    // JSON by their destination. A failing reader marks the test as failed, but the lines it did
    // print are still returned.
    int status = -1;
    const std::string json = npc::test::RunCapture(
        "python3 " + npc::test::PeersDir() + "/p2p_server/read_auth_queries.py " + out_ +
            " --port " + std::to_string(port_),
        &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> out;
    std::istringstream in(json);
    for (std::string l; std::getline(in, l);)
      if (l.find("\"dst\": \"127.0.0.9\"") == std::string::npos) out.push_back(l);
    return out;
  }

 private:
  int port_;
  std::string dir_, out_;
  int pid_ = 0;
  bool ok_ = false;
};

// A plain text search for flat, one-line JSON, not a parser: it needs exactly one space after the
// colon and ends the value at the first comma or brace, so a string holding either is cut. From
// "len": 248, it returns 248; a quoted value loses its quotes, and a missing key gives an empty
// string.
std::string Field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = json.find_first_of(",}", at);
  std::string v = json.substr(at, end - at);
  if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::unique_ptr<PeerProcess> Cloud(const char* host, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--host", host, "--port", std::to_string(kCloudPort)};
  args.insert(args.end(), more.begin(), more.end());
  auto p = std::make_unique<PeerProcess>("p2p_server/main.py", args, false);
  EXPECT_TRUE(p->started());
  return p;
}

class AuthQueryTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves a test early, so a manual clock never carries over into
  // the next test.
  void TearDown() override { npc::Clock::UseReal(); }
  // Each account server knows the user tester; the caller's options follow that one. In these
  // tests port(0) is the service port and port(1) the one ControlLine talks to.
  std::unique_ptr<PeerProcess> Account(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--user", "tester:pw"});
    auto p = std::make_unique<PeerProcess>("account_server/main.py", args);
    EXPECT_TRUE(p->started());
    return p;
  }
  bool SimSaw(PeerProcess& p, const std::string& prefix) { return p.WaitForLine(StartsWith(prefix)); }
};

TEST_F(AuthQueryTest, ThreeAddressesAreAskedSixTimesInTurnFromTheTimeIndex) {
  ASSERT_TRUE(Hosts());
  NPC_NEED_TOOL(npc::test::HaveTool("tshark"), "tshark");
  _NPC_S_SYS_IPADDR* table = nullptr;
  NPC_INT n = 0;
  ASSERT_EQ(NPC_F_SYS_SOCKET_GetDomainIpAddrTable("cloud3.test", &table, &n), 0);
  // The expected order comes from the same lookup table, not from the hosts file, so the test
  // doesn't rely on how the resolver sorts the addresses. The table belongs to the caller and is
  // released with free.
  std::vector<std::string> order;
  for (int i = 0; i < n; ++i) order.emplace_back(table[i].szIpaddr);
  free(table);
  ASSERT_EQ(order.size(), 3u);
  std::vector<std::unique_ptr<PeerProcess>> clouds;
  // The servers leave the query unanswered; a reply would end it before all six sends were made.
  for (const char* h : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    clouds.push_back(Cloud(h, {"--fault", "silent:0x140005"}));
  for (int start : {1, 2}) {
    SCOPED_TRACE(start);
    Capture cap(kCloudPort);
    ASSERT_TRUE(cap.ok()) << "tshark did not start";
    // A manual clock, moved in 100 ms steps whenever the query waits on it.
    npc::Clock::UseManual();
    npc::Clock::SetWallTime(3000 + start);  // index: seconds modulo 3
    std::atomic<bool> done{false};
    NPC_INT ret = -1;
    // The query blocks on the manual clock, so it needs its own thread while this one moves the
    // time. It sets its waiter name first, since AwaitBlocked finds it by that name. ret is a
    // plain variable and is read only after the join.
    std::thread query([&] {
      npc::Clock::SetWaiterName("quas");
      char addr[16] = {};
      NPC_USHORT port = 0;
      ret = NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer("cloud3.test", kCloudPort, "tester",
                                                        "second-text", addr, &port);
      done = true;
    });
    // Time moves only while the query is waiting, so no send is skipped by a clock that runs ahead
    // of it. A round in which AwaitBlocked gives up isn't counted as a step. The limit of 200
    // steps checked below is 20 s of clock time.
    int steps = 0;
    while (!done && steps < 1000) {
      if (npc::Clock::AwaitBlocked("quas", 200)) {
        npc::Clock::Advance(100);
        ++steps;
      }
    }
    query.join();
    EXPECT_EQ(ret, 2);
    EXPECT_LE(steps, 200) << "six sends about two seconds apart";
    npc::Clock::UseReal();
    // tshark prints with a delay, so the capture is stopped only after six queries have shown up.
    // WaitFor accepts more than six; the exact size check below catches an extra send.
    EXPECT_TRUE(cap.WaitFor(6));
    cap.Stop();
    auto q = cap.Queries();
    ASSERT_EQ(q.size(), 6u) << cap.Text();
    for (size_t i = 0; i < q.size(); ++i) {
      SCOPED_TRACE(q[i]);
      // With start 2 the wall time is 3002, and 3002 % 3 = 2, so the expected indexes are 2, 0, 1,
      // 2, 0, 1. With start 1 they are 1, 2, 0, 1, 2, 0.
      EXPECT_EQ(Field(q[i], "dst"), order[(size_t(start) + i) % 3]);
      EXPECT_EQ(Field(q[i], "len"), "248");
      EXPECT_EQ(Field(q[i], "checksum_ok"), "true");
      EXPECT_EQ(Field(q[i], "head_ok"), "true");
      EXPECT_EQ(Field(q[i], "front_ok"), "true");
      EXPECT_EQ(Field(q[i], "func"), std::to_string(0x140005));
      EXPECT_EQ(Field(q[i], "user"), "tester");
      EXPECT_EQ(Field(q[i], "text"), "second-text");
    }
  }
  for (auto& c : clouds)
    for (const auto& l : c->LinesPrinted()) EXPECT_EQ(l.rfind("BAD", 0), std::string::npos) << l;
}

struct SearchCase {
  const char* what;
  const char* fault;  // the which-server call's result at the account server
  // What the whole search returns, which is not the server's own result: 3 and 5 both become 101,
  // while 22 and 15 both become 17.
  int want;
};

TEST_F(AuthQueryTest, FullSearchResults) {
  ASSERT_TRUE(Hosts());
  auto acct = Account({"--elsewhere", "moved=203.0.113.5"});
  // The search has two stages: the cloud server hands out the account server's address, then that
  // account server is asked which server holds the user.
  auto cloud = Cloud("127.0.0.2", {"--auth", "127.0.0.1:" + std::to_string(acct->port(0))});
  ControlLine ctl(acct->port(1));
  char addr[16] = {};
  NPC_USHORT port = 0;
  // Same server: the address the cloud server gave; another: the one named.
  ASSERT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer("cloud1.test", kCloudPort, "tester", "t",
                                                        addr, &port),
            0);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(port, acct->port(0));
  ASSERT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer("cloud1.test", kCloudPort, "moved", "t",
                                                        addr, &port),
            0);
  EXPECT_STREQ(addr, "203.0.113.5");
  EXPECT_EQ(port, acct->port(0)) << "the port stays the cloud server's";
  EXPECT_TRUE(SimSaw(*cloud, "QUERY_AUTH_UDP moved t TO 127.0.0.2"));
  const SearchCase cases[] = {
      {"no such user", "3", 101}, {"no such user (5)", "5", 101}, {"empty user", "22", 17},
      {"user format", "15", 17},  {"packet format", "21", 12},    {"other", "99", 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A failure answer with a body (the one-shot call refuses an empty one).
    ASSERT_EQ(ctl.Cmd(std::string("answer 0x3011D ") + k.fault + " " + std::string(168, '0'))
                  .rfind("OK", 0),
              0u);
    EXPECT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer("cloud1.test", kCloudPort, "tester", "t",
                                                          addr, &port),
              k.want);
  }
  // This name isn't in the hosts file, so the search fails at the lookup, with a code of its own,
  // before any server is asked.
  EXPECT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserAtAuthServer("nowhere.test", kCloudPort, "tester", "t",
                                                        addr, &port),
            16);
}

TEST_F(AuthQueryTest, TcpWhichServerAndItsShortAnswer) {
  auto acct = Account({"--elsewhere", "moved=203.0.113.5"});
  ControlLine ctl(acct->port(1));
  const NPC_USHORT p = NPC_USHORT(acct->port(0));
  NPC_INT same = -1;
  char text[32], addr[16];
  ASSERT_EQ(NPC_F_MPI_MON_RTS_QueryUserOfAuthSrvAddr("127.0.0.1", p, "moved", &same, text, addr), 0);
  EXPECT_EQ(same, 0);
  EXPECT_STREQ(addr, "203.0.113.5");
  // 83 bytes, one fewer than the body used in the full search test. The result sent is 0, so the 3
  // comes from the short body and not from the server.
  std::string hex(83 * 2, '0');
  ASSERT_EQ(ctl.Cmd("answer 0x3011D 0 " + hex).rfind("OK", 0), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr("127.0.0.1", p, "moved", &same, text, addr), 3);
  // The body is far too short here as well, yet 7 comes back: a server failure is reported ahead
  // of the length check.
  ASSERT_EQ(ctl.Cmd("answer 0x3011D 7 00").rfind("OK", 0), 0u);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_QueryUserOfAuthSrvAddr("127.0.0.1", p, "moved", &same, text, addr), 7);
}

TEST_F(AuthQueryTest, UdpWhichServerTakesOnlyTheMatchingAnswerFromTheServer) {
  NPC_NEED_TOOL(npc::test::HaveTool("tshark"), "tshark");
  auto acct = Account({"--udp", "decoys", "--elsewhere", "moved=203.0.113.5"});
  const NPC_USHORT p = NPC_USHORT(acct->port(0));
  // The capture needs the port the account server was given, so it starts after the server. It
  // sees only datagrams sent to that port, not the replies to the query.
  Capture cap(p);
  ASSERT_TRUE(cap.ok());
  NPC_INT same = -1;
  char text[32] = {}, addr[16] = {};
  ASSERT_EQ(NPC_F_MPI_MON_RTS_UdpQueryUserOfAuthSrvAddr("127.0.0.1", p, "moved", &same, text, addr),
            0);
  // Without proof that the decoys went out, the right address below would show nothing about their
  // being refused.
  EXPECT_TRUE(SimSaw(*acct, "UDP_DECOYS sent"));
  EXPECT_EQ(same, 0);
  EXPECT_STREQ(addr, "203.0.113.5") << "neither the other transaction nor the other port";
  EXPECT_STREQ(text, "text-of-moved");
  EXPECT_TRUE(cap.WaitFor(1));
  cap.Stop();
  auto q = cap.Queries();
  std::vector<std::string> requests;
  // 152 is the length of the UDP query. Exactly one such datagram means the query was not sent a
  // second time.
  for (const auto& l : q)
    if (Field(l, "len") == "152") requests.push_back(l);
  ASSERT_EQ(requests.size(), 1u) << cap.Text();
  EXPECT_EQ(Field(requests[0], "checksum_ok"), "true");
  EXPECT_EQ(Field(requests[0], "head_ok"), "true");
  EXPECT_EQ(Field(requests[0], "front_ok"), "true");
  EXPECT_EQ(Field(requests[0], "func"), std::to_string(0x30120));
  EXPECT_EQ(Field(requests[0], "user"), "moved");
  for (const auto& l : acct->LinesPrinted()) EXPECT_EQ(l.rfind("BAD_INPUT", 0), std::string::npos) << l;
}

TEST_F(AuthQueryTest, UdpWhichServerWithoutAnswerEndsAfterTwentySeconds) {
  // A manual clock, moved in 500 ms steps (inside the 2 s between sends)
  // whenever the query waits on it.
  npc::Clock::UseManual();
  std::atomic<bool> done{false};
  NPC_INT ret = -1;
  std::thread query([&] {
    npc::Clock::SetWaiterName("quas-udp");
    NPC_INT same = -1;
    char text[32], addr[16];
    ret = NPC_F_MPI_MON_CLT_UdpQueryUserOfAuthSrvAddr("127.0.0.1", 9, "u", &same, text, addr);
    done = true;
  });
  const int64_t waited =
      npc::test::StepClockUntil([&] { return done.load(); }, 500, 60000, {"quas-udp"});
  if (!done) npc::Clock::Advance(1000000000);  // ends the query's wait: the test fails below
  query.join();
  npc::Clock::UseReal();
  EXPECT_EQ(ret, 107);
  // Time moves in 500 ms steps, so the end can be noticed up to one step after the 20 s limit,
  // hence the upper bound of 20500.
  EXPECT_GE(waited, 20000);
  EXPECT_LE(waited, 20500);
}

TEST_F(AuthQueryTest, UserExistsAndTheHeartbeatOnTheWay) {
  // The 300 ms delay holds the answer back, leaving room for the heartbeat to arrive while the
  // query is still waiting.
  auto acct = Account({"--delay", "0x3011C:300"});
  ControlLine ctl(acct->port(1));
  const NPC_USHORT p = NPC_USHORT(acct->port(0));
  NPC_INT exists = -1;
  // Waits for the request to appear in the server's log before asking for the heartbeat, so it is
  // sent on the query's open connection.
  std::thread hb([&] {
    if (SimSaw(*acct, "REQ func=0x3011c")) ctl.Cmd("heartbeat");
  });
  ASSERT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist("127.0.0.1", p, "tester", &exists), 1);
  hb.join();
  EXPECT_EQ(exists, 1);
  EXPECT_TRUE(SimSaw(*acct, "HB_RESP"));
  // The return value says whether the query worked and exists holds the answer: an unknown user
  // gives 1 with exists 0, while a failed connection gives 0.
  ASSERT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist("127.0.0.1", p, "ghost", &exists), 1);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(NPC_F_MPI_MON_PR_QUAS_QueryUserIfExist("127.0.0.1", 1, "tester", &exists), 0);
  // The connection test.
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ConnectAuthSrvTest("127.0.0.1", p, 2000), 1);
  EXPECT_EQ(NPC_F_MPI_MON_CLT_ConnectAuthSrvTest("127.0.0.1", 1, 2000), 0);
}

// ---- the readers
std::vector<uint8_t> Packet(uint32_t func, uint16_t type, const std::vector<uint8_t>& body,
                            uint32_t lengthField = 0) {
  std::vector<uint8_t> p(40 + body.size(), 0);
  npc::WrLe32(p.data(), 0xFFFFFFFF);
  // A lengthField of 0 means the true size, such as 76 for a 36-byte body; other values go in as
  // given to build packets with a wrong length.
  npc::WrLe32(p.data() + 4, lengthField ? lengthField : uint32_t(p.size()));
  npc::WrLe16(p.data() + 16, 0x0100);
  npc::WrLe16(p.data() + 18, type);
  npc::WrLe32(p.data() + 20, func);
  npc::WrLe32(p.data() + 36, uint32_t(body.size()));
  std::copy(body.begin(), body.end(), p.begin() + 40);
  return p;
}

TEST(AuthQueryReaders, UserExistsBuffer) {
  // The exists flag is the last four bytes of the 36-byte body, at offset 32.
  std::vector<uint8_t> yes(36, 0);
  npc::WrLe32(yes.data() + 32, 1);
  const auto answer = Packet(0x3011C, 1, yes);
  const auto hb = Packet(1, 0, {});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int want;
    int exists;
    size_t replies;
  };
  std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
  std::vector<uint8_t> zeroLen = Packet(0x3011C, 1, yes, 0);
  // Packet reads a length of 0 as "use the true size", so the zero has to be written in
  // afterwards.
  npc::WrLe32(zeroLen.data() + 4, 0);
  // exists starts at -1, so a -1 here means the parser left it alone. The 40 reply bytes are one
  // heartbeat packet without a body. Half an answer is 50 of its 76 bytes, and 39 is one less than
  // the 40-byte front.
  std::vector<Case> cases = {
      {"answer", answer, 1, 1, 0},
      {"garbage first", [&] { auto v = garbage; v.insert(v.end(), answer.begin(), answer.end()); return v; }(), 1, 1, 0},
      {"heartbeat, then the answer", [&] { auto v = hb; v.insert(v.end(), answer.begin(), answer.end()); return v; }(), 1, 1, 40},
      {"half an answer", std::vector<uint8_t>(answer.begin(), answer.begin() + 50), 0, -1, 0},
      {"length 0 drops the buffer", zeroLen, 0, -1, 0},
      {"length 39", Packet(0x3011C, 1, yes, 39), 0, -1, 0},
      {"length of 1 MiB", Packet(0x3011C, 1, yes, 0x100000), 0, -1, 0},
      {"another function", Packet(0x30101, 1, yes), 0, -1, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    size_t len = k.bytes.size();
    int exists = -1;
    uint8_t replies[256];
    size_t rl = 0;
    EXPECT_EQ(NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer(k.bytes.data(), &len, &exists, replies,
                                                     sizeof replies, &rl),
              k.want);
    EXPECT_EQ(exists, k.exists);
    EXPECT_EQ(rl, k.replies);
    if (rl) {
      // Offset 18 holds the packet type: the heartbeat came in with 0, and its reply must carry 1.
      EXPECT_EQ(npc::RdLe16(replies + 18), 1) << "the heartbeat goes back as an answer";
    }
  }
}

TEST(AuthQueryReaders, DatagramsAndTheirAnswers) {
  uint8_t q[248];
  NPC_F_MPI_MON_PR_QUAS_BuildCloudQuery("tester", "txt", q);
  uint8_t head[28];
  std::memcpy(head, q, 28);
  // The checksum covers the 28-byte head with its own field set to zero, so that field is cleared
  // in a copy before the sum is compared.
  npc::WrLe16(head + 24, 0);
  EXPECT_EQ(npc::RdLe16(q + 24), NPC_F_SYS_CheckSum(head, 28));
  EXPECT_EQ(npc::RdLe16(q + 26), 248);
  // The sizes are nested: 248 bytes less the 28-byte head leave 220, and less the 40-byte front
  // leave 180.
  EXPECT_EQ(npc::RdLe32(q + 32), 220u);
  EXPECT_EQ(npc::RdLe32(q + 64), 180u);
  // An answer: the same front as a response with the address at 228.
  std::vector<uint8_t> a(q, q + 248);
  // The address and port lie beyond the 28 bytes the checksum covers, so writing them leaves it
  // valid.
  npc::WrFixedStr(a.data() + 228, 16, "10.1.2.3");
  npc::WrLe16(a.data() + 244, 8302);
  char addr[16];
  NPC_USHORT port = 0;
  EXPECT_TRUE(NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(a.data(), a.size(), addr, &port));
  EXPECT_STREQ(addr, "10.1.2.3");
  EXPECT_EQ(port, 8302);
  EXPECT_FALSE(NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(a.data(), 247, addr, &port)) << "length field";
  // Offset 60 is the result field; a value other than 0 gets the answer refused although its
  // address is well formed.
  npc::WrLe32(a.data() + 60, 5);
  EXPECT_FALSE(NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(a.data(), a.size(), addr, &port));

  uint8_t u[152];
  NPC_F_MPI_MON_PR_QUAS_BuildUdpQuery("tester", 0x1234, u);
  NPC_INT r = -1, same = -1;
  char text[32];
  // The query's own bytes serve as the answer, since the reader accepts them when the transaction
  // number matches. r starts at -1, so the 0 shows that it was really written. A number off by one
  // or a missing byte is refused.
  EXPECT_TRUE(NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(u, 152, 0x1234, &r, &same, text, addr));
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(u, 152, 0x1235, &r, &same, text, addr));
  EXPECT_FALSE(NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(u, 151, 0x1234, &r, &same, text, addr));
}

}  // namespace
