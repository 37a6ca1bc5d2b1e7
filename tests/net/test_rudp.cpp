// Reliable stream over UDP, two module instances joined by an in-memory wire
// that the test controls (deliver, drop, reorder), on the manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "npc/net/NPC_RB_UDP_PrWork.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

constexpr NPC_DWORD kIpA = 0x0A000001;  // 10.0.0.1
constexpr NPC_DWORD kIpB = 0x0A000002;
constexpr NPC_WORD kPortA = 4000;
constexpr NPC_WORD kPortB = 5000;

struct Datagram {
  NPC_DWORD ip;
  NPC_WORD port;
  NPC_INT priority;
  std::vector<NPC_BYTE> bytes;
  uint32_t U32(size_t off) const {
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
           uint32_t(bytes[off + 3]) << 24;
  }
  uint16_t U16(size_t off) const { return uint16_t(bytes[off] | bytes[off + 1] << 8); }
  uint32_t Dest() const { return U32(4); }
  uint32_t Src() const { return U32(8); }
  uint32_t Seq() const { return U32(12); }
  uint32_t Ack() const { return U32(16); }
  uint16_t Flags() const { return U16(20); }
  size_t Payload() const { return bytes.size() - 28; }
};

// Independent head writer for crafted datagrams (explicit offsets).
std::vector<NPC_BYTE> Craft(uint32_t dest, uint32_t src, uint32_t seq, uint32_t ack, uint16_t flags,
                            size_t payload = 0) {
  std::vector<NPC_BYTE> d(28 + payload, 0x5A);
  auto w32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[o + i] = NPC_BYTE(v >> (8 * i));
  };
  auto w16 = [&](size_t o, uint16_t v) {
    d[o] = NPC_BYTE(v);
    d[o + 1] = NPC_BYTE(v >> 8);
  };
  w32(0, 0xFFABEFC1);
  w32(4, dest);
  w32(8, src);
  w32(12, seq);
  w32(16, ack);
  w16(20, flags);
  w16(22, 0);
  w16(24, 0);
  w16(26, uint16_t(d.size()));
  uint32_t sum = 0;
  for (size_t i = 0; i < 28; i += 2) sum += uint32_t(d[i]) | uint32_t(d[i + 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  w16(24, uint16_t(~sum));
  return d;
}

struct Side {
  NPC_HANDLE module = nullptr;
  std::deque<Datagram> out;  // datagrams this side sent
  std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA> events;
  static void Send(void* user, NPC_DWORD, NPC_DWORD ip, NPC_WORD port, const NPC_BYTE* data,
                   NPC_INT len, NPC_INT prio, NPC_INT, NPC_INT) {
    auto* s = static_cast<Side*>(user);
    s->out.push_back(Datagram{ip, port, prio, std::vector<NPC_BYTE>(data, data + len)});
  }
  void Drain() {
    _NPC_S_RB_UDP_BODY_MSG_DATA e;
    while (NPC_F_RB_UDP_GetMsgData(module, &e)) events.push_back(e);
  }
  int Count(NPC_DWORD type) {
    Drain();
    int n = 0;
    for (auto& e : events) n += e.dwMsgType == type;
    return n;
  }
  std::vector<Datagram> Take() {
    std::vector<Datagram> v(out.begin(), out.end());
    out.clear();
    return v;
  }
};

class RbUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    npc::Clock::UseManual();
    npc::Clock::Advance(100000);
    a.module = NPC_F_RB_UDP_CreateRbUdpModule(&Side::Send, &a, nullptr, nullptr);
    b.module = NPC_F_RB_UDP_CreateRbUdpModule(&Side::Send, &b, nullptr, nullptr);
    ASSERT_TRUE(a.module && b.module);
  }
  void TearDown() override {
    NPC_F_RB_UDP_DestroyRbUdpModule(a.module);
    NPC_F_RB_UDP_DestroyRbUdpModule(b.module);
    npc::Clock::UseReal();
  }
  // Delivers what one side sent to the other.
  void DeliverTo(Side& to, const Datagram& d, NPC_DWORD fromIp, NPC_WORD fromPort) {
    NPC_F_RB_UDP_InputRecvUdpData(to.module, 1, fromIp, fromPort, d.bytes.data(),
                                  NPC_INT(d.bytes.size()));
  }
  // Exchanges until both sides are quiet.
  void Pump(int rounds = 50) {
    for (int i = 0; i < rounds && (!a.out.empty() || !b.out.empty()); ++i) {
      for (auto& d : a.Take()) DeliverTo(b, d, kIpA, kPortA);
      for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
    }
  }
  void Tick(uint64_t ms) {
    npc::Clock::Advance(ms);
    NPC_F_RB_UDP_Timer(a.module);
    NPC_F_RB_UDP_Timer(b.module);
  }
  // Opens a connection from a to b; fills the two ids.
  void Connect(NPC_DWORD* idA, NPC_DWORD* idB, bool finishProbing = true) {
    ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module, 1, kIpB, kPortB, idA));
    Pump();
    ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT), 1);
    ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_CONNECT_REQU), 1);
    *idB = b.events.back().dwConnId;
    if (finishProbing) {
      for (int i = 0; i < 3; ++i) {
        Tick(10);
        Pump();
      }
      ASSERT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module, *idA), 1420);
      ASSERT_EQ(NPC_F_RB_UDP_GetConnMSS(b.module, *idB), 1420);
    }
    a.events.clear();
    b.events.clear();
  }
  // Queues 2 MB on a's connection and runs loss-free round trips of rttMs,
  // b's application reading at once.
  void StartBulk(NPC_DWORD idA, NPC_DWORD idB, int rounds, uint64_t rttMs) {
    std::vector<NPC_BYTE> bulk(2000000, 7);
    ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, bulk.data(), NPC_INT(bulk.size())));
    for (int r = 0; r < rounds; ++r) {
      for (auto& d : a.Take()) DeliverTo(b, d, kIpA, kPortA);
      ReadAll(b, idB);
      npc::Clock::Advance(rttMs);
      for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
    }
  }
  std::string ReadAll(Side& s, NPC_DWORD id) {
    std::string r;
    NPC_BYTE buf[70000];
    NPC_INT n;
    while ((n = NPC_F_RB_UDP_RecvData(s.module, id, buf, sizeof buf, nullptr, nullptr, nullptr)) >
           0)
      r.append(reinterpret_cast<char*>(buf), size_t(n));
    return r;
  }
  Side a, b;
};

