// The HZDH module on the fake bus in manual mode: the test plays the bus
// and the device byte by byte, and the library clock is manual.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x77;

// Builds a message as the device would send it: a 32-byte head with the command in byte 0 and the
// extension's length at 4, then the extension. The map gives single bytes by their offset from the
// start of the message; they are written after the length, so they could also replace it. Offsets
// must lie inside the message.
Bytes DevMsg(uint8_t cmd, std::map<size_t, uint8_t> fields = {}, const Bytes& ext = {}) {
  Bytes m(32 + ext.size(), 0);
  m[0] = cmd;
  PutLe32(m, 4, uint32_t(ext.size()));
  for (auto [off, v] : fields) m[off] = v;
  std::copy(ext.begin(), ext.end(), m.begin() + 32);
  return m;
}

// One ZLAV frame with head, extension, payload and trailer, for use inside a device message. The
// checksum in byte 23 covers the 23 bytes before it and is computed once the head is complete; a
// length patched in later does not update it. A statedLen of 0 stands for the true size.
Bytes Zlav(uint8_t type, const Bytes& ext, const Bytes& payload, uint32_t statedLen = 0) {
  uint32_t n = uint32_t(24 + ext.size() + payload.size() + 8);
  Bytes f(n, 0);
  std::memcpy(f.data(), "ZLAV", 4);
  f[4] = type;
  PutLe32(f, 12, statedLen ? statedLen : n);
  f[22] = uint8_t(ext.size());
  unsigned sum = 0;
  for (int i = 0; i < 23; ++i) sum += f[i];
  f[23] = uint8_t(sum);
  std::copy(ext.begin(), ext.end(), f.begin() + 24);
  std::copy(payload.begin(), payload.end(), f.begin() + 24 + std::ptrdiff_t(ext.size()));
  std::memcpy(f.data() + n - 8, "zlav", 4);
  PutLe32(f, n - 4, n);
  return f;
}

// The two numbers of one connection: mod is the one the module put into its connect request, bus
// the one the test hands out as the bus. Bytes from the device need both, while what the module
// sent is looked up by mod.
struct Link {
  NPC_DWORD mod = 0, bus = 0;
};

// Each test runs once per vendor, with a new bus and module each time. The module asks the bus for
// connections, and the helpers answer for bus and device: Accept completes the latest request,
// LoggedIn goes on to a finished login, and Playing needs that login and goes on to running live
// view.
class HzdhModule : public ::testing::TestWithParam<NPC_INT> {
 protected:
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_HZDH_Protocol>(GetParam());
    // With the manual clock, time passes only in Advance, so limits of one or two minutes are
    // tested at once and to the exact step.
    bus_->UseManualClock();
  }
  // The cast holds because SetUp built the bus around this very class.
  NPC_C_PVM_DP_HZDH_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_HZDH_Protocol&>(bus_->Module()); }
  NPC_INT Vendor() const { return GetParam(); }

  // The last connect request the module made.
  Bytes LastConnect() {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    return c.empty() ? Bytes() : c.back();
  }
  // Answers the newest connect request, so when an order opens a second link this must be called
  // after that order. The bus number rises with each call, also for failed connections, so no two
  // links of a test share one.
  Link Accept(NPC_INT result = 0, NPC_DWORD detail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT) {
    Bytes req = LastConnect();
    EXPECT_FALSE(req.empty());
    Link l{GetLe32(req, 184), nextBus_++};
    bus_->AnswerConnect(req, result, l.bus, detail);
    return l;
  }
  // The last upward answer of an order.
  NPC_INT LastResult(NPC_DWORD orderId) {
    auto u = bus_->Up(orderId);
    // The result code is at offset 16 of the answer. With no answer at all it gives -1, so that
    // silence cannot pass for the success code 0.
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId) { return bus_->Up(orderId).size(); }

  void ConnectOrder(const std::string& user = "admin", const std::string& pwd = "123456", int ch = 0,
                    int stream = 0) {
    bus_->Order(MakeConnectOrder(NPC_DWORD(Vendor()), kCam, "127.0.0.1", 37777, user, pwd, ch, stream));
  }
  // Connect and log in: the command link.
  Link LoggedIn(int ch = 0, int stream = 0) {
    ConnectOrder("admin", "123456", ch, stream);
    Link order = Accept();
    bus_->DeviceBytes(order.mod, order.bus, LoginOk());
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
    return order;
  }
  // Bytes 8 and 9 stay zero, which means accepted. The number at 16 is the session: the module has
  // to repeat it at offset 8 of the set-up message on each media link, which the live view test
  // checks.
  static Bytes LoginOk() {
    Bytes b = DevMsg(0xB0);
    PutLe32(b, 16, 0xABCD1234);
    return b;
  }
  // The offsets in words count from the start of the whole order, not from its body, and each
  // entry writes four bytes.
  Bytes CamOrder(NPC_DWORD id, size_t body, std::map<size_t, uint32_t> words = {}) {
    Bytes m = MakeOrder(id, NPC_DWORD(Vendor()), kCam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  // Open live view up to playing: the media link.
  Link Playing(const Link& order) {
    // The order makes the module ask for a second connection. Once that is accepted it sends one
    // set-up message there, and the device's 0xF1 with byte 14 at zero completes the order with
    // result 0.
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12, {{28, 0xFFFFFFFF}}));
    Link media = Accept();
    auto setup = bus_->SentOn(media.mod);
    EXPECT_EQ(setup.size(), 1u);
    bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
    (void)order;
    return media;
  }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD nextBus_ = 0x500;
};

