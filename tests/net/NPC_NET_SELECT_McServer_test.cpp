#include "npc/net/NPC_NET_SELECT_McServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockWatchdog.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace {

using npc::test::PeerProcess;
using npc::test::Equals;
using npc::test::Matching;
using npc::test::StartsWith;

struct Ev {
  _NPC_S_NETCOM_DATA_HEAD h{};
  std::vector<uint8_t> raw;
  const uint8_t* body() const { return raw.data() + NPC_D_NETCOM_DATA_HEAD_SIZE; }
  std::string text() const { return std::string(reinterpret_cast<const char*>(body()), h.dwBodyLen); }
};

// Peer ports printed by select_peer.py in server mode.
enum PeerPort { kEcho = 0, kUdp = 1, kBurst = 2, kSink = 3 };

void RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The tests that fill the table or the low descriptors need this many.
constexpr rlim_t kFdsNeeded = 1300;

bool EnoughFds() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur >= kFdsNeeded;
}

// A plain socket bound to a free loopback port.
int BindLoopback(int type, NPC_USHORT* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return s;
}

class SelectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NPC_F_LOG_SR_SetIfWriteLogToFile(0);
    RaiseFdLimit(4096);
  }
  void SetUp() override {
    sv_ = NPC_F_NETCOM_StartNetServerByNoThread(&SelectTest::OnEvent, this);
    ASSERT_NE(sv_, nullptr);
  }
  void TearDown() override { NPC_F_NETCOM_CloseNetServer(sv_); }

  static void OnEvent(void* user, NPC_BYTE* block, NPC_INT len) {
    auto* t = static_cast<SelectTest*>(user);
    Ev e;
    ASSERT_TRUE(NPC_F_NETCOM_ParseDataHead(block, len, &e.h));
    ASSERT_EQ(NPC_INT(e.h.dwBodyLen) + NPC_D_NETCOM_DATA_HEAD_SIZE, len);
    e.raw.assign(block, block + len);
    t->events_.push_back(e);
    if (t->hook_) t->hook_(t->events_.back());
  }

  // Runs passes until done() holds; false after ms of clock time.
  bool Pump(const std::function<bool()>& done, int ms = 5000) {
    uint64_t end = npc::Clock::NowMs() + uint64_t(ms);
    while (!done()) {
      if (npc::Clock::NowMs() >= end) return false;
      NPC_F_NETCOM_DoNetEvent(sv_, 10);
    }
    return true;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) NPC_F_NETCOM_DoNetEvent(sv_, 10);
  }
  int Count(NPC_DWORD type, NPC_DWORD portId = 0) const {
    int n = 0;
    for (const Ev& e : events_)
      n += e.h.dwEventType == type && (portId == 0 || e.h.dwPortId == portId) ? 1 : 0;
    return n;
  }
  const Ev* Last(NPC_DWORD type) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->h.dwEventType == type) return &*it;
    return nullptr;
  }
  std::string TcpBytes(NPC_DWORD portId) const {
    std::string s;
    for (const Ev& e : events_)
      if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA && e.h.dwPortId == portId) s += e.text();
    return s;
  }
  // An outgoing connection that has connected.
  NPC_DWORD Connect(int port) {
    NPC_DWORD id = 0;
    EXPECT_TRUE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", NPC_USHORT(port), &id));
    EXPECT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT_RESULT, id) > 0; }));
    const Ev* r = Last(NPC_D_NETCOM_EVENT_CONNECT_RESULT);
    EXPECT_TRUE(r && npc::RdLe32(r->body()) == 0);
    return id;
  }
  _NPC_S_NET_SELECT_MCSERVER_DATA* Engine() {
    return static_cast<_NPC_S_NET_SELECT_MCSERVER_DATA*>(sv_);
  }
  // Of the lines printed so far (the server is pumped between looks).
  static bool HasLine(PeerProcess& p, const std::string& prefix, std::string* line = nullptr) {
    const auto found = Matching(p.LinesPrinted(), StartsWith(prefix));
    if (found.empty()) return false;
    if (line) *line = found.front();
    return true;
  }
  static int CountLines(PeerProcess& p, const std::string& text, int atLeast = 0) {
    return int(p.CountPrinted(Equals(text), size_t(atLeast)));
  }

  NPC_HANDLE sv_ = nullptr;
  std::vector<Ev> events_;
  std::function<void(const Ev&)> hook_;
};

// An echo listener on the engine serving 200 TCP clients at once and UDP
// datagrams, all checked byte for byte by the peer.
TEST_F(SelectTest, EchoListenerServes200ClientsAndUdp) {
  NPC_USHORT tcpPort = 0, udpPort = 0;
  NPC_DWORD listenId = 0, udpId = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &tcpPort, &listenId));
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &udpPort, &udpId));
  ASSERT_NE(tcpPort, 0);
  ASSERT_NE(udpPort, 0);
  hook_ = [&](const Ev& e) {
    if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA && e.h.usSocketKind == 0) {
      EXPECT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, e.h.dwPortId, e.body(), NPC_INT(e.h.dwBodyLen), 0,
                                           0, 0));
    } else if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA) {
      EXPECT_EQ(e.h.dwPortId, udpId);
      EXPECT_EQ(e.h.usLocalPort, udpPort);
      EXPECT_TRUE(NPC_F_NETCOM_SendUdpData(sv_, udpId, e.h.szPeerIpaddr, e.h.usPeerPort, e.body(),
                                           NPC_INT(e.h.dwBodyLen), 0, 0, 0));
    } else if (e.h.dwEventType == NPC_D_NETCOM_EVENT_CONNECT) {
      EXPECT_EQ(e.h.usLocalPort, tcpPort);
      EXPECT_STREQ(e.h.szPeerIpaddr, "127.0.0.1");
    } else if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DISCONNECT) {
      NPC_F_NETCOM_CloseTcpConnect(sv_, e.h.dwPortId);
    }
  };
  PeerProcess peer("select_peer.py",
                   {"--mode", "client", "--clients", "200", "--bytes", "20000", "--target",
                    std::to_string(tcpPort), "--udp-target", std::to_string(udpPort),
                    "--udp-count", "100"},
                   false);
  ASSERT_TRUE(peer.started());
  std::string line;
  ASSERT_TRUE(Pump([&] { return HasLine(peer, "CLIENTS", &line); }, 60000));
  EXPECT_EQ(line, "CLIENTS OK 200 UDP 100");
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_CONNECT), 200);
  Pump([&] { return Count(NPC_D_NETCOM_EVENT_DISCONNECT) >= 200; }, 5000);
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DISCONNECT), 200);
}

