// The XM module's configuration orders, driven by the test playing the bus
// on the manual clock: the queue per device, the read-modify-write, the
// Wi-Fi write with its scan and the answers it leaves behind, the time
// limit of a step, time, titles and disk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/XmCfgFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using npc::RdLe32;
using npc::WrLe32;

// Builds a packet as the device would send it: 0xFF, version 1, session at 4, message id at 14,
// body length at 16, body from 20. The session 0x1A is the one the login answer in LoggedIn()
// hands out.
Bytes Packet(uint16_t id, const std::string& body) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0xFF;
  p[1] = 1;
  WrLe32(p.data() + 4, 0x1A);
  npc::WrLe16(p.data() + 14, id);
  WrLe32(p.data() + 16, uint32_t(body.size()));
  std::memcpy(p.data() + 20, body.data(), body.size());
  return p;
}

constexpr NPC_DWORD kCam = 0x00010007;
// Unknown to the module until a test logs it in; before that, orders for it are refused.
constexpr NPC_DWORD kCam2 = 0x00010008;

// Plays both neighbours of the module: orders and network data go in through Order() and Net(),
// and Cb() collects what comes out. The module does its work inside these calls, so a test can
// check `net_` and `up_` right after each one.
class HzxmConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is made manual before the module starts, so that times it takes from the start on
    // belong to the clock that Tick() moves.
    npc::Clock::UseManual();
    m_.NPC_F_PVM_InitDevProtocolModule(2060, &HzxmConfig::Cb, this);
    ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  }
  void TearDown() override {
    // Done while `net_` and `up_` still exist: they are declared after `m_`, so they are destroyed
    // before it, and a message sent after that would reach dead vectors.
    m_.NPC_F_PVM_UninitDevProtocolModule();
    npc::Clock::UseReal();
  }
  // Sorts by event class: messages for the network go to `net_`, the rest to `up_`. Each is stored
  // as a copy, in the order it came.
  static void Cb(void* u, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
    auto* t = static_cast<HzxmConfig*>(u);
    (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG ? t->net_ : t->up_).emplace_back(msg, msg + len);
  }
  void Net(const Bytes& b) { m_.NPC_F_PVM_InputNetData(b.data(), NPC_INT(b.size())); }
  // Puts a 24-byte head before the body, with the order id at 0 and the body length at 20, and
  // writes the camera into the body's first word. The body must therefore hold at least four
  // bytes; it is taken by value because it is changed.
  void Order(NPC_DWORD id, NPC_DWORD cam, Bytes body) {
    Bytes o(24, 0);
    WrLe32(o.data(), id);
    WrLe32(o.data() + 8, 0x80000001u);
    WrLe32(o.data() + 20, uint32_t(body.size()));
    WrLe32(body.data(), cam);
    o.insert(o.end(), body.begin(), body.end());
    m_.NPC_F_PVM_InputUpOrderData(o.data(), NPC_INT(o.size()));
  }
  // A configuration order: camera, function, length word, data.
  void Cfg(bool set, NPC_DWORD cam, NPC_DWORD func, const Bytes& data) {
    // The first word is left for Order() to fill with the camera. A read keeps the length word at
    // zero even if data follows, as in the codec read.
    Bytes body(12, 0);
    WrLe32(body.data() + 4, func);
    WrLe32(body.data() + 8, set ? uint32_t(data.size()) : 0);
    body.insert(body.end(), data.begin(), data.end());
    Order(set ? NPC_D_PVM_ORDER_SET_CONFIG : NPC_D_PVM_ORDER_GET_CONFIG, cam, body);
  }
  // Wraps device bytes as received data on connection `order_`, which is the device logged in
  // last.
  void Data(const Bytes& bytes) {
    _NPC_S_PVM_NET_MSG_SEND_DATA d;
    d.dwModuleConnId = order_;
    d.pData = bytes.data();
    d.dwDataLen = NPC_DWORD(bytes.size());
    Net(d.Encode());
  }
  void Answer(uint16_t id, const std::string& json) { Data(Packet(id, json)); }
  // Takes a camera through connect and login: the connect order, a finished TCP connection for the
  // request it caused, then a login answer with Ret 100 and four channels.
  void LoggedIn(NPC_DWORD cam) {
    Bytes body(588, 0);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 2060, "", "192.0.2.7", 34567, "admin", "", 0, 0);
    std::memcpy(body.data() + 4, text, std::strlen(text));
    Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam, body);
    // Searched from the back, so the newest connect request is the one answered.
    for (auto it = net_.rbegin(); it != net_.rend(); ++it) {
      if (RdLe32(it->data()) != NPC_D_PVM_NET_MSG_NET_TCP_CONNECT) continue;
      _NPC_S_PVM_NET_MSG_TCP_CONNECT c;
      ASSERT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(it->data(), it->size(), &c));
      c.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
      c.iResult = 0;
      c.dwBusConnId = 1;
      c.dwState = NPC_D_PVM_NET_CONNECT_STATE_FINISHED;
      c.dwDetail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT;
      Net(c.Encode());
      // Must be set before the login answer below, which Answer() sends on this connection.
      order_ = c.dwModuleConnId;
      // Needed for more than speed: Net() above may have added messages to `net_`, which can
      // invalidate the iterator.
      break;
    }
    Answer(1001, "{ \"AliveInterval\" : 21, \"ChannelNum\" : 4, \"DeviceType \" : \"IPC\", "
                 "\"ExtraChannel\" : 0, \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
    // What connecting and logging in produced is dropped, so the counts in the tests start from
    // zero.
    up_.clear();
    net_.clear();
  }
  // Answers of configuration orders, in order.
  std::vector<Bytes> Answers() const {
    // Keeps the read and write orders whose second word is 1. In these messages the result is at
    // 16, the body length at 20, the camera at 24, the data length at 32, and the data starts at
    // 36.
    std::vector<Bytes> r;
    for (const Bytes& b : up_) {
      NPC_DWORD id = RdLe32(b.data());
      if ((id == NPC_D_PVM_ORDER_GET_CONFIG || id == NPC_D_PVM_ORDER_SET_CONFIG) && RdLe32(b.data() + 4) == 1)
        r.push_back(b);
    }
    return r;
  }
  std::vector<NPC_INT> Results() const {
    std::vector<NPC_INT> r;
    for (const Bytes& b : Answers()) r.push_back(NPC_INT(RdLe32(b.data() + 16)));
    return r;
  }
  // The XM requests sent: (id, text).
  std::vector<std::pair<uint16_t, std::string>> Sent() const {
    // A send message carries 36 bytes of its own before the XM packet. The XM id is therefore at
    // 36 + 14 = 50 and the JSON text at 36 + 20 = 56; shorter messages hold no full XM head and
    // are passed over.
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const Bytes& b : net_)
      if (RdLe32(b.data()) == NPC_D_PVM_NET_MSG_NET_SEND_DATA && b.size() >= 56)
        out.emplace_back(npc::RdLe16(b.data() + 36 + 14), std::string(b.begin() + 56, b.end()));
    return out;
  }
  // Moving the clock alone ends nothing: the module looks at its time limits when its timer is
  // called.
  void Tick(uint64_t ms) {
    npc::Clock::Advance(ms);
    m_.NPC_F_PVM_Timer();
  }

  NPC_C_PVM_DP_HZXM_Protocol m_;
  std::vector<Bytes> net_, up_;
  NPC_DWORD order_ = 0;
};


