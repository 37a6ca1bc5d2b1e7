// The device net-port server against the cloud simulators: its monitor
// client's bus logs in at the peer-to-peer server, a mapping's port-relay
// camera reaches the device over the TCP relay, whose device end carries
// every link to a socat echo standing for the device's service. A TCP
// client of the mapped local port gets its bytes back; deleting the
// mapping ends it. Runs inside the NAT test network (tests/net/natnet-run).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevNetPort.h"
#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

const char* kServerIp = "10.252.0.2";
constexpr int kEchoPort = 47110;
const char* kDev = "epmy-dev";

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

// A socat echo in the servers' namespace: the service behind the device.
class Echo {
 public:
  Echo() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string ns = Net() + "-s";
      const std::string listen = "TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=" + kServerIp +
                                 ",reuseaddr,fork";
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "socat", listen.c_str(), "EXEC:cat",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string probe = "ip netns exec " + Net() + "-s bash -c 'exec 3<>/dev/tcp/" +
                              kServerIp + "/" + std::to_string(kEchoPort) + "' 2>/dev/null";
    for (int i = 0; i < 300 && !(up_ = Sh(probe) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Echo() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until want bytes came, the peer closed, or 20 s passed.
std::string Read(int fd, size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) got.append(buf, size_t(r));
    if (r == 0) break;
  }
  return got;
}

// True once the peer closed the connection (end of file or reset).
bool Closed(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A port nothing listens on at the moment.
NPC_USHORT FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  NPC_USHORT port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

size_t Mappings(const _NPC_MPI_MON_DNP_MCSERVER_DATA* s) {
  size_t n = 0;
  for (auto* m : s->portMap) n += m != nullptr;
  return n;
}

// The client environment of ClientEnvFixture (files and credentials in
// memory) on the real protocol bus.
class DevNetPortCloud : public ClientEnvFixture {
 protected:
  void SetUp() override {
    ClientEnvFixture::SetUp();
    NPC_F_MPI_MON_CLT_PR_SetBusOps(nullptr);
  }
  // The cloud with the device behind its NAT: the relay bridges the
  // device's links to the socat echo; serverArgs go to the cloud server.
  void StartCloud(const std::vector<std::string>& serverArgs) {
    ASSERT_FALSE(Net().empty());
    echo = std::make_unique<Echo>();
    ASSERT_TRUE(echo->up());
    relay = std::make_unique<PeerProcess>(
        "relay_server.py", std::vector<std::string>{"--netns", Net() + "-s", "--host", kServerIp,
                                                    "--bridge", std::string(kServerIp) + ":" +
                                                                    std::to_string(kEchoPort)});
    ASSERT_TRUE(relay->started());
    std::vector<std::string> a = {
        "--netns", Net() + "-s", "--host", kServerIp, "--auth", std::string(kServerIp) + ":8300",
        "--relay", std::string(kServerIp) + ":" + std::to_string(relay->port(0)), "--udp-relay",
        std::string(kServerIp) + ":" + std::to_string(relay->port(1)), "--relay-direct", kDev,
        "--dev-mode", std::string(kDev) + "=3"};
    a.insert(a.end(), serverArgs.begin(), serverArgs.end());
    server = std::make_unique<PeerProcess>("p2p_server/main.py", a);
    ASSERT_TRUE(server->started());
    agent = std::make_unique<PeerProcess>(
        "p2p_device.py",
        std::vector<std::string>{"--server",
                                 std::string(kServerIp) + ":" + std::to_string(server->port(0)),
                                 "--id", kDev, "--netns", Net() + "-d1"});
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(server->WaitForLine(std::string("DEVICE ") + kDev, 10000));
  }
  // Stopped in the reverse order of their start.
  void TearDown() override {
    agent.reset();
    server.reset();
    relay.reset();
    echo.reset();
    ClientEnvFixture::TearDown();
  }
  std::unique_ptr<Echo> echo;
  std::unique_ptr<PeerProcess> relay, server, agent;
};

TEST_F(DevNetPortCloud, MappedPortCarriesBytesToTheDeviceUntilDeleted) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  ASSERT_NO_FATAL_FAILURE(StartCloud({"--state", std::string(kDev) + "=1"}));

  auto* s = NPC_F_MPI_MON_DNP_CreateDevNetPortServer(kServerIp, NPC_USHORT(server->port(0)), "user",
                                                     "pw");
  ASSERT_NE(s, nullptr);
  // A chosen port: the bus's cloud login is awaited first.
  NPC_USHORT port = 0;
  ASSERT_EQ(NPC_F_MPI_MON_DNP_AddPort(s, kDev, &port, 20000), 0);
  EXPECT_EQ(NPC_F_MPI_MON_DNP_CheckSrvConnState(s), 2);
  // The cloud's device states fill the list; the answer's second word is
  // the result.
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, "no-such-dev"));
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_AddDev(s, kDev));
  NPC_INT result = -1;
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_RequQueryDevState(s, &result, 10000));
  EXPECT_EQ(result, 30);
  NPC_DWORD state = 99;
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, kDev, &state));
  EXPECT_EQ(state, 1u);
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_DevState_GetDevState(s, "no-such-dev", &state));
  EXPECT_EQ(state, 0u);
  EXPECT_TRUE(server->WaitForLine(std::string("QUERY_DEV_STATE"), 1000));
  // The logged-in bus has its server flag: the client's LAN search starts.
  NPC_HANDLE search = NPC_F_MPI_MON_CLT_StartSearchDevEx(s->hMonClient, 1, 2);
  EXPECT_NE(search, nullptr);
  NPC_F_MPI_MON_CLT_StopSearchDev(search);
  EXPECT_GE(port, 32300);
  EXPECT_LE(port, 43298);
  EXPECT_EQ(Mappings(s), 1u);

  int c1 = Dial(port);
  ASSERT_GE(c1, 0) << "the mapped port listens on 127.0.0.1";
  const std::string hello = "bytes through the cloud and back";
  ASSERT_EQ(::send(c1, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  EXPECT_EQ(Read(c1, hello.size()), hello);
  // A second client has a link of its own through the same mapping.
  int c2 = Dial(port);
  ASSERT_GE(c2, 0);
  std::string big(20000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_EQ(::send(c2, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
  EXPECT_EQ(Read(c2, big.size()), big);
  EXPECT_TRUE(relay->WaitForLine("LINK_DATA", 1000));

  // Deleting the mapping closes its clients and its listener.
  NPC_F_MPI_MON_DNP_DelPort(s, port);
  EXPECT_EQ(Mappings(s), 0u);
  EXPECT_TRUE(Closed(c1));
  EXPECT_TRUE(Closed(c2));
  ::close(c1);
  ::close(c2);
  EXPECT_LT(Dial(port), 0) << "nothing listens on the deleted mapping's port";
  EXPECT_TRUE(relay->WaitForLine("LINK_DISCONNECT", 5000));

  // A port given by the caller, and the relay's destination carried to the
  // device's end.
  NPC_USHORT fixed = FreePort();
  const NPC_USHORT asked = fixed;
  ASSERT_EQ(NPC_F_MPI_MON_DNP_AddPortByDestAddr(s, kDev, "10.1.2.3", 554, &fixed, 20000), 0);
  EXPECT_EQ(fixed, asked);
  EXPECT_TRUE(relay->WaitForLine("10.1.2.3:554", 5000));
  int c3 = Dial(fixed);
  ASSERT_GE(c3, 0);
  ASSERT_EQ(::send(c3, "fixed", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(Read(c3, 5), "fixed");
  NPC_F_MPI_MON_DNP_DelPort(s, fixed);
  EXPECT_TRUE(Closed(c3));
  ::close(c3);

  // A device the cloud does not know: the connect's code plus 63000, and no
  // mapping is left behind.
  NPC_USHORT other = 0;
  NPC_INT r = NPC_F_MPI_MON_DNP_AddPort(s, "no-such-dev", &other, 20000);
  EXPECT_GT(r, NPC_D_MPI_MON_DNP_CONNECT_FAIL);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Mappings(s), 0u);

  // A mapping left at destruction goes with the server.
  NPC_USHORT left = 0;
  ASSERT_EQ(NPC_F_MPI_MON_DNP_AddPort(s, kDev, &left, 20000), 0);
  int c4 = Dial(left);
  ASSERT_GE(c4, 0);
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(s);
  EXPECT_TRUE(Closed(c4));
  ::close(c4);
  EXPECT_LT(Dial(left), 0);
}

TEST_F(DevNetPortCloud, ConnectionWithoutPortCarriesTransparentData) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));

  auto* s = NPC_F_MPI_MON_DNP_CreateDevNetPortServer(kServerIp, NPC_USHORT(server->port(0)), "user",
                                                     "pw");
  ASSERT_NE(s, nullptr);
  _NPC_MPI_MON_DNP_PORT_MAP_DATA* m = NPC_F_MPI_MON_DNP_ConnDevAtCloud(s, kDev, 20000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->usLocalPort, 0);
  EXPECT_STREQ(m->sDevId, kDev);
  EXPECT_EQ(Mappings(s), 1u);
  // The camera ends each record it keeps with a NUL, which the read leaves
  // off again: the bytes come back as sent.
  const NPC_BYTE ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_SendData(m, ping, sizeof ping, 5000));
  NPC_BYTE buf[64];
  NPC_INT len = 0;
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_GetData(m, buf, sizeof buf, &len, 20000));
  EXPECT_EQ(len, 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf), "ping");
  // A buffer smaller than the record keeps what fits, NUL-ended.
  const std::string longer = "transparent channel";
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_SendData(m, reinterpret_cast<const NPC_BYTE*>(longer.data()),
                                         NPC_INT(longer.size()), 5000));
  NPC_BYTE small[8];
  ASSERT_TRUE(NPC_F_MPI_MON_DNP_GetData(m, small, sizeof small, &len, 20000));
  EXPECT_EQ(len, 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(small), "transpa");
  NPC_F_MPI_MON_DNP_DisconnectDevAtCloud(s, m);
  EXPECT_EQ(Mappings(s), 0u);
  EXPECT_TRUE(relay->WaitForLine("LINK_DISCONNECT", 5000));
  NPC_F_MPI_MON_DNP_DestroyDevNetPortServer(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (Net().empty()) return ReExecThrough(SourceDir() + "/tests/net/natnet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