// Four entries queued before the next pass leave by priority, equal
// priorities in queueing order, each reported by its user value.
TEST_F(SelectTest, SendQueueOrdersByPriority) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kEcho));
  struct Item {
    char fill;
    int priority;
    NPC_DWORD user;
  };
  for (Item it : {Item{'A', 0, 100}, Item{'B', 5, 51}, Item{'C', 5, 52}, Item{'D', 9, 9}}) {
    std::string data(100, it.fill);
    ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, id, data.data(), 100, it.priority, it.user, 1));
  }
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 4);
  EXPECT_EQ(NPC_F_NETCOM_StatSendQueueDataTotalLen(sv_, -1, id), 400);
  ASSERT_TRUE(Pump([&] { return TcpBytes(id).size() >= 400; }));
  EXPECT_EQ(TcpBytes(id), std::string(100, 'D') + std::string(100, 'B') + std::string(100, 'C') +
                              std::string(100, 'A'));
  std::vector<NPC_DWORD> done;
  for (const Ev& e : events_) {
    if (e.h.dwEventType != NPC_D_NETCOM_EVENT_SEND_COMPLETE) continue;
    done.push_back(e.h.dwValue);
    EXPECT_EQ(e.h.usSocketKind, 0);
    EXPECT_EQ(e.h.usPeerPort, peer.port(kEcho));
  }
  EXPECT_EQ(done, (std::vector<NPC_DWORD>{9, 51, 52, 100}));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 0);
}

// Entries of mixed priorities queued one by one (none leaves: no pass
// runs) stand by priority, equal priorities in queueing order, also after
// the head left and when a priority is gone and comes back.
TEST_F(SelectTest, SendQueueKeepsPriorityOrderOverManyEntries) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kSink));
  auto order = [&] {
    std::vector<std::pair<int, NPC_DWORD>> out;
    for (auto* e = Engine()->pSockets[id & 0xFFFF]->sendQueue.pHead; e; e = e->pNext)
      out.push_back({e->iPriority, e->dwUserValue});
    return out;
  };
  auto queue = [&](int priority, NPC_DWORD user) {
    char b = 'x';
    ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, id, &b, 1, priority, user, 0));
  };
  const int prios[] = {0, 3, 1, 3, 0, 7, 1, 7, 3, 0};
  std::vector<std::pair<int, NPC_DWORD>> want;
  for (NPC_DWORD n = 0; n < 3000; ++n) {
    int p = prios[n % 10];
    queue(p, n);
    want.push_back({p, n});
  }
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
  ASSERT_EQ(order(), want);
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 3000);
  // Every priority-7 entry leaves; a new one of 7 goes first again, one of
  // 2 between the 3s and the 1s.
  ASSERT_TRUE(Pump([&] { return !order().empty() && order().front().first < 7; }));
  auto rest = order();
  queue(7, 90001);
  queue(2, 90002);
  std::vector<std::pair<int, NPC_DWORD>> want2{{7, 90001}};
  for (auto& e : rest) {
    if (e.first < 2 && want2.back().second != 90002 && want2.back().first >= 2)
      want2.push_back({2, 90002});
    want2.push_back(e);
  }
  EXPECT_EQ(order(), want2);
}

// A 3000-byte UDP entry leaves as datagrams of 1460, 1460 and 80 bytes; the
// echoes come back as three DATA events with rising receive counters.
TEST_F(SelectTest, UdpEntrySplitsInto1460ByteDatagrams) {
  PeerProcess peer("select_peer.py", {"--log-udp"});
  ASSERT_TRUE(peer.started());
  NPC_USHORT port = 0;
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
  std::string data(3000, 'u');
  ASSERT_TRUE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", NPC_USHORT(peer.port(kUdp)),
                                       data.data(), 3000, 0, 7, 1));
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_DATA) >= 3; }));
  Passes(5);
  // The peer's lines come through a pipe and may trail its datagrams.
  EXPECT_TRUE(Pump([&] { return CountLines(peer, "UDP 1460") >= 2 && CountLines(peer, "UDP 80") >= 1; },
                   20000));
  EXPECT_EQ(CountLines(peer, "UDP 1460", 2), 2);
  EXPECT_EQ(CountLines(peer, "UDP 80", 1), 1);
  std::vector<NPC_DWORD> lens, counters;
  for (const Ev& e : events_) {
    if (e.h.dwEventType != NPC_D_NETCOM_EVENT_DATA) continue;
    lens.push_back(e.h.dwBodyLen);
    counters.push_back(e.h.dwValue);
  }
  EXPECT_EQ(lens, (std::vector<NPC_DWORD>{1460, 1460, 80}));
  EXPECT_EQ(counters, (std::vector<NPC_DWORD>{0, 1, 2}));
  // The event head's bytes, read field by field.
  const Ev* d = Last(NPC_D_NETCOM_EVENT_DATA);
  const uint8_t* r = d->raw.data();
  EXPECT_EQ(npc::RdLe32(r + 0), 3u);
  EXPECT_EQ(npc::RdLe16(r + 4), 1u);
  EXPECT_EQ(npc::RdLe16(r + 6), port);
  EXPECT_EQ(npc::RdLe32(r + 8), id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 12)), "127.0.0.1");
  for (int i = 12 + 9; i < 52; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(npc::RdLe16(r + 52), peer.port(kUdp));
  EXPECT_EQ(npc::RdLe16(r + 54), 0u);
  EXPECT_EQ(npc::RdLe32(r + 56), 2u);
  EXPECT_EQ(npc::RdLe32(r + 60), 80u);
  const Ev* sc = Last(NPC_D_NETCOM_EVENT_SEND_COMPLETE);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->h.usSocketKind, 1);
  EXPECT_EQ(sc->h.dwValue, 7u);
  EXPECT_EQ(sc->h.usPeerPort, peer.port(kUdp));
}