// One order waits per camera: a talk start while live view opens is refused
// at once, a second live-view open replaces the first (which is answered),
// and every order gets exactly one answer.
TEST_P(HzdhModule, EachOrderIsAnsweredOnceWhileAnotherWaits) {
  LoggedIn();
  // Left waiting on purpose: the connect request for the media link is not answered, so the order
  // is still open when the talk order arrives.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12, {{28, 0xFFFFFFFF}}));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0u);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), 1u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 2010);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12, {{28, 0xFFFFFFFF}}));
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1005);  // the first: its flow was replaced
  // Accept takes the latest connect request, which belongs to the second open. The first open was
  // answered with 1005 and must not be answered again when the device agrees.
  Link media = Accept();
  bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_OPEN_REALPLAY), 2u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  // The refusal of the talk order was its one answer. The live view that succeeded afterwards must
  // not revive it.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), 1u);
}

TEST_P(HzdhModule, ConnectLogsInAndAnswersOnce) {
  ConnectOrder();
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  Bytes req = LastConnect();
  // The connect request holds the address as zero-ended text at 52 and the port as 16 bits at 180.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req[52])), "127.0.0.1");
  EXPECT_EQ(GetLe16(req, 180), 37777);
  // The detail 2 given here is kept with the camera and comes back in the connection mode query
  // further down.
  Link order = Accept(0, 2);
  auto sent = bus_->SentOn(order.mod);
  ASSERT_EQ(sent.size(), 1u);
  // The first byte of the login tells the vendors apart: 0xA0 for 2020 and 0xD2 for 2190. The
  // answers and most later messages are the same for both.
  EXPECT_EQ(sent[0][0], Vendor() == 2020 ? 0xA0 : 0xD2);
  bus_->DeviceBytes(order.mod, order.bus, LoginOk());
  bus_->DeviceBytes(order.mod, order.bus, LoginOk());  // a second answer changes nothing
  ASSERT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);
  Bytes a = bus_->Up(NPC_D_PVM_ORDER_CAMERA_CONNECT)[0];
  EXPECT_EQ(GetLe32(a, 4), NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  EXPECT_EQ(GetLe32(a, 12), NPC_DWORD(Vendor()));
  EXPECT_EQ(GetLe32(a, 16), 0u);
  EXPECT_EQ(a.size(), 612u);
  // The link kind and the channel come back from their queries.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, 8));
  EXPECT_EQ(GetLe32(bus_->Up(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE).back(), 28), 2u);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO), 0);
}

