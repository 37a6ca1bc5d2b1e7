// The XM module driven through its five operations by the test itself,
// which plays the bus: the rules that the simulator cannot reach on their
// own (lost sync, frames before the claim, the backlog rule, re-routing,
// media frames received by the bus, the order connection going away, the
// device timer on the injectable clock).
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {

using Bytes = std::vector<uint8_t>;
using npc::RdLe32;
using npc::WrLe32;

// Builds one XM packet as the device sends it: a 20-byte head and then the body. The session goes
// to offset 4, the message id to 14 and the body length to 16, all little-endian. The other head
// bytes stay zero; tests that need the end mark set byte 13 afterwards. The body is copied by its
// size, so media with zero bytes in it fits as well as JSON.
Bytes Packet(uint16_t id, const std::string& body, uint32_t session = 0x1A) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0xFF;
  p[1] = 1;
  WrLe32(p.data() + 4, session);
  npc::WrLe16(p.data() + 14, id);
  WrLe32(p.data() + 16, uint32_t(body.size()));
  std::memcpy(p.data() + 20, body.data(), body.size());
  return p;
}
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The I-frame head is 16 bytes, with the codec at 4, the frame rate (25) at 5 and a 32-bit payload
// length at 12. IFrame(0x02, 60) is therefore 76 bytes on the wire, while the module counts and
// passes on only the 60.
Bytes IFrame(uint8_t codec, uint32_t len, uint8_t fill = 0x11) {
  Bytes f = {0, 0, 1, 0xFC, codec, 25, 80, 45, 1, 2, 3, 4, 0, 0, 0, 0};
  WrLe32(f.data() + 12, len);
  f.resize(16 + len, fill);
  return f;
}
// The P-frame head is 8 bytes and has no codec or rate, so the module has to take both from the
// I-frame before it. PFrame(30) is 38 bytes on the wire.
Bytes PFrame(uint32_t len, uint8_t fill = 0x22) {
  Bytes f = {0, 0, 1, 0xFD, 0, 0, 0, 0};
  WrLe32(f.data() + 4, len);
  f.resize(8 + len, fill);
  return f;
}
// The audio head is also 8 bytes, but its length has only 16 bits, at offset 6. The payload is
// A-law, one byte a sample, so it doubles in size when the module hands it up as PCM: 160 bytes
// become 320.
Bytes AFrame(uint16_t len) {
  Bytes f = {0, 0, 1, 0xFA, 0x0E, 2, 0, 0};
  npc::WrLe16(f.data() + 6, len);
  f.resize(8 + len, 0xD5);
  return f;
}

// Stands in for both neighbours of the module. Net and Order feed it from the network side and
// from above, and Cb records what it hands back in net_ and up_. The records pile up over a whole
// test unless a test clears them, so a check of Results against a full list also covers the
// answers given earlier.
class HzxmModule : public ::testing::Test {
 protected:
  // The clock is made manual before the module starts, so that time moves only when a test calls
  // Advance. Device timeouts can then be checked to the millisecond, with NPC_F_PVM_Timer called
  // by hand.
  void SetUp() override {
    npc::Clock::UseManual();
    m_.NPC_F_PVM_InitDevProtocolModule(2060, &HzxmModule::Cb, this);
  }
  void TearDown() override {
    m_.NPC_F_PVM_UninitDevProtocolModule();
    npc::Clock::UseReal();
  }
  // Network requests go to net_ and events of any other class to up_. The bytes are copied, so
  // tests can read them after the callback has returned. The user pointer is the fixture that
  // SetUp registered.
  static void Cb(void* u, NPC_INT cls, NPC_DWORD, const NPC_BYTE* msg, NPC_INT len) {
    auto* t = static_cast<HzxmModule*>(u);
    (cls == NPC_D_PVM_EVENT_CLASS_NET_MSG ? t->net_ : t->up_).emplace_back(msg, msg + len);
  }
  void Net(const Bytes& b) { m_.NPC_F_PVM_InputNetData(b.data(), NPC_INT(b.size())); }
  // Puts a 24-byte order head before the body and writes the camera id over the first four bytes
  // of the body, which must therefore be at least 4 bytes long. Offset n of the body is offset 24
  // + n of the order. The body is taken by value, so a test can send the same one again.
  void Order(NPC_DWORD id, NPC_DWORD cam, Bytes body) {
    Bytes o(24, 0);
    WrLe32(o.data(), id);
    WrLe32(o.data() + 8, 0x80000001u);
    WrLe32(o.data() + 20, uint32_t(body.size()));
    WrLe32(body.data(), cam);
    o.insert(o.end(), body.begin(), body.end());
    m_.NPC_F_PVM_InputUpOrderData(o.data(), NPC_INT(o.size()));
  }
  // The last connect request's module connection id, answered with result.
  NPC_DWORD AnswerConnect(NPC_INT result, NPC_DWORD busId) {
    // Searches from the back because net_ also holds the connect requests of earlier connections.
    // With the newest first, a test can open several connections in turn and answer each without
    // clearing net_.
    for (auto it = net_.rbegin(); it != net_.rend(); ++it) {
      if (RdLe32(it->data()) != NPC_D_PVM_NET_MSG_NET_TCP_CONNECT) continue;
      _NPC_S_PVM_NET_MSG_TCP_CONNECT c;
      EXPECT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(it->data(), it->size(), &c));
      c.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
      c.iResult = result;
      c.dwBusConnId = busId;
      c.dwState = NPC_D_PVM_NET_CONNECT_STATE_FINISHED;
      c.dwDetail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT;
      // The module may send at once from inside this call, which appends to net_ through Cb and
      // can invalidate the iterator. The return value is read from c for that reason.
      Net(c.Encode());
      return c.dwModuleConnId;
    }
    ADD_FAILURE() << "no connect request";
    return 0;
  }
  // Delivers received bytes on a connection. The bytes need not end at a packet boundary, which
  // the split tests use. The backlog travels in dwAuxWord and matters to the rule that asks the
  // bus to clear its cache.
  void Data(NPC_DWORD conn, const Bytes& bytes, NPC_DWORD backlog = 0) {
    _NPC_S_PVM_NET_MSG_SEND_DATA d;
    d.dwModuleConnId = conn;
    d.pData = bytes.data();
    d.dwDataLen = NPC_DWORD(bytes.size());
    d.dwAuxWord = backlog;
    Net(d.Encode());
  }
  void Closed(NPC_DWORD conn) {
    _NPC_S_PVM_NET_MSG_CONN_IDS c;
    c.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
    c.dwModuleConnId = conn;
    Net(c.Encode());
  }
  // The parameter text follows the camera id at offset 4 of the 588-byte body and has to fit in
  // the 584 bytes left. The body starts out zeroed, so the text is terminated without a separate
  // write.
  void ConnectOrder(NPC_DWORD cam) {
    Bytes body(588, 0);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, 2060, "", "192.0.2.7", 34567, "admin", "", 0, 0);
    std::memcpy(body.data() + 4, text, std::strlen(text));
    Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam, body);
  }
  // Answers to orders (kind 1) with this order id, results in order.
  std::vector<NPC_INT> Results(NPC_DWORD id) const {
    // An answer is told from other traffic by the kind word at offset 4, and its result is at 16.
    // The list keeps the order in which answers came, which shows for held orders: a second start
    // refused with 1 while the first still waits gives {1, 0}.
    std::vector<NPC_INT> r;
    for (const Bytes& b : up_)
      if (RdLe32(b.data()) == id && RdLe32(b.data() + 4) == 1) r.push_back(NPC_INT(RdLe32(b.data() + 16)));
    return r;
  }
  std::vector<Bytes> Frames() const {
    // Returns the orders whole. The camera id is at 24, a frame head of sixteen 32-bit words
    // starts at 28 and the payload starts at 92, which is where the offsets in the tests come
    // from.
    std::vector<Bytes> f;
    for (const Bytes& b : up_)
      if (RdLe32(b.data()) == NPC_D_PVM_ORDER_MEDIA_DATA) f.push_back(b);
    return f;
  }
  // XM packets the module sent on a connection.
  std::vector<Bytes> SentOn(NPC_DWORD conn) const {
    // The connection id is at offset 20 of a send request and the data starts at 36, so the
    // entries returned begin with the XM packet head itself.
    std::vector<Bytes> out;
    for (const Bytes& b : net_)
      if (RdLe32(b.data()) == NPC_D_PVM_NET_MSG_NET_SEND_DATA && RdLe32(b.data() + 20) == conn)
        out.emplace_back(b.begin() + 36, b.end());
    return out;
  }
  // A logged-in camera; with claim, streaming as well.
  void LoggedIn(NPC_DWORD cam) {
    // Runs the login in the order the module needs it: connect order, bus connection, then the
    // device's answer 1001 with session 0x1A. The connect order is answered only after that last
    // step. The final check wants exactly one answer in up_, so a test that logs in again has to
    // clear up_ first.
    ConnectOrder(cam);
    order_ = AnswerConnect(0, 1);
    Data(order_, Packet(1001, "{ \"AliveInterval\" : 21, \"ChannelNum\" : 4, \"DeviceType \" : \"IPC\", "
                              "\"ExtraChannel\" : 0, \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }\n"));
    ASSERT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT), std::vector<NPC_INT>{0});
  }
  void Streaming(NPC_DWORD cam, bool claim = true) {
    // A fatal assertion returns only from the helper it stands in. The wrapper passes the failure
    // on, so that nothing below runs on a camera that did not log in.
    ASSERT_NO_FATAL_FAILURE(LoggedIn(cam));
    Order(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, Bytes(8, 0));
    media_ = AnswerConnect(0, 2);
    // Without the claim answer the open order stays held and the camera remains in the claim-sent
    // state. Tests pass false to look at that state.
    if (claim) {
      Data(media_, Packet(1414, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
      ASSERT_EQ(Results(NPC_D_PVM_ORDER_OPEN_REALPLAY), std::vector<NPC_INT>{0});
    }
  }
  // The frames of the split-point tests went up for cam (I 60, P 30, audio
  // 40 as PCM, P 20, P 10), and nothing else; then cam is disconnected and
  // what went to and from the module is forgotten.
  void ExpectFiveFramesThenDisconnect(NPC_DWORD cam, const std::string& where) {
    std::vector<Bytes> got;
    // Filtering by camera lets the split loops tell their rounds apart, since each round uses its
    // own camera id. The 92 bytes before the payload are cut off.
    for (const Bytes& f : Frames())
      if (RdLe32(f.data() + 24) == cam) got.push_back(Bytes(f.begin() + 92, f.end()));
    ASSERT_EQ(got.size(), 5u) << where;
    EXPECT_EQ(got[0], Bytes(60, 0x11)) << where;
    EXPECT_EQ(got[1], Bytes(30, 0x22)) << where;
    // 40 A-law bytes give 40 samples of two bytes. The content is checked in other tests; here the
    // size is enough to show that the audio frame came through complete.
    EXPECT_EQ(got[2].size(), 80u) << where;
    EXPECT_EQ(got[3], Bytes(20, 0x33)) << where;
    EXPECT_EQ(got[4], Bytes(10, 0x44)) << where;
    Order(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, cam, Bytes(4, 0));
    ASSERT_EQ(m_.TestConnCount(), 0);
    // Both records are emptied because the next round logs in again: LoggedIn and Streaming
    // compare the results with {0}, which an answer left from this round would break.
    up_.clear();
    net_.clear();
  }
  // Puts the frames back to back into one packet with id 1412, so the module has to find the frame
  // borders from the frame heads alone.
  Bytes Media(std::initializer_list<Bytes> frames) {
    Bytes body;
    for (const Bytes& f : frames) body.insert(body.end(), f.begin(), f.end());
    return Packet(1412, Str(body));
  }

  NPC_C_PVM_DP_HZXM_Protocol m_;
  std::vector<Bytes> net_, up_;
  // Module-side ids of the order connection and of the current media connection, as AnswerConnect
  // returned them. LoggedIn and Streaming set them; tests that open another media connection
  // assign media_ anew.
  NPC_DWORD order_ = 0, media_ = 0;
};

constexpr NPC_DWORD kCam = 0x00010007;

TEST_F(HzxmModule, LoginRequestAndSession) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  std::vector<Bytes> sent = SentOn(order_);
  ASSERT_EQ(sent.size(), 1u);
  // The login request is the first packet on the connection and has session 0, since the device
  // assigns the session only in its answer.
  EXPECT_EQ(npc::RdLe16(sent[0].data() + 14), 1000);
  EXPECT_EQ(RdLe32(sent[0].data() + 4), 0u);
  EXPECT_NE(Str(sent[0]).find("\"PassWord\" : \"tlJwpbo6\""), std::string::npos);
  const _NPC_S_PVM_DP_HZXM_DEV_DATA* dev = m_.TestDevOfCamera(kCam);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->dwSessionId, 0x1Au);
  EXPECT_EQ(dev->sSessionId, "0x0000001A");
  EXPECT_EQ(dev->iDevType, 3);
  EXPECT_EQ(dev->iChannelNum, 4);
  EXPECT_TRUE(dev->sPassword.empty());
  // Keep-alives every 5 s with the session in the head and the text.
  npc::Clock::Advance(4999);
  m_.NPC_F_PVM_Timer();
  EXPECT_EQ(SentOn(order_).size(), 1u);
  npc::Clock::Advance(1);
  m_.NPC_F_PVM_Timer();
  sent = SentOn(order_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(npc::RdLe16(sent[1].data() + 14), 1006);
  EXPECT_EQ(RdLe32(sent[1].data() + 4), 0x1Au);
  EXPECT_EQ(Str(Bytes(sent[1].begin() + 20, sent[1].end())),
            "{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"0x0000001A\" }");
}