// Both orders are for one device. The first needs nothing from the device and is finished inside
// its own call, so it does not hold up the second.
TEST_F(HzxmConfig, DeviceInfoAtOnceThenTheQueuedReadStarts) {
  Cfg(false, kCam, 21, {});
  Cfg(false, kCam, 2, {});
  ASSERT_EQ(Results(), std::vector<NPC_INT>{0});
  Bytes info = Answers()[0];
  ASSERT_EQ(info.size(), 36u + 176u);
  EXPECT_EQ(RdLe32(info.data() + 32), 176u);
  // The body length counts the 12 bytes of camera, function and length word as well as the 176 of
  // data.
  EXPECT_EQ(RdLe32(info.data() + 20), 12u + 176u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 36)), "IPC");
  EXPECT_EQ(RdLe32(info.data() + 36 + 144), 4u);
  // The network-common read: two item reads; the DHCP answer alone answers nothing.
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 1042);
  EXPECT_NE(sent[0].second.find("\"NetWork.NetDHCP\""), std::string::npos);
  EXPECT_NE(sent[1].second.find("\"NetWork.NetCommon\""), std::string::npos);
  Answer(1043, xmfix::Dhcp(true));
  EXPECT_EQ(Results().size(), 1u);
  Answer(1043, xmfix::NetCommon());
  ASSERT_EQ(Results(), (std::vector<NPC_INT>{0, 0}));
  Bytes nc = Answers()[1];
  ASSERT_EQ(nc.size(), 36u + 116u);
  EXPECT_EQ(RdLe32(nc.data() + 36 + 64), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nc.data() + 36 + 68)), "192.168.1.10");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nc.data() + 36 + 100)), "192.168.1.1");
}