TEST_P(HzdhModule, LoginAnswerTable) {
  struct Case {
    uint8_t a, n;
    NPC_INT result;
  };
  // Byte 8 decides first: 0 is success. With 1, byte 9 gives the reason, where 0 becomes 2004, 1
  // becomes 2003 and the other listed values 2010. With 2 or 3 in byte 8 the result is 2010
  // whatever the reason, as {3, 0} shows: its reason 0 does not become 2004.
  const Case cases[] = {{1, 0, 2004}, {1, 1, 2003}, {1, 3, 2010}, {1, 4, 2010}, {1, 5, 2010},
                        {1, 6, 2010}, {1, 7, 2010}, {1, 9, 2010}, {3, 0, 2010}, {2, 5, 2010},
                        {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "," << int(c.n));
    // Empties what the bus has recorded, so the counts of connects and disconnects below belong to
    // this case alone.
    bus_->Clear();
    ConnectOrder();
    Link order = Accept();
    bus_->DeviceBytes(order.mod, order.bus, DevMsg(0xB0, {{8, c.a}, {9, c.n}}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), c.result);
    if (c.result != 0) {
      // The command link is closed; a refusal is not tried again while the
      // camera stays (that would lock the account).
      EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);
      // Ten seconds pass, several times the 2 s after which a timed-out login is tried again. The
      // connect count must still be the single one from the order.
      for (int i = 0; i < 5; ++i) bus_->Advance(2000);
      EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 1u);
    }
    // A refused camera stays known until it is disconnected. This removes it, so the next case
    // starts from nothing, and the two counts prove that neither the camera nor a link is left.
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
    EXPECT_EQ(Mod().DeviceCount(), 0u);
    EXPECT_EQ(Mod().ConnCount(), 0u);
  }
}

TEST_P(HzdhModule, CommandLinkFailures) {
  struct Case {
    NPC_INT busResult, want;
  };
  // The connect results 1002 and 1003 go up unchanged; other failures of the bus, such as 8 or
  // 1009, are turned into 1003. Unlike a refused login, a link that never came up leaves no camera
  // behind, so no disconnect order is needed between the cases.
  for (Case c : {Case{1002, 1002}, Case{1003, 1003}, Case{8, 1003}, Case{1009, 1003}}) {
    bus_->Clear();
    ConnectOrder();
    Accept(c.busResult);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), c.want);
    EXPECT_EQ(Mod().DeviceCount(), 0u);
  }
}

TEST_P(HzdhModule, BadConnectParametersAre2002) {
  // One character more than the 31 a login can hold. BuildLogin returns an empty message for it,
  // and the order has to fail with 2002 instead of getting as far as the device.
  const std::string longName(32, 'u');
  for (const auto& [user, pwd] : {std::pair<std::string, std::string>{longName, "x"}, {"admin", longName}}) {
    bus_->Clear();
    ConnectOrder(user, pwd);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 2002);
  }
  bus_->Clear();
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, NPC_DWORD(Vendor()), kCam, 588);
  // Two broken orders follow: a parameter text that has no port, user or password, and a body of
  // 100 bytes where 588 are expected. Both must be refused without leaving a camera, which the
  // count at the end shows.
  PutText(m, 28, 512, "VendorId=2020,DevIp=1.2.3.4");
  bus_->Order(m);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 2002);
  bus_->Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, NPC_DWORD(Vendor()), kCam, 100));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 2002);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
}

TEST_P(HzdhModule, LoginTimeLimitsAndRetry) {
  ConnectOrder();
  Link order = Accept();
  // The limit for the login is 120 s. At 119 s there must be no answer yet, and one second later
  // exactly one, with 1007.
  bus_->Advance(119000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1007);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);
  // State 0 after a time-out: the device timer tries again 2 s later.
  size_t connects = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size();
  // The first second after the time-out must stay quiet, which shows that the wait runs from the
  // time-out and that the retry is not sent at once.
  bus_->Advance(1000);
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects);
  bus_->Advance(1000);
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects + 1);
  (void)order;
}