// A datagram larger than the receive buffer is dropped whole, not handed on
// cut short; the next one arrives as usual.
TEST_F(SelectTest, OversizedDatagramIsDropped) {
  NPC_USHORT port = 0, from = 0;
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
  int plain = BindLoopback(SOCK_DGRAM, &from);
  ASSERT_GT(plain, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<char> big(NPC_D_NET_SELECT_RECV_BUF_SIZE + 1, 'b');
  for (size_t n : {big.size(), size_t(NPC_D_NET_SELECT_RECV_BUF_SIZE), size_t(5)}) {
    ASSERT_EQ(sendto(plain, big.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(n));
  }
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_DATA) >= 2; }));
  Passes(3);
  std::vector<NPC_DWORD> lens;
  for (const Ev& e : events_)
    if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA) lens.push_back(e.h.dwBodyLen);
  EXPECT_EQ(lens, (std::vector<NPC_DWORD>{NPC_DWORD(NPC_D_NET_SELECT_RECV_BUF_SIZE), 5}));
  EXPECT_EQ(Last(NPC_D_NETCOM_EVENT_DATA)->h.usPeerPort, from);
  close(plain);
}

// Over the cap a datagram is dropped with success; bad destinations fail
// without touching the queue.
TEST_F(SelectTest, UdpCapDropsAndBadDestinationsFail) {
  PeerProcess peer("select_peer.py", {"--log-udp"});
  ASSERT_TRUE(peer.started());
  NPC_USHORT port = 0;
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
  EXPECT_EQ(NPC_F_NETCOM_GetMaxSendBufferSize(sv_), 0xA00000);
  NPC_F_NETCOM_SetMaxSendBufferSize(sv_, 2500);
  EXPECT_EQ(NPC_F_NETCOM_GetMaxSendBufferSize(sv_), 2500);
  std::string data(1000, 'c');
  NPC_USHORT dst = NPC_USHORT(peer.port(kUdp));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", dst, data.data(), 1000, 0, 0, 0));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 3);  // 2000 < 2500 let the third in
  EXPECT_TRUE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", dst, data.data(), 1000, 0, 0, 0));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 3);
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", 0, data.data(), 1000, 0, 0, 0));
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, "", dst, data.data(), 1000, 0, 0, 0));
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, nullptr, dst, data.data(), 1000, 0, 0, 0));
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.256", dst, data.data(), 1000, 0, 0, 0));
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", dst, data.data(), 0, 0, 0, 0));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 3);
  EXPECT_EQ(NPC_F_NETCOM_StatSendQueueDataTotalLen(sv_, -1, id), 3000);
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_DATA) >= 3; }));
  Passes(10);
  EXPECT_TRUE(Pump([&] { return CountLines(peer, "UDP 1000") >= 3; }, 20000));
  EXPECT_EQ(CountLines(peer, "UDP 1000", 3), 3);
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 0);
}

// 1024 sockets fill the table; after a close the freed slot is reused under
// a new port id and the old id is dead.
TEST_F(SelectTest, TableHolds1024SocketsAndReusesSlotsUnderNewIds) {
  if (!EnoughFds()) GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
  std::vector<NPC_DWORD> ids;
  for (int i = 0; i < NPC_D_NET_SELECT_MAX_SOCKETS; ++i) {
    NPC_USHORT port = 0;
    NPC_DWORD id = 0;
    ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id)) << i;
    EXPECT_EQ(id & 0xFFFFu, NPC_DWORD(i));
    EXPECT_NE(id >> 16, 0u);
    ids.push_back(id);
  }
  NPC_USHORT port = 0;
  NPC_DWORD extra = 0;
  EXPECT_FALSE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &extra));
  port = 0;
  EXPECT_FALSE(NPC_F_NETCOM_StartTcpListen(sv_, &port, &extra));
  EXPECT_FALSE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", 9, &extra));
  NPC_DWORD old = ids[500];
  ASSERT_TRUE(NPC_F_NETCOM_CloseUdpListenByPortId(sv_, old));
  port = 0;
  NPC_DWORD fresh = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &fresh));
  EXPECT_EQ(fresh & 0xFFFFu, 500u);
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(NPC_F_NETCOM_CloseUdpListenByPortId(sv_, old));
  EXPECT_FALSE(NPC_F_NETCOM_GetRecvDataState(sv_, old));
  EXPECT_TRUE(NPC_F_NETCOM_GetRecvDataState(sv_, fresh));
  Passes(2);  // a pass over a full table
}

// Ids whose slot half is out of range or whose random half no longer matches
// are rejected by every operation.
TEST_F(SelectTest, StalePortIdsAreRejected) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kEcho));
  const NPC_DWORD bad[] = {(id & 0xFFFF0000u) | 1024u, (id & 0xFFFF0000u) | 0xFFFFu,
                           id ^ 0x00010000u, id ^ 0x80000000u, 0};
  char b = 'x';
  for (NPC_DWORD x : bad) {
    SCOPED_TRACE(x);
    EXPECT_FALSE(NPC_F_NETCOM_SendTcpData(sv_, x, &b, 1, 0, 0, 0));
    EXPECT_FALSE(NPC_F_NETCOM_SendTcpDataEx(sv_, x, &b, 1, 3, 0, 0, 0));
    EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, x, "127.0.0.1", 9, &b, 1, 0, 0, 0));
    EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, x), 0);
    EXPECT_FALSE(NPC_F_NETCOM_ClearSendQueueData(sv_, x));
    EXPECT_FALSE(NPC_F_NETCOM_SetRecvDataState(sv_, x, 0));
    EXPECT_FALSE(NPC_F_NETCOM_GetRecvDataState(sv_, x));
    EXPECT_FALSE(NPC_F_NETCOM_SetBroadcastFlag(sv_, x, 1));
    EXPECT_FALSE(NPC_F_NETCOM_CloseTcpConnect(sv_, x));
    EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), x), nullptr);
  }
  // The right id still works, and the wrong kind is refused.
  EXPECT_TRUE(NPC_F_NETCOM_GetRecvDataState(sv_, id));
  EXPECT_FALSE(NPC_F_NETCOM_SendUdpData(sv_, id, "127.0.0.1", 9, &b, 1, 0, 0, 0));
  EXPECT_FALSE(NPC_F_NETCOM_SetBroadcastFlag(sv_, id, 1));
  EXPECT_FALSE(NPC_F_NETCOM_GetBroadcastFlag(sv_, id));
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
  EXPECT_FALSE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
}