// Each refusal is given at once and without a request to the device, so it frees the queue for the
// next order. Were one left pending, the results would stop short of five.
TEST_F(HzxmConfig, RequestsThatCannotStartAnswer112AndTheNextStarts) {
  Cfg(true, kCam, 5, Bytes(268, 0));   // codec write: not served
  Cfg(true, kCam, 6, Bytes(1723, 0));  // motion write one byte short
  Cfg(false, kCam, 99, {});            // unknown function
  Cfg(false, kCam, 5, Bytes(100, 0));  // codec read with the wrong length
  Cfg(false, kCam, 21, Bytes(4, 0));   // device information carries no data
  EXPECT_EQ(Results(), (std::vector<NPC_INT>{112, 112, 112, 112, 112}));
  EXPECT_TRUE(Sent().empty());
  // Here the result is 1, not 112: there is no camera whose device could take the order.
  Cfg(false, 0x7777, 2, {});  // camera not found
  EXPECT_EQ(Results().back(), 1);
}

// The order names only a few settings, but the device stores whole objects. The module therefore
// reads the object, changes it and sends all of it back, so that keys it does not know survive.
TEST_F(HzxmConfig, MotionWriteIsReadModifyWriteOfTheWholeObject) {
  Bytes rec(1724, 0);
  WrLe32(rec.data(), 2);       // channel 2
  WrLe32(rec.data() + 4, 0);   // disable
  WrLe32(rec.data() + 8, 1);   // change the level
  WrLe32(rec.data() + 36, 5);
  WrLe32(rec.data() + 696, 1);  // mail on
  Cfg(true, kCam, 6, rec);
  Cfg(false, kCam, 40, {});  // waits behind the write
  auto sent = Sent();
  // Just the read has gone out. Its item name takes channel 2 from the record, and the second
  // order is still waiting.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].second.find("\"Detect.MotionDetect.[2]\""), std::string::npos);
  Answer(1043, xmfix::Motion(2));
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, 1040);
  const std::string& w = sent[1].second;
  // Ret belongs to the device's answer, not to the object, and must not go back with it.
  EXPECT_EQ(w.find("\"Ret\""), std::string::npos);
  EXPECT_NE(w.find("\"Level\" : 5"), std::string::npos);
  EXPECT_NE(w.find("\"MailEnable\" : true"), std::string::npos);
  EXPECT_NE(w.find("\"RecordMask\" : \"0x00000001\""), std::string::npos);  // unknown key kept
  // Sending the write does not finish the order; the device's own answer does.
  EXPECT_TRUE(Results().empty());
  // Answers of the serial-port setting and of another item are not this write's.
  Answer(1041, "{ \"Name\" : \"Uart.RS485.[0]\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
  Answer(1041, "{ \"Name\" : \"NetWork.Wifi\", \"Ret\" : 107, \"SessionID\" : \"0x0000001A\" }");
  EXPECT_TRUE(Results().empty());
  Answer(1041, "{ \"Name\" : \"Detect.MotionDetect.[2]\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
  EXPECT_EQ(Results(), std::vector<NPC_INT>{0});
  // The queued read went out with the camera's own channel (0).
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // This read carried no record that could name a channel, so the camera's channel is used.
  EXPECT_NE(sent[2].second.find("\"Camera.Param.[0]\""), std::string::npos);
  Answer(1043, xmfix::CameraParam(0, "0x00000001"));
  ASSERT_EQ(Results(), (std::vector<NPC_INT>{0, 0}));
  Bytes cp = Answers()[1];
  ASSERT_EQ(cp.size(), 36u + 8u);
  EXPECT_EQ(RdLe32(cp.data() + 40), 1u);
}

// A failure in either half of a write ends the order with 1. If the read fails there is no object
// to change, and one sent request is all there is.
TEST_F(HzxmConfig, AWriteWhoseReadFailsIsAnsweredOneAndNothingIsWritten) {
  Bytes rec(8, 0);
  Cfg(true, kCam, 40, rec);
  Answer(1043, "{ \"Name\" : \"Camera.Param.[0]\", \"Ret\" : 103, \"SessionID\" : \"0x0000001A\" }");
  EXPECT_EQ(Results(), std::vector<NPC_INT>{1});
  EXPECT_EQ(Sent().size(), 1u);
  // A device write refused: 1.
  Cfg(true, kCam, 40, rec);
  Answer(1043, xmfix::CameraParam(0));
  // This time the read succeeded and the device refused the write; Ret 107 becomes the same
  // result, 1.
  Answer(1041, "{ \"Name\" : \"\", \"Ret\" : 107, \"SessionID\" : \"0x0000001A\" }");
  EXPECT_EQ(Results(), (std::vector<NPC_INT>{1, 1}));
}

// An answer that does not fit the current request must neither finish nor fail it. The request
// stays at the head of its queue until its time limit ends it.
TEST_F(HzxmConfig, AnswerOfAnotherItemOrUnreadableStaysCurrentThenTimesOut) {
  Cfg(false, kCam, 10, {});
  Cfg(false, kCam2, 21, {});  // unknown camera: answered 1 at once, not queued
  EXPECT_EQ(Results(), std::vector<NPC_INT>{1});
  Cfg(false, kCam, 21, {});  // queued behind the e-mail read
  Answer(1043, xmfix::CameraParam(0));                   // not its item
  Answer(1043, "{ \"Name\" : \"NetWork.NetEmail\" ");   // unreadable
  EXPECT_EQ(Results().size(), 1u);
  // One millisecond before the limit the request still stands; the next step reaches the limit
  // exactly and ends it.
  Tick(NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS - 1);
  EXPECT_EQ(Results().size(), 1u);
  Tick(1);
  // In order: the unknown camera, the e-mail read that timed out, and the device information that
  // could then start.
  EXPECT_EQ(Results(), (std::vector<NPC_INT>{1, 112, 0}));
  // A late answer now finds no request.
  Answer(1043, xmfix::Email());
  EXPECT_EQ(Results().size(), 3u);
}

TEST_F(HzxmConfig, EmailReadCodecReadAndStorage) {
  Cfg(false, kCam, 10, {});
  Answer(1043, xmfix::Email());
  ASSERT_EQ(Results(), std::vector<NPC_INT>{0});
  Bytes e = Answers()[0];
  ASSERT_EQ(e.size(), 36u + 808u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 36 + 392)), "ops@example.org");

  // Filled with a pattern so that the check of byte 200 can tell a byte left alone from one
  // written as zero.
  Bytes codec(268, 0xAB);
  WrLe32(codec.data(), 0);
  Cfg(false, kCam, 5, codec);
  Answer(1043, xmfix::Encode("720P"));
  // For "720P" the result is 132 rather than 0, yet the full record comes with it; a result other
  // than 0 does not mean an answer without data.
  ASSERT_EQ(Results().back(), 132);
  Bytes c = Answers().back();
  ASSERT_EQ(c.size(), 36u + 268u);
  EXPECT_EQ(RdLe32(c.data() + 36 + 16), 10u);
  EXPECT_EQ(c[36 + 200], 0xAB);  // bytes not filled keep the order's

  Cfg(false, kCam, 60, {});
  // Storage is asked for with message 1020 and answered with 1021, not with the 1042 and 1043 of
  // the configuration items.
  EXPECT_EQ(Sent().back().first, 1020);
  Answer(1021, xmfix::Storage());
  Bytes s = Answers().back();
  ASSERT_EQ(s.size(), 36u + 196u);
  EXPECT_EQ(RdLe32(s.data() + 36), 2u);
  EXPECT_EQ(RdLe32(s.data() + 36 + 4 + 12 + 4), 0x400u);
}