TEST_P(HzdhModule, HeartbeatEveryFiveSecondsAndRetryAfterLoss) {
  Link order = LoggedIn();
  // Counts the heartbeats sent on the command link since it was opened. The records are not
  // cleared here, so the number grows from 1 at 5 s to 2 at 10 s.
  auto beats = [&] {
    size_t n = 0;
    for (const Bytes& m : bus_->SentOn(order.mod)) n += m[0] == 0xA1;
    return n;
  };
  bus_->Advance(4000);
  EXPECT_EQ(beats(), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(beats(), 1u);
  bus_->Advance(5000);
  EXPECT_EQ(beats(), 2u);
  // The command link is lost: a new login 2 s later, its answer goes nowhere.
  bus_->DeviceClosed(order.mod, order.bus);
  size_t connects = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size();
  bus_->Advance(2000);
  ASSERT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects + 1);
  Link again = Accept();
  bus_->DeviceBytes(again.mod, again.bus, LoginOk());
  // The new login succeeds, but the connect order got its answer long ago. A second one would
  // reach a caller that no longer waits for it.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);
}

TEST_P(HzdhModule, ReassemblyTable) {
  Link order = LoggedIn();
  // An answer with 40 bytes behind the head, 72 in all, so that cuts can fall into the head as
  // well as the extension.
  Bytes ptzStart, hb = DevMsg(0xB1, {}, Bytes(40, 0x55));
  // A message split at every byte, two in one piece, one split across three.
  struct Case {
    std::vector<size_t> split;
    int copies;
  };
  // The sizes aim at the edges of the 32-byte head: 31 cuts one byte before its end and 32 right
  // behind it. With no split and two copies, four messages arrive in a single piece.
  for (const Case& c : {Case{{1}, 1}, Case{{}, 2}, Case{{5, 30, 100}, 3}, Case{{31, 2}, 2}, Case{{32}, 1}}) {
    bus_->Clear();
    bus_->split = c.split;
    Bytes piece;
    for (int i = 0; i < c.copies; ++i) {
      // A command the module does not know, with 0, 7 or 14 bytes behind the head. Its length must
      // still be honoured, or the next message would be read from the wrong place.
      Bytes unknown = DevMsg(0x99, {}, Bytes(size_t(7 * i), 1));
      piece.insert(piece.end(), hb.begin(), hb.end());
      piece.insert(piece.end(), unknown.begin(), unknown.end());
    }
    bus_->DeviceBytes(order.mod, order.bus, piece);
    // Nothing goes up for these; the link stays and the next message is read.
    bus_->split.clear();
    // A complete message after the odd pieces. It is harmless to a camera already logged in, and
    // together with the checks below it shows that the leftovers of the case led to no answer and
    // no disconnect.
    bus_->DeviceBytes(order.mod, order.bus, LoginOk());
    EXPECT_TRUE(bus_->up.empty());
    EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).empty());
  }
  // A stated length of 0x1400000 empties the buffer; what follows is read afresh.
  Bytes huge = DevMsg(0xBC);
  // The stated length leaves out the head, so taking off 32 makes the total exactly 0x1400000, the
  // first size that is rejected.
  PutLe32(huge, 4, 0x1400000 - 32);
  // The first 20 bytes already contain the length, but the head is not complete. The other 12
  // bytes complete it, and then the buffer is dropped.
  bus_->DeviceBytes(order.mod, order.bus, Bytes(huge.begin(), huge.begin() + 20));
  bus_->DeviceBytes(order.mod, order.bus, Bytes(huge.begin() + 20, huge.end()));
  // PTZ needs no answer from the device: it shows the link still works.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 20, {{28, 21}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 0);
}