TEST_F(SelectTest, ListenPortsAreUniquePerKind) {
  NPC_USHORT port = 0;
  NPC_DWORD a = 0, b = 0, u = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &port, &a));
  NPC_USHORT same = port;
  EXPECT_FALSE(NPC_F_NETCOM_StartTcpListen(sv_, &same, &b));
  same = port;
  EXPECT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &same, &u));
  same = port;
  EXPECT_FALSE(NPC_F_NETCOM_StartUdpListen(sv_, &same, &b));
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByTcpListenPort(Engine(), port)->dwPortId, a);
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByUdpPort(Engine(), port)->dwPortId, u);
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpListen(sv_, port));
  EXPECT_FALSE(NPC_F_NETCOM_CloseTcpListen(sv_, port));
  EXPECT_TRUE(NPC_F_NETCOM_CloseUdpListen(sv_, port));
}

// A refused connect ends in CONNECT_RESULT 1 with its text, and its id dies.
TEST_F(SelectTest, RefusedConnectReportsFailure) {
  if (!npc::test::InPrivateNetns()) GTEST_SKIP() << "firewall rules only in a private namespace";
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  int target = peer.port(kEcho);
  ASSERT_TRUE(npc::test::Nft("table inet npcsel {\n"
                              "  chain out {\n"
                              "    type filter hook output priority 0;\n"
                              "    tcp dport " + std::to_string(target) +
                              " reject with tcp reset\n"
                              "  }\n"
                              "}\n"));
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", NPC_USHORT(target), &id));
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT_RESULT) > 0; }));
  const Ev* r = Last(NPC_D_NETCOM_EVENT_CONNECT_RESULT);
  EXPECT_EQ(r->h.dwPortId, id);
  EXPECT_EQ(r->h.dwBodyLen, 260u);
  EXPECT_EQ(r->h.usLocalPort, 0);
  EXPECT_STREQ(r->h.szPeerIpaddr, "127.0.0.1");
  EXPECT_EQ(r->h.usPeerPort, target);
  EXPECT_EQ(npc::RdLe32(r->body()), 1u);
  const char* text = reinterpret_cast<const char*>(r->body() + 4);
  EXPECT_STREQ(text, "连接失败");
  for (size_t i = 4 + std::strlen(text); i < 260; ++i) EXPECT_EQ(r->body()[i], 0) << i;
  EXPECT_FALSE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DISCONNECT), 0);
  // Without the rule the same target connects, with the success text.
  ASSERT_EQ(npc::test::Sh("nft delete table inet npcsel"), 0);
  NPC_DWORD ok = Connect(target);
  EXPECT_STREQ(reinterpret_cast<const char*>(Last(NPC_D_NETCOM_EVENT_CONNECT_RESULT)->body() + 4),
               "成功");
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, ok));
}

TEST_F(SelectTest, ConnectToClosedPortFails) {
  NPC_USHORT free = 0;
  close(BindLoopback(SOCK_STREAM, &free));  // a port that nobody listens on
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", free, &id));
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT_RESULT) > 0; }));
  EXPECT_EQ(npc::RdLe32(Last(NPC_D_NETCOM_EVENT_CONNECT_RESULT)->body()), 1u);
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id), nullptr);
  // Malformed targets are refused at once.
  NPC_DWORD x = 0;
  EXPECT_FALSE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1.1", 80, &x));
  EXPECT_FALSE(NPC_F_NETCOM_AddTcpConnect(sv_, "1234567890123456", 80, &x));
  EXPECT_FALSE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", 0, &x));
  EXPECT_FALSE(NPC_F_NETCOM_AddTcpConnect(sv_, nullptr, 80, &x));
}

// Clearing a queue whose head has partly gone out keeps exactly that head,
// which then finishes whole.
TEST_F(SelectTest, ClearKeepsAHalfSentHead) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kSink));
  const int big = 16 << 20;
  std::vector<uint8_t> data(big, 0x5A);
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpDataEx(sv_, id, data.data(), big, 1, 0, 77, 1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(NPC_F_NETCOM_SendTcpDataEx(sv_, id, data.data(), 100, 2, 0, 78, 1));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSizeEx(sv_, 2, id), 3);
  ASSERT_TRUE(Pump([&] { return NPC_F_NETCOM_StatSendQueueDataTotalLen(sv_, 1, id) < big; }));
  Passes(3);  // the peer reads nothing, so the head stays half sent
  NPC_INT left = NPC_F_NETCOM_StatSendQueueDataTotalLen(sv_, 1, id);
  ASSERT_GT(left, 0);
  ASSERT_TRUE(NPC_F_NETCOM_ClearSendQueueData(sv_, id));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 1);
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSizeEx(sv_, 2, id), 0);
  EXPECT_EQ(NPC_F_NETCOM_StatSendQueueDataTotalLen(sv_, -1, id), left);
  EXPECT_EQ(Engine()->pSockets[id & 0xFFFF]->sendQueue.iDataLen, big);
  // A new entry may not jump ahead of the half-sent head.
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpDataEx(sv_, id, data.data(), 10, 3, 9, 79, 1));
  kill(peer.pid(), SIGUSR1);
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_SEND_COMPLETE) >= 2; }, 20000));
  std::vector<NPC_DWORD> done;
  for (const Ev& e : events_)
    if (e.h.dwEventType == NPC_D_NETCOM_EVENT_SEND_COMPLETE) done.push_back(e.h.dwValue);
  EXPECT_EQ(done, (std::vector<NPC_DWORD>{77, 79}));
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 0);
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
  ASSERT_TRUE(peer.WaitForLine("SINK", 10000));
  EXPECT_TRUE(HasLine(peer, "SINK " + std::to_string(big + 10)));
}

