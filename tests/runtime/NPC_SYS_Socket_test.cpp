// Runs in a private network namespace (tests/netns-run).
#include "npc/runtime/NPC_SYS_Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/NetnsTools.h"
#include "tests/support/TestPaths.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, and uses the steady clock so that a change of the wall time
// cannot distort a measured time-out.
int64_t ElapsedMs(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

class SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NPC_F_SYS_SOCKET_InitSocketLib();
    // This must come before the commands below, which change interfaces and packet rules and would
    // otherwise do so on the host.
    ASSERT_TRUE(npc::test::InPrivateNetns()) << "run through tests/netns-run";
    // A test interface with a known hardware address, and two rules: one
    // port answered with a reset, one whose packets vanish.
    ASSERT_EQ(npc::test::Sh("ip link add t0 type veth peer name t1 && ip link set t1 address 02:66:77:88:99:aa && ip link set t1 up && ip link set t0 address 02:11:22:33:44:55 && "
                            "ip addr add 10.99.1.5/24 dev t0 && ip addr add 10.99.0.1/32 dev lo && "
                            "ip link set t0 up"),
              0);
    ASSERT_TRUE(npc::test::Nft(
        "table inet npctest {\n"
        "  chain out { type filter hook output priority 0;\n"
        "    ip daddr 10.99.0.1 tcp dport 81 reject with tcp reset\n"
        "    ip daddr 10.99.0.1 tcp dport 82 drop\n"
        "  }\n"
        "}\n"));
  }
};

// A listening TCP socket on loopback; returns its port.
int Listener(int* fd) {
  *fd = NPC_F_SYS_SOCKET_Create(0);
  // Values 0 to 2 belong to the standard streams. EXPECT is used here because ASSERT returns
  // without a value and cannot stand in a function that returns int.
  EXPECT_GT(*fd, 2);
  EXPECT_EQ(NPC_F_SYS_SOCKET_Bind(*fd, "127.0.0.1", 0), 1);
  EXPECT_EQ(NPC_F_SYS_SOCKET_Listen(*fd), 1);
  NPC_USHORT port = 0;
  // Port 0 let the kernel choose, so the real port has to be read back from the bound socket.
  NPC_F_SYS_SOCKET_GetSocketLocalAddr(*fd, nullptr, &port);
  return port;
}