TEST_P(HzdhModule, UnservedOrdersAre2016AndUnknownDisconnectIs0) {
  // No camera is connected in this test. These orders get 2016 even so, which keeps "not served"
  // apart from "camera unknown", the 2014 of the list below.
  for (NPC_DWORD id : std::vector<NPC_DWORD>{NPC_D_PVM_ORDER_FORCE_I_FRAME, NPC_D_PVM_ORDER_GET_CONFIG, NPC_DWORD(0x777)}) {
    bus_->Order(CamOrder(id, 40));
    EXPECT_EQ(LastResult(id), 2016) << std::hex << id;
  }
  // Disconnecting a camera that is not there counts as done, so a caller may repeat the order or
  // send it after a failed connect.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  for (NPC_DWORD id : std::vector<NPC_DWORD>{NPC_D_PVM_ORDER_OPEN_REALPLAY, NPC_D_PVM_ORDER_CLOSE_REALPLAY, NPC_D_PVM_ORDER_PTZ,
                       NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO,
                       NPC_D_PVM_ORDER_QUERY_RECFILE, NPC_D_PVM_ORDER_START_PLAY_RECFILE,
                       NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT}) {
    bus_->Order(CamOrder(id, 20));
    EXPECT_EQ(LastResult(id), 2014) << std::hex << id;
  }
  // Talk differs from the other camera orders: a start without a camera gives 1005 rather than
  // 2014, and a stop gives 0 because there is nothing left to end.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 1005);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_STOP_TALK, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_STOP_TALK), 0);
}

TEST_P(HzdhModule, LiveViewRequestsAndGate) {
  // Channel 3 and stream 1 are chosen so that both show up in the messages: the defaults of 0
  // could not be told from bytes that were never set.
  Link order = LoggedIn(3, 1);
  bus_->Clear();
  Link media = Playing(order);
  auto setup = bus_->SentOn(media.mod)[0];
  EXPECT_EQ(setup[0], 0xF1);
  EXPECT_EQ(GetLe32(setup, 8), 0xABCD1234u);
  EXPECT_EQ(setup[12], 1);
  // The set-up message counts channels from 1, so channel 3 is sent as 4. The binary request below
  // counts from 0 and marks byte 8 + 3.
  EXPECT_EQ(setup[13], 4);
  // The media link carries the set-up and then the frames, but the request that starts the stream
  // goes out on the command link.
  auto req = bus_->SentOn(order.mod);
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(req[0].size(), 48u);
  EXPECT_EQ(req[0][11], 1);
  EXPECT_EQ(req[0][35], 1);

  // The frames below have the ZLAV sign, so this part is for vendor 2190. The set-up above and the
  // close below are checked for both vendors.
  if (Vendor() == 2190) {
    const Bytes audio = Zlav(0xF0, {0x83, 1, 14, 2}, Bytes(160, 0xD5));
    const Bytes p = Zlav(0xFC, {}, Bytes(50, 2));
    const Bytes i = Zlav(0xFD, {0x80, 0, 80, 60, 0x81, 0, 2, 25}, Bytes(300, 1));
    const Bytes bad = Zlav(0xFC, {}, Bytes(10, 3), 0);
    Bytes zeroLen = bad;
    // A frame that states a length of 0, placed right before the I-frame. The parser has to find
    // the next sign behind it, or the I-frame would be lost and the gate would stay shut.
    PutLe32(zeroLen, 12, 0);
    // Before the first I-frame nothing passes, audio included.
    Bytes piece;
    // Six frames go in. The first P-frame and audio come too early and the third is broken, so
    // what passes is the I-frame, the second audio and the second P-frame.
    for (const Bytes* f : std::vector<const Bytes*>{&p, &audio, &zeroLen, &i, &audio, &p}) piece.insert(piece.end(), f->begin(), f->end());
    // The frames take 938 bytes and the head 32, so the message has 970. A cut at 700 falls into
    // the second audio frame, which lies from 692 to 888.
    bus_->split = {700};
    bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xBC, {}, piece));
    auto frames = bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(GetLe32(frames[0], 28), 0u);       // video
    EXPECT_EQ(GetLe32(frames[0], 28 + 28), 1u);  // I-frame
    EXPECT_EQ(GetLe32(frames[0], 28 + 24), 25u); // frame rate
    EXPECT_EQ(GetLe32(frames[0], 88), 300u);
    // The frame head starts at 28, the payload's length is at 88 and the payload follows at 92.
    EXPECT_EQ(frames[0].size(), 92u + 300);
    EXPECT_EQ(GetLe32(frames[1], 28), 1u);
    EXPECT_EQ(GetLe32(frames[1], 28 + 32), 21u);  // A-law
    EXPECT_EQ(GetLe32(frames[2], 28 + 28), 2u);
  }

  // Close sends the stop request and closes the media link.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  auto stop = bus_->SentOn(order.mod);
  ASSERT_EQ(stop.size(), 1u);
  // In a stop the other channels carry 2 and the stopped one 0: byte 8 is channel 0 and byte 11 is
  // channel 3.
  EXPECT_EQ(stop[0][8], 2);
  EXPECT_EQ(stop[0][11], 0);
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);
}