// A peer that sends and closes: every byte arrives, then DISCONNECT, again
// on each pass until the owner closes the id.
TEST_F(SelectTest, PeerClosingMidStreamGivesDataThenRepeatedDisconnect) {
  PeerProcess peer("select_peer.py", {"--burst-bytes", "100000"});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kBurst));
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_DISCONNECT, id) > 0; }));
  std::string got = TcpBytes(id);
  ASSERT_EQ(got.size(), 100000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(uint8_t(got[i]), i % 251) << i;
  NPC_DWORD expect = 0;
  for (const Ev& e : events_) {
    if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA) {
      EXPECT_LE(e.h.dwBodyLen, 8192u);
      EXPECT_EQ(e.h.dwValue, expect++);
    }
  }
  const Ev* d = Last(NPC_D_NETCOM_EVENT_DISCONNECT);
  EXPECT_EQ(d->h.usLocalPort, 0);
  EXPECT_EQ(d->h.usPeerPort, peer.port(kBurst));
  Passes(3);
  EXPECT_GE(Count(NPC_D_NETCOM_EVENT_DISCONNECT, id), 3);
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
  size_t before = events_.size();
  Passes(3);
  EXPECT_EQ(events_.size(), before);
}

// Receiving pauses and resumes per socket.
TEST_F(SelectTest, RecvDataStatePausesReceiving) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kEcho));
  ASSERT_TRUE(NPC_F_NETCOM_SetRecvDataState(sv_, id, 0));
  EXPECT_FALSE(NPC_F_NETCOM_GetRecvDataState(sv_, id));
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, id, "hello", 5, 0, 0, 0));
  Pump([] { return false; }, 300);
  EXPECT_EQ(TcpBytes(id), "");
  ASSERT_TRUE(NPC_F_NETCOM_SetRecvDataState(sv_, id, 1));
  ASSERT_TRUE(Pump([&] { return TcpBytes(id) == "hello"; }));
}

TEST_F(SelectTest, BroadcastFlagOnUdpSockets) {
  NPC_USHORT port = 0;
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
  EXPECT_FALSE(NPC_F_NETCOM_GetBroadcastFlag(sv_, id));
  ASSERT_TRUE(NPC_F_NETCOM_SetBroadcastFlag(sv_, id, 1));
  EXPECT_TRUE(NPC_F_NETCOM_GetBroadcastFlag(sv_, id));
  int on = 0;
  socklen_t len = sizeof on;
  int fd = NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id)->hSock;
  getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(NPC_F_NETCOM_SetBroadcastFlag(sv_, id, 1));  // unchanged
  ASSERT_TRUE(NPC_F_NETCOM_SetBroadcastFlag(sv_, id, 0));
  getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketBySock(Engine(), fd)->dwPortId, id);
}

// With 1100 descriptors taken first, every socket of the engine is above
// 1023, where a descriptor set would overflow; traffic runs as usual.
TEST_F(SelectTest, DescriptorsAbove1023Work) {
  if (!EnoughFds()) GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "descriptor limit too low";
    filler.push_back(fd);
  }
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_USHORT lport = 0, uport = 0;
  NPC_DWORD lid = 0, uid = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &lport, &lid));
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &uport, &uid));
  NPC_DWORD out = Connect(peer.port(kEcho));
  NPC_DWORD self = Connect(lport);  // the engine's own listener
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT) > 0; }));
  NPC_DWORD accepted = Last(NPC_D_NETCOM_EVENT_CONNECT)->h.dwPortId;
  for (NPC_DWORD id : {lid, uid, out, self, accepted})
    EXPECT_GT(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id)->hSock, 1023);
  std::string blob(50000, 'q');
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, out, blob.data(), NPC_INT(blob.size()), 0, 0, 0));
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, self, "ping", 4, 0, 0, 0));
  ASSERT_TRUE(NPC_F_NETCOM_SendUdpData(sv_, uid, "127.0.0.1", NPC_USHORT(peer.port(kUdp)), "dg",
                                       2, 0, 0, 0));
  ASSERT_TRUE(Pump([&] {
    return TcpBytes(out).size() == blob.size() && TcpBytes(accepted) == "ping" &&
           TcpBytes(uid) == "dg";
  }));
  EXPECT_EQ(TcpBytes(out), blob);
  for (int fd : filler) close(fd);
}

// An immediate write poll sends a queued entry without waiting for a pass.
TEST_F(SelectTest, ImmediateWritePollSendsAtOnce) {
  PeerProcess peer("select_peer.py", {});
  ASSERT_TRUE(peer.started());
  NPC_DWORD id = Connect(peer.port(kEcho));
  ASSERT_TRUE(NPC_F_NETCOM_SendTcpData(sv_, id, "now", 3, 0, 42, 1));
  NPC_F_NET_SELECT_ImmWritePoll(Engine(), id);
  EXPECT_EQ(NPC_F_NETCOM_QuerySendQueueSize(sv_, id), 0);
  const Ev* sc = Last(NPC_D_NETCOM_EVENT_SEND_COMPLETE);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->h.dwValue, 42u);
  ASSERT_TRUE(Pump([&] { return TcpBytes(id) == "now"; }));
  NPC_F_NET_SELECT_ImmWritePoll(Engine(), id ^ 0x10000u);  // stale id: nothing happens
}

// Urgent data raises the exception condition: the connection is reported
// lost and leaves the table.
TEST_F(SelectTest, ExceptionOnAConnectionDisconnectsIt) {
  NPC_USHORT port = 0;
  NPC_DWORD lid = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &port, &lid));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT) > 0; }));
  NPC_DWORD id = Last(NPC_D_NETCOM_EVENT_CONNECT)->h.dwPortId;
  ASSERT_EQ(send(c, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_DISCONNECT, id) > 0; }));
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id), nullptr);
  EXPECT_NE(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), lid), nullptr);  // the listener stays
  close(c);
}