// UDP sockets bound to port 0 each get a port of their own (address reuse
// would let the kernel hand out one already taken).
TEST_F(SocketTest, AnyPortBindsGiveDistinctUdpPorts) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The test holds 500 sockets open at once, and a lower soft limit would make Create fail. It is
  // raised only when the hard limit allows it.
  if (rl.rlim_cur < 700 && rl.rlim_max >= 700) {
    rl.rlim_cur = 700;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<int> fds;
  std::vector<NPC_USHORT> ports;
  for (int i = 0; i < 500; ++i) {
    int fd = NPC_F_SYS_SOCKET_Create(1);
    ASSERT_GE(fd, 0) << i;
    // All sockets stay open until the ports are compared; a closed one would free its port for a
    // rightful second use.
    fds.push_back(fd);
    ASSERT_EQ(NPC_F_SYS_SOCKET_Bind(fd, nullptr, 0), 1) << i;
    NPC_USHORT port = 0;
    ASSERT_EQ(NPC_F_SYS_SOCKET_GetSocketLocalAddr(fd, nullptr, &port), 1);
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  // After sorting, equal ports lie side by side, so finding no adjacent pair means that all 500
  // differ.
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  for (int fd : fds) close(fd);
  // A chosen port still takes address reuse.
  int fixed = NPC_F_SYS_SOCKET_Create(1);
  // The port is free again since the loop above closed its holder. With a port given by the
  // caller, Bind is expected to leave SO_REUSEADDR on.
  ASSERT_EQ(NPC_F_SYS_SOCKET_Bind(fixed, "127.0.0.1", ports[0]), 1);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(fixed, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  close(fixed);
}

TEST_F(SocketTest, ConnectAcceptAndClassifiedReceives) {
  int lfd;
  int port = Listener(&lfd);
  int c = NPC_F_SYS_SOCKET_Create(0);
  NPC_F_SYS_SOCKET_SetBlockMode(c, 0);
  EXPECT_EQ(NPC_F_SYS_SOCKET_Connect(c, "127.0.0.1", NPC_USHORT(port), 0), 1);  // in progress is fine
  // 0 means connected. The check waits up to 2 s for the connect that the non-blocking socket only
  // started.
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckConnectResult(c, 2000), 0);
  char ip[16];
  NPC_USHORT peerPort = 0;
  int s = NPC_F_SYS_SOCKET_Accept(lfd, ip, &peerPort);
  ASSERT_GT(s, 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  NPC_USHORT localPort = 0;
  NPC_F_SYS_SOCKET_GetSocketLocalAddr(c, nullptr, &localPort);
  // The port from Accept and the client's own local port name the same end of the connection and
  // must come out in the same byte order.
  EXPECT_EQ(peerPort, localPort);

  char buf[64];
  // len is the buffer's capacity on the way in and the byte count on the way out, so it is set
  // again before each receive. result starts at 9, a value none of the outcomes below uses, to
  // show that the call wrote it.
  NPC_INT len = sizeof buf, result = 9;
  char err[64];
  EXPECT_EQ(NPC_F_SYS_SOCKET_Recv(c, buf, &len, &result, err, sizeof err), 0);
  // A receive that returns 0 is told apart by result: 1 for no data yet, 2 for a time-out, 0 for a
  // close by the peer and -1 for an error.
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(err, "no data.");
  len = sizeof buf;
  EXPECT_EQ(NPC_F_SYS_SOCKET_WaitRecv(c, buf, &len, &result, err, sizeof err, 50), 0);
  EXPECT_EQ(result, 2);
  EXPECT_STREQ(err, "time out");

  ASSERT_EQ(write(s, "ping", 4), 4);
  len = sizeof buf;
  EXPECT_EQ(NPC_F_SYS_SOCKET_WaitRecv(c, buf, &len, &result, err, sizeof err, 2000), 1);
  EXPECT_EQ(len, 4);
  // The four bytes have already been read, so the next receive meets the end of the stream at once
  // instead of waiting its 2 s.
  close(s);
  len = sizeof buf;
  EXPECT_EQ(NPC_F_SYS_SOCKET_WaitRecv(c, buf, &len, &result, err, sizeof err, 2000), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(err, "NPC_F_SYS_SOCKET_Recv peer close.");
  // The error text is cut to the caller's buffer.
  char tiny[5];
  len = sizeof buf;
  NPC_F_SYS_SOCKET_Recv(c, buf, &len, &result, tiny, sizeof tiny);
  // Five bytes hold four characters and the terminator.
  EXPECT_STREQ(tiny, "NPC_");
  EXPECT_EQ(NPC_F_SYS_SOCKET_Recv(c, nullptr, &len, &result, err, sizeof err), 0);
  EXPECT_EQ(result, -1);
  NPC_F_SYS_SOCKET_Close(c);
  NPC_F_SYS_SOCKET_Close(lfd);
}

// On a sequenced-packet pair every send is one record, so the receiver sees
// exactly the parts the sender made.
std::vector<int> RecordSizes(int fd) {
  std::vector<int> sizes;
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop without blocking.
    // The senders must therefore have finished before this is called.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(int(n));
  }
  return sizes;
}

TEST_F(SocketTest, SendsAreCutIntoPartsOf1460) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  std::vector<uint8_t> data(5000);
  std::iota(data.begin(), data.end(), 0);
  NPC_INT result = 9;
  char err[64];
  ASSERT_EQ(NPC_F_SYS_SOCKET_WaitSend(sp[0], data.data(), 5000, &result, err, sizeof err, 1000), 1);
  EXPECT_EQ(result, 0);
  // 5000 is three parts of 1460 and a rest of 620; the 3000 bytes sent below give two parts and a
  // rest of 80.
  EXPECT_EQ(RecordSizes(sp[1]), (std::vector<int>{1460, 1460, 1460, 620}));

  EXPECT_EQ(NPC_F_SYS_SOCKET_TcpSendData_SendSpecDataBuf(sp[0], data.data(), 3000, err, sizeof err),
            3000);
  EXPECT_EQ(RecordSizes(sp[1]), (std::vector<int>{1460, 1460, 80}));

  NPC_INT len = 3000;
  // This call gets a copy because it may rearrange the buffer it is given. It also counts len down
  // to the bytes left unsent, here 0.
  std::vector<uint8_t> copy(data.begin(), data.begin() + 3000);
  ASSERT_EQ(NPC_F_SYS_SOCKET_SendSpecDataBuf(sp[0], copy.data(), &len, &result, err, sizeof err), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(RecordSizes(sp[1]), (std::vector<int>{1460, 1460, 80}));
  close(sp[0]);
  close(sp[1]);
}

TEST_F(SocketTest, SendBufferKeepsTheUnsentRest) {
  int lfd;
  int port = Listener(&lfd);
  int c = NPC_F_SYS_SOCKET_Create(0);
  // Small buffers on both ends make sure the kernel cannot take all 400000 bytes while nobody
  // reads.
  NPC_F_SYS_SOCKET_SetSendBufSize(c, 4096);
  ASSERT_EQ(NPC_F_SYS_SOCKET_Connect(c, "127.0.0.1", NPC_USHORT(port), 2000), 1);
  int s = NPC_F_SYS_SOCKET_Accept(lfd, nullptr, nullptr);
  NPC_F_SYS_SOCKET_SetRecvBufSize(s, 4096);
  // The socket turns non-blocking only after the connect is done. A blocking send would wait for a
  // reader that never comes.
  NPC_F_SYS_SOCKET_SetBlockMode(c, 0);
  // Fill the pipe until the kernel stops taking everything.
  std::vector<uint8_t> buf(400000);
  std::iota(buf.begin(), buf.end(), 0);
  // Keeps the data as it was, because the send moves the unsent rest to the front of buf.
  std::vector<uint8_t> orig = buf;
  NPC_INT len = NPC_INT(buf.size()), result = 0;
  char err[64];
  ASSERT_EQ(NPC_F_SYS_SOCKET_SendSpecDataBuf(c, buf.data(), &len, &result, err, sizeof err), 0);
  EXPECT_EQ(result, -1);
  ASSERT_GT(len, 0);
  size_t taken = orig.size() - size_t(len);
  // If the kernel took the first n bytes, buf must now begin with original byte n and hold len
  // bytes from there. A caller can then send again from the start of the same buffer.
  EXPECT_EQ(std::memcmp(buf.data(), orig.data() + taken, size_t(len)), 0);

  // With nothing read, a waiting send times out.
  NPC_INT r2 = 0;
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_SYS_SOCKET_WaitSend(c, orig.data(), 100000, &r2, err, sizeof err, 100), 0);
  EXPECT_EQ(r2, -1);
  EXPECT_STREQ(err, "time out");
  // The bound lies a little under the 100 ms asked for, to allow for timer rounding.
  EXPECT_GE(ElapsedMs(t0), 90);
  NPC_F_SYS_SOCKET_Close(c);
  NPC_F_SYS_SOCKET_Close(s);
  NPC_F_SYS_SOCKET_Close(lfd);
}

TEST_F(SocketTest, RefusedAndSilentConnects) {
  int c = NPC_F_SYS_SOCKET_Create(0);
  NPC_F_SYS_SOCKET_SetBlockMode(c, 0);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_SYS_SOCKET_Connect(c, "10.99.0.1", 81, 3000), 0);  // reset by the rule
  EXPECT_LT(ElapsedMs(t0), 2500);  // at once, not after the 3 s time-out
  NPC_F_SYS_SOCKET_Close(c);

  c = NPC_F_SYS_SOCKET_Create(0);
  NPC_F_SYS_SOCKET_SetBlockMode(c, 0);
  // 1 here means only that the connect is under way; how it ended comes from CheckConnectResult.
  ASSERT_EQ(NPC_F_SYS_SOCKET_StartConnect(c, "10.99.0.1", 82), 1);
  t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckConnectResult(c, 300), 1);  // dropped: time-out
  EXPECT_GE(ElapsedMs(t0), 290);
  NPC_F_SYS_SOCKET_Close(c);

  c = NPC_F_SYS_SOCKET_Create(0);
  NPC_F_SYS_SOCKET_SetBlockMode(c, 0);
  ASSERT_EQ(NPC_F_SYS_SOCKET_StartConnect(c, "10.99.0.1", 81), 1);
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckConnectResult(c, 2000), 2);  // failed
  // The failure is reported once. Asking again gives 0, the same value as for a connected socket,
  // so a caller has to keep the first answer.
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckConnectResult(c, 0), 0);
  NPC_F_SYS_SOCKET_Close(c);
  EXPECT_EQ(NPC_F_SYS_SOCKET_StartConnect(c, "not an address", 80), 0);
}