TEST_P(HzdhModule, LiveViewFailures) {
  Link order = LoggedIn(20, 0);
  // Set-up refused: 1003, the media link closed.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12));
  Link media = Accept();
  // A byte 14 other than zero in the 0xF1 answer refuses the set-up. The module has to close the
  // media link itself, leaving one connection, the command link, on which the next open relies.
  bus_->DeviceBytes(media.mod, media.bus, DevMsg(0xF1, {{14, 1}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1003);
  EXPECT_EQ(Mod().ConnCount(), 1u);
  // The media link fails: 1003.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12));
  Accept(1003);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1003);
  // No set-up answer for 60 s: 1007.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 12));
  media = Accept();
  bus_->Advance(59000);
  // The two answers are those of the failures before. The third order is still waiting at 59 s and
  // is answered when the 60 s are full.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_OPEN_REALPLAY), 2u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1007);
  // Channel 20 asks in the text form.
  bus_->Clear();
  media = Playing(order);
  auto req = bus_->SentOn(order.mod);
  ASSERT_EQ(req.size(), 1u);
  std::string text(req[0].begin() + 32, req[0].end());
  EXPECT_EQ(text, "ChannelName:20\r\nStream:0\r\nOperate:1\r\nProtocol:tcp\r\n\r\n");
  EXPECT_EQ(GetLe32(req[0], 4), text.size());
  EXPECT_EQ(req[0][26], 8);
  EXPECT_EQ(req[0][29], 1);
  // The media link lost while playing: the disconnect notice.
  bus_->DeviceClosed(media.mod, media.bus);
  auto notice = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(notice.size(), 1u);
  // The notice has the reason at 28 and a text field of 64 bytes from 32 to the end, closed by a
  // zero.
  EXPECT_EQ(notice[0].size(), 96u);
  EXPECT_EQ(GetLe32(notice[0], 28), 1005u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&notice[0][32]), "摄像机断开媒体连接");
}

TEST_P(HzdhModule, PtzTable) {
  Link order = LoggedIn(2);
  struct Case {
    NPC_INT cmd;
    uint8_t dev, p1, p2;
  };
  // Each row gives the order's command, the code the device expects for it and the two parameter
  // bytes. The value 7 sent with every start does not appear in the message: the last byte is 2
  // for commands 11 to 16 and 5 for 21 to 28.
  const Case cases[] = {{11, 4, 0, 2},  {12, 5, 0, 2},  {13, 8, 0, 2},  {14, 7, 0, 2},  {15, 9, 0, 2},
                        {16, 10, 0, 2}, {21, 0, 0, 5},  {22, 1, 0, 5},  {23, 2, 0, 5},  {24, 3, 0, 5},
                        {25, 34, 5, 5}, {26, 35, 5, 5}, {27, 32, 5, 5}, {28, 33, 5, 5}};
  for (const Case& c : cases) {
    bus_->Clear();
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 20, {{28, NPC_DWORD(c.cmd)}, {32, 7}}));
    // Command 0 ends the movement in progress and does not say which, so the module has to
    // remember the last start.
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 20, {{28, 0}}));
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 20, {{28, 0}}));  // nothing active: nothing sent
    auto sent = bus_->SentOn(order.mod);
    ASSERT_EQ(sent.size(), 2u) << c.cmd;
    Bytes want(32, 0);
    want[0] = 0x12;
    want[9] = 2;
    want[10] = c.dev;
    want[11] = c.p1;
    want[12] = c.p2;
    EXPECT_EQ(sent[0], want) << c.cmd;
    // The stop repeats the code and parameters of its start, and byte 8 alone changes from 0 to 1.
    want[8] = 1;
    EXPECT_EQ(sent[1], want) << c.cmd;
    auto answers = bus_->Up(NPC_D_PVM_ORDER_PTZ);
    // All three orders are answered with 0, also the second stop, for which nothing was sent to
    // the device.
    ASSERT_EQ(answers.size(), 3u);
    for (const Bytes& a : answers) EXPECT_EQ(GetLe32(a, 16), 0u);
  }
  bus_->Clear();
  // Commands without a device code send nothing, but the order is still answered, and with
  // success.
  for (NPC_INT cmd : {8, 29, 39, 99}) bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 20, {{28, NPC_DWORD(cmd)}}));
  EXPECT_TRUE(bus_->SentOn(order.mod).empty());
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 0);
}