// Builds the 276-byte Wi-Fi record: enable at 64, SSID at 68, key at 100, the flag to change the
// address at 220, DHCP at 224, then three 16-byte address texts from 228. The zero fill ends every
// text. The quotation mark in the key tests the escaping.
Bytes WifiRecord(bool enable, const char* ssid, bool setNet = false, bool dhcp = false) {
  Bytes r(276, 0);
  WrLe32(r.data() + 64, enable ? 1 : 0);
  std::memcpy(r.data() + 68, ssid, std::strlen(ssid));
  std::memcpy(r.data() + 100, "pa\"ss", 5);
  WrLe32(r.data() + 220, setNet ? 1 : 0);
  WrLe32(r.data() + 224, dhcp ? 1 : 0);
  std::memcpy(r.data() + 228, "10.0.0.9", 8);
  std::memcpy(r.data() + 244, "255.0.0.0", 9);
  std::memcpy(r.data() + 260, "10.0.0.1", 8);
  return r;
}

TEST_F(HzxmConfig, WifiWriteKeepingTheSsidSendsNoScanAndDrainsItsAnswer) {
  Cfg(true, kCam, 3, WifiRecord(true, "office"));
  Bytes probe(8, 0);
  Cfg(true, kCam, 40, probe);  // must not take the Wi-Fi write's answer
  Answer(1043, xmfix::Dhcp());
  Answer(1043, xmfix::Wifi("office"));
  ASSERT_EQ(Results(), std::vector<NPC_INT>{0});  // answered as soon as the write went
  auto sent = Sent();
  // Two reads and one write. The SSID equals the stored one, so there is no scan and the device's
  // channel 6 stays.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].first, 1040);
  EXPECT_NE(sent[2].second.find("\"Keys\" : \"pa\\\"ss\""), std::string::npos);
  EXPECT_NE(sent[2].second.find("\"Channel\" : 6"), std::string::npos);
  EXPECT_NE(sent[2].second.find("\"HostIP\" : \"0x1401A8C0\""), std::string::npos);
  // The next write waits for the device's late answer.
  EXPECT_EQ(Sent().size(), 3u);
  // The Wi-Fi order was answered long before, so this answer adds no result. It is taken off as
  // the leftover it is, and the waiting camera-parameter write may start with its read.
  Answer(1041, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
  EXPECT_EQ(Results().size(), 1u);
  sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[3].second.find("\"Camera.Param.[0]\""), std::string::npos);
}