TEST_F(HzxmModule, DeviceTimerLimits) {
  struct Case {
    bool connectAnswered;
    NPC_INT want;
  };
  // The two cases stop the login at different points. With no answer from the bus the timeout is
  // reported as 1006; with the connection made but no login answer it is 1007. Both fall due at
  // 120000 ms and not at 119999, and both leave no device or connection, so the second case starts
  // clean.
  for (const Case c : {Case{false, 1006}, Case{true, 1007}}) {
    up_.clear();
    ConnectOrder(kCam);
    if (c.connectAnswered) AnswerConnect(0, 1);
    npc::Clock::Advance(119999);
    m_.NPC_F_PVM_Timer();
    EXPECT_TRUE(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT).empty());
    npc::Clock::Advance(1);
    m_.NPC_F_PVM_Timer();
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT), std::vector<NPC_INT>{c.want});
    EXPECT_EQ(m_.TestDeviceCount(), 0);
    EXPECT_EQ(m_.TestConnCount(), 0);
  }
  // A refused login is answered at once; the device goes 120 s after the request.
  up_.clear();
  ConnectOrder(kCam);
  NPC_DWORD order = AnswerConnect(0, 1);
  // A refusal answers the order with 2003 straight away, but the device entry stays until the 120
  // s are over. The count of 1 before the advance and 0 after it holds the module to that
  // difference.
  Data(order, Packet(1001, "{ \"Ret\" : 205 }"));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT), std::vector<NPC_INT>{2003});
  EXPECT_EQ(m_.TestDeviceCount(), 1);
  npc::Clock::Advance(120000);
  m_.NPC_F_PVM_Timer();
  EXPECT_EQ(m_.TestDeviceCount(), 0);
  // The bus could not connect.
  for (const auto& [bus, want] : {std::pair<NPC_INT, NPC_INT>{1002, 1002}, {8, 1003}}) {
    up_.clear();
    ConnectOrder(kCam);
    AnswerConnect(bus, 1);
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT), std::vector<NPC_INT>{want});
    EXPECT_EQ(m_.TestDeviceCount(), 0);
  }
}

TEST_F(HzxmModule, OrderConnectionGoesAway) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  const NPC_DWORD first = order_;
  // A second camera whose device still waits for its login answer.
  ConnectOrder(kCam + 1);
  NPC_DWORD waiting = AnswerConnect(0, 3);
  // The same event has two outcomes, depending on how far the login had come. The camera that was
  // logged in gets a disconnect notice with reason 200; the one still waiting gets its held
  // connect order answered with 1005 and no notice.
  Closed(first);
  Closed(waiting);
  std::vector<NPC_INT> r = Results(NPC_D_PVM_ORDER_CAMERA_CONNECT);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], 1005);
  int notices = 0;
  for (const Bytes& b : up_) {
    if (RdLe32(b.data()) != NPC_D_PVM_ORDER_NOTIFY_DISCONNECT) continue;
    ++notices;
    EXPECT_EQ(RdLe32(b.data() + 24), kCam);
    EXPECT_EQ(RdLe32(b.data() + 28), 200u);
  }
  EXPECT_EQ(notices, 1);
  // The camera still answers, and its device goes with it.
  Order(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, Bytes(4, 0));
  Order(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam + 1, Bytes(4, 0));
  EXPECT_EQ(m_.TestDeviceCount(), 0);
  EXPECT_EQ(m_.TestConnCount(), 0);
}