TEST_P(HzdhModule, TalkFlow) {
  Link order = LoggedIn();
  // Talk gets a connection of its own next to the command link. The module claims the device there
  // and answers the order once the device has agreed.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
  Link talk = Accept();
  auto claim = bus_->SentOn(talk.mod);
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(claim[0][0], 0x1D);
  EXPECT_EQ(claim[0][8], 2);
  EXPECT_EQ(claim[0][13], 2);
  // Audio down before the device talks is dropped without an answer.
  Bytes pcm = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, NPC_DWORD(Vendor()), kCam, 68 + 320, 0);
  bus_->Order(pcm);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_MEDIA_DATA), 0u);
  // The 1 in byte 8 grants the claim. The module then answers the order and sends a request of its
  // own on the talk link, with 1 in byte 12; the same command with 0 there ends the talk later.
  bus_->DeviceBytes(talk.mod, talk.bus, DevMsg(0xC0, {{8, 1}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 0);
  auto request = bus_->SentOn(talk.mod);
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[1][0], 0xC0);
  EXPECT_EQ(request[1][12], 1);
  // The talk answer carries a ZLAV audio frame: it goes up as A-law.
  Bytes echo = Zlav(0xF0, {0x83, 1, 14, 2}, Bytes(160, 0x55));
  bus_->Clear();
  bus_->DeviceBytes(talk.mod, talk.bus, DevMsg(0x1D, {}, echo));
  // The gate holds audio until a video I-frame: none came on this camera.
  EXPECT_TRUE(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA).empty());
  // Talk audio: 320 bytes of PCM become one 204-byte ZLAV frame of 160 A-law bytes.
  NPC_DWORD before = NPC_C_PVM_DP_HZDH_Protocol::TalkFrameCounter();
  bus_->Order(pcm);
  // The speech goes out on the command link although the talk link is open. An empty result here
  // would most likely mean that the wrong link is being looked at.
  auto sent = bus_->SentOn(order.mod);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& m = sent[0];
  // The 204 bytes are 24 of head, 12 of extension, 160 of audio and 8 of trailer. The 320 bytes of
  // PCM are 160 samples of 16 bits, and A-law keeps one byte for each. The frame has the ZLAV sign
  // for both vendors.
  ASSERT_EQ(m.size(), 32u + 204);
  EXPECT_EQ(m[0], 0x1D);
  EXPECT_EQ(m[8], 2);
  EXPECT_EQ(GetLe32(m, 4), 204u);
  Bytes f(m.begin() + 32, m.end());
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "ZLAV");
  EXPECT_EQ(f[4], 0xF0);
  EXPECT_EQ(GetLe32(f, 8), before);
  EXPECT_EQ(GetLe32(f, 12), 204u);
  unsigned sum = 0;
  for (int i = 0; i < 23; ++i) sum += f[i];
  EXPECT_EQ(f[23], uint8_t(sum));
  EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 36), (Bytes{0x83, 1, 0x0E, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 196), Bytes(160, 0xD5));  // A-law of silence
  EXPECT_EQ(std::string(f.end() - 8, f.end() - 4), "zlav");
  EXPECT_EQ(GetLe32(f, 200), 204u);
  // Stop: link closed, the two stops on the command link, answered 0.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_STOP_TALK, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_STOP_TALK), 0);
  auto stops = bus_->SentOn(order.mod);
  // Both messages undo a step of the start: 0x1D with 3 in byte 8 gives up the claim made with 2,
  // and 0xC0 with 0 in byte 12 takes back the request made with 1.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0][0], 0x1D);
  EXPECT_EQ(stops[0][8], 3);
  EXPECT_EQ(stops[1][0], 0xC0);
  EXPECT_EQ(stops[1][12], 0);
  // One link is closed, the talk link. The command link has to stay, since the camera is still
  // logged in.
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);
}