TEST_F(RbUdpTest, HandshakeGivesOneEventEachSide) {
  NPC_DWORD idA = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module, 1, kIpB, kPortB, &idA));
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_EQ(a.out[0].Flags(), 0x4100);
  EXPECT_EQ(a.out[0].Dest(), 0u);
  EXPECT_EQ(a.out[0].Src(), idA);
  EXPECT_EQ(a.out[0].priority, 3);
  Pump();
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT), 1);
  EXPECT_EQ(a.events[0].dwResult, 0u);
  ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_CONNECT_REQU), 1);
  EXPECT_EQ(b.events[0].dwPeerIpaddr, kIpA);
  EXPECT_EQ(b.events[0].usPeerPort, kPortA);
  EXPECT_EQ(b.events[0].usOptionFlag, 0);
  NPC_S_RB_UDP_CONN_INFO ia{}, ib{};
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(a.module, idA, &ia));
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module, b.events[0].dwConnId, &ib));
  EXPECT_EQ(ia.iState, NPC_D_RB_UDP_CONN_STATE_ESTABLISHED);
  EXPECT_EQ(ib.iState, NPC_D_RB_UDP_CONN_STATE_ESTABLISHED);
  EXPECT_EQ(ia.dwPeerConnId, b.events[0].dwConnId);
  EXPECT_EQ(ib.dwPeerConnId, idA);
}

TEST_F(RbUdpTest, OptionConnectionCarriesItsFlag) {
  NPC_DWORD idA = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupEfsLogicConnect(a.module, 1, kIpB, kPortB, &idA));
  EXPECT_EQ(a.out[0].Flags(), 0x4120);
  Pump();
  ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_CONNECT_REQU), 1);
  EXPECT_EQ(b.events[0].usOptionFlag, 1);
}

TEST_F(RbUdpTest, SynTimeoutGivesOneResultAndNoDisconnect) {
  NPC_DWORD idA = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module, 1, kIpB, kPortB, &idA));
  a.Take();
  int syns = 0;
  for (int t = 0; t < 22000; t += 100) {
    Tick(100);
    for (auto& d : a.Take()) syns += d.Flags() == 0x4100;
  }
  EXPECT_GE(syns, 38);
  EXPECT_LE(syns, 40);
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_CONNECT_RESULT), 1);
  EXPECT_EQ(a.events[0].dwResult, 2u);
  EXPECT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 0);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(a.module), 0);
}

TEST_F(RbUdpTest, RepeatedSynOpensNoSecondConnection) {
  NPC_DWORD idA = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module, 1, kIpB, kPortB, &idA));
  Datagram syn = a.Take()[0];
  DeliverTo(b, syn, kIpA, kPortA);
  DeliverTo(b, syn, kIpA, kPortA);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 1);
}

TEST_F(RbUdpTest, MalformedDatagramsChangeNothing) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  struct Case {
    const char* name;
    std::vector<NPC_BYTE> bytes;
  };
  std::vector<NPC_BYTE> good = Craft(idB, idA, 0, 0, 0x8100);  // a FIN that would close
  std::vector<Case> cases;
  {
    auto d = good;
    d.push_back(0);  // size field one less than the length
    cases.push_back({"size", d});
  }
  {
    auto d = good;
    d[24] ^= 1;
    cases.push_back({"checksum", d});
  }
  {
    auto d = Craft(idB, idA, 0, 0, 0x8000);
    cases.push_back({"no 0x0100", d});
  }
  cases.push_back({"short", std::vector<NPC_BYTE>(good.begin(), good.begin() + 27)});
  for (auto& c : cases) {
    NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, c.bytes.data(),
                                  NPC_INT(c.bytes.size()));
    EXPECT_TRUE(b.out.empty()) << c.name;
    EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 0) << c.name;
    EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 1) << c.name;
  }
  // The sound FIN does close.
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, good.data(), NPC_INT(good.size()));
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
}

TEST_F(RbUdpTest, FinToUnknownIdIsAnsweredWithSwappedIds) {
  auto fin = Craft(0x01020304, 0x0A0B0C0D, 7, 9, 0x8100);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, fin.data(), NPC_INT(fin.size()));
  ASSERT_EQ(b.out.size(), 1u);
  const Datagram& ack = b.out[0];
  EXPECT_EQ(ack.Dest(), 0x0A0B0C0Du);
  EXPECT_EQ(ack.Src(), 0x01020304u);
  EXPECT_EQ(ack.Flags(), 0x0900);
  EXPECT_EQ(ack.Seq(), 0u);
  EXPECT_EQ(ack.Ack(), 0u);
  EXPECT_EQ(ack.bytes.size(), 28u);
  EXPECT_EQ(ack.ip, kIpA);
  EXPECT_EQ(ack.priority, 3);
}

TEST_F(RbUdpTest, ApplicationCloseSendsFinAndEndsWithoutOwnEvent) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  NPC_F_RB_UDP_CloseLogicConnect(a.module, idA);
  NPC_BYTE buf[16];
  EXPECT_EQ(NPC_F_RB_UDP_RecvData(a.module, idA, buf, sizeof buf, nullptr, nullptr, nullptr), -3);
  EXPECT_FALSE(NPC_F_RB_UDP_SendData(a.module, idA, buf, sizeof buf));
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_EQ(a.out[0].Flags(), 0x8100);
  Pump();
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 0);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(a.module), 0);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 0);
  EXPECT_EQ(NPC_F_RB_UDP_RecvData(a.module, idA, buf, sizeof buf, nullptr, nullptr, nullptr), -2);
}

TEST_F(RbUdpTest, ResetFromPeerEndsConnection) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  // An RST that names the wrong peer id is ignored.
  auto bad = Craft(idB, idA + 1, 1, 1, 0x2100);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, bad.data(), NPC_INT(bad.size()));
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 1);
  // Closing while the SYN is out sends RST; the peer's connection goes.
  NPC_DWORD idA2 = 0;
  ASSERT_TRUE(NPC_F_RB_UDP_SetupLogicConnect(a.module, 1, kIpB, kPortB, &idA2));
  Pump();
  b.Drain();
  b.events.clear();
  auto rst = Craft(idB, idA, 1, 1, 0x2100);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, rst.data(), NPC_INT(rst.size()));
  ASSERT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_EQ(b.events[0].dwConnId, idB);
}

TEST_F(RbUdpTest, ConnectionFollowsTrustedAddressChangeOnly) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  const NPC_DWORD newIp = 0x0A000063;
  // A heartbeat from a stranger (wrong source id) moves nothing.
  auto hb = Craft(idB, 0x55555555, 1, 1, 0x0500);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, newIp, 7777, hb.data(), NPC_INT(hb.size()));
  NPC_S_RB_UDP_CONN_INFO info{};
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module, idB, &info));
  EXPECT_EQ(info.dwPeerIpaddr, kIpA);
  EXPECT_TRUE(b.out.empty());
  // The right source id but numbers far outside the window move nothing.
  auto far = Craft(idB, idA, 0x40000000, 1, 0x0500);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, newIp, 7777, far.data(), NPC_INT(far.size()));
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module, idB, &info));
  EXPECT_EQ(info.dwPeerIpaddr, kIpA);
  // The real peer from a new address: the connection follows and answers there.
  auto real = Craft(idB, idA, 1, 1, 0x0500);
  NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, newIp, 7777, real.data(), NPC_INT(real.size()));
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module, idB, &info));
  EXPECT_EQ(info.dwPeerIpaddr, newIp);
  EXPECT_EQ(info.usPeerPort, 7777);
  ASSERT_EQ(b.out.size(), 1u);
  EXPECT_EQ(b.out[0].Flags(), 0x0D00);
  EXPECT_EQ(b.out[0].ip, newIp);
  EXPECT_EQ(b.out[0].port, 7777);
}