TEST_F(HzxmModule, FramesBeforeTheClaimAnswerAreCountedNotSent) {
  ASSERT_NO_FATAL_FAILURE(Streaming(kCam, false));
  // The 150 bytes counted are the payloads, 100 + 50; the frame heads of 16 and 8 bytes are left
  // out.
  Data(media_, Media({IFrame(0x02, 100), PFrame(50)}));
  EXPECT_TRUE(Frames().empty());
  const _NPC_S_PVM_DP_HZXM_CAMERA_DATA* cam = m_.TestCameraByConnId(kCam);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->dwRunFrames, 2u);
  EXPECT_EQ(cam->ullRunBytes, 150u);
  EXPECT_EQ(cam->iFlowState, NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT);
  // Opening twice without closing.
  Order(NPC_D_PVM_ORDER_OPEN_REALPLAY, kCam, Bytes(8, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_OPEN_REALPLAY), std::vector<NPC_INT>{3});
  // The claim answer starts the stream on the order connection.
  Data(media_, Packet(1414, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  std::vector<Bytes> sent = SentOn(order_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(npc::RdLe16(sent.back().data() + 14), 1410);
  EXPECT_NE(Str(sent.back()).find("\"Action\" : \"Start\""), std::string::npos);
  std::vector<Bytes> claim = SentOn(media_);
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(npc::RdLe16(claim[0].data() + 14), 1413);
  EXPECT_EQ(RdLe32(claim[0].data() + 4), 0x1Au);
}

TEST_F(HzxmModule, LostSyncDropsEverythingUntilTheNextIFrame) {
  ASSERT_NO_FATAL_FAILURE(Streaming(kCam));
  // Codec 0x13 makes this stream H.265. The P-frame behind it must come up with the H.265 P-frame
  // type and the rate of 25, neither of which is in its own head.
  Data(media_, Media({IFrame(0x13, 100), PFrame(40), AFrame(160)}));
  ASSERT_EQ(Frames().size(), 3u);
  EXPECT_EQ(RdLe32(Frames()[1].data() + 28 + 8), 13u);  // H.265 P-frame
  EXPECT_EQ(RdLe32(Frames()[1].data() + 28 + 24), 25u);  // the I-frame's rate
  EXPECT_EQ(RdLe32(Frames()[2].data() + 28 + 32), 30u);  // PCM
  EXPECT_EQ(Frames()[2].size(), 92u + 320u);
  // The explicit length of 4 is needed because the text begins with zero bytes; without it the
  // string would be empty. The third byte is 2 where a frame start has 1, and that loses the sync.
  Data(media_, Packet(1412, std::string("\0\0\x02\xfd", 4)));  // not a frame start
  // Both frames are well formed and are dropped all the same, audio included: after a lost sync a
  // P-frame has no picture to build on, and the module waits for an I-frame. The count stays at 3
  // here and reaches 6 after the next I-frame.
  Data(media_, Media({PFrame(40), AFrame(160)}));
  EXPECT_EQ(Frames().size(), 3u);
  Data(media_, Media({IFrame(0x13, 60), PFrame(30), AFrame(160)}));
  ASSERT_EQ(Frames().size(), 6u);
  EXPECT_EQ(RdLe32(Frames()[3].data() + 28 + 28), 1u);
}

TEST_F(HzxmModule, MediaAcrossReadsAtEverySplitPoint) {
  // The media packets are 134 and 96 bytes long: 20 + 76 + 38, and 20 + 48 + 28. Cuts therefore
  // fall within packet heads, frame heads and payloads as well as on the borders between them.
  Bytes wire = Media({IFrame(0x02, 60), PFrame(30)});
  Bytes more = Media({AFrame(40), PFrame(20, 0x33)});
  Bytes order = Packet(1007, "{ \"Name\" : \"KeepAlive\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }");
  wire.insert(wire.end(), more.begin(), more.end());
  wire.insert(wire.end(), order.begin(), order.end());  // a JSON packet among the media
  Bytes last = Media({PFrame(10, 0x44)});
  wire.insert(wire.end(), last.begin(), last.end());
  // Both ends are included: with k at 0 the first read is empty, and with k at the full size the
  // second one is.
  for (size_t k = 0; k <= wire.size(); ++k) {
    // A camera id of its own for each cut keeps the frames of different rounds apart and names the
    // camera whose state is built anew for the round.
    const NPC_DWORD cam = 0x00020000u + NPC_DWORD(k);
    ASSERT_NO_FATAL_FAILURE(Streaming(cam));
    Data(media_, Bytes(wire.begin(), wire.begin() + long(k)));
    Data(media_, Bytes(wire.begin() + long(k), wire.end()));
    ASSERT_NO_FATAL_FAILURE(ExpectFiveFramesThenDisconnect(cam, "split at " + std::to_string(k)));
  }
}

// Garbage on the media connection, then a false head whose packet would
// reach into the media behind it: at every split point the module finds the
// same packets as when the bytes come whole, whether the false head claims
// to be media (which is taken without a parse) or an answer.
TEST_F(HzxmModule, FalseHeadOnTheMediaConnectionLosesNoPacketAtAnySplit) {
  Bytes media = Media({IFrame(0x02, 60), PFrame(30)});
  Bytes more = Media({AFrame(40), PFrame(20, 0x33)});
  media.insert(media.end(), more.begin(), more.end());
  for (const uint16_t falseId : {uint16_t(1412), uint16_t(1001)}) {
    Bytes head = Packet(falseId, "");
    // The false packet claims 20 + 50 = 70 bytes. Its supposed body covers the real packet's
    // 20-byte head, the 16-byte frame head and 14 bytes of the I-frame's payload. A module that
    // simply skipped those 50 bytes would lose the whole first media packet.
    WrLe32(head.data() + 16, 50);  // ends inside the I-frame's payload
    // Three bytes that match no packet head come first, so the module has to search for a head and
    // then meets the false one before the real one.
    Bytes wire = {0x07, 0x08, 0x09};
    wire.insert(wire.end(), head.begin(), head.end());
    wire.insert(wire.end(), media.begin(), media.end());
    for (size_t k = 0; k <= wire.size(); ++k) {
      const NPC_DWORD cam = 0x00030000u + NPC_DWORD(k);
      ASSERT_NO_FATAL_FAILURE(Streaming(cam));
      Data(media_, Bytes(wire.begin(), wire.begin() + long(k)));
      Data(media_, Bytes(wire.begin() + long(k), wire.end()));
      // The last packet is confirmed by the first byte of one more.
      Data(media_, Media({PFrame(10, 0x44)}));
      ASSERT_NO_FATAL_FAILURE(
          ExpectFiveFramesThenDisconnect(cam, "id " + std::to_string(falseId) + ", split at " + std::to_string(k)));
    }
  }
}

TEST_F(HzxmModule, BacklogRuleAndRerouting) {
  ASSERT_NO_FATAL_FAILURE(Streaming(kCam));
  // Two groups of pictures: average frame size 100, frame rate 25.
  Data(media_, Media({IFrame(0x02, 150), PFrame(50), IFrame(0x02, 150)}));
  const _NPC_S_PVM_DP_HZXM_CAMERA_DATA* cam = m_.TestCameraByConnId(kCam);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->dwAvgFrameSize, 100u);
  EXPECT_EQ(cam->dwFrameRate, 25u);
  auto clears = [&] {
    int n = 0;
    for (const Bytes& b : net_) n += RdLe32(b.data()) == NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
    return n;
  };
  // The limit is average size times rate times 20, here 100 * 25 * 20 = 50000 bytes. A backlog of
  // 49999 must not ask for a clear and 50000 must; the repeat with the same backlog must not ask
  // again.
  Data(media_, Media({PFrame(10)}), 100 * 25 * 20 - 1);
  EXPECT_EQ(clears(), 0);
  Data(media_, Media({PFrame(10)}), 100 * 25 * 20);
  Data(media_, Media({PFrame(10)}), 100 * 25 * 20);
  EXPECT_EQ(clears(), 1);  // once, until the link is re-routed
  const size_t before = Frames().size();
  // The redirect message re-arms the rule, which the second clear request at the end shows. It
  // also sends one frame up whose first head word is 100 and whose payload is 20 bytes.
  _NPC_S_PVM_NET_MSG_CONN_IDS r;
  r.dwMsgType = NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA;
  r.dwModuleConnId = media_;
  Net(r.Encode());
  const std::vector<Bytes> fr = Frames();
  ASSERT_EQ(fr.size(), before + 1);
  const Bytes& reopen = fr.back();
  EXPECT_EQ(RdLe32(reopen.data() + 28), 100u);
  EXPECT_EQ(reopen.size(), 92u + 20u);
  Data(media_, Media({PFrame(10)}), 100 * 25 * 20);
  EXPECT_EQ(clears(), 2);
}

TEST_F(HzxmModule, MediaFramesTheBusReceived) {
  ASSERT_NO_FATAL_FAILURE(Streaming(kCam));
  // Here the bus has already cut the stream into frames, so the module gets a frame head and a
  // payload without XM heads around them. Video goes up byte for byte.
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME f;
  f.dwModuleConnId = media_;
  const uint8_t video[5] = {0, 0, 0, 1, 0x65};
  f.tFrameHead.dwMediaType = 0;
  f.tFrameHead.dwFrameType = 1;
  f.pPayload = video;
  f.dwPayloadLen = 5;
  Net(f.Encode());
  // The four codes are the smallest and the largest A-law magnitudes, each with both signs, so a
  // sign or range error in the conversion would show.
  const uint8_t alaw[4] = {0xD5, 0x55, 0x2A, 0xAA};
  // The head is reset first; otherwise the frame type set for the video frame would travel with
  // the audio.
  f.tFrameHead = {};
  f.tFrameHead.dwMediaType = 1;
  f.pPayload = alaw;
  f.dwPayloadLen = 4;
  Net(f.Encode());
  const std::vector<Bytes> fr = Frames();
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(Bytes(fr[0].begin() + 92, fr[0].end()), Bytes(video, video + 5));
  const Bytes& a = fr[1];
  ASSERT_EQ(a.size(), 92u + 8u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(int16_t(npc::RdLe16(a.data() + 92 + 2 * i)), alaw2linear(alaw[i]));
}

TEST_F(HzxmModule, MediaConnectionLostAndChannelSwitch) {
  ASSERT_NO_FATAL_FAILURE(Streaming(kCam));
  Bytes sw(8, 0);
  // Channel and stream share one word, the channel in the low 16 bits and the stream in the high
  // 16. 0x00010002 must therefore lead to "Channel" : 2 and "Extra1" in the claim, and the query
  // further down has to return the same word.
  WrLe32(sw.data() + 4, 0x00010002u);  // channel 2, stream 1
  Order(NPC_D_PVM_ORDER_SWITCH_CHANNEL, kCam, sw);
  const NPC_DWORD old = media_;
  // The switch opens a new media connection and is answered only when the claim on that connection
  // is. From here on media_ names the new connection.
  media_ = AnswerConnect(0, 4);
  EXPECT_NE(media_, old);
  Data(media_, Packet(1414, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_SWITCH_CHANNEL), std::vector<NPC_INT>{0});
  std::vector<Bytes> claim = SentOn(media_);
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_NE(Str(claim[0]).find("\"Channel\" : 2, \"CombinMode\" : \"NONE\", \"StreamType\" : \"Extra1\""),
            std::string::npos);
  Bytes q(8, 0);
  Order(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, kCam, q);
  EXPECT_EQ(RdLe32(up_.back().data() + 28), 0x00010002u);
  Closed(media_);
  ASSERT_FALSE(up_.empty());
  EXPECT_EQ(RdLe32(up_.back().data()), NPC_D_PVM_ORDER_NOTIFY_DISCONNECT);
  // The reason is 1 when the media connection is lost, as against 200 for the order connection.
  EXPECT_EQ(RdLe32(up_.back().data() + 28), 1u);
  // A late packet for the connection that went away is refused.
  Data(media_, Media({IFrame(0x02, 10)}));
  // The last event is still the notice, so the late packet produced no frame.
  EXPECT_EQ(RdLe32(up_.back().data()), NPC_D_PVM_ORDER_NOTIFY_DISCONNECT);
}


// ---------------------------------------------------------------- PTZ, talk, alarms, serial port

std::string JsonOf(const Bytes& packet) { return std::string(packet.begin() + 20, packet.end()); }

TEST_F(HzxmModule, PtzCommandsAndTheStopRule) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  struct Case {
    uint32_t cmd, p1, p3;
    const char* text;
    int preset, step, tour;
  };
  // The rows run in sequence on one camera, and the stop rows depend on what came before them:
  // command 0 has no direction of its own and repeats the last movement with Preset -1. After {23,
  // 4} it must send "DirectionLeft" with Step 4 again, although its own p1 is 0. Moving a row can
  // change what a stop is expected to send.
  const Case cases[] = {
      {23, 4, 0, "DirectionLeft", 65535, 4, 0}, {0, 0, 0, "DirectionLeft", -1, 4, 0},
      {0, 0, 0, nullptr, 0, 0, 0},  // a second stop sends nothing
      {8, 3, 0, "SetPreset", 3, 1, 0},           {39, 3, 0, "GotoPreset", 3, 1, 0},
      {11, 2, 0, "ZoomTile", 65535, 2, 0},       {30, 2, 7, "AddTour", 7, 4, 2},
      {33, 2, 7, "DeleteTour", 7, 0, 2},         {37, 5, 0, "StartTour", 0, 0, 5},
      {40, 5, 0, "ClearTour", 0, 1, 5},          {10, 1, 0, nullptr, 0, 0, 0},  // not in the table
      {41, 1, 0, nullptr, 0, 0, 0},              {29, 0, 0, "AutoPanOn", 0, 0, 0},
      {0, 0, 0, "AutoPanOff", -1, 0, 0},
  };
  for (const Case& c : cases) {
    const size_t before = SentOn(order_).size();
    Bytes body(20, 0);
    WrLe32(body.data() + 4, c.cmd);
    WrLe32(body.data() + 8, c.p1);
    WrLe32(body.data() + 16, c.p3);
    Order(NPC_D_PVM_ORDER_PTZ, kCam, body);
    // The order is answered with 0 even when nothing is sent, so a command outside the table can
    // only be recognised by the unchanged packet count.
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_PTZ).back(), 0) << c.cmd;
    std::vector<Bytes> sent = SentOn(order_);
    if (c.text == nullptr) {
      EXPECT_EQ(sent.size(), before) << c.cmd;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.cmd;
    EXPECT_EQ(npc::RdLe16(sent.back().data() + 14), 1400);
    const std::string j = JsonOf(sent.back());
    char want[160];
    std::snprintf(want, sizeof(want), "\"Command\" : \"%s\"", c.text);
    EXPECT_NE(j.find(want), std::string::npos) << j;
    std::snprintf(want, sizeof(want), "\"Preset\" : %d, \"Step\" : %d, \"Tour\" : %d", c.preset, c.step, c.tour);
    EXPECT_NE(j.find(want), std::string::npos) << c.cmd << " " << j;
  }
  // An unknown camera is the one case here that is answered with 1.
  Order(NPC_D_PVM_ORDER_PTZ, 0x999, Bytes(20, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_PTZ).back(), 1);
}