TEST_F(SocketTest, DatagramsBroadcastsAndTruncation) {
  int r = NPC_F_SYS_SOCKET_Create(1);
  ASSERT_EQ(NPC_F_SYS_SOCKET_Bind(r, nullptr, 0), 1);
  NPC_USHORT port = 0;
  NPC_F_SYS_SOCKET_GetSocketLocalAddr(r, nullptr, &port);
  int s = NPC_F_SYS_SOCKET_Create(1);
  std::vector<uint8_t> data(3000, 0x5A);
  char err[96];
  // The return value counts bytes, not datagrams: the 3000 bytes leave as three datagrams, which
  // the loop below receives one by one.
  EXPECT_EQ(NPC_F_SYS_SOCKET_UdpSendData_SendSpecDataBuf(s, "127.0.0.1", port, data.data(), 3000,
                                                          err, sizeof err),
            3000);
  std::vector<int> sizes;
  char buf[2000];
  for (int i = 0; i < 3; ++i) {
    NPC_INT len = sizeof buf;
    char ip[16];
    NPC_USHORT from = 0;
    ASSERT_EQ(NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(r, buf, &len, ip, &from, err, sizeof err, 1000), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    sizes.push_back(len);
  }
  EXPECT_EQ(sizes, (std::vector<int>{1460, 1460, 80}));

  // A datagram larger than the buffer is refused, not handed on cut short.
  NPC_F_SYS_SOCKET_SendTo(s, data.data(), 1000, "127.0.0.1", port, nullptr, err, sizeof err);
  // The stated capacity of 100, not the real size of buf, decides what fits, so the 1000-byte
  // datagram is too large.
  NPC_INT len = 100;
  EXPECT_EQ(NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(r, buf, &len, nullptr, nullptr, err, sizeof err, 1000), 0);
  EXPECT_NE(std::strstr(err, "truncated"), nullptr);
  len = sizeof buf;
  // The refused datagram is gone from the queue as a whole; its remaining 900 bytes do not turn up
  // in the next receive.
  EXPECT_EQ(NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(r, buf, &len, nullptr, nullptr, err, sizeof err, 50), 0);
  EXPECT_STREQ(err, "time out");

  // A broadcast reaches a local listener through the test interface.
  npc::test::Sh("ip route add default dev t0 2>/dev/null");
  int b = NPC_F_SYS_SOCKET_Create(1);
  NPC_F_SYS_SOCKET_SetBroadcastParam(b, 1);
  // The socket is bound without an address, since one bound to a single host address would not be
  // given broadcasts.
  ASSERT_EQ(NPC_F_SYS_SOCKET_Bind(b, nullptr, 0), 1);
  NPC_USHORT bport = 0;
  NPC_F_SYS_SOCKET_GetSocketLocalAddr(b, nullptr, &bport);
  EXPECT_EQ(NPC_F_SYS_SOCKET_SendBroadcastMsg(bport, "hello", 5), 1);
  len = sizeof buf;
  EXPECT_EQ(NPC_F_SYS_SOCKET_RecvFrom_WaitRecv(b, buf, &len, nullptr, nullptr, err, sizeof err, 1000), 1);
  EXPECT_EQ(len, 5);
  NPC_F_SYS_SOCKET_Close(b);
  NPC_F_SYS_SOCKET_Close(r);
  NPC_F_SYS_SOCKET_Close(s);
}

TEST_F(SocketTest, NamesFromTheNamespaceHostsFile) {
  ASSERT_TRUE(npc::test::UseHostsFile("127.0.0.1 localhost\n10.99.0.7 cam.test\n10.99.0.8 cam.test\n"));
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
  char ip[16];
  EXPECT_EQ(NPC_F_SYS_SOCKET_GetNetIpAddr("cam.test", ip), 0);
  // With two entries for the name, the plain lookup gives the first one; a numeric address is
  // passed through unchanged.
  EXPECT_STREQ(ip, "10.99.0.7");
  EXPECT_EQ(NPC_F_SYS_SOCKET_GetNetIpAddr("10.1.2.3", ip), 0);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_NE(NPC_F_SYS_SOCKET_GetNetIpAddr("missing.test", ip), 0);

  _NPC_S_SYS_IPADDR* table = nullptr;
  NPC_INT count = 0;
  ASSERT_EQ(NPC_F_SYS_SOCKET_GetDomainIpAddrTable("cam.test", &table, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(table[0].szIpaddr, "10.99.0.7");
  EXPECT_STREQ(table[1].szIpaddr, "10.99.0.8");
  // The table is allocated by the call and belongs to the caller, who releases it with free before
  // the pointer is used for the next lookup.
  std::free(table);
  ASSERT_EQ(NPC_F_SYS_SOCKET_GetDomainIpAddrTable("192.0.2.4", &table, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(table[0].szIpaddr, "192.0.2.4");
  std::free(table);
  EXPECT_EQ(NPC_F_SYS_SOCKET_GetDomainIpAddrTable("cam.test", nullptr, &count), 99);

  bool seen7 = false, seen8 = false;
  // The loop ends as soon as both addresses have turned up. With an even choice, 200 draws that
  // all give the same one are practically impossible.
  for (int i = 0; i < 200 && !(seen7 && seen8); ++i) {
    ASSERT_EQ(NPC_F_SYS_SOCKET_GetRandomNetIpAddr("cam.test", ip), 0);
    seen7 |= std::strcmp(ip, "10.99.0.7") == 0;
    seen8 |= std::strcmp(ip, "10.99.0.8") == 0;
  }
  EXPECT_TRUE(seen7 && seen8);
}

TEST_F(SocketTest, LocalInterfacesAndHardwareAddress) {
  _NPC_S_SYS_IPADDR_TABLE t;
  std::memset(&t, 0, sizeof t);
  ASSERT_EQ(NPC_F_SYS_SOCKET_QueryLocalIpaddrTable(&t), 0);
  bool found = false;
  for (int i = 0; i < t.iNum; ++i) {
    // Loopback must be left out of the table, while the address given to t0 in the suite's set-up
    // has to be in it.
    EXPECT_STRNE(t.szIpaddr[i], "127.0.0.1");
    found |= std::strcmp(t.szIpaddr[i], "10.99.1.5") == 0;
  }
  EXPECT_TRUE(found);
  // Six pairs of hex digits, five dashes and the terminator make 18 bytes.
  char mac[18];
  EXPECT_EQ(NPC_F_SYS_SOCKET_QueryAdpMacByIpaddr("10.99.1.5", mac), 0);
  EXPECT_STREQ(mac, "02-11-22-33-44-55");
  // An address no interface holds: the first non-loopback interface.
  EXPECT_EQ(NPC_F_SYS_SOCKET_QueryAdpMacByIpaddr("10.200.0.1", mac), 0);
  // Either end of the veth pair may be listed first, so both addresses are accepted. The letters
  // are expected in upper case, although the set-up wrote them in lower case.
  EXPECT_TRUE(std::strcmp(mac, "02-11-22-33-44-55") == 0 || std::strcmp(mac, "02-66-77-88-99-AA") == 0)
      << mac;
}

TEST(SocketHelpers, AddressChecks) {
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckIpaddr("192.168.0.1"), 1);
  // Four numbers in range are not enough: the broadcast address is refused as well, just like an
  // address with only three parts.
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckIpaddr("255.255.255.255"), 0);
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckIpaddr("1.2.3"), 0);
  EXPECT_EQ(NPC_F_SYS_SOCKET_CheckIpaddr(nullptr), 0);
}

}  // namespace