TEST_F(RbUdpTest, FiveThousandBytesMakeNineFullSegmentsAndOneShortSixInFlight) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  std::vector<NPC_BYTE> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = NPC_BYTE(i * 7);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, data.data(), 5000));
  auto sent = a.Take();
  ASSERT_EQ(sent.size(), 6u);
  for (auto& d : sent) {
    EXPECT_EQ(d.Flags(), 0x1900);
    EXPECT_EQ(d.Payload(), 520u);
    EXPECT_EQ(d.priority, 0);
  }
  EXPECT_EQ(NPC_F_RB_UDP_GetWaitSendDataLen(a.module, idA), 5000);
  // Acknowledged, the rest follows: three more of 520 and one of 320.
  for (auto& d : sent) DeliverTo(b, d, kIpA, kPortA);
  for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
  auto rest = a.Take();
  std::vector<size_t> sizes;
  for (auto& d : rest)
    if (d.Flags() == 0x1900) sizes.push_back(d.Payload());
  EXPECT_EQ(sizes, (std::vector<size_t>{520, 520, 520, 320}));
  for (auto& d : rest) DeliverTo(b, d, kIpA, kPortA);
  std::string got = ReadAll(b, idB);
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
}

TEST_F(RbUdpTest, HoldBackKeepsShortRemainderUntilNextWriteOr200ms) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  NPC_F_RB_UDP_SetCacheSend(a.module, idA, 1);
  std::vector<NPC_BYTE> data(1100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = NPC_BYTE(i);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, data.data(), 1000));
  auto s1 = a.Take();
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].Payload(), 520u);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, data.data() + 1000, 100));
  auto s2 = a.Take();
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0].Payload(), 520u);
  EXPECT_EQ(0, std::memcmp(s2[0].bytes.data() + 28, data.data() + 520, 520));
  NPC_S_RB_UDP_CONN_INFO info{};
  NPC_F_RB_UDP_QueryConnInfo(a.module, idA, &info);
  EXPECT_EQ(info.iHeldBytes, 60);
  npc::Clock::Advance(150);
  NPC_F_RB_UDP_Timer(a.module);
  for (auto& d : a.Take()) EXPECT_FALSE(d.Flags() == 0x1900 && d.Payload() == 60);
  npc::Clock::Advance(60);
  NPC_F_RB_UDP_Timer(a.module);
  size_t dataSegs = 0;
  for (auto& d : a.Take())
    if (d.Flags() == 0x1900 && d.Payload() == 60) ++dataSegs;
  EXPECT_EQ(dataSegs, 1u);
}

TEST_F(RbUdpTest, ReorderedSegmentsGiveOneEventInOrderAndDuplicatesStoreOnce) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  std::vector<NPC_BYTE> data(1560);
  for (size_t i = 0; i < data.size(); ++i) data[i] = NPC_BYTE(i * 13 + 1);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, data.data(), NPC_INT(data.size())));
  auto segs = a.Take();
  ASSERT_EQ(segs.size(), 3u);
  b.Drain();
  b.events.clear();
  DeliverTo(b, segs[2], kIpA, kPortA);
  DeliverTo(b, segs[1], kIpA, kPortA);
  DeliverTo(b, segs[1], kIpA, kPortA);  // a duplicate
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_RECV_DATA), 0);
  DeliverTo(b, segs[0], kIpA, kPortA);
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_RECV_DATA), 1);
  auto acks = b.Take();
  EXPECT_EQ(acks.size(), 4u);  // one per received segment, the duplicate too
  EXPECT_EQ(acks.back().Ack(), 1u + 1560u);
  DeliverTo(b, segs[0], kIpA, kPortA);  // old copy: acknowledged, not stored
  EXPECT_EQ(b.Take().size(), 1u);
  EXPECT_EQ(ReadAll(b, idB), std::string(data.begin(), data.end()));
}

TEST_F(RbUdpTest, OverlappingSegmentsAreTrimmed) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  b.Drain();
  b.events.clear();
  // Crafted: [101, 301) then [51, 201) then [1, 121): the stream is 300
  // bytes, each byte once, whatever the overlaps.
  auto seg = [&](uint32_t seq, size_t n) {
    auto d = Craft(idB, idA, seq, 1, 0x1900, n);
    for (size_t i = 0; i < n; ++i) d[28 + i] = NPC_BYTE(seq - 1 + i);
    NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, d.data(), NPC_INT(d.size()));
  };
  seg(101, 200);
  seg(51, 150);
  seg(1, 120);
  std::string got = ReadAll(b, idB);
  ASSERT_EQ(got.size(), 300u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(NPC_BYTE(got[i]), NPC_BYTE(i)) << i;
}

TEST_F(RbUdpTest, ThreeDuplicateAcksCauseOneFastRetransmit) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  std::vector<NPC_BYTE> data(2080, 1);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, data.data(), NPC_INT(data.size())));
  auto segs = a.Take();
  ASSERT_EQ(segs.size(), 4u);
  // The first is lost; the other three each draw an ACK naming its sequence.
  for (size_t i = 1; i < 4; ++i) DeliverTo(b, segs[i], kIpA, kPortA);
  auto acks = b.Take();
  ASSERT_EQ(acks.size(), 3u);
  for (auto& d : acks) EXPECT_EQ(d.Ack(), segs[0].Seq());
  DeliverTo(a, acks[0], kIpB, kPortB);
  DeliverTo(a, acks[1], kIpB, kPortB);
  EXPECT_TRUE(a.Take().empty());
  DeliverTo(a, acks[2], kIpB, kPortB);
  auto re = a.Take();
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].bytes, segs[0].bytes);
  NPC_S_RB_UDP_CONN_INFO info{};
  NPC_F_RB_UDP_QueryConnInfo(a.module, idA, &info);
  EXPECT_EQ(info.iFastRetransTotal, 1);
  // A further duplicate causes no second one (the segment was resent).
  DeliverTo(a, acks[2], kIpB, kPortB);
  EXPECT_TRUE(a.Take().empty());
}

TEST_F(RbUdpTest, MssProbingClimbsTo1420AndStops) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  b.Take();
  Tick(10);
  std::vector<size_t> probes;
  for (int i = 0; i < 20; ++i) {
    for (auto& d : a.Take()) {
      if (d.Flags() == 0x0500) probes.push_back(d.Payload());
      DeliverTo(b, d, kIpA, kPortA);
    }
    for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
  }
  std::vector<size_t> want;
  for (size_t s = 520; s <= 1420; s += 100) want.push_back(s);
  EXPECT_EQ(probes, want);
  NPC_S_RB_UDP_CONN_INFO info{};
  NPC_F_RB_UDP_QueryConnInfo(a.module, idA, &info);
  EXPECT_EQ(info.usMss, 1420);
  EXPECT_FALSE(info.bMssProbing);
}