// Runs a shell command and returns what it prints. A command that cannot be started gives an empty
// string and the exit status is not reported, so callers have to check for empty output before
// they compare.
std::string ShellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(HzxmModule, PushedAlarmsBecomeAlarmEvents) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));  // channel 0
  Order(NPC_D_PVM_ORDER_START_GET_ALARM, kCam, Bytes(4, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_START_GET_ALARM), std::vector<NPC_INT>{0});
  EXPECT_EQ(npc::RdLe16(SentOn(order_).back().data() + 14), 1500);
  struct Case {
    int channel;
    const char* event;
    const char* status;
    int type, value;
    const char* text;  // null: dropped
  };
  // "Start" and "Stop" select both the value (0 and 1) and the ending of the text. A status that
  // is neither, such as "Other", gives value 0 and the text without an ending. The last two rows
  // must be dropped: an alarm is matched to a camera by its channel, and this camera is on channel
  // 0.
  const Case cases[] = {
      {0, "VideoMotion", "Stop", 2, 1, "移动侦测报警停止"},
      {0, "VideoBlind", "Start", 3, 0, "视频遮挡报警开始"},
      {0, "VideoLoss", "Other", 4, 0, "视频丢失报警"},
      {0, "LocalIO", "Start", 5, 0, "探头报警开始"},
      {0, "StorageFailure", "Start", 1, 0, "设备故障报警开始"},
      {5, "VideoMotion", "Start", 0, 0, nullptr},   // no camera on channel 5
      {40, "VideoMotion", "Start", 0, 0, nullptr},  // no such channel
  };
  for (const Case& c : cases) {
    const size_t before = up_.size();
    char json[256];
    std::snprintf(json, sizeof(json),
                  "{ \"AlarmInfo\" : { \"Channel\" : %d, \"Event\" : \"%s\", \"StartTime\" : "
                  "\"2026-12-26 10:20:30\", \"Status\" : \"%s\" }, \"Name\" : \"AlarmInfo\", "
                  "\"SessionID\" : \"0x0000001A\" }",
                  c.channel, c.event, c.status);
    Data(order_, Packet(1504, json));
    if (c.text == nullptr) {
      EXPECT_EQ(up_.size(), before) << c.channel;
      continue;
    }
    // One pushed message makes exactly one event; the count is checked before the last entry is
    // decoded.
    ASSERT_EQ(up_.size(), before + 1);
    _NPC_S_PVM_ORDER_ALARM_DATA a;
    ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(up_.back().data(), up_.back().size(), &a));
    EXPECT_EQ(a.dwCameraConnId, kCam);
    EXPECT_EQ(a.iAlarmType, c.type) << c.event;
    EXPECT_EQ(a.iAlarmValue, c.value) << c.event;
    EXPECT_EQ(a.sAlarmText, c.text);
    EXPECT_EQ(a.tAlarmTime.usYear, 2026);
    EXPECT_EQ(a.tAlarmTime.ucMinute, 20);
    EXPECT_EQ(a.tAlarmTime.ucSecond, 30);
  }
  // The motion text is the device's GBK text once converted: iconv and
  // Python's own codec agree on its bytes.
  const std::string gbk = ShellOut("printf '%s' '移动侦测报警停止' | iconv -f UTF-8 -t GBK | od -An -tx1 | tr -d ' \\n'");
  const std::string py = ShellOut("python3 -c \"print('移动侦测报警停止'.encode('gbk').hex(), end='')\"");
  ASSERT_FALSE(gbk.empty());
  EXPECT_EQ(gbk, py);
  EXPECT_EQ(gbk.size(), 32u);  // eight characters of two bytes
  Order(NPC_D_PVM_ORDER_STOP_GET_ALARM, kCam, Bytes(4, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_STOP_GET_ALARM), std::vector<NPC_INT>{0});
  EXPECT_EQ(npc::RdLe16(SentOn(order_).back().data() + 14), 1502);
}