// Another thread ends a long wait at once, with or without sockets. The
// clock stands still, so the 5 s wait can end only by the wake-up (a wait
// that missed it is ended by the watchdog, and fails the test).
TEST_F(SelectTest, WakeUpEndsTheWaitAtOnce) {
  npc::Clock::UseManual();
  npc::Clock::SetWaiterName("net-pass");
  struct Restore {
    ~Restore() {
      npc::Clock::SetWaiterName("");
      npc::Clock::UseReal();
    }
  } restore;
  npc::test::ClockWatchdog watchdog;
  for (bool withSocket : {false, true}) {
    SCOPED_TRACE(withSocket);
    if (withSocket) {
      NPC_USHORT port = 0;
      NPC_DWORD id = 0;
      ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
    }
    std::thread waker([&] {
      EXPECT_TRUE(npc::Clock::AwaitBlocked("net-pass"));  // the pass waits
      NPC_F_NETCOM_WakeUpNetEvent(sv_);
    });
    const uint64_t t0 = npc::Clock::NowMs();
    NPC_F_NETCOM_DoNetEvent(sv_, 5000);
    waker.join();
    EXPECT_EQ(npc::Clock::NowMs(), t0);  // woken, not timed out
    // A wake-up given before the pass starts is not lost either.
    NPC_F_NETCOM_WakeUpNetEvent(sv_);
    NPC_F_NETCOM_DoNetEvent(sv_, 5000);
    EXPECT_EQ(npc::Clock::NowMs(), t0);
  }
}

// ---- the wait set's bookkeeping

// A blocking plain client connected to a loopback port of the engine.
int ConnectLoopback(NPC_USHORT port) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(c);
    return -1;
  }
  return c;
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) % 251);
  return s;
}

class SelectWaitSetTest : public SelectTest {
 protected:
  // Accepted connections of `clients` plain clients of a new listener, by
  // client; the clients are closed with the fixture.
  std::vector<NPC_DWORD> AcceptClients(int clients) {
    NPC_USHORT port = 0;
    NPC_DWORD lid = 0;
    EXPECT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &port, &lid));
    std::vector<NPC_DWORD> ids;
    const int base = Count(NPC_D_NETCOM_EVENT_CONNECT);
    for (int i = 0; i < clients; ++i) {
      int c = ConnectLoopback(port);
      EXPECT_GE(c, 0);
      clients_.push_back(c);
      EXPECT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT) > base + i; }));
      ids.push_back(Last(NPC_D_NETCOM_EVENT_CONNECT)->h.dwPortId);
    }
    return ids;
  }
  // One pass; returns the events it delivered.
  std::vector<Ev> OnePass(int waitMs = 1000) {
    size_t before = events_.size();
    NPC_F_NETCOM_DoNetEvent(sv_, waitMs);
    return {events_.begin() + long(before), events_.end()};
  }
  void TearDown() override {
    for (int c : clients_) close(c);
    SelectTest::TearDown();
  }
  std::vector<int> clients_;
};

// Sockets that are ready in the same pass are handled in slot order, each
// once, whatever order their bytes came in.
TEST_F(SelectWaitSetTest, ReadySocketsAreHandledInSlotOrder) {
  std::vector<NPC_DWORD> ids = AcceptClients(8);
  for (size_t i = clients_.size(); i-- > 0;) ASSERT_NO_FATAL_FAILURE(SendAll(clients_[i], "x"));
  int got = 0;
  for (int pass = 0; pass < 50 && got < 8; ++pass) {
    NPC_DWORD lastSlot = 0;
    bool first = true;
    for (const Ev& e : OnePass(100)) {
      ASSERT_EQ(e.h.dwEventType, NPC_D_NETCOM_EVENT_DATA);
      NPC_DWORD slot = e.h.dwPortId & 0xFFFFu;
      if (!first) {
        EXPECT_GT(slot, lastSlot);
      }
      lastSlot = slot;
      first = false;
      ++got;
    }
  }
  EXPECT_EQ(got, 8);
  for (NPC_DWORD id : ids) EXPECT_EQ(TcpBytes(id), "x");
}

// Inside one pass a callback closes connections that are ready later in the
// same pass and opens UDP sockets, which may take their slots and their
// descriptor numbers: the closed ones deliver nothing more, the new ones
// hear only their own datagrams. Over 300 connections.
TEST_F(SelectWaitSetTest, SocketsClosedAndOpenedInsideAPass) {
  if (!EnoughFds()) GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
  constexpr int kClients = 300;
  std::vector<NPC_DWORD> ids = AcceptClients(kClients);
  std::vector<NPC_DWORD> closed, opened;
  std::vector<NPC_USHORT> openedPorts;
  bool done = false;
  hook_ = [&](const Ev& e) {
    if (done || e.h.dwEventType != NPC_D_NETCOM_EVENT_DATA) return;
    done = true;
    // Every other connection above this one, then as many new sockets.
    for (NPC_DWORD id : ids) {
      if ((id & 0xFFFFu) > (e.h.dwPortId & 0xFFFFu) && (id & 1u) == 0) {
        EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, id));
        closed.push_back(id);
      }
    }
    for (size_t i = 0; i < closed.size(); ++i) {
      NPC_USHORT port = 0;
      NPC_DWORD id = 0;
      EXPECT_TRUE(NPC_F_NETCOM_StartUdpListen(sv_, &port, &id));
      opened.push_back(id);
      openedPorts.push_back(port);
    }
  };
  for (int i = 0; i < kClients; ++i)
    ASSERT_NO_FATAL_FAILURE(SendAll(clients_[size_t(i)], Pattern(3000, i)));
  ASSERT_TRUE(Pump([&] {
    size_t have = 0;
    for (NPC_DWORD id : ids) have += TcpBytes(id).size() == 3000 ? 1 : 0;
    return done && have + closed.size() == ids.size();
  }));
  ASSERT_FALSE(closed.empty());
  for (NPC_DWORD id : closed) {
    EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id), nullptr);
    EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DATA, id), 0) << id;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (std::find(closed.begin(), closed.end(), ids[i]) == closed.end()) {
      EXPECT_EQ(TcpBytes(ids[i]), Pattern(3000, int(i))) << i;
    }
  }
  for (NPC_DWORD id : opened) EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DATA, id), 0);
  // The new sockets wait like any other.
  NPC_USHORT plainPort = 0;
  int plain = BindLoopback(SOCK_DGRAM, &plainPort);
  ASSERT_GE(plain, 0);
  for (size_t i = 0; i < opened.size(); ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(openedPorts[i]);
    std::string text = "dg" + std::to_string(i);
    ASSERT_EQ(sendto(plain, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              ssize_t(text.size()));
  }
  ASSERT_TRUE(Pump([&] {
    for (NPC_DWORD id : opened)
      if (Count(NPC_D_NETCOM_EVENT_DATA, id) == 0) return false;
    return true;
  }));
  for (size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(TcpBytes(opened[i]), "dg" + std::to_string(i));
    EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DATA, opened[i]), 1);
  }
  close(plain);
}