TEST_F(HzxmConfig, WifiWriteWithANewSsidScansAndTakesTheAccessPoint) {
  Cfg(false, kCam, 3, {});  // a read first fills the DHCP cache
  Answer(1043, xmfix::Dhcp(true, false));
  Answer(1043, xmfix::Wifi());
  ASSERT_EQ(Results(), std::vector<NPC_INT>{0});
  Bytes r = Answers()[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 36 + 68)), "office");
  EXPECT_EQ(RdLe32(r.data() + 36 + 132), 1u);
  EXPECT_EQ(RdLe32(r.data() + 36 + 220), 1u);

  // A new SSID with the address flag and DHCP on: this needs the scan, and the DHCP table has to
  // change too.
  Cfg(true, kCam, 3, WifiRecord(true, "guest", true, true));
  Answer(1043, xmfix::Dhcp(true, false));
  Answer(1043, xmfix::Wifi("office"));
  auto sent = Sent();
  EXPECT_EQ(sent.back().first, 1020);
  EXPECT_NE(sent.back().second.find("\"WifiAP\""), std::string::npos);
  // The order is still open: nothing can be written before the scan says which access point
  // carries the new SSID.
  EXPECT_EQ(Results().size(), 1u);
  size_t before = sent.size();
  Answer(1021, xmfix::WifiAp());
  ASSERT_EQ(Results(), (std::vector<NPC_INT>{0, 0}));
  sent = Sent();
  ASSERT_EQ(sent.size(), before + 2);  // the DHCP table (eth2 now on), then the Wi-Fi write
  EXPECT_NE(sent[before].second.find("{ \"Enable\" : true, \"Interface\" : \"eth2\" }"), std::string::npos);
  const std::string& w = sent[before + 1].second;
  EXPECT_NE(w.find("\"Channel\" : 0"), std::string::npos);
  EXPECT_NE(w.find("\"SSID\" : \"guest\""), std::string::npos);
  EXPECT_NE(w.find("\"HostIP\" : \"0x0900000A\""), std::string::npos);
  EXPECT_NE(w.find("\"Auth\" : \"WPA2PSK\""), std::string::npos);
}