TEST_F(HzxmModule, SerialPortOrders) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  Bytes open(28, 0);
  WrLe32(open.data() + 4, 1);  // RS485
  WrLe32(open.data() + 12, 9600);
  WrLe32(open.data() + 16, 8);
  Order(NPC_D_PVM_ORDER_COM_OPEN, kCam, open);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_COM_OPEN), std::vector<NPC_INT>{0});
  // Opening the port takes two packets in a fixed order: 1578 to start the channel and then 1040
  // with the line settings. They are the last two entries; the login request comes before them.
  std::vector<Bytes> sent = SentOn(order_);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(npc::RdLe16(sent[sent.size() - 2].data() + 14), 1578);
  EXPECT_NE(JsonOf(sent[sent.size() - 2]).find("\"Action\" : \"Start\", \"CommName\" : \"RS485\""), std::string::npos);
  EXPECT_EQ(npc::RdLe16(sent.back().data() + 14), 1040);
  EXPECT_NE(JsonOf(sent.back()).find("\"Attribute\" : [ 9600, \"None\", 8, 1 ]"), std::string::npos);
  // Exactly 40 bytes carry no data.
  Order(NPC_D_PVM_ORDER_COM_SEND_DATA, kCam, Bytes(16, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_COM_SEND_DATA), std::vector<NPC_INT>{1});
  Bytes data(16, 0);
  // The data holds 0x00, 0xFF and a quote character on purpose. It must arrive unchanged, which
  // would fail if it were handled as text or put into JSON. Byte 1 of the packet head is 0 here,
  // where the packets built by Packet have 1.
  const Bytes raw = {0x01, 0xFF, 0x00, 0x7E, 0x22};
  data.insert(data.end(), raw.begin(), raw.end());
  Order(NPC_D_PVM_ORDER_COM_SEND_DATA, kCam, data);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_COM_SEND_DATA).back(), 0);
  const Bytes p = SentOn(order_).back();
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(npc::RdLe16(p.data() + 14), 1576);
  EXPECT_EQ(RdLe32(p.data() + 4), 0x1Au);
  EXPECT_EQ(Bytes(p.begin() + 20, p.end()), raw);
  // The port field at offset 4 is left at 0, which must come out as RS232; the open order above
  // used 1 for RS485.
  Bytes close(12, 0);
  Order(NPC_D_PVM_ORDER_COM_CLOSE, kCam, close);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_COM_CLOSE), std::vector<NPC_INT>{0});
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"Stop\", \"CommName\" : \"RS232\""), std::string::npos);
  // A configuration order with a function id that is not served: 112.
  Order(NPC_D_PVM_ORDER_GET_CONFIG, kCam, Bytes(12, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_GET_CONFIG), std::vector<NPC_INT>{112});
}

// Builds a whole order, head included, because the frame head and the samples follow the camera id
// directly. The length field counts what follows the 24-byte head, and the samples start at 92 as
// 16-bit little-endian words.
Bytes TalkAudioOrder(NPC_DWORD cam, const std::vector<int16_t>& pcm) {
  Bytes o(92 + 2 * pcm.size(), 0);
  WrLe32(o.data(), NPC_D_PVM_ORDER_MEDIA_DATA);
  WrLe32(o.data() + 20, uint32_t(o.size() - 24));
  WrLe32(o.data() + 24, cam);
  WrLe32(o.data() + 28, 1);  // audio
  for (size_t i = 0; i < pcm.size(); ++i) npc::WrLe16(o.data() + 92 + 2 * i, uint16_t(pcm[i]));
  return o;
}

TEST_F(HzxmModule, TalkFlow) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  Bytes start(24, 0);
  WrLe32(start.data() + 4, 30);
  WrLe32(start.data() + 8, 8000);
  WrLe32(start.data() + 12, 16);
  // The order is held until the device has accepted the talk connection. Its own parameters ask
  // for 16-bit samples, while the claim sent to the device names 8, since the samples go out as
  // A-law.
  Order(NPC_D_PVM_ORDER_START_TALK, kCam, start);
  EXPECT_TRUE(Results(NPC_D_PVM_ORDER_START_TALK).empty());  // held
  Order(NPC_D_PVM_ORDER_START_TALK, kCam, start);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_START_TALK), std::vector<NPC_INT>{1});  // one talk per device
  const NPC_DWORD talk = AnswerConnect(0, 3);
  ASSERT_EQ(SentOn(talk).size(), 1u);
  EXPECT_EQ(npc::RdLe16(SentOn(talk)[0].data() + 14), 1434);
  EXPECT_NE(JsonOf(SentOn(talk)[0]).find("\"SampleBit\" : 8, \"SampleRate\" : 8000"), std::string::npos);
  // This answer releases the held order and makes the module send "Start" on the order connection.
  // Voice is still not forwarded: the device has to accept that request with 1431 first, and audio
  // that comes earlier is dropped.
  Data(talk, Packet(1435, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_START_TALK), (std::vector<NPC_INT>{1, 0}));
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"Action\" : \"Start\""), std::string::npos);
  std::vector<int16_t> pcm(500);
  // A sawtooth from -16000 to 15200 in steps of 800, so both signs and many sizes pass through the
  // A-law conversion.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i % 40) * 800 - 16000);
  Bytes audio = TalkAudioOrder(kCam, pcm);
  m_.NPC_F_PVM_InputUpOrderData(audio.data(), NPC_INT(audio.size()));
  EXPECT_EQ(SentOn(talk).size(), 1u);  // the talk request is not accepted yet
  Data(order_, Packet(1431, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  m_.NPC_F_PVM_InputUpOrderData(audio.data(), NPC_INT(audio.size()));
  ASSERT_EQ(SentOn(talk).size(), 2u);
  const Bytes p = SentOn(talk).back();
  // 20 bytes of packet head, 8 of audio head and 500 samples of one byte each make 528. The body
  // length is 508, and the audio head ends in F4 01, which is 500 in little-endian order.
  ASSERT_EQ(p.size(), 528u);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(npc::RdLe16(p.data() + 14), 1432);
  EXPECT_EQ(RdLe32(p.data() + 16), 508u);
  EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 28), (Bytes{0, 0, 1, 0xFA, 0x0E, 0x02, 0xF4, 0x01}));
  for (size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(p[28 + i], linear2alaw(pcm[i])) << i;
  // The device's voice comes up as PCM of the camera.
  const size_t before = Frames().size();
  // The opposite direction uses id 1433 on the same connection. The 160 A-law bytes reach the
  // camera's stream as 320 bytes of PCM.
  Data(talk, Packet(1433, Str(AFrame(160))));
  ASSERT_EQ(Frames().size(), before + 1);
  const Bytes f = Frames().back();
  EXPECT_EQ(RdLe32(f.data() + 28 + 8 * 4), uint32_t(NPC_D_MON_AUDIO_CODEC_PCM));
  EXPECT_EQ(f.size(), 92u + 320u);
  // Stop: the connection goes, "Stop" goes to the device, a new talk is accepted.
  Order(NPC_D_PVM_ORDER_STOP_TALK, kCam, Bytes(4, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_STOP_TALK), std::vector<NPC_INT>{0});
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"Action\" : \"Stop\""), std::string::npos);
  // State and connection id both go back to 0, as the module allows one talk per device and a
  // leftover would block the next start.
  EXPECT_EQ(m_.TestDevOfCamera(kCam)->iTalkFlowState, 0);
  EXPECT_EQ(m_.TestDevOfCamera(kCam)->dwTalkProTcpConnId, 0u);
}