TEST_F(RbUdpTest, DeadPeerGetsHeartbeatsEvery4sAndResetAt120s) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  a.Take();
  // From now on nothing reaches b. Run until the first heartbeat goes out.
  uint64_t t = 0, first = 0;
  std::vector<uint64_t> hbTimes;
  bool reset = false;
  while (t < 200000 && !reset) {
    npc::Clock::Advance(100);
    t += 100;
    NPC_F_RB_UDP_Timer(a.module);
    for (auto& d : a.Take()) {
      if (d.Flags() == 0x0500) hbTimes.push_back(t);
      if (d.Flags() == 0x2100) reset = true;
    }
  }
  ASSERT_TRUE(reset);
  ASSERT_GE(hbTimes.size(), 30u);
  first = hbTimes[0];
  for (size_t i = 1; i < hbTimes.size(); ++i) EXPECT_EQ(hbTimes[i] - hbTimes[i - 1], 4000u);
  EXPECT_GE(t - first, 120000u);
  EXPECT_LE(t - first, 121000u);
  ASSERT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(a.module), 0);
}

TEST_F(RbUdpTest, UnreadBytesAreCappedAndTheSenderWaits) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  std::vector<NPC_BYTE> chunk(64 * 1024, 0x33);
  size_t queued = 0;
  const size_t total = size_t(NPC_D_RB_UDP_MAX_RECV_BUF_SIZE) + 512 * 1024;
  for (int round = 0; round < 4000 && queued < total; ++round) {
    if (NPC_F_RB_UDP_CheckConnIfAllowSend(a.module, idA)) {
      ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, chunk.data(), NPC_INT(chunk.size())));
      queued += chunk.size();
    }
    Pump(4);
    Tick(50);
  }
  Pump();
  NPC_S_RB_UDP_CONN_INFO info{};
  ASSERT_TRUE(NPC_F_RB_UDP_QueryConnInfo(b.module, idB, &info));
  EXPECT_LE(info.iRecvBufBytes, NPC_D_RB_UDP_MAX_RECV_BUF_SIZE);
  EXPECT_GT(NPC_F_RB_UDP_GetWaitSendDataLen(a.module, idA), 0);
  // Reading drains it and the rest arrives.
  size_t got = ReadAll(b, idB).size();
  for (int round = 0; round < 400 && NPC_F_RB_UDP_GetWaitSendDataLen(a.module, idA) > 0; ++round) {
    Tick(200);
    Pump();
    got += ReadAll(b, idB).size();
  }
  EXPECT_EQ(got, queued);
}

TEST_F(RbUdpTest, OutOfBandDatagramsReachTheCallbackOutsideTheStream) {
  struct Oob {
    std::vector<std::pair<NPC_DWORD, std::string>> got;
    static void Cb(void* user, NPC_DWORD, NPC_DWORD, NPC_WORD, NPC_DWORD seq, const NPC_BYTE* d,
                   NPC_INT n) {
      static_cast<Oob*>(user)->got.emplace_back(seq, std::string(d, d + n));
    }
  } oob;
  NPC_F_RB_UDP_DestroyRbUdpModule(b.module);
  b.module = NPC_F_RB_UDP_CreateRbUdpModule(&Side::Send, &b, &Oob::Cb, &oob);
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  const std::string m1 = "first", m2 = "second";
  ASSERT_TRUE(NPC_F_RB_UDP_SendOobData(a.module, idA, reinterpret_cast<const NPC_BYTE*>(m1.data()),
                                       NPC_INT(m1.size())));
  ASSERT_TRUE(NPC_F_RB_UDP_SendOobData(a.module, idA, reinterpret_cast<const NPC_BYTE*>(m2.data()),
                                       NPC_INT(m2.size())));
  auto sent = a.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Flags(), 0x0110);
  EXPECT_EQ(sent[0].Ack(), 0u);
  for (auto& d : sent) DeliverTo(b, d, kIpA, kPortA);
  ASSERT_EQ(oob.got.size(), 2u);
  EXPECT_EQ(oob.got[0], std::make_pair(NPC_DWORD(0), m1));
  EXPECT_EQ(oob.got[1], std::make_pair(NPC_DWORD(1), m2));
  EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_RECV_DATA), 0);
  EXPECT_TRUE(b.out.empty());  // not acknowledged
  NPC_INT recv = 0, sentN = 0, pr, ps, pl, ol;
  ASSERT_TRUE(NPC_F_RB_UDP_GetNetStatReport(b.module, idB, 1, &recv, &sentN, &pr, &ps, &pl, &ol));
  EXPECT_EQ(recv, 2);
  ASSERT_TRUE(NPC_F_RB_UDP_GetNetStatReport(a.module, idA, 1, &recv, &sentN, &pr, &ps, &pl, &ol));
  EXPECT_EQ(sentN, 2);
}

TEST_F(RbUdpTest, NetworkReportsGiveLossPercentages) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  NPC_INT recv, sent, pr, ps, peerLoss, ownLoss;
  ASSERT_TRUE(NPC_F_RB_UDP_SendNetStatReport(a.module, idA, 0));
  auto reports = a.Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Flags(), 0x0110);
  EXPECT_EQ(reports[0].bytes[28], 7);
  // The peer sent more stream datagrams than b counted: b sees a loss.
  NPC_INT aSent = 0;
  NPC_F_RB_UDP_GetNetStatReport(a.module, idA, 0, &recv, &aSent, &pr, &ps, &peerLoss, &ownLoss);
  NPC_INT bRecv = 0;
  NPC_F_RB_UDP_GetNetStatReport(b.module, idB, 0, &bRecv, &sent, &pr, &ps, &peerLoss, &ownLoss);
  auto tampered = reports[0];
  uint32_t fakeSent = uint32_t(bRecv) * 2;
  for (int i = 0; i < 4; ++i) tampered.bytes[28 + 8 + i] = NPC_BYTE(fakeSent >> (8 * i));
  DeliverTo(b, tampered, kIpA, kPortA);
  ASSERT_TRUE(
      NPC_F_RB_UDP_GetNetStatReport(b.module, idB, 0, &recv, &sent, &pr, &ps, &peerLoss, &ownLoss));
  EXPECT_EQ(ps, NPC_INT(fakeSent));
  EXPECT_EQ(pr, bRecv);
  EXPECT_EQ(ownLoss, 50);
  EXPECT_FALSE(NPC_F_RB_UDP_GetNetStatReport(b.module, 12345, 0, &recv, &sent, &pr, &ps, &peerLoss,
                                             &ownLoss));
}

TEST_F(RbUdpTest, HalfOpenConnectionsAreCapped) {
  for (uint32_t i = 0; i < uint32_t(NPC_D_RB_UDP_MAX_HALF_OPEN) + 50; ++i) {
    auto syn = Craft(0, 0x1000 + i, 0, 0, 0x4100);
    NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, NPC_WORD(1000 + i), syn.data(),
                                  NPC_INT(syn.size()));
  }
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), NPC_D_RB_UDP_MAX_HALF_OPEN);
  // Once they time out, new peers are served again.
  for (int t = 0; t < 21000; t += 500) Tick(500);
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 0);
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, false));
}