// A connection closed inside its own DATA callback, in the middle of a
// receive that holds several events: nothing more comes for it, and a
// connection in its slot afterwards is served as usual.
TEST_F(SelectWaitSetTest, SocketClosedInsideItsOwnCallback) {
  std::vector<NPC_DWORD> ids = AcceptClients(2);
  NPC_DWORD victim = ids[0];
  hook_ = [&](const Ev& e) {
    if (e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA && e.h.dwPortId == victim) {
      EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, victim));
    }
  };
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_[0], Pattern(60000, 1)));
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_[1], Pattern(60000, 2)));
  ASSERT_TRUE(Pump([&] { return TcpBytes(ids[1]).size() == 60000; }));
  Passes(3);
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DATA, victim), 1);
  EXPECT_EQ(TcpBytes(victim), Pattern(60000, 1).substr(0, TcpBytes(victim).size()));
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DISCONNECT, victim), 0);
  EXPECT_EQ(TcpBytes(ids[1]), Pattern(60000, 2));
  hook_ = nullptr;
  std::vector<NPC_DWORD> again = AcceptClients(1);  // a new listener, a free slot
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_.back(), "after"));
  ASSERT_TRUE(Pump([&] { return TcpBytes(again[0]) == "after"; }));
}

// Receiving paused inside a DATA callback, with more of the same receive
// left: nothing more comes while paused, whatever the passes; on resuming the
// rest comes in order, as events of at most 8192 bytes numbered on. A
// connection closed while it holds such bytes drops them.
TEST_F(SelectWaitSetTest, PausingInsideADataEventHoldsTheRest) {
  std::vector<NPC_DWORD> ids = AcceptClients(2);
  bool paused = false;
  hook_ = [&](const Ev& e) {
    if (!paused && e.h.dwEventType == NPC_D_NETCOM_EVENT_DATA) {
      paused = true;
      EXPECT_TRUE(NPC_F_NETCOM_SetRecvDataState(sv_, e.h.dwPortId, 0));
    }
  };
  const std::string blob = Pattern(100000, 3);
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_[0], blob));
  ASSERT_TRUE(Pump([&] { return paused; }));
  const int during = Count(NPC_D_NETCOM_EVENT_DATA, ids[0]);
  EXPECT_EQ(during, 1);
  Passes(5);
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_[0], "tail"));
  Passes(5);
  EXPECT_EQ(Count(NPC_D_NETCOM_EVENT_DATA, ids[0]), during);
  ASSERT_TRUE(NPC_F_NETCOM_SetRecvDataState(sv_, ids[0], 1));
  ASSERT_TRUE(Pump([&] { return TcpBytes(ids[0]).size() == blob.size() + 4; }));
  EXPECT_EQ(TcpBytes(ids[0]), blob + "tail");
  NPC_DWORD expect = 0;
  for (const Ev& e : events_) {
    if (e.h.dwEventType != NPC_D_NETCOM_EVENT_DATA || e.h.dwPortId != ids[0]) continue;
    EXPECT_LE(e.h.dwBodyLen, 8192u);
    EXPECT_EQ(e.h.dwValue, expect++);
  }

  // The second connection: paused with bytes held, then closed.
  paused = false;
  ASSERT_NO_FATAL_FAILURE(SendAll(clients_[1], blob));
  ASSERT_TRUE(Pump([&] { return paused; }));
  hook_ = nullptr;
  EXPECT_TRUE(NPC_F_NETCOM_CloseTcpConnect(sv_, ids[1]));
  size_t before = events_.size();
  Passes(3);
  EXPECT_EQ(events_.size(), before);
}

// A descriptor the engine cannot wait on (closed behind its back before the
// next pass) is reported as poll() reports an invalid one: a connect in
// progress fails and its id dies.
TEST_F(SelectWaitSetTest, InvalidDescriptorFailsItsConnect) {
  NPC_USHORT port = 0;
  NPC_DWORD lid = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartTcpListen(sv_, &port, &lid));
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_AddTcpConnect(sv_, "127.0.0.1", port, &id));
  close(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id)->hSock);
  ASSERT_TRUE(Pump([&] { return Count(NPC_D_NETCOM_EVENT_CONNECT_RESULT, id) > 0; }));
  EXPECT_EQ(npc::RdLe32(Last(NPC_D_NETCOM_EVENT_CONNECT_RESULT)->body()),
            NPC_DWORD(NPC_D_NETCOM_CONNECT_FAIL));
  EXPECT_EQ(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), id), nullptr);
  EXPECT_NE(NPC_F_NET_SELECT_QuerySocketByPortId(Engine(), lid), nullptr);
}

TEST(SelectServerTest, NullHandlesAndQueueQueries) {
  EXPECT_EQ(NPC_F_NETCOM_QueryRecvQueueSize(nullptr), -1);
  EXPECT_FALSE(NPC_F_NETCOM_SendTcpData(nullptr, 1, "x", 1, 0, 0, 0));
  EXPECT_EQ(NPC_F_NETCOM_GetMaxSendBufferSize(nullptr), 0);
  EXPECT_EQ(NPC_F_NETCOM_GetRecvHandle(nullptr), nullptr);
  NPC_F_NETCOM_DoNetEvent(nullptr, 10);
  NPC_F_NETCOM_CloseNetServer(nullptr);
  NPC_HANDLE cb = NPC_F_NETCOM_StartNetServerByNoThread([](void*, NPC_BYTE*, NPC_INT) {}, nullptr);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(NPC_F_NETCOM_QueryRecvQueueSize(cb), -2);
  EXPECT_EQ(NPC_F_NETCOM_GetRecvHandle(cb), nullptr);
  EXPECT_TRUE(NPC_F_NETCOM_GetSendCompleteNotify(cb));
  // With no socket a pass only waits.
  uint64_t t0 = npc::Clock::NowMs();
  NPC_F_NETCOM_DoNetEvent(cb, 50);
  EXPECT_GE(npc::Clock::NowMs() - t0, 45u);
  NPC_F_NETCOM_CloseNetServer(cb);
}