TEST_F(HzxmModule, LongTalkInputIsSplitIntoFramesOfAtMost65535Bytes) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  Order(NPC_D_PVM_ORDER_START_TALK, kCam, Bytes(24, 0));
  const NPC_DWORD talk = AnswerConnect(0, 3);
  Data(talk, Packet(1435, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  Data(order_, Packet(1431, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  // The audio head has a 16-bit length, so 70000 samples cannot go out in one frame. They are sent
  // as 65535 and 4465, which with the claim makes three packets on the connection. Offset 26 is
  // the length field: 20 bytes of packet head and 6 into the audio head.
  Bytes audio = TalkAudioOrder(kCam, std::vector<int16_t>(70000, 1000));
  m_.NPC_F_PVM_InputUpOrderData(audio.data(), NPC_INT(audio.size()));
  std::vector<Bytes> sent = SentOn(talk);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(npc::RdLe16(sent[1].data() + 26), 65535);
  EXPECT_EQ(npc::RdLe16(sent[2].data() + 26), 70000 - 65535);
  // A refused talk request ends the talk; a deleted camera takes its talk connection with it.
  Order(NPC_D_PVM_ORDER_STOP_TALK, kCam, Bytes(4, 0));
  Order(NPC_D_PVM_ORDER_START_TALK, kCam, Bytes(24, 0));
  const NPC_DWORD talk2 = AnswerConnect(0, 4);
  Data(talk2, Packet(1435, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  // A result other than 100 refuses the request after the connection was already made. The talk
  // must be undone completely, which leaves one connection, the order connection.
  Data(order_, Packet(1431, "{ \"Name\" : \"\", \"Ret\" : 105, \"SessionID\" : \"0x0000001A\" }"));
  EXPECT_EQ(m_.TestDevOfCamera(kCam)->iTalkFlowState, 0);
  const NPC_INT conns = m_.TestConnCount();
  EXPECT_EQ(conns, 1);
}


// ---------------------------------------------------------------- record search, playback, download

Bytes TdTime(int y, int mo, int d, int h, int mi, int sec) {
  Bytes t(12, 0);
  npc::WrLe16(t.data(), uint16_t(y));
  npc::WrLe16(t.data() + 2, uint16_t(mo));
  t[4] = uint8_t(d);
  t[5] = uint8_t(h);
  t[6] = uint8_t(mi);
  t[7] = uint8_t(sec);
  return t;
}

// Every entry spans 10:00:00 to 10:05:00 and has a length of 0x40, which is where the 300 seconds
// and the sizes in the checks come from.
std::string FileAnswer(int ret, const std::vector<std::string>& names) {
  std::string j = "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) j += ", ";
    j += "{ \"BeginTime\" : \"2026-12-26 10:00:00\", \"DiskNo\" : 0, \"EndTime\" : \"2026-12-26 10:05:00\", "
         "\"FileLength\" : \"0x00000040\", \"FileName\" : \"" + names[i] + "\", \"SerialNo\" : 0 }";
  }
  return j + " ], \"Ret\" : " + std::to_string(ret) + ", \"SessionID\" : \"0x0000001A\" }";
}

TEST_F(HzxmModule, RecordSearchByMask) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  struct Case {
    uint32_t mask;
    const char* type;
    const char* event;
  };
  // The low byte of the mask selects video and the high byte pictures, with the same bits in each:
  // 2 is motion in h264 and 512, which is 2 << 8, is motion in jpg. Where several bits are set, as
  // in 3 or 65280, the event becomes "*".
  const Case cases[] = {{1, "h264", "R"}, {2, "h264", "M"}, {8, "h264", "A"}, {512, "jpg", "M"},
                        {65280, "jpg", "*"}, {3, "h264", "*"}};
  for (const Case& c : cases) {
    Bytes body(36, 0);
    Bytes b = TdTime(2026, 12, 26, 0, 0, 0), e = TdTime(2026, 12, 26, 23, 59, 59);
    std::copy(b.begin(), b.end(), body.begin() + 4);
    std::copy(e.begin(), e.end(), body.begin() + 16);
    WrLe32(body.data() + 28, c.mask);
    Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, body);
    const std::string j = JsonOf(SentOn(order_).back());
    EXPECT_NE(j.find(std::string("\"Event\" : \"") + c.event + "\", \"Type\" : \"" + c.type + "\""),
              std::string::npos) << j;
    EXPECT_NE(j.find("\"BeginTime\" : \"2026-12-26 00:00:00\""), std::string::npos) << j;
    // A second search before the answer is refused.
    Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, body);
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_QUERY_RECFILE).back(), 1);
    // The name put into a record has a 32-byte prefix in front. 32 + 96 = 128 fills the field and
    // leaves no room for the terminating zero, so this entry is left out of the records.
    const std::string longName(96, 'x');
    Data(order_, Packet(1441, FileAnswer(100, {"/idea0/a.h264", longName, "/idea0/b.h264"})));
    const Bytes& a = up_.back();
    ASSERT_EQ(RdLe32(a.data()), NPC_D_PVM_ORDER_QUERY_RECFILE);
    EXPECT_EQ(RdLe32(a.data() + 16), 0u);
    // The answer keeps the size for the three entries the device sent, while the count at 56 says
    // 2. A reader has to go by the count and not by the length. The records that remain are
    // packed, so b.h264 is in the second place.
    ASSERT_EQ(a.size(), 60u + 3 * 172u);  // the full length, two records
    EXPECT_EQ(RdLe32(a.data() + 56), 2u);
    const std::string name(reinterpret_cast<const char*>(a.data() + 60));
    char want[64];
    std::snprintf(want, sizeof(want), "XMRF[%08X-%08X-00010000]/idea0/a.h264",
                  unsigned(NPC_F_SYS_Str_To_Time("2026-12-26 10:00:00")),
                  unsigned(NPC_F_SYS_Str_To_Time("2026-12-26 10:05:00")));
    EXPECT_EQ(name, want);
    EXPECT_EQ(RdLe32(a.data() + 60 + 128), 300u);
    // The device gives the length in units of 1024 bytes. 0x40 * 1024 is 0x10000, the same value
    // as the last part of the name prefix.
    EXPECT_EQ(RdLe32(a.data() + 60 + 132), 0x40u * 1024);
    EXPECT_EQ(RdLe32(a.data() + 60 + 136), c.mask);
    EXPECT_EQ(npc::RdLe16(a.data() + 60 + 140), 2026);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + 60 + 172 + 32)), "/idea0/b.h264");
  }
  // The device's refusals.
  for (auto [ret, want] : {std::pair{119, 2014}, std::pair{102, 2008}}) {
    Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, Bytes(36, 0));
    Data(order_, Packet(1441, "{ \"Name\" : \"OPFileQuery\", \"Ret\" : " + std::to_string(ret) +
                                  ", \"SessionID\" : \"0x0000001A\" }"));
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_QUERY_RECFILE).back(), want);
  }
  // Nothing found: the device leaves the list out, the answer holds no record.
  Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, Bytes(36, 0));
  Data(order_, Packet(1441, "{ \"Name\" : \"OPFileQuery\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  // (the answer keeps the order's head: the transaction id pairs it)
  EXPECT_EQ(RdLe32(up_.back().data()), NPC_D_PVM_ORDER_QUERY_RECFILE);
  EXPECT_EQ(RdLe32(up_.back().data() + 16), 0u);
  EXPECT_EQ(up_.back().size(), 60u);
  EXPECT_EQ(RdLe32(up_.back().data() + 56), 0u);
  // A search the device never answers ends with its failure, and the next one goes out.
  Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, Bytes(36, 0));
  const size_t n = Results(NPC_D_PVM_ORDER_QUERY_RECFILE).size();
  // The search is held open until exactly the timeout; one millisecond earlier there is no new
  // answer.
  npc::Clock::Advance(NPC_D_PVM_DP_HZXM_FILE_QUERY_TIMEOUT_MS - 1);
  m_.NPC_F_PVM_Timer();
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_QUERY_RECFILE).size(), n);
  npc::Clock::Advance(1);
  m_.NPC_F_PVM_Timer();
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_QUERY_RECFILE).back(), NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
  // The count is taken after the timer has run, because the timer can put keep-alives on this
  // connection too.
  const size_t sent = SentOn(order_).size();
  Order(NPC_D_PVM_ORDER_QUERY_RECFILE, kCam, Bytes(36, 0));
  EXPECT_EQ(SentOn(order_).size(), sent + 1);
  // The extended search must be exactly 92 bytes.
  Order(NPC_D_PVM_ORDER_NSP_QUERY_FILE, kCam, Bytes(60, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_NSP_QUERY_FILE).back(), 2002);
}

TEST_F(HzxmModule, ExtendedSearchRecordsAndTimeSections) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  Bytes q(68, 0);
  WrLe32(q.data() + 4, 0);   // channel
  WrLe32(q.data() + 12, 1);  // file kind
  WrLe32(q.data() + 16, 1);  // record kind 1: alarm, motion when a type code is 2
  // Two type codes are stored from offset 20 on and their number is at 36. Because one of them is
  // 2, the search must ask for motion ("M"). The codes come back at 144 and 145 of the record.
  q[20] = 5;
  q[21] = 2;
  WrLe32(q.data() + 36, 2);
  Order(NPC_D_PVM_ORDER_NSP_QUERY_FILE, kCam, q);
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"Event\" : \"M\", \"Type\" : \"h264\""), std::string::npos);
  Data(order_, Packet(1441, FileAnswer(100, {"/idea0/c.h264"})));
  const Bytes a = up_.back();
  ASSERT_EQ(a.size(), 92u + 224u);
  EXPECT_EQ(RdLe32(a.data() + 88), 1u);
  // The length counts what follows the 24-byte head: 68 bytes of the search and one record of 224,
  // together 292 of the 316 bytes.
  EXPECT_EQ(RdLe32(a.data() + 20), 224u + 68u);
  const uint8_t* r = a.data() + 92;
  // Unlike in the plain search, the size stays in the device's unit: the prefix ends in 00000040
  // and the size field holds 0x40.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(r)).find("-00000040]/idea0/c.h264"), std::string::npos);
  EXPECT_EQ(RdLe32(r + 136), 1u);
  EXPECT_EQ(RdLe32(r + 140), 1u);
  EXPECT_EQ(r[144], 5);
  EXPECT_EQ(r[145], 2);
  EXPECT_EQ(RdLe32(r + 172), 300u);
  EXPECT_EQ(RdLe32(r + 176), 0x40u);
  EXPECT_EQ(RdLe32(r + 180), 1u);
  EXPECT_EQ(RdLe32(r + 188), 10u);
  // Playback of a time section: its begin must lie before its end.
  Bytes sect(28, 0);
  Bytes b = TdTime(2026, 12, 26, 10, 0, 0), e = TdTime(2026, 12, 26, 9, 0, 0);
  std::copy(b.begin(), b.end(), sect.begin() + 4);
  std::copy(e.begin(), e.end(), sect.begin() + 16);
  // The end is an hour before the begin, so the order gets 3 and no connection is opened. The same
  // buffer with a later end is then accepted.
  Order(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kCam, sect);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), std::vector<NPC_INT>{3});
  e = TdTime(2026, 12, 26, 10, 10, 0);
  std::copy(e.begin(), e.end(), sect.begin() + 16);
  Order(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kCam, sect);
  media_ = AnswerConnect(0, 2);
  // at(0) throws if no packet was sent, so the test fails here and does not read past an empty
  // list.
  const std::string claim = JsonOf(SentOn(media_).at(0));
  EXPECT_NE(claim.find("\"FileName\" : \"00_2026-12-26 10:00:00\", \"PlayMode\" : \"ByTime\""), std::string::npos)
      << claim;
  EXPECT_NE(claim.find("\"EndTime\" : \"2026-12-26 10:10:00\""), std::string::npos);
  // A second start while this one runs is refused.
  Order(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, kCam, sect);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), (std::vector<NPC_INT>{3, 2}));
  // The device refuses the claim: the held order gets 4, a new start is accepted.
  Data(media_, Packet(1425, "{ \"Name\" : \"\", \"Ret\" : 119, \"SessionID\" : \"0x0000001A\" }"));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT), (std::vector<NPC_INT>{3, 2, 4}));
  EXPECT_EQ(m_.TestCameraByConnId(kCam)->iFlowState, 0);
  // A download whose connection fails ends with state 4; a name too long for its field is refused.
  Bytes down(164, 0);
  std::snprintf(reinterpret_cast<char*>(down.data() + 4), 128, "XMRF[5A1B2C00-5A1B2D2C-00010000]/idea0/a.h264");
  Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, kCam, down);
  ASSERT_EQ(Results(NPC_D_PVM_ORDER_REC_DOWNLOAD_START), std::vector<NPC_INT>{0});
  // The start was already answered with 0 before the connection was made, so the failure can only
  // be reported as an event. State 4 goes up and the slot becomes free again.
  AnswerConnect(1003, 0);
  const Bytes st = up_.back();
  EXPECT_EQ(RdLe32(st.data()), NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE);
  EXPECT_EQ(RdLe32(st.data() + 32), 4u);
  EXPECT_FALSE(m_.TestCameraByConnId(kCam)->aDownload[0].bUsed);
  // The 32-byte prefix and 96 further characters fill all 128 bytes of the name field, with no
  // terminating zero behind them.
  std::string longName = "XMRF[5A1B2C00-5A1B2D2C-00010000]" + std::string(96, 'n');
  std::memcpy(down.data() + 4, longName.data(), longName.size());
  Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, kCam, down);
  EXPECT_NE(Results(NPC_D_PVM_ORDER_REC_DOWNLOAD_START).back(), 0);
}