TEST_P(HzdhModule, TalkRefusals) {
  Link order = LoggedIn();
  struct Case {
    bool linkFails;
    uint8_t claim;
    NPC_INT want;
  };
  // A failed talk link gives 1003. A claim answer other than 1 gives 2007, and the row with 2
  // shows that not just 0 counts as a refusal. The cases share one login, so each refusal must
  // also free the camera for the next talk order.
  for (Case c : {Case{true, 0, 1003}, Case{false, 0, 2007}, Case{false, 2, 2007}}) {
    bus_->Clear();
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
    Link talk = Accept(c.linkFails ? 1003 : 0);
    if (!c.linkFails) bus_->DeviceBytes(talk.mod, talk.bus, DevMsg(0xC0, {{8, c.claim}}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), c.want);
    EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), 1u);
  }
  // A refused talk answer after an accepted claim: the order was answered already.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
  Link talk = Accept();
  bus_->DeviceBytes(talk.mod, talk.bus, DevMsg(0xC0, {{8, 1}}));
  // A 12th byte of 4 refuses the talk after the order was already answered with 0. The late
  // refusal must not produce a second answer.
  bus_->DeviceBytes(talk.mod, talk.bus, DevMsg(0x1D, {{12, 4}}));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), 1u);
  (void)order;
}

TEST_P(HzdhModule, UninitClosesEverythingAndSilencesTheModule) {
  Link order = LoggedIn();
  Playing(order);
  bus_->Clear();
  bus_->Module().NPC_F_PVM_UninitDevProtocolModule();
  // One disconnect is for the command link and one for the media link that Playing opened.
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 2u);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Mod().ConnCount(), 0u);
  bus_->Clear();
  // After the shutdown an order is ignored completely: no refusal goes up and no connection is
  // asked for.
  ConnectOrder();
  EXPECT_TRUE(bus_->up.empty());
  EXPECT_TRUE(bus_->net.empty());
}

TEST(HzdhModules, TwoObjectsKeepTheirOwnState) {
  auto dh = DpFakeBus::Make<NPC_C_PVM_DP_HZDH_Protocol>(2020);
  auto zl = DpFakeBus::Make<NPC_C_PVM_DP_HZDH_Protocol>(2190);
  // Both modules get the same camera number, so state shared between the objects would show at
  // once. The connect must appear on the second bus alone.
  zl->Order(MakeConnectOrder(2190, kCam, "127.0.0.1", 1, "admin", "x", 0, 0));
  EXPECT_TRUE(dh->net.empty());
  ASSERT_EQ(zl->net.size(), 1u);
  Bytes q = MakeOrder(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, 2020, kCam, 8);
  dh->Order(q);
  // The first module does not know the camera that the second one is connecting, hence 2014. The
  // word at 12 names the vendor that answered.
  EXPECT_EQ(GetLe32(dh->up.back(), 16), 2014u);
  EXPECT_EQ(GetLe32(dh->up.back(), 12), 2020u);
}

// Runs the fixture's tests for both vendors and puts the number into the test name, for example
// Vendor2020, so a failure shows which one it concerns.
INSTANTIATE_TEST_SUITE_P(Vendors, HzdhModule, ::testing::Values(2020, 2190),
                         [](const auto& info) { return "Vendor" + std::to_string(info.param); });

}  // namespace