// A server with its own thread and no callback: events are read from its
// queue on another thread; DoNetEvent does nothing.
TEST(SelectServerTest, ThreadedServerDeliversThroughItsQueue) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_HANDLE sv = NPC_F_NETCOM_StartNetServer(0, 0, nullptr, nullptr);
  ASSERT_NE(sv, nullptr);
  EXPECT_NE(NPC_F_NETCOM_GetRecvHandle(sv), nullptr);
  {
    // Returns at once: on the clock that stands still a wait would not end
    // (the watchdog ends it, and fails the test).
    npc::Clock::UseManual();
    npc::test::ClockWatchdog watchdog;
    NPC_F_NETCOM_DoNetEvent(sv, 5000);
    npc::Clock::UseReal();
  }

  NPC_USHORT port = 0;
  NPC_DWORD id = 0;
  ASSERT_TRUE(NPC_F_NETCOM_StartUdpListen(sv, &port, &id));
  NPC_USHORT plainPort = 0;
  int plain = BindLoopback(SOCK_DGRAM, &plainPort);
  ASSERT_GT(plain, 0);

  // Engine to plain socket, queued from this thread.
  ASSERT_TRUE(NPC_F_NETCOM_SendUdpData(sv, id, "127.0.0.1", plainPort, "abc", 3, 0, 5, 1));
  char buf[64];
  timeval tv{5, 0};
  setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(plain, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  // Plain socket to engine: DATA through the queue.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(sendto(plain, "wxyz", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::vector<_NPC_S_NETCOM_DATA_HEAD> heads;
  NPC_BYTE block[NPC_D_NETCOM_DATA_HEAD_SIZE + 16];
  while (heads.size() < 2) {
    NPC_INT n = sizeof block;
    ASSERT_TRUE(NPC_F_NETCOM_RecvData(sv, block, &n, 5000));
    _NPC_S_NETCOM_DATA_HEAD h{};
    ASSERT_TRUE(NPC_F_NETCOM_ParseDataHead(block, n, &h));
    heads.push_back(h);
    if (h.dwEventType == NPC_D_NETCOM_EVENT_DATA) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 64, 4), "wxyz");
    }
  }
  EXPECT_EQ(heads[0].dwEventType, NPC_D_NETCOM_EVENT_SEND_COMPLETE);
  EXPECT_EQ(heads[0].dwValue, 5u);
  EXPECT_EQ(heads[1].dwEventType, NPC_D_NETCOM_EVENT_DATA);
  EXPECT_EQ(heads[1].usPeerPort, plainPort);

  ASSERT_EQ(sendto(plain, "again", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  NPC_BYTE* ex = nullptr;
  NPC_INT exLen = 0, exCap = 0;
  ASSERT_TRUE(NPC_F_NETCOM_RecvDataEx(sv, &ex, &exLen, &exCap, 5000));
  EXPECT_EQ(exLen, NPC_D_NETCOM_DATA_HEAD_SIZE + 5);
  NPC_F_NETCOM_ReleaseDataBuf(ex);
  EXPECT_EQ(NPC_F_NETCOM_QueryRecvQueueSize(sv), 0);
  close(plain);
  NPC_F_NETCOM_CloseNetServer(sv);
}

// A threaded server's sockets closed and opened from another thread while
// its thread waits: the closed ones are heard no more, the new ones are
// waited on, and every datagram sent to a live one is delivered once.
TEST(SelectServerTest, ThreadedServerTakesSocketChangesWhileItWaits) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_HANDLE sv = NPC_F_NETCOM_StartNetServer(0, 0, nullptr, nullptr);
  ASSERT_NE(sv, nullptr);
  struct Udp {
    NPC_USHORT port = 0;
    NPC_DWORD id = 0;
  };
  auto open = [&] {
    Udp u;
    EXPECT_TRUE(NPC_F_NETCOM_StartUdpListen(sv, &u.port, &u.id));
    return u;
  };
  std::vector<Udp> live, closed;
  for (int i = 0; i < 20; ++i) live.push_back(open());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(NPC_F_NETCOM_CloseUdpListenByPortId(sv, live.back().id));
    closed.push_back(live.back());
    live.pop_back();
  }
  for (int i = 0; i < 10; ++i) live.push_back(open());
  NPC_USHORT plainPort = 0;
  int plain = BindLoopback(SOCK_DGRAM, &plainPort);
  ASSERT_GT(plain, 0);
  for (const Udp& u : live) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(u.port);
    ASSERT_EQ(sendto(plain, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  std::vector<NPC_DWORD> heard;
  NPC_BYTE block[NPC_D_NETCOM_DATA_HEAD_SIZE + 16];
  while (heard.size() < live.size()) {
    NPC_INT n = sizeof block;
    ASSERT_TRUE(NPC_F_NETCOM_RecvData(sv, block, &n, 5000));
    _NPC_S_NETCOM_DATA_HEAD h{};
    ASSERT_TRUE(NPC_F_NETCOM_ParseDataHead(block, n, &h));
    ASSERT_EQ(h.dwEventType, NPC_D_NETCOM_EVENT_DATA);
    heard.push_back(h.dwPortId);
  }
  std::vector<NPC_DWORD> want;
  for (const Udp& u : live) want.push_back(u.id);
  std::sort(heard.begin(), heard.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heard, want);
  EXPECT_EQ(NPC_F_NETCOM_QueryRecvQueueSize(sv), 0);
  close(plain);
  NPC_F_NETCOM_CloseNetServer(sv);
}

}  // namespace