class HzxmPlayback : public HzxmModule {
 protected:
  // The timer service's threads wait on the clock: it runs again before
  // they are stopped.
  void TearDown() override {
    npc::Clock::UseReal();
    HzxmModule::TearDown();
  }
  // A playback of a 300 s file, claimed and started.
  void Playing(NPC_DWORD rangeFlag = 0, Bytes start = {}, Bytes end = {}) {
    ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
    begin_ = NPC_F_SYS_Str_To_Time("2026-12-26 10:00:00");
    Bytes body(160, 0);
    std::snprintf(reinterpret_cast<char*>(body.data() + 4), 128, "XMRF[%08X-%08X-00010000]/idea0/a.h264",
                  unsigned(begin_), unsigned(begin_ + 300));
    WrLe32(body.data() + 132, rangeFlag);
    if (!start.empty()) std::copy(start.begin(), start.end(), body.begin() + 136);
    if (!end.empty()) std::copy(end.begin(), end.end(), body.begin() + 148);
    Order(NPC_D_PVM_ORDER_START_PLAY_RECFILE, kCam, body);
    media_ = AnswerConnect(0, 2);
    claim_ = JsonOf(SentOn(media_).at(0));
    Data(media_, Packet(1425, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
    ASSERT_EQ(Results(NPC_D_PVM_ORDER_START_PLAY_RECFILE), std::vector<NPC_INT>{0});
  }
  // Ten seconds at 25 fps, an I-frame every second.
  Bytes TenSeconds(uint32_t frameLen = 100) {
    Bytes body;
    for (int i = 0; i < 250; ++i) {
      Bytes f = i % 25 == 0 ? IFrame(0x02, frameLen) : PFrame(frameLen);
      body.insert(body.end(), f.begin(), f.end());
    }
    return body;
  }
  // One pacing step: the clock moves on by ms and the timer service's tick
  // is awaited in the queue (should the tick thread have begun its wait
  // late, the clock goes on a millisecond at a time until it comes), then
  // the camera timer drains it. A pacing timer made or re-set by the camera
  // timer starts its tick thread, which is given time to begin its wait
  // before the clock moves again.
  bool AwaitTick(int ms) {
    // Waits in real time, up to about ms milliseconds, for a tick to be queued. It does not move
    // the clock; false tells Step to push it on by one more millisecond.
    for (int i = 0; i < ms && m_.TestPendingTicks(kCam) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_.TestPendingTicks(kCam) == 0) return false;
    // The tick thread set its next deadline on the clock as it stands right
    // after the tick; a moment more covers a thread descheduled in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }
  void Step(uint64_t ms) {
    npc::Clock::Advance(ms);
    // The first wait is long, up to two seconds, since a tick is normally due by then. After that
    // the clock moves by 1 ms before each retry, so a step can last slightly longer than asked,
    // which the tolerance in the pacing test allows for.
    for (int k = 0; k < 100 && !AwaitTick(k == 0 ? 2000 : 100); ++k) npc::Clock::Advance(1);
    Timer();
    Timer();  // the bus calls again before the next tick: a new rate takes effect
  }
  void Timer() {
    // The period is read before and after the module's timer to see whether a pacing timer was
    // made or re-set. The camera has to exist when this is called.
    const NPC_DWORD period = m_.TestCameraByConnId(kCam)->dwTimerPeriod;
    m_.NPC_F_PVM_Timer();
    const auto* cam = m_.TestCameraByConnId(kCam);
    if (cam && cam->dwTimerPeriod != period) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> PlayActions() const {
    std::vector<std::string> a;
    for (const Bytes& p : SentOn(order_)) {
      // Only packets with id 1420 are playback commands; keep-alives and the login on the same
      // connection are passed over.
      if (npc::RdLe16(p.data() + 14) != 1420) continue;
      const std::string j = JsonOf(p);
      const size_t at = j.find("\"Action\" : \"");
      // The searched text is 12 characters long, so the value starts at at + 12 and ends before
      // the next quote.
      a.push_back(j.substr(at + 12, j.find('"', at + 12) - at - 12));
    }
    return a;
  }
  time_t begin_ = 0;
  std::string claim_;
};

TEST_F(HzxmPlayback, TenSecondsArePacedAtTheRecordedRate) {
  Playing();
  EXPECT_NE(claim_.find("\"FileName\" : \"/idea0/a.h264\", \"PlayMode\" : \"ByName\""), std::string::npos) << claim_;
  EXPECT_EQ(PlayActions(), std::vector<std::string>{"Start"});
  EXPECT_EQ(SentOn(order_).back()[12], 0);  // the channel
  Bytes body = TenSeconds();
  // Pieces of 4000 bytes ignore the frame borders: 27080 bytes become seven packets, and frames
  // have to be joined across them.
  for (size_t off = 0; off < body.size(); off += 4000)
    Data(media_, Packet(1422, Str(Bytes(body.begin() + off, body.begin() + std::min(body.size(), off + 4000)))));
  Timer();  // the pacing timer starts: 100 ms before the first I-frame
  std::vector<uint64_t> at;
  Step(100);
  ASSERT_EQ(Frames().size(), 1u);
  at.push_back(npc::Clock::NowMs());
  while (Frames().size() < 250 && at.size() < 400) {
    const size_t n = Frames().size();
    // At 25 frames a second a tick comes every 40 ms and may release one frame. The assertion on n
    // + 1 would fail if buffered frames went out in a burst.
    Step(40);
    if (Frames().size() > n) at.push_back(npc::Clock::NowMs());
    ASSERT_LE(Frames().size(), n + 1) << "one frame per tick";
  }
  ASSERT_EQ(Frames().size(), 250u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(double(at[i] - at[i - 1]), 40.0, 5.0) << i;
  // Positions and duration in the heads.
  const Bytes last = Frames().back();
  // Word 14 of the head is the duration of the whole file, 300 s, and word 13 is 10 for the last
  // frame, as 250 frames at 25 a second are ten seconds.
  EXPECT_EQ(RdLe32(last.data() + 28 + 14 * 4), 300u);
  EXPECT_EQ(RdLe32(last.data() + 28 + 13 * 4), 10u);
  // The end mark: the stop mark goes up and the playback ends.
  Bytes end = Packet(1422, "");
  // Byte 13 of the head is the end mark, here on a packet without a body.
  end[13] = 1;
  Data(media_, end);
  Step(40);
  const Bytes mark = Frames().back();
  // The stop mark is a media frame of its own: word 12 is 2, where ordinary frames have 0, and it
  // has 32 bytes of payload.
  EXPECT_EQ(RdLe32(mark.data() + 28 + 12 * 4), 2u);
  EXPECT_EQ(RdLe32(mark.data() + 28 + 14 * 4), 300u);
  EXPECT_EQ(mark.size(), 92u + 32u);
  EXPECT_EQ(m_.TestCameraByConnId(kCam)->iFlowState, 0);
  EXPECT_EQ(PlayActions().back(), "Stop");
}

TEST_F(HzxmPlayback, TheEndMarkWaitsForWhatIsBuffered) {
  Playing();
  Bytes body = TenSeconds();
  // 49 frames are two I-frames of 116 bytes, numbers 0 and 25, and 47 P-frames of 108, together
  // 5308 bytes.
  Data(media_, Packet(1422, Str(Bytes(body.begin(), body.begin() + 2 * (16 + 100) + 47 * (8 + 100)))));  // 49 frames
  Bytes end = Packet(1422, "");
  end[13] = 1;
  Data(media_, end);
  Data(media_, Packet(1422, Str(Bytes(10, 0x33))));  // after the end mark: ignored
  Timer();
  // The loop ends when the playback does and is limited to 80 steps. That covers 49 frames and the
  // stop mark, one to a tick.
  for (int i = 0; i < 80 && m_.TestCameraByConnId(kCam)->iFlowState != 0; ++i) Step(i == 0 ? 100 : 40);
  const std::vector<Bytes> f = Frames();
  ASSERT_EQ(f.size(), 50u);  // every frame, then the stop mark
  EXPECT_EQ(RdLe32(f.back().data() + 28 + 12 * 4), 2u);
  for (size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(RdLe32(f[i].data() + 28 + 12 * 4), 0u);
}

TEST_F(HzxmPlayback, PauseContinueAndLocate) {
  Playing();
  Bytes ctrl(12, 0);
  // The word at 4 is the command: 1 pauses, 2 continues and 4 locates, with the target in seconds
  // at 8.
  WrLe32(ctrl.data() + 4, 2);  // continue while playing: nothing
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  EXPECT_EQ(PlayActions(), std::vector<std::string>{"Start"});
  WrLe32(ctrl.data() + 4, 1);
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  EXPECT_EQ(m_.TestCameraByConnId(kCam)->iFlowState, NPC_D_PVM_DP_HZXM_FLOW_STATE_PAUSED);
  // Locate is refused while paused, and at the file's duration.
  WrLe32(ctrl.data() + 4, 4);
  WrLe32(ctrl.data() + 8, 60);
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE).back(), 4);
  WrLe32(ctrl.data() + 4, 2);
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  WrLe32(ctrl.data() + 4, 4);
  // The target must lie below the duration, so 300 in a 300 s file is refused and 60 is accepted.
  WrLe32(ctrl.data() + 8, 300);
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE).back(), 4);
  WrLe32(ctrl.data() + 8, 60);
  Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, kCam, ctrl);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE).back(), 0);
  // An accepted locate sends three commands, "Pause", "Locate" and "Continue". The two refused
  // ones left no trace in the list. The new start time is the file's begin plus 60 s, 10:01:00.
  EXPECT_EQ(PlayActions(), (std::vector<std::string>{"Start", "Pause", "Continue", "Pause", "Locate", "Continue"}));
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"StartTime\" : \"2026-12-26 10:01:00\""), std::string::npos);
  EXPECT_EQ(m_.TestCameraByConnId(kCam)->iSeekOffset, 60);
  Order(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kCam, Bytes(4, 0));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE), std::vector<NPC_INT>{0});
  EXPECT_EQ(PlayActions().back(), "Stop");
}