// ---- timers, round-trip estimates and the congestion window, on the manual clock

// The data segments among datagrams.
std::vector<Datagram> DataOf(const std::vector<Datagram>& v) {
  std::vector<Datagram> d;
  for (auto& x : v)
    if (x.Flags() == NPC_D_RB_UDP_PKT_DATA) d.push_back(x);
  return d;
}

NPC_S_RB_UDP_CONN_INFO Info(NPC_HANDLE module, NPC_DWORD id) {
  NPC_S_RB_UDP_CONN_INFO info{};
  EXPECT_TRUE(NPC_F_RB_UDP_QueryConnInfo(module, id, &info));
  return info;
}

// One heartbeat round trip answered after ms: a's requests reach b at
// once, b's answers are held for ms.
void AnswerHeartbeats(Side& a, Side& b, uint64_t ms) {
  for (auto& d : a.Take())
    NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, d.bytes.data(),
                                  NPC_INT(d.bytes.size()));
  npc::Clock::Advance(ms);
  for (auto& d : b.Take())
    NPC_F_RB_UDP_InputRecvUdpData(a.module, 1, kIpB, kPortB, d.bytes.data(),
                                  NPC_INT(d.bytes.size()));
}

TEST_F(RbUdpTest, HeartbeatRoundTripsSmoothTheEstimateAndKeepItsFloor) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  b.Take();
  // The handshake took no time: the estimate starts at 30 ms.
  EXPECT_EQ(Info(a.module, idA).dwRttMs, 30u);
  // Each answered probe is a sample (the next probe leaves with the answer).
  NPC_F_RB_UDP_Timer(a.module);
  struct Step {
    uint64_t sampleMs;
    NPC_DWORD rtt;
  };
  const Step probes[] = {{50, 32}, {0, 28}, {0, 24}, {0, 21}, {400, 68},
                         {0, 59},  {0, 51}, {0, 44}, {0, 38}, {0, 33}};
  for (const Step& s : probes) {
    AnswerHeartbeats(a, b, s.sampleMs);
    EXPECT_EQ(Info(a.module, idA).dwRttMs, s.rtt) << "sample " << s.sampleMs;
  }
  ASSERT_FALSE(Info(a.module, idA).bMssProbing);
  // Ordinary heartbeats every 30 s, answered at once: the estimate sinks to
  // its 10 ms floor and stays there.
  const NPC_DWORD idle[] = {29, 25, 22, 19, 16, 14, 12, 10, 10, 10, 10, 10, 10, 10};
  for (NPC_DWORD want : idle) {
    npc::Clock::Advance(30000);
    NPC_F_RB_UDP_Timer(a.module);
    ASSERT_FALSE(a.out.empty());
    AnswerHeartbeats(a, b, 0);
    EXPECT_EQ(Info(a.module, idA).dwRttMs, want);
  }
}

TEST_F(RbUdpTest, AcknowledgementRoundTripsSmoothTheEstimateAndKeepItsFloor) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  b.Take();
  std::vector<NPC_BYTE> seg(520, 7);
  // One segment at a time; its acknowledgement comes back after sampleMs.
  struct Step {
    uint64_t sampleMs;
    NPC_DWORD rtt;
  };
  const Step steps[] = {{110, 40}, {0, 35}, {0, 30}, {0, 26}, {0, 22}, {0, 19}, {0, 16},
                        {0, 14},   {0, 12}, {0, 10}, {0, 10}, {500, 71}, {3, 62}};
  for (const Step& s : steps) {
    ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, seg.data(), NPC_INT(seg.size())));
    for (auto& d : a.Take()) DeliverTo(b, d, kIpA, kPortA);
    npc::Clock::Advance(s.sampleMs);
    for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
    EXPECT_EQ(Info(a.module, idA).dwRttMs, s.rtt) << "sample " << s.sampleMs;
    EXPECT_EQ(Info(a.module, idA).iBytesInFlight, 0);
  }
  // A retransmitted segment gives no sample.
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, seg.data(), NPC_INT(seg.size())));
  a.Take();
  npc::Clock::Advance(3 * 62);
  NPC_F_RB_UDP_Timer(a.module);
  auto re = a.Take();
  size_t data = 0;
  for (auto& d : re) {
    if (d.Flags() != NPC_D_RB_UDP_PKT_DATA) continue;  // the first probe goes out too
    DeliverTo(b, d, kIpA, kPortA);
    ++data;
  }
  ASSERT_EQ(data, 1u);
  npc::Clock::Advance(900);
  for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
  EXPECT_EQ(Info(a.module, idA).iRetransTotal, 1);
  EXPECT_EQ(Info(a.module, idA).iBytesInFlight, 0);
  EXPECT_EQ(Info(a.module, idA).dwRttMs, 62u);
}

// Fast answers bring the estimate to its floor; a lost segment is then
// resent 3 x 10 ms after its send, and each resend waits 10 ms (the
// estimate) longer than the one before, up to 5 s.
TEST_F(RbUdpTest, RetransmissionTimeOutStartsAtThreeRoundTripsAndGrowsByOne) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  for (int i = 0; i < 12; ++i) {
    npc::Clock::Advance(30000);
    NPC_F_RB_UDP_Timer(a.module);
    AnswerHeartbeats(a, b, 0);
  }
  ASSERT_EQ(Info(a.module, idA).dwRttMs, 10u);
  a.Take();
  std::vector<NPC_BYTE> seg(100, 9);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, seg.data(), NPC_INT(seg.size())));
  ASSERT_EQ(a.Take().size(), 1u);  // lost
  // Nothing reaches b from now on; timer runs every millisecond.
  std::vector<uint64_t> resends;
  for (uint64_t t = 1; t <= 60000; ++t) {
    npc::Clock::Advance(1);
    NPC_F_RB_UDP_Timer(a.module);
    for (auto& d : a.Take())
      if (d.Flags() == NPC_D_RB_UDP_PKT_DATA) resends.push_back(t);
  }
  ASSERT_GE(resends.size(), 12u);
  EXPECT_EQ(resends[0], 30u);
  for (size_t i = 1; i < 12; ++i)
    EXPECT_EQ(resends[i] - resends[i - 1], 30u + 10u * i) << "resend " << i;
  EXPECT_EQ(Info(a.module, idA).iRetransTotal, NPC_INT(resends.size()));
}