TEST_F(HzxmConfig, TimeTitlesAndDisk) {
  Bytes t(12, 0);
  npc::WrLe16(t.data(), 2026);
  npc::WrLe16(t.data() + 2, 12);
  t[4] = 26;
  t[5] = 21;
  t[6] = 5;
  t[7] = 9;
  Cfg(true, kCam, 20, t);
  // The bytes 21, 5 and 9 come out as 21:05:09; single digits get a leading zero.
  EXPECT_NE(Sent().back().second.find("2026-12-26 21:05:09"), std::string::npos);
  Answer(1451, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
  Cfg(false, kCam, 20, {});
  Answer(1453, "{ \"Name\" : \"OPTimeQuery\", \"OPTimeQuery\" : \"2026-12-26 21:05:10\", \"Ret\" : 100, "
               "\"SessionID\" : \"0x0000001A\" }");
  ASSERT_EQ(Results(), (std::vector<NPC_INT>{0, 0}));
  Bytes q = Answers()[1];
  ASSERT_EQ(q.size(), 36u + 12u);
  EXPECT_EQ(npc::RdLe16(q.data() + 36), 2026);
  EXPECT_EQ(q[36 + 7], 10);

  Cfg(false, kCam, 22, {});
  Answer(1049, "{ \"ChannelTitle\" : [ \"CAM01\", \"Gate\" ], \"Name\" : \"ChannelTitle\", \"Ret\" : 100, "
               "\"SessionID\" : \"0x0000001A\" }");
  Bytes titles = Answers().back();
  ASSERT_EQ(titles.size(), 36u + 4100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(titles.data() + 36 + 4 + 64)), "Gate");

  Bytes rec(4100, 0);
  std::memcpy(rec.data() + 4, "Front \"door\"", 12);
  std::memcpy(rec.data() + 4 + 64, "Gate", 4);
  Cfg(true, kCam, 22, rec);
  // A title write reads the titles first. The device lists two, so two of the record's 64 slots
  // are sent back.
  Answer(1049, "{ \"ChannelTitle\" : [ \"CAM01\", \"Gate\" ], \"Name\" : \"ChannelTitle\", \"Ret\" : 100, "
               "\"SessionID\" : \"0x0000001A\" }");
  EXPECT_EQ(Sent().back().first, 1046);
  EXPECT_NE(Sent().back().second.find("[ \"Front \\\"door\\\"\", \"Gate\" ]"), std::string::npos);
  // Finishes the title write; without it the disk order below would stay in the queue.
  Answer(1047, "{ \"Name\" : \"ChannelTitle\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");

  Bytes disk(4, 0);
  WrLe32(disk.data(), 3);
  Cfg(true, kCam, 61, disk);
  EXPECT_NE(Sent().back().second.find("\"SerialNo\" : 3"), std::string::npos);
  Answer(1461, "{ \"Name\" : \"\", \"Ret\" : 105, \"SessionID\" : \"0x0000001A\" }");
  // Time set, time read, titles read, titles written, and the disk order, whose Ret 105 is turned
  // into 110.
  EXPECT_EQ(Results(), (std::vector<NPC_INT>{0, 0, 0, 0, 110}));
}

TEST_F(HzxmConfig, EachDeviceHasItsOwnQueueAMutedOneTimesOutAlone) {
  const NPC_DWORD first = order_;
  // From here on Answer() speaks for the second device, since the login replaced `order_`; the
  // first one hears nothing more and so plays the muted device.
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam2));  // a second device record with its own order connection
  ASSERT_NE(order_, first);
  Cfg(false, kCam, 10, {});
  Cfg(false, kCam, 21, {});   // waits behind the muted device's read
  Cfg(false, kCam2, 10, {});
  Cfg(false, kCam2, 21, {});
  Answer(1043, xmfix::Email());  // on the second device's connection
  auto a = Answers();
  // Both orders of the second device are done, though the first device's read was queued earlier
  // and still waits.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(RdLe32(a[0].data() + 24), kCam2);
  EXPECT_EQ(RdLe32(a[1].data() + 24), kCam2);
  // Ends the first device's read, and the order queued behind it is answered in the same timer
  // call.
  Tick(NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS);
  a = Answers();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(RdLe32(a[2].data() + 24), kCam);
  EXPECT_EQ(RdLe32(a[2].data() + 16), 112u);
  EXPECT_EQ(RdLe32(a[3].data() + 16), 0u);  // the device information behind it
}

}  // namespace