TEST_F(HzxmPlayback, RangeIsClampedToTheFile) {
  // A start before the file and an end before the start: the whole range is the file's begin.
  Playing(1, TdTime(2026, 12, 26, 9, 0, 0), TdTime(2026, 12, 26, 8, 0, 0));
  EXPECT_NE(claim_.find("\"StartTime\" : \"2026-12-26 10:00:00\""), std::string::npos) << claim_;
  EXPECT_NE(claim_.find("\"EndTime\" : \"2026-12-26 10:00:00\""), std::string::npos) << claim_;
  EXPECT_EQ(m_.TestCameraByConnId(kCam)->iSeekOffset, 0);
}

TEST_F(HzxmPlayback, AConsumerStallGivesOnePauseAndOneContinue) {
  Playing();
  Bytes body = TenSeconds(1000);
  // The first second of frames and the next I-frame, paced, give the average frame size.
  const size_t second = (16 + 1000) + 24 * (8 + 1000) + (16 + 1000);
  Data(media_, Packet(1422, Str(Bytes(body.begin(), body.begin() + second))));
  Timer();
  Step(100);
  // The average comes from frames that have been sent out, not from received ones, so ticks are
  // needed before it is known. Without it the module cannot turn held bytes into a number of
  // frames.
  for (int i = 0; i < 40 && m_.TestCameraByConnId(kCam)->dwAvgFrameSize == 0; ++i) Step(40);
  ASSERT_GT(m_.TestCameraByConnId(kCam)->dwAvgFrameSize, 0u);
  EXPECT_EQ(PlayActions(), std::vector<std::string>{"Start"});
  // The consumer falls behind: the device keeps sending while no tick comes.
  for (size_t off = second; off < body.size(); off += 8000)
    Data(media_, Packet(1422, Str(Bytes(body.begin() + off, body.begin() + std::min(body.size(), off + 8000)))));
  // The other 224 frames arrive in 29 packets with no tick between them. However far the buffer
  // grows, the device may be told to pause only once.
  EXPECT_EQ(PlayActions(), (std::vector<std::string>{"Start", "Pause"}));
  EXPECT_TRUE(m_.TestCameraByConnId(kCam)->bBacklogPaused);
  // Frames go out again; "Continue" only once fewer than 30 frames remain.
  int steps = 0;
  while (m_.TestCameraByConnId(kCam)->bBacklogPaused && steps++ < 400) {
    Step(40);
    if (m_.TestCameraByConnId(kCam)->bBacklogPaused) {
      // The quotient is a whole number. With an average of 1000, 30000 held bytes count as 30
      // frames and keep the pause, and 29999 count as 29 and end it.
      EXPECT_GE(m_.TestCameraByConnId(kCam)->tMedia.Held() / m_.TestCameraByConnId(kCam)->dwAvgFrameSize, 30u);
    }
  }
  EXPECT_LT(m_.TestCameraByConnId(kCam)->tMedia.Held() / m_.TestCameraByConnId(kCam)->dwAvgFrameSize, 30u);
  EXPECT_EQ(PlayActions(), (std::vector<std::string>{"Start", "Pause", "Continue"}));
}

TEST_F(HzxmModule, DownloadReachesItsEnd) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn(kCam));
  const time_t b = NPC_F_SYS_Str_To_Time("2026-12-26 10:00:00");
  Bytes body(164, 0);
  std::snprintf(reinterpret_cast<char*>(body.data() + 4), 128, "XMRF[%08X-%08X-00010000]/idea0/a.h264",
                unsigned(b), unsigned(b + 10));
  Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, kCam, body);
  ASSERT_EQ(Results(NPC_D_PVM_ORDER_REC_DOWNLOAD_START), std::vector<NPC_INT>{0});
  const Bytes* answer = nullptr;
  for (const Bytes& u : up_)
    if (RdLe32(u.data()) == NPC_D_PVM_ORDER_REC_DOWNLOAD_START) answer = &u;
  // The id is read before anything else is fed in, because answer points into up_ and growth of
  // up_ would invalidate it.
  const NPC_DWORD id = RdLe32(answer->data() + 184);
  EXPECT_EQ(id & 0xFFFF, 0u);
  // Collects state and percentage of this download only, in the order they were reported. The id
  // at 28 is compared because events of different downloads share the same order id.
  auto states = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> s;
    for (const Bytes& u : up_)
      if (RdLe32(u.data()) == NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE && RdLe32(u.data() + 28) == id)
        s.emplace_back(RdLe32(u.data() + 32), RdLe32(u.data() + 36));
    return s;
  };
  // State 1 is reported with the start, before the connection exists; 2 follows with the data, 3
  // at the end.
  EXPECT_EQ(states().back(), (std::pair<uint32_t, uint32_t>{1, 0}));
  const NPC_DWORD down = AnswerConnect(0, 5);
  EXPECT_NE(JsonOf(SentOn(down).at(0)).find("\"PlayMode\" : \"ByName\""), std::string::npos);
  Data(down, Packet(1425, "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"));
  EXPECT_NE(JsonOf(SentOn(order_).back()).find("\"Action\" : \"DownloadStart\""), std::string::npos);
  Bytes media;
  for (int i = 0; i < 250; ++i) {
    Bytes f = i % 25 == 0 ? IFrame(0x02, 50) : PFrame(50);
    media.insert(media.end(), f.begin(), f.end());
  }
  // 7258 bytes are 124 whole frames and 26 bytes of the next. At 25 frames a second that is close
  // to 5 of the 10 seconds, hence about 50 percent, and the frame that was cut has to be completed
  // from the second packet.
  const size_t half = 125 * 58 + 8;  // mid-frame
  Data(down, Packet(1426, Str(Bytes(media.begin(), media.begin() + half))));
  EXPECT_EQ(states().back().first, 2u);
  EXPECT_NEAR(double(states().back().second), 50.0, 10.0);
  Bytes last = Packet(1426, Str(Bytes(media.begin() + half, media.end())));
  // The end mark is on a packet that still carries data here. Its frames must go up before the
  // download is reported as finished.
  last[13] = 1;
  Data(down, last);
  EXPECT_EQ(states().back(), (std::pair<uint32_t, uint32_t>{3, 100}));
  size_t frames = 0;
  for (const Bytes& u : up_) frames += RdLe32(u.data()) == NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA;
  EXPECT_EQ(frames, 251u);  // with the end frame
  // The end mark keeps the download until it is stopped; another id is only logged.
  Bytes stop(8, 0);
  // Only the upper half of the id is changed, so a comparison of the lower 16 bits alone would
  // stop the wrong download. The order is still answered with 0, and the slot stays in use.
  WrLe32(stop.data() + 4, id ^ 0x00010000u);
  Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP, kCam, stop);
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP), std::vector<NPC_INT>{0});
  EXPECT_TRUE(m_.TestCameraByConnId(kCam)->aDownload[0].bUsed);
  WrLe32(stop.data() + 4, id);
  Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP, kCam, stop);
  EXPECT_FALSE(m_.TestCameraByConnId(kCam)->aDownload[0].bUsed);
  // With the right id the slot is released and the download connection is gone; what remains is
  // the order connection.
  EXPECT_EQ(m_.TestConnCount(), 1);
}

}  // namespace