// A time-out halves the window once per window of data (a second time-out of
// the same data does not cut again), and never below seven segments.
TEST_F(RbUdpTest, TimeOutHalvesTheWindowOncePerEpisodeNeverBelowSevenSegments) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  const NPC_INT mss = 1420;
  std::vector<NPC_BYTE> bulk(2000000, 7);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, bulk.data(), NPC_INT(bulk.size())));
  auto roundTrip = [&](bool lose) {
    for (auto& d : a.Take()) {
      if (lose && d.Flags() == NPC_D_RB_UDP_PKT_DATA) continue;
      DeliverTo(b, d, kIpA, kPortA);
      ReadAll(b, idB);
    }
    for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
  };
  for (int r = 0; r < 4; ++r) roundTrip(false);
  const NPC_INT w = Info(a.module, idA).iCongestionWindow;
  ASSERT_GT(w / 4, 7 * mss);
  ASSERT_LT(w / 8, 7 * mss);
  // A whole round lost and resent on its time-out: the window just after the
  // cut (the resends then arrive and end the episode).
  auto timeOut = [&] {
    roundTrip(true);
    Tick(5000);  // past any retransmission time-out
    NPC_INT cut = Info(a.module, idA).iCongestionWindow;
    Pump(1);
    return cut;
  };
  // Lost, then the resends lost too: one cut for the episode.
  roundTrip(true);
  Tick(5000);
  EXPECT_EQ(Info(a.module, idA).iCongestionWindow, w / 2);
  roundTrip(true);
  Tick(5000);
  EXPECT_EQ(Info(a.module, idA).iCongestionWindow, w / 2);
  Pump(1);  // the resends arrive: the episode ends
  // Each later episode cuts again, down to seven segments and no further.
  NPC_INT before = Info(a.module, idA).iCongestionWindow;
  EXPECT_GE(before, w / 2);
  EXPECT_EQ(timeOut(), before / 2);
  for (int i = 0; i < 8; ++i) {
    before = Info(a.module, idA).iCongestionWindow;
    EXPECT_EQ(timeOut(), std::max<NPC_INT>(before / 2, 7 * mss)) << "episode " << i;
  }
  EXPECT_EQ(timeOut(), 7 * mss);
}

// Until the first loss every acknowledged byte widens the window by one, so
// it doubles each round trip, up to the room the peer advertises in its
// ACKs. A loss found by duplicate acknowledgements keeps 17/20 of the window
// and ends that growth: from then on it grows by two to three segments a
// round trip. While the hole is being mended the duplicate acknowledgements
// let new segments out, so the stream does not stall for that round trip.
TEST_F(RbUdpTest, WindowDoublesUntilTheFirstLossThenGrowsByThreeSegmentsARoundTrip) {
  const NPC_INT mss = 1420;
  for (const int lossRound : {-1, 4}) {
    SCOPED_TRACE(lossRound);
    TearDown();
    a = Side{};
    b = Side{};
    SetUp();
    NPC_DWORD idA = 0, idB = 0;
    ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
    std::vector<NPC_BYTE> bulk(2000000, 7);
    ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, bulk.data(), NPC_INT(bulk.size())));
    std::vector<NPC_INT> windows{Info(a.module, idA).iCongestionWindow};
    std::vector<NPC_INT> acked;
    std::vector<int> sentInLossRound;
    ASSERT_EQ(windows[0], 3640);
    for (int round = 0; round < 12; ++round) {
      NPC_INT inFlight = Info(a.module, idA).iBytesInFlight;
      bool dropped = false;
      for (auto& d : a.Take()) {
        if (round == lossRound && !dropped && d.Flags() == NPC_D_RB_UDP_PKT_DATA) {
          dropped = true;  // lost on the way
          continue;
        }
        DeliverTo(b, d, kIpA, kPortA);
        ReadAll(b, idB);  // the application reads at once: the room stays near 64 KB
      }
      if (round == lossRound) {
        // B's duplicate acknowledgements reach A one by one.
        for (auto& d : b.Take()) {
          DeliverTo(a, d, kIpB, kPortB);
          int data = 0;
          for (auto& o : a.out) data += o.Flags() == NPC_D_RB_UDP_PKT_DATA;
          sentInLossRound.push_back(data);
        }
      } else {
        for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
      }
      acked.push_back(inFlight);
      windows.push_back(Info(a.module, idA).iCongestionWindow);
    }
    // The room of the last ACK: 64 KB less the one segment not yet read.
    const NPC_INT room = 65536 - 1420;
    if (lossRound < 0) {
      for (size_t r = 0; r + 1 < windows.size(); ++r) {
        EXPECT_EQ(windows[r + 1], std::min(windows[r] + acked[r], room)) << "round " << r;
      }
      EXPECT_EQ(windows[1], 3640 + 2 * 1420);  // two segments fit at first
      EXPECT_EQ(windows.back(), room);         // the peer's room, below the own ceiling
      continue;
    }
    const size_t lr = size_t(lossRound);
    for (size_t r = 0; r < lr; ++r) {
      EXPECT_EQ(windows[r + 1], windows[r] + acked[r]) << "round " << r;
    }
    ASSERT_GT(windows[lr], 7 * mss);
    EXPECT_EQ(windows[lr + 1], NPC_INT(int64_t(windows[lr]) * 17 / 20));
    EXPECT_EQ(Info(a.module, idA).iFastRetransTotal, 1);
    // The resend goes at the third duplicate, and later duplicates let new
    // segments out although the hole keeps the window full.
    ASSERT_GE(sentInLossRound.size(), 6u);
    EXPECT_GT(sentInLossRound.back(), sentInLossRound[2] + 1);
    // The round trip that mends the hole ends the episode; from then on
    // two to three segments a round trip, until the peer's room.
    for (size_t r = lr + 2; r + 1 < windows.size(); ++r) {
      if (windows[r] >= room) break;
      const NPC_INT growth = windows[r + 1] - windows[r];
      EXPECT_GE(growth, std::min(2 * mss, room - windows[r])) << "round " << r;
      EXPECT_LE(growth, 3 * mss) << "round " << r;
    }
  }
}

// Two segments of one window lost: the first is resent at the third
// duplicate, and the acknowledgement of that resend (still short of what was
// sent when the loss was seen) names the second hole, which is resent at
// once. Every acknowledgement of new data restarts the time-outs, so the
// segments behind the second hole are not resent while it is being mended,
// although three round trips have passed since they were sent; the window
// is cut once for the episode.
TEST_F(RbUdpTest, TwoLossesInOneWindowAreMendedWithoutATimeOut) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  // Loss-free round trips of 40 ms until the window reaches the peer's room.
  ASSERT_NO_FATAL_FAILURE(StartBulk(idA, idB, 10, 40));
  const NPC_S_RB_UDP_CONN_INFO before = Info(a.module, idA);
  ASSERT_GT(before.iCongestionWindow, 40 * 1420);
  ASSERT_GE(before.dwRttMs, 30u);
  ASSERT_LE(before.dwRttMs, 40u);
  ASSERT_EQ(before.iRetransTotal + before.iFastRetransTotal, 0);

  auto window = DataOf(a.Take());
  ASSERT_GT(window.size(), 20u);
  const uint32_t hole1 = window[1].Seq(), hole2 = window[8].Seq();
  for (size_t i = 0; i < window.size(); ++i)
    if (i != 1 && i != 8) DeliverTo(b, window[i], kIpA, kPortA);
  ReadAll(b, idB);
  npc::Clock::Advance(40);
  // The duplicates of the first hole come back: one resend, at the third.
  int resends1 = 0;
  for (auto& ack : b.Take()) {
    DeliverTo(a, ack, kIpB, kPortB);
    for (auto& d : DataOf(a.Take())) {
      resends1 += d.Seq() == hole1;
      ASSERT_NE(d.Seq(), hole2);
      DeliverTo(b, d, kIpA, kPortA);  // the resend and anything new
    }
  }
  EXPECT_EQ(resends1, 1);
  ReadAll(b, idB);
  npc::Clock::Advance(40);
  // The resend's acknowledgement names the second hole: resent at once.
  int resends2 = 0;
  std::vector<Datagram> secondResend;
  for (auto& ack : b.Take()) {
    DeliverTo(a, ack, kIpB, kPortB);
    for (auto& d : DataOf(a.Take())) {
      if (d.Seq() == hole2) {
        ++resends2;
        secondResend.push_back(d);
      }
    }
  }
  EXPECT_EQ(resends2, 1);
  EXPECT_EQ(Info(a.module, idA).iFastRetransTotal, 2);
  // 130 ms after the window left (over three round trips), 50 ms after the
  // last step forward: nothing times out.
  npc::Clock::Advance(50);
  NPC_F_RB_UDP_Timer(a.module);
  EXPECT_TRUE(DataOf(a.Take()).empty());
  EXPECT_EQ(Info(a.module, idA).iRetransTotal, 0);
  // The second resend arrives: everything up to the end of the window is
  // acknowledged and the episode is over, with one cut.
  ASSERT_EQ(secondResend.size(), 1u);
  DeliverTo(b, secondResend[0], kIpA, kPortA);
  ReadAll(b, idB);
  for (auto& ack : b.Take()) DeliverTo(a, ack, kIpB, kPortB);
  const NPC_S_RB_UDP_CONN_INFO after = Info(a.module, idA);
  EXPECT_EQ(after.iRetransTotal, 0);
  const NPC_INT cut = NPC_INT(int64_t(before.iCongestionWindow) * 17 / 20);
  EXPECT_GE(after.iCongestionWindow, cut);
  EXPECT_LE(after.iCongestionWindow, cut + 1420);
}

// A time-out resends the whole window although the peer holds all of it but
// the hole; each copy draws an acknowledgement of the point the resends
// reached. Those duplicates say nothing of the new data sent after them: no
// fast retransmission.
TEST_F(RbUdpTest, DuplicatesDrawnByTimeOutResendsCauseNoFastRetransmit) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  ASSERT_NO_FATAL_FAILURE(StartBulk(idA, idB, 6, 40));
  // The window's first segment is lost and so are the duplicates it draws.
  auto window = DataOf(a.Take());
  ASSERT_GT(window.size(), 8u);
  for (size_t i = 1; i < window.size(); ++i) DeliverTo(b, window[i], kIpA, kPortA);
  b.Take();
  npc::Clock::Advance(5000);
  NPC_F_RB_UDP_Timer(a.module);
  auto copies = DataOf(a.Take());
  ASSERT_EQ(copies.size(), window.size());  // every segment resent
  ASSERT_EQ(Info(a.module, idA).iRetransTotal, NPC_INT(window.size()));
  for (auto& d : copies) DeliverTo(b, d, kIpA, kPortA);
  ReadAll(b, idB);
  auto acks = b.Take();
  ASSERT_EQ(acks.size(), copies.size());
  const uint32_t end = window.back().Seq() + uint32_t(window.back().Payload());
  for (auto& d : acks) ASSERT_EQ(d.Ack(), end);
  // The first acknowledgement ends the episode and lets new data out; the
  // others arrive after it.
  DeliverTo(a, acks[0], kIpB, kPortB);
  auto fresh = DataOf(a.Take());
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].Seq(), end);
  for (size_t i = 1; i < acks.size(); ++i) DeliverTo(a, acks[i], kIpB, kPortB);
  for (auto& d : DataOf(a.Take())) EXPECT_NE(d.Seq(), end) << "resent";
  EXPECT_EQ(Info(a.module, idA).iFastRetransTotal, 0);
}

// An unanswered probe is repeated three round trips (at least 200 ms) after
// it left, then at doubling intervals; the attempts themselves stay 4 s
// apart. After an answer to a repeated probe the next size waits 200 ms, so
// that a late answer to another copy does not pass for the larger probe's.
TEST_F(RbUdpTest, AnUnansweredProbeIsRepeatedWithinItsAttempt) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB, /*finishProbing=*/false));
  a.Take();
  b.Take();
  ASSERT_EQ(Info(a.module, idA).dwRttMs, 30u);
  struct Probe {
    uint64_t at;
    size_t size;
    Datagram d;
  };
  uint64_t t = 0;
  // Runs a's timer every 10 ms for ms; returns its probes.
  auto run = [&](uint64_t ms) {
    std::vector<Probe> probes;
    for (uint64_t end = t + ms; t < end;) {
      npc::Clock::Advance(10);
      t += 10;
      NPC_F_RB_UDP_Timer(a.module);
      for (auto& d : a.Take())
        if (d.Flags() == NPC_D_RB_UDP_PKT_HB_REQU) probes.push_back({t, d.Payload(), d});
    }
    return probes;
  };
  // All lost for 4.3 s: the first probe, four repeats, the second attempt
  // at 4 s and its first repeat.
  auto lost = run(4300);
  std::vector<uint64_t> at;
  for (auto& p : lost) {
    EXPECT_EQ(p.size, 520u);
    at.push_back(p.at - lost[0].at);
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 200, 600, 1400, 3000, 4000, 4200}));
  // The next repeat (at 4.6 s) and the one before both reach b: two answers.
  auto next = run(400);
  ASSERT_EQ(next.size(), 1u);
  DeliverTo(b, lost.back().d, kIpA, kPortA);
  DeliverTo(b, next[0].d, kIpA, kPortA);
  auto answers = b.Take();
  ASSERT_EQ(answers.size(), 2u);
  DeliverTo(a, answers[0], kIpB, kPortB);
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module, idA), 520);
  EXPECT_TRUE(a.Take().empty());  // the next size waits
  DeliverTo(a, answers[1], kIpB, kPortB);
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module, idA), 520);  // the late answer counts for nothing
  EXPECT_EQ(Info(a.module, idA).dwRttMs, 30u);              // nor gives a sample
  auto held = run(200);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].size, 620u);
  EXPECT_EQ(held[0].at, t);  // 200 ms after the answer
  // Answered at once: the next size leaves with the answer.
  DeliverTo(b, held[0].d, kIpA, kPortA);
  for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
  EXPECT_EQ(NPC_F_RB_UDP_GetConnMSS(a.module, idA), 620);
  auto out = a.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Payload(), 720u);
}

// After 500 resends a segment is not resent again; the connection lives on
// its heartbeats and ends 120 s after the first unanswered one.
TEST_F(RbUdpTest, FiveHundredResendsStallRetransmission) {
  NPC_DWORD idA = 0, idB = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
  a.Take();
  std::vector<NPC_BYTE> seg(100, 9);
  ASSERT_TRUE(NPC_F_RB_UDP_SendData(a.module, idA, seg.data(), NPC_INT(seg.size())));
  a.Take();
  bool answer = true;
  int resends = 0, heartbeats = 0;
  bool reset = false;
  uint64_t t = 0, lastResend = 0, silentSince = 0;
  auto run = [&](uint64_t until, uint64_t step) {
    for (; t < until && !reset; t += step) {
      npc::Clock::Advance(step);
      NPC_F_RB_UDP_Timer(a.module);
      for (auto& d : a.Take()) {
        if (d.Flags() == NPC_D_RB_UDP_PKT_DATA) {
          ++resends;
          lastResend = t;
        } else if (d.Flags() == NPC_D_RB_UDP_PKT_HB_REQU) {
          ++heartbeats;
          if (answer) DeliverTo(b, d, kIpA, kPortA);
        } else if (d.Flags() == NPC_D_RB_UDP_PKT_RST) {
          reset = true;
        }
      }
      for (auto& d : b.Take()) DeliverTo(a, d, kIpB, kPortB);
    }
  };
  run(40ull * 60 * 1000, 10);  // 40 minutes
  EXPECT_EQ(resends, 500);
  EXPECT_LT(lastResend, 25ull * 60 * 1000);
  EXPECT_FALSE(reset);
  EXPECT_GT(heartbeats, 600);
  EXPECT_EQ(Info(a.module, idA).iState, NPC_D_RB_UDP_CONN_STATE_ESTABLISHED);
  // The peer falls silent.
  answer = false;
  silentSince = t;
  run(t + 200000, 10);
  ASSERT_TRUE(reset);
  EXPECT_GE(t - silentSince, 120000u);
  EXPECT_LE(t - silentSince, 122000u);
  EXPECT_EQ(resends, 500);
  EXPECT_EQ(a.Count(NPC_D_RB_UDP_MSG_DISCONNECT), 1);
}

// Handshake and close steps every 500 ms until the phase's time-out.
TEST_F(RbUdpTest, SynRecvAndFinWait1TimeOut) {
  struct Case {
    const char* name;
    NPC_WORD resent;
    uint64_t deleteAtMs;  // since the phase began
    int disconnectEvents;
  };
  const Case cases[] = {{"SYN_RECV", NPC_D_RB_UDP_PKT_SYNACK, 20000, 1},
                        {"FIN_WAIT1", NPC_D_RB_UDP_PKT_FIN, 60000, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    b.Take();
    b.events.clear();
    if (k.resent == NPC_D_RB_UDP_PKT_SYNACK) {
      // A peer's SYN, and then nothing more from it.
      auto syn = Craft(0, 0x777, 0, 0, NPC_D_RB_UDP_PKT_SYN);
      NPC_F_RB_UDP_InputRecvUdpData(b.module, 1, kIpA, kPortA, syn.data(), NPC_INT(syn.size()));
    } else {
      NPC_DWORD idA = 0, idB = 0;
      ASSERT_NO_FATAL_FAILURE(Connect(&idA, &idB));
      b.Take();
      NPC_F_RB_UDP_CloseLogicConnect(b.module, idB);
    }
    ASSERT_EQ(NPC_F_RB_UDP_QueryConnNum(b.module), 1);
    ASSERT_EQ(b.Take().size(), 1u);
    std::vector<uint64_t> sends;
    uint64_t gone = 0;
    for (uint64_t t = 100; t <= k.deleteAtMs + 1000 && !gone; t += 100) {
      npc::Clock::Advance(100);
      NPC_F_RB_UDP_Timer(b.module);
      for (auto& d : b.Take())
        if (d.Flags() == k.resent) sends.push_back(t);
      if (NPC_F_RB_UDP_QueryConnNum(b.module) == 0) gone = t;
    }
    EXPECT_EQ(gone, k.deleteAtMs);
    ASSERT_EQ(sends.size(), size_t(k.deleteAtMs / 500 - 1));
    for (size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i], 500 * (i + 1));
    EXPECT_EQ(b.Count(NPC_D_RB_UDP_MSG_DISCONNECT), k.disconnectEvents);
    // a's side of the closed connection is not driven here.
    NPC_F_RB_UDP_DestroyRbUdpModule(a.module);
    a = Side{};
    a.module = NPC_F_RB_UDP_CreateRbUdpModule(&Side::Send, &a, nullptr, nullptr);
  }
}

TEST(RbUdpPlain, PlainDatagramsAreToldApartAndDropped) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  std::vector<NPC_BYTE> d(28 + 40, 0);
  NPC_F_RB_UDP_WritePlainHead(d.data(), NPC_INT(d.size()));
  EXPECT_EQ(d[0], 0xC1);
  EXPECT_EQ(d[3], 0xFF);
  EXPECT_EQ(d[26], 68);
  EXPECT_EQ(d[27], 0);
  EXPECT_TRUE(NPC_F_RB_UDP_IsPlainDatagram(d.data(), d.size()));
  EXPECT_FALSE(NPC_F_RB_UDP_IsPlainDatagram(d.data(), d.size() - 1));
  auto ctl = Craft(1, 2, 0, 0, 0x0900);
  EXPECT_FALSE(NPC_F_RB_UDP_IsPlainDatagram(ctl.data(), ctl.size()));
  Side s;
  s.module = NPC_F_RB_UDP_CreateRbUdpModule(&Side::Send, &s, nullptr, nullptr);
  EXPECT_TRUE(
      NPC_F_RB_UDP_InputRecvUdpData(s.module, 1, kIpA, kPortA, d.data(), NPC_INT(d.size())));
  EXPECT_TRUE(s.out.empty());
  EXPECT_EQ(NPC_F_RB_UDP_QueryConnNum(s.module), 0);
  NPC_F_RB_UDP_DestroyRbUdpModule(s.module);
}

TEST(RbUdpNullHandle, EveryOperationFailsQuietly) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  NPC_DWORD id = 0;
  _NPC_S_RB_UDP_BODY_MSG_DATA e;
  NPC_BYTE b[4] = {};
  EXPECT_FALSE(NPC_F_RB_UDP_SetupLogicConnect(nullptr, 1, 1, 1, &id));
  EXPECT_FALSE(NPC_F_RB_UDP_InputRecvUdpData(nullptr, 1, 1, 1, b, 4));
  EXPECT_FALSE(NPC_F_RB_UDP_GetMsgData(nullptr, &e));
  EXPECT_EQ(NPC_F_RB_UDP_RecvData(nullptr, 1, b, 4, nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(NPC_F_RB_UDP_SendData(nullptr, 1, b, 4));
  EXPECT_EQ(NPC_F_RB_UDP_GetWaitSendDataLen(nullptr, 1), 0);
  NPC_F_RB_UDP_Timer(nullptr);
  NPC_F_RB_UDP_CloseLogicConnect(nullptr, 1);
  NPC_F_RB_UDP_DestroyRbUdpModule(nullptr);
}

}  // namespace
