// The ZVSP module on a fake bus played by the test, on the manual clock:
// login flow and its rules, order answers, live media and its gates,
// framing across reads, time-outs and stale-connection handling.
#include <gtest/gtest.h>

#include <string>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"

using namespace npc::test;

namespace {

// Device messages, built from the layout tables.
Bytes DevMsg(uint16_t id, size_t total, uint8_t flags, uint8_t result, uint32_t trans) {
  return MakeDevMsg(id, total, flags, result, trans);
}
// The token field is 60 bytes from offset 48, so it ends exactly where the password mode byte at
// 108 begins. Flags 1 marks the message as an answer, and a non-zero result stands for a refusal
// by the device.
Bytes VerAnswer(uint16_t version, const std::string& token, uint8_t pwMode, uint8_t result = 0) {
  Bytes b = DevMsg(0x0101, 112, 1, result, 0);
  PutLe16(b, 46, version);
  PutText(b, 48, 60, token);
  b[108] = pwMode;
  return b;
}
// The defaults make a successful login. The tests read the values back from the device record: the
// handle at 308, the first info text at 312 and the byte at 513, which sets bySupportTimeDownload.
Bytes LoginAnswer(uint32_t handle, uint8_t result = 0) {
  Bytes b = DevMsg(0x0102, 548, 1, result, 0);
  PutLe32(b, 308, handle);
  PutText(b, 312, 8, "ZV");
  b[513] = 1;
  return b;
}
// The word at 20 packs the stream kind in bits 0-3, the frame type in bits 4-7 (1 for an I-frame,
// 2 otherwise), the width in bits 8-19 and the height from bit 20. An I-frame of 640 x 480 gives
// 0x1E028011. Nothing is masked, so width and height must stay below 4096. Payload byte i is fill
// + i modulo 256.
Bytes VideoMsg(bool iframe, size_t payload, uint32_t w = 640, uint32_t h = 480, uint32_t fps = 25,
               uint32_t stamp = 0, uint8_t fill = 0xAB) {
  Bytes b = DevMsg(0x0E01, 32 + payload, 0, 0, 0);
  PutLe32(b, 20, 1u | ((iframe ? 1u : 2u) << 4) | (w << 8) | (h << 20));
  PutLe32(b, 24, fps);
  PutLe32(b, 28, stamp);
  for (size_t i = 0; i < payload; ++i) b[32 + i] = uint8_t(fill + i);
  return b;
}
// The codec takes the low 4 bits of the word at 20, the sample rate 8000 starts at bit 4 and the
// sample size 16 at bit 20. A codec above 15 would run into the rate. An empty payload leaves a
// bare 32-byte message.
Bytes AudioMsg(uint32_t codec, const Bytes& payload, uint16_t paramA = 7, uint16_t paramB = 1) {
  Bytes b = DevMsg(0x0E02, 32 + payload.size(), 0, 0, 0);
  PutLe32(b, 20, codec | (8000u << 4) | (16u << 20));
  PutLe16(b, 24, paramA);
  PutLe16(b, 26, paramB);
  std::copy(payload.begin(), payload.end(), b.begin() + 32);
  return b;
}
// Joins messages into one byte stream, so that a single read can carry several of them or garbage
// in front of them.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The connection id of the main test camera. Further cameras use small offsets from it, while 0x42
// serves as an id that was never connected.
constexpr NPC_DWORD kCam = 0x80001234;
constexpr uint32_t kHandle = 0x0BADF00D;

// Each test gets a new fixture, so a fake bus with no recorded traffic. The manual clock makes
// time-outs exact: nothing expires until a test advances the clock and then calls the bus timer.
class ZvspModule : public ::testing::Test {
 protected:
  void SetUp() override { npc::Clock::UseManual(); }
  void TearDown() override { npc::Clock::UseReal(); }

  // The last connect request: its module id.
  NPC_DWORD LastConnect(Bytes* req = nullptr) {
    // The bus keeps every request recorded since the last Clear, and this takes the newest. It
    // must therefore run right after the order that should have caused the request. With none
    // recorded it returns 0 and leaves req as it was.
    auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    if (v.empty()) return 0;
    if (req) *req = v.back();
    return GetLe32(v.back(), 184);
  }
  // Runs the login of camera cam up to the state after the version answer.
  NPC_DWORD ConnectAndVersion(NPC_DWORD cam, uint16_t version, uint8_t pwMode,
                              const std::string& pwd = "123456", const std::string& vendor = "",
                              NPC_DWORD flag = 0, int ch = 0, int stream = 0) {
    // No login answer is sent here, so the camera stays unanswered and the caller decides how the
    // login ends.
    bus.Order(MakeConnectOrder(cam, "127.0.0.1", port, "admin", pwd, ch, stream, vendor, flag));
    Bytes req;
    NPC_DWORD conn = LastConnect(&req);
    // The bus id is derived from the connection id and lies between 0x7000 and 0x7063. It is
    // stored in the fixture because later device bytes must carry the same pair of ids; a second
    // login overwrites it, so a test with two devices has to save the first value.
    busId = 0x7000 + conn % 100;
    bus.AnswerConnect(req, 0, busId);
    bus.DeviceBytes(conn, busId, VerAnswer(version, token, pwMode));
    return conn;
  }
  // Completes the login with a good answer. The order connection's id is returned and its bus id
  // is left in busId.
  NPC_DWORD Login(NPC_DWORD cam, uint16_t version = 0x0103, int ch = 0, int stream = 0) {
    NPC_DWORD conn = ConnectAndVersion(cam, version, 0, "123456", "", 0, ch, stream);
    bus.DeviceBytes(conn, busId, LoginAnswer(kHandle));
    return conn;
  }
  // The result is the word at 16 of the newest answer; -99999 means that no answer came. An older
  // answer to the same order satisfies this check too, so tests count with Answers where a fresh
  // one matters.
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = kCam) {
    auto v = bus.Up(orderId, cam);
    return v.empty() ? -99999 : NPC_INT(GetLe32(v.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId, NPC_DWORD cam = kCam) { return bus.Up(orderId, cam).size(); }
  // Opens live view on a logged-in camera; returns the media connection id.
  NPC_DWORD OpenLive(NPC_DWORD cam = kCam, NPC_DWORD stream = 0) {
    // The new link gets the bus id busId + 1, which keeps it apart from the order connection. If
    // the module refuses the open without asking for a link, LastConnect yields the previous
    // connection instead, so this helper suits opens that are expected to get that far.
    Bytes open = MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 12);
    PutLe32(open, 28, stream);
    bus.Order(open);
    Bytes req;
    NPC_DWORD media = LastConnect(&req);
    mediaBus = busId + 1;
    bus.AnswerConnect(req, 0, mediaBus);
    auto sent = bus.SentOn(media);
    if (sent.empty()) return media;
    // The reply copies the id of the message just sent, so one helper serves both kinds of open.
    // The extended open 0x0221 is answered with 36 bytes and a stream handle at 32, the plain one
    // with 28 bytes and no handle.
    uint16_t id = GetLe16(sent.back(), 8);
    Bytes ans = DevMsg(id, id == 0x0221 ? 36 : 28, 1, 0, 0);
    if (id == 0x0221) PutLe32(ans, 32, 0x5001);
    bus.DeviceBytes(media, mediaBus, ans);
    return media;
  }

  ZvspFakeBus bus;
  std::string token = "00112233445566778899aabbccddeeff";
  // Bus ids of the latest order connection and the latest media connection. The helpers set them,
  // and tests pass them on with device bytes and disconnects.
  NPC_DWORD busId = 0;
  NPC_DWORD mediaBus = 0;
  int port = 34567;  // a different port makes a different device
};

TEST_F(ZvspModule, ConnectRequestsALinkThenVersionThenLogin) {
  bus.Order(MakeConnectOrder(kCam, "10.1.2.3", 34567, "admin", "123456", 2, 1, "", 0, 0x0105));
  Bytes req;
  NPC_DWORD conn = LastConnect(&req);
  ASSERT_NE(conn, 0u);
  ASSERT_EQ(req.size(), 212u);
  EXPECT_EQ(GetLe32(req, 20 + 160 - 160), 0u);  // no device id
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req[52])), "10.1.2.3");
  EXPECT_EQ(GetLe16(req, 180), 34567);
  // The camera asked for media mode 5; the order connection's options word
  // (mode in bits 0-2 of byte 188, alternative setup in byte 189) stays 0.
  EXPECT_EQ(req[188], 0);
  EXPECT_EQ(req[189], 0);
  // The camera hears nothing while the link, version and login steps are still running; its answer
  // comes with the end of the login.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);

  bus.AnswerConnect(req, 0, 0x99);
  auto sent = bus.SentOn(conn);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(GetLe16(sent[0], 8), 0x0101);
  EXPECT_EQ(sent[0].size(), 112u);

  bus.DeviceBytes(conn, 0x99, VerAnswer(0x0103, token, 0));
  // The record of sent messages grows, so the version request is still entry 0 and the login
  // request is entry 1.
  sent = bus.SentOn(conn);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetLe16(sent[1], 8), 0x0102);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[1][20])), "admin");
  // The expected digest comes from the same function the module uses. This proves which token,
  // password, mode and flag went in, not the hash itself.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[1][52])),
            NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 0, 0));

  bus.DeviceBytes(conn, 0x99, LoginAnswer(kHandle));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  const auto* dev = bus.Module().TestDevice(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->iDevLoginState, NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_LOGINED);
  EXPECT_EQ(dev->dwLoginHandle, kHandle);
  EXPECT_EQ(dev->aInfoText[0], "ZV");
  EXPECT_EQ(dev->bySupportTimeDownload, 1);
  // The order carried 0x0105 and the camera keeps 5, the low byte.
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->byMediaTransMode, 5);
}

// Drives the login only as far as the login request and compares its digest with the inputs each
// row expects. Vendor "belqorak" turns the password into an empty one and the mode into 0 on
// version 0x0101, but not on 0x0102 or 0x0210. The flag goes into the digest unchanged in every
// row.
TEST_F(ZvspModule, LoginInputsByVersionModeFlagAndVendor) {
  struct Case {
    uint16_t version;
    uint8_t pwMode;
    NPC_DWORD flag;
    const char* vendor;
    const char* pwUsed;  // before hashing
    uint8_t modeUsed;
  };
  const Case cases[] = {
      {0x0103, 0, 0, "", "123456", 0},         {0x0103, 1, 0, "", "123456", 1},
      {0x0102, 0, 10, "", "123456", 0},        {0x0101, 1, 10, "", "123456", 1},
      {0x0101, 1, 0, "belqorak", "", 0},       {0x0101, 0, 10, "belqorak", "", 0},
      {0x0102, 1, 0, "belqorak", "123456", 1}, {0x0210, 0, 0, "belqorak", "123456", 0},
  };
  for (const Case& c : cases) {
    ZvspFakeBus fresh;
    std::swap(bus.net, fresh.net);
    bus.Clear();
    // The sum differs for all eight rows, for example 259 for the first and 266 for the second, so
    // no row reuses the camera id of an earlier one.
    NPC_DWORD cam = kCam + c.version + c.pwMode * 7 + c.flag;
    NPC_DWORD conn = ConnectAndVersion(cam, c.version, c.pwMode, "123456", c.vendor, c.flag);
    auto sent = bus.SentOn(conn);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[1][52])),
              NPC_F_PVM_ZVSP_MakeLoginDigest(token, c.pwUsed, c.modeUsed, c.flag))
        << std::hex << c.version << " mode " << int(c.pwMode) << " flag " << c.flag << " " << c.vendor;
    // The rows share one address and user. Dropping the link ends this unfinished login before the
    // next row begins its own.
    bus.DeviceClosed(conn, busId);
  }
}

// Version 0x0103 turns results 2 to 5 into 2002 to 2005 and result 1 into 1001, while the unlisted
// result 9 becomes 1009. The rows with older versions get 1009 for 3 and 4 as well.
TEST_F(ZvspModule, LoginRefusalCodesByVersion) {
  struct Case {
    uint16_t version;
    uint8_t result;
    NPC_INT code;
  };
  const Case cases[] = {{0x0102, 4, 1009}, {0x0103, 4, 2004}, {0x0103, 3, 2003}, {0x0103, 1, 1001},
                        {0x0103, 2, 2002}, {0x0103, 5, 2005}, {0x0103, 9, 1009}, {0x0101, 3, 1009}};
  NPC_DWORD cam = 0x100;
  for (const Case& c : cases) {
    ++cam;
    NPC_DWORD conn = ConnectAndVersion(cam, c.version, 0);
    bus.DeviceBytes(conn, busId, LoginAnswer(0, c.result));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam), c.code) << std::hex << c.version;
    // A refused login removes the device, so the next row starts with an empty table and really
    // logs in again.
    EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
  }
}

TEST_F(ZvspModule, TwoChannelsShareOneLoginSameChannelLogsInTwice) {
  NPC_DWORD conn = Login(kCam, 0x0103, 0);
  size_t connects = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size();
  size_t sentBefore = bus.SentOn(conn).size();
  // Channel 1 on the logged-in device is answered within the order call. The unchanged counts of
  // link requests and sent messages show that the existing login was used.
  bus.Order(MakeConnectOrder(kCam + 1, "127.0.0.1", 34567, "admin", "123456", 1, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam + 1), 0);
  EXPECT_EQ(bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects);
  EXPECT_EQ(bus.SentOn(conn).size(), sentBefore);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 1);
  // The same channel and stream again: a device record and a login of its own.
  bus.Order(MakeConnectOrder(kCam + 2, "127.0.0.1", 34567, "admin", "123456", 0, 0));
  EXPECT_EQ(bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects + 1);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 2);
}

// The table holds 256 devices, and the next one is refused with 1001 within the order call.
TEST_F(ZvspModule, FullDeviceTableRefusesANewDevice) {
  // The address repeats after 250 values, so i = 0 and i = 250 both give 10.0.0.1. Their ports
  // 1000 and 1250 keep them two devices; without different ports they could share one record and
  // the table would not fill.
  for (int i = 0; i < 256; ++i)
    bus.Order(MakeConnectOrder(0x1000 + i, "10.0.0." + std::to_string(i % 250 + 1), 1000 + i, "u", "p", 0, 0));
  EXPECT_EQ(bus.Module().TestDeviceCount(), 256);
  bus.Order(MakeConnectOrder(kCam, "10.9.9.9", 9, "u", "p", 0, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1001);
}

TEST_F(ZvspModule, BadConnectOrdersAreAnsweredAtOnce) {
  Bytes bad = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam, 588);
  PutText(bad, 28, 512, "garbage without names");
  bus.Order(bad);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1001);
  // This body is much shorter than the 588 bytes used above. The count of 2 below is what proves a
  // second answer, since the result alone would already be met by the first.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam, 100));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 2u);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1001);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
}

TEST_F(ZvspModule, FailedLinkAnswersWithTheBusResultAndDeletesTheDevice) {
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 1, "admin", "x", 0, 0));
  Bytes req;
  LastConnect(&req);
  // The bus result 1003 reaches the camera unchanged. The connection slot has to be released along
  // with the device, hence both counts.
  bus.AnswerConnect(req, 1003, 5);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1003);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
  EXPECT_EQ(bus.Module().TestConnCount(), 0);
}

TEST_F(ZvspModule, RefusedVersionFailsAtOnceAndDeletesTheDevice) {
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 1, "admin", "x", 0, 0));
  Bytes req;
  NPC_DWORD conn = LastConnect(&req);
  bus.AnswerConnect(req, 0, 5);
  // Result 7 makes this a refusal although the message is otherwise complete. The connect order is
  // answered straight away, without waiting for the login time-out.
  bus.DeviceBytes(conn, 5, VerAnswer(0x0103, token, 0, 7));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1001);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
}

TEST_F(ZvspModule, ShortLoginAnswerFailsTheConnectAtOnce) {
  NPC_DWORD conn = ConnectAndVersion(kCam, 0x0103, 0);
  // The header reports success, but 40 bytes cannot hold the handle at 308. The length therefore
  // decides before the result does.
  bus.DeviceBytes(conn, busId, DevMsg(0x0102, 40, 1, 0, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1001);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
}

// Each stage stops the login one step later and then waits. The limit is 120000 ms in all three:
// 119000 gives no answer yet, another 1000 gives 1004 while the link is missing and 1006 while a
// device answer is missing.
TEST_F(ZvspModule, TimeOutsOfTheLoginStates) {
  struct Case {
    int stage;  // 1 no connect answer, 2 no version answer, 3 no login answer
    NPC_INT code;
  };
  for (Case c : {Case{1, 1004}, Case{2, 1006}, Case{3, 1006}}) {
    NPC_DWORD cam = kCam + NPC_DWORD(c.stage);
    bus.Order(MakeConnectOrder(cam, "127.0.0.1", 1, "admin", "x", c.stage, 0));
    Bytes req;
    NPC_DWORD conn = LastConnect(&req);
    // The steps build on each other, so stage 3 runs through this line as well. The clock stands
    // still meanwhile, which lets every stage start its wait at the same instant as its connect
    // order.
    if (c.stage >= 2) bus.AnswerConnect(req, 0, 5);
    if (c.stage >= 3) bus.DeviceBytes(conn, 5, VerAnswer(0x0103, token, 0));
    npc::Clock::Advance(119000);
    bus.Timer();
    EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam), 0u) << c.stage;
    npc::Clock::Advance(1000);
    bus.Timer();
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam), c.code) << c.stage;
    EXPECT_EQ(bus.Module().TestDeviceCount(), 0) << c.stage;
  }
}

TEST_F(ZvspModule, HeartbeatsEveryFiveSecondsAndEchoOfDeviceRequests) {
  NPC_DWORD conn = Login(kCam);
  size_t n = bus.SentOn(conn).size();
  // The edge of the interval: nothing is sent at 4999 ms, and one heartbeat goes out at 5000.
  npc::Clock::Advance(4999);
  bus.Timer();
  EXPECT_EQ(bus.SentOn(conn).size(), n);
  npc::Clock::Advance(1);
  bus.Timer();
  auto sent = bus.SentOn(conn);
  ASSERT_EQ(sent.size(), n + 1);
  EXPECT_EQ(sent.back(), NPC_F_PVM_ZVSP_BuildHeartbeat());
  // A heartbeat request comes back with flags 1; an answer is not echoed.
  Bytes hb = NPC_F_PVM_ZVSP_BuildHeartbeat();
  // The upper bits of the flags byte are set to show that the echo only turns on bit 0, from 0xF0
  // to 0xF1, and leaves the rest alone.
  hb[10] = 0xF0;
  bus.DeviceBytes(conn, busId, hb);
  sent = bus.SentOn(conn);
  ASSERT_EQ(sent.size(), n + 2);
  Bytes want = hb;
  want[10] = 0xF1;
  EXPECT_EQ(sent.back(), want);
  // Bit 0 marks an answer. Echoing answers too would let both ends send the same heartbeat back
  // and forth without end.
  bus.DeviceBytes(conn, busId, want);
  EXPECT_EQ(bus.SentOn(conn).size(), n + 2);
}

// However long a device makes its heartbeat (up to the largest message the
// framing takes), the echo is the 52-byte heartbeat, its length field set
// to match; a short one comes back whole.
TEST_F(ZvspModule, HeartbeatEchoIsTheHeartbeatsOwnSize) {
  NPC_DWORD conn = Login(kCam);
  // The sizes cover the bare 20-byte header, the exact heartbeat, one byte more, a large message
  // and the framing limit of 0x200000. Here 53 comes back as 52 and 20 stays 20.
  for (size_t total : {size_t(20), size_t(52), size_t(53), size_t(4096), size_t(0x200000)}) {
    SCOPED_TRACE(total);
    Bytes hb = DevMsg(0x0001, total, 0, 0, 0);
    for (size_t i = 20; i < total; ++i) hb[i] = uint8_t('0' + i % 7);
    size_t before = bus.SentOn(conn).size();
    bus.DeviceBytes(conn, busId, hb);
    auto sent = bus.SentOn(conn);
    ASSERT_EQ(sent.size(), before + 1);
    size_t own = std::min<size_t>(total, 52);
    ASSERT_EQ(sent.back().size(), own);
    EXPECT_EQ(GetLe32(sent.back(), 4), own);
    EXPECT_EQ(sent.back()[10], 1);
    // The comparison starts at 11 because the length at 4 and the flags at 10 may differ from the
    // request; they are checked separately above.
    EXPECT_TRUE(std::equal(sent.back().begin() + 11, sent.back().end(), hb.begin() + 11));
  }
}

TEST_F(ZvspModule, HeartbeatTimeOutOnlyAfterOneWasReceived) {
  Login(kCam);
  // Far beyond the 120-second limit, yet the device stays, because it has never sent a heartbeat.
  // Devices that do not use them must not be dropped for their silence.
  npc::Clock::Advance(300000);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestDeviceCount(), 1);
  NPC_DWORD conn = LastConnect();
  // The first heartbeat received starts the watch. From here 119999 ms are tolerated, and at
  // 120000 the timer deletes the device.
  bus.DeviceBytes(conn, busId, NPC_F_PVM_ZVSP_BuildHeartbeat());
  npc::Clock::Advance(119999);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestDeviceCount(), 1);
  npc::Clock::Advance(1);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
}

// Each heartbeat request is echoed, so the echoes show which messages were framed and in what
// order. Byte 20 numbers them '0', '1' and '2'.
TEST_F(ZvspModule, FramingOfThreeMessagesSplitAtEveryPosition) {
  NPC_DWORD conn = Login(kCam);
  Bytes a = NPC_F_PVM_ZVSP_BuildHeartbeat(), b = a, c = a;
  b[20] = '1';
  c[20] = '2';
  Bytes stream = Cat({a, b, c});
  // Three messages of 52 bytes make 156, so the cut runs from 0 to 156. Cuts 0 and 156 deliver one
  // whole read, 52 and 104 fall between messages, and the others split a header or a body.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    size_t before = bus.SentOn(conn).size();
    if (cut > 0) bus.DeviceBytes(conn, busId, Bytes(stream.begin(), stream.begin() + long(cut)));
    if (cut < stream.size()) bus.DeviceBytes(conn, busId, Bytes(stream.begin() + long(cut), stream.end()));
    auto sent = bus.SentOn(conn);
    ASSERT_EQ(sent.size(), before + 3) << cut;
    EXPECT_EQ(sent[before][20], '0');
    EXPECT_EQ(sent[before + 1][20], '1');
    EXPECT_EQ(sent[before + 2][20], '2');
  }
  // One byte per read.
  size_t before = bus.SentOn(conn).size();
  // The hardest split: even the length field arrives over several reads, and the module must wait
  // until it is complete.
  for (uint8_t byte : stream) bus.DeviceBytes(conn, busId, Bytes{byte});
  EXPECT_EQ(bus.SentOn(conn).size(), before + 3);
}

TEST_F(ZvspModule, GarbageOnTheOrderConnectionDiscardsTheBuffer) {
  NPC_DWORD conn = Login(kCam);
  Bytes hb = NPC_F_PVM_ZVSP_BuildHeartbeat();
  size_t before = bus.SentOn(conn).size();
  // An order connection does not search for the next start as a live one does. Both good
  // heartbeats behind the three stray bytes are lost with the buffer, and the next read starts
  // clean.
  bus.DeviceBytes(conn, busId, Cat({Bytes{1, 2, 3}, hb, hb}));
  EXPECT_EQ(bus.SentOn(conn).size(), before);
  bus.DeviceBytes(conn, busId, hb);
  EXPECT_EQ(bus.SentOn(conn).size(), before + 1);
  // A length below 20 is the same fault.
  Bytes bad = hb;
  PutLe32(bad, 4, 12);
  // The good heartbeat after the bad one is dropped as well, so the count does not move.
  bus.DeviceBytes(conn, busId, Cat({bad, hb}));
  EXPECT_EQ(bus.SentOn(conn).size(), before + 1);
}

TEST_F(ZvspModule, LateDisconnectOfAnOldConnectionDoesNotKillItsSuccessor) {
  NPC_DWORD conn = Login(kCam);
  NPC_DWORD oldBus = busId;
  // The bus reports a disconnect with a bus id it no longer uses.
  bus.DeviceClosed(conn, oldBus + 1000);
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT).size(), 0u);
  // Drop for real, reconnect: the new connection takes the same slot with a new id.
  bus.DeviceClosed(conn, oldBus);
  // The camera is told that the link is gone, but its record stays, and with it the device in slot
  // 0. That is why the next connect can find the device again.
  ASSERT_EQ(bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).size(), 1u);
  // The word at 28 is 200 for a lost order connection; a lost media connection gives 1.
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam)[0], 28), 200u);
  EXPECT_EQ(bus.Module().TestDevice(0)->iDevLoginState, 0);
  bus.Order(MakeConnectOrder(kCam + 1, "127.0.0.1", 34567, "admin", "123456", 1, 0));
  Bytes req;
  NPC_DWORD conn2 = LastConnect(&req);
  ASSERT_NE(conn2, conn);
  // The low 16 bits of a connection id are the slot and the upper bits a generation. Equal slots
  // with different ids are what let the module tell the successor from the old connection.
  EXPECT_EQ(conn2 & 0xFFFF, conn & 0xFFFF);
  bus.AnswerConnect(req, 0, oldBus + 1);
  bus.DeviceClosed(conn, oldBus);  // late, for the old id
  // If the late report were matched by slot alone, it would clear this id and the login below
  // would never finish.
  EXPECT_EQ(bus.Module().TestDevice(0)->dwOrderProTcpConnId, conn2);
  bus.DeviceBytes(conn2, oldBus + 1, VerAnswer(0x0103, token, 0));
  bus.DeviceBytes(conn2, oldBus + 1, LoginAnswer(kHandle));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam + 1), 0);
}

// The link is lost after the version answer, so the waiting connect order is answered with 1005 at
// once.
TEST_F(ZvspModule, ConnectingCamerasGet1005WhenTheOrderConnectionDrops) {
  NPC_DWORD conn = ConnectAndVersion(kCam, 0x0103, 0);
  bus.DeviceClosed(conn, busId);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1005);
}

TEST_F(ZvspModule, DisconnectOrderDeletesTheLastCameraAndTheDevice) {
  NPC_DWORD conn = Login(kCam);
  OpenLive();
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  EXPECT_EQ(bus.Module().TestDeviceCount(), 0);
  EXPECT_EQ(bus.Module().TestConnCount(), 0);
  // Both connections were handed back to the bus.
  auto d = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT);
  // One disconnect is for the order connection and one for the media connection. Their order is
  // left open, so the loop looks for the order connection anywhere in the list.
  ASSERT_EQ(d.size(), 2u);
  bool sawOrder = false;
  for (const Bytes& m : d) sawOrder = sawOrder || GetLe32(m, 20) == conn;
  EXPECT_TRUE(sawOrder);
  // A disconnect for a camera that is gone is answered 0 too.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
}

TEST_F(ZvspModule, ConnModeAndTransModeOrders) {
  Login(kCam);
  Bytes q = MakeOrder(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, kCam, 8);
  bus.Order(q);
  auto a = bus.Up(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, kCam);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(GetLe32(a[0], 16), 0u);
  EXPECT_EQ(GetLe32(a[0], 28), NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, 0x42, 8));
  // An unknown camera gets 2014 here, but 1001 from the order that switches the transfer mode.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, 0x42), 2014);

  NPC_DWORD media = OpenLive();
  Bytes sw = MakeOrder(NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE, kCam, 8);
  PutLe32(sw, 28, 2);
  bus.Order(sw);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE), 0);
  auto m = bus.NetOf(NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE);
  ASSERT_EQ(m.size(), 1u);
  // The switch is addressed to the media connection, not to the order connection, and carries the
  // new mode at 28.
  EXPECT_EQ(GetLe32(m[0], 20), media);
  EXPECT_EQ(GetLe32(m[0], 28), 2u);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE, 0x42, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE, 0x42), 1001);
}

TEST_F(ZvspModule, LiveOpenUsesTheExtendedOpenAboveVersion0202) {
  for (uint16_t version : {uint16_t(0x0202), uint16_t(0x0203)}) {
    NPC_DWORD cam = kCam + version;
    // The ports become 40514 and 40515. With one port the second camera could join the first
    // device and its version, and the extended open would not be reached.
    port = 40000 + version;
    Login(cam, version);
    Bytes open = MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 12);
    bus.Order(open);
    Bytes req;
    NPC_DWORD media = LastConnect(&req);
    auto* c = bus.Module().TestCameraByConnId(cam);
    // The open moves from state 1, waiting for the link, to state 3 once the device has accepted
    // it. The camera pointer is held across all of these steps.
    EXPECT_EQ(c->iRealplayFlowState, 1);
    bus.AnswerConnect(req, 0, 0x500);
    auto sent = bus.SentOn(media);
    ASSERT_EQ(sent.size(), 1u);
    if (version > 0x0202) {
      EXPECT_EQ(GetLe16(sent[0], 8), 0x0221);
      // The extended open tells the device the media connection's own id. Its answer brings the
      // stream handle that the camera stores.
      EXPECT_EQ(GetLe32(sent[0], 28), media);
      Bytes ans = DevMsg(0x0221, 36, 1, 0, 0);
      PutLe32(ans, 32, 0x5001);
      bus.DeviceBytes(media, 0x500, ans);
      EXPECT_EQ(c->dwStreamHandle, 0x5001u);
    } else {
      EXPECT_EQ(GetLe16(sent[0], 8), 0x0201);
      EXPECT_EQ(sent[0].size(), 28u);
      bus.DeviceBytes(media, 0x500, DevMsg(0x0201, 28, 1, 0, 0));
    }
    // Both forms of the open carry the login handle at 20, which ties the new link to the login on
    // the order connection.
    EXPECT_EQ(GetLe32(sent[0], 20), kHandle);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam), 0);
    EXPECT_EQ(c->iRealplayFlowState, 3);
  }
}

TEST_F(ZvspModule, LiveOpenFailures) {
  Login(kCam, 0x0205);
  // Stream 2 on a 0x0205 device.
  Bytes open = MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kCam, 12);
  // Stream 2 is refused with 2027 before a link is requested. Version 0x0206 is the one shown to
  // accept it.
  PutLe32(open, 28, 2);
  bus.Order(open);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 2027);
  // A missing camera.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x42, 12));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x42), 1001);
  // The media connection fails.
  PutLe32(open, 28, 0);
  bus.Order(open);
  Bytes req;
  LastConnect(&req);
  bus.AnswerConnect(req, 1003, 0x600);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1003);
  // Live is on (work mode 1) until closed: a second open is refused.
  bus.Order(open);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 1001);
  // A failed link leaves the live mode on, so the camera must close before it can open again.
  // Without this close the next open would get 1001 and never reach the device.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  // The device refuses the open.
  bus.Order(open);
  LastConnect(&req);
  NPC_DWORD media = GetLe32(req, 184);
  bus.AnswerConnect(req, 0, 0x601);
  // The link is up but the device reports 50, which the module translates to 2018. A bus error
  // such as 1003 above is passed on as it is.
  bus.DeviceBytes(media, 0x601, DevMsg(0x0221, 36, 1, 50, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 2018);
}

TEST_F(ZvspModule, Stream2OpensOnVersion0206) {
  Login(kCam, 0x0206);
  // The helper plays a device that accepts, so this checks both that the version rule lets stream
  // 2 through and that the camera remembers it.
  OpenLive(kCam, 2);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iStreamNo, 2);
}

// The connect order's media transfer mode goes into the mode field of the
// link request's options word (bits 0-2 of the u16 at +188); the high byte,
// which selects the alternative reliable-UDP setup, stays 0.
TEST_F(ZvspModule, MediaModeGoesIntoTheMediaConnect) {
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 34567, "admin", "123456", 0, 0, "", 0, 3));
  Bytes req;
  NPC_DWORD conn = LastConnect(&req);
  bus.AnswerConnect(req, 0, 1);
  bus.DeviceBytes(conn, 1, VerAnswer(0x0103, token, 0));
  bus.DeviceBytes(conn, 1, LoginAnswer(kHandle));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kCam, 12));
  // The newest link request is now the media connection's. It has to be fetched again, because req
  // still holds the one for the order connection.
  LastConnect(&req);
  EXPECT_EQ(req[188], 3);
  EXPECT_EQ(req[189], 0);
}

TEST_F(ZvspModule, IFrameGateStatisticsAndFrameHeads) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  // Clearing the record here means that the frame counts below start from zero.
  bus.Clear();
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 100));
  bus.DeviceBytes(media, mediaBus, AudioMsg(1, Bytes(40, 0x11)));
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 100));
  auto frames = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(frames.size(), 1u);  // only the audio passes before the first I-frame
  EXPECT_EQ(GetLe32(frames[0], 28), 1u);
  // The frame head starts at 28 and has 16 words of 4 bytes, so word n lies at 28 + 4n and the
  // payload begins at 92. Word 8 is the audio codec.
  EXPECT_EQ(GetLe32(frames[0], 28 + 32), 20u);  // raw audio stays 20
  EXPECT_EQ(GetLe32(frames[0], 28 + 36), 7u);
  EXPECT_EQ(GetLe32(frames[0], 28 + 40), 8000u);
  EXPECT_EQ(GetLe32(frames[0], 28 + 44), 1u);

  bus.DeviceBytes(media, mediaBus, VideoMsg(true, 300, 1280, 720, 25, 40));
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 100, 1280, 720, 0, 80));
  frames = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(frames.size(), 3u);
  const Bytes& i = frames[1];
  ASSERT_EQ(i.size(), 92u + 300);
  // The length at 20 counts what follows offset 24: for 300 payload bytes the message is 392 long
  // and the field holds 368.
  EXPECT_EQ(GetLe32(i, 20), 68u + 300);
  EXPECT_EQ(GetLe32(i, 28 + 0), 0u);
  EXPECT_EQ(GetLe32(i, 28 + 4), 40u);
  EXPECT_EQ(GetLe32(i, 28 + 8), 10u);
  EXPECT_EQ(GetLe32(i, 28 + 12), 1280u);
  EXPECT_EQ(GetLe32(i, 28 + 16), 720u);
  EXPECT_EQ(GetLe32(i, 28 + 24), 25u);
  EXPECT_EQ(GetLe32(i, 28 + 28), 1u);
  EXPECT_EQ(GetLe32(i, 28 + 60), 300u);
  EXPECT_EQ(i[92], 0xAB);
  // Frame rate 0 in the sub-header: word 6 is 0, the last rate stays 25.
  EXPECT_EQ(GetLe32(frames[2], 28 + 24), 0u);
  EXPECT_EQ(GetLe32(frames[2], 28 + 28), 2u);
  const auto* c = bus.Module().TestCameraByConnId(kCam);
  EXPECT_EQ(c->dwLastFrameRate, 25u);
  // The next I-frame closes the group: 4 frames (2 before the gate opened), 600 bytes.
  bus.DeviceBytes(media, mediaBus, VideoMsg(true, 10));
  // The expected values fit the I-frame of 300 bytes and the frame of 100 after it: 2 frames, and
  // 400 / 2 = 200 bytes on average.
  EXPECT_EQ(c->dwGopLen, 2u);
  EXPECT_EQ(c->dwAvgFrameSize, 200u);
}

TEST_F(ZvspModule, AudioDecodedToPcm) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  Bytes codes(160);
  // Because 13 is odd, the products modulo 256 do not repeat within 160 steps. The payload
  // therefore covers 160 different code values.
  for (size_t k = 0; k < codes.size(); ++k) codes[k] = uint8_t(k * 13);
  for (uint32_t codec : {2u, 3u}) {
    bus.Clear();
    bus.DeviceBytes(media, mediaBus, AudioMsg(codec, codes));
    auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
    ASSERT_EQ(f.size(), 1u);
    // The codec word changes from the device's number to 30, which marks decoded PCM. Each input
    // byte becomes a 16-bit sample, so 160 bytes give 320.
    EXPECT_EQ(GetLe32(f[0], 28 + 32), 30u);
    ASSERT_EQ(f[0].size(), 92u + 320);
    for (size_t k = 0; k < codes.size(); ++k) {
      int16_t want = codec == 2 ? alaw2linear(codes[k]) : ulaw2linear(codes[k]);
      ASSERT_EQ(int16_t(GetLe16(f[0], 92 + 2 * k)), want) << k;
    }
  }
  // 600 bytes of ADPCM: two blocks, 2020 bytes of PCM.
  bus.Clear();
  bus.DeviceBytes(media, mediaBus, AudioMsg(4, Bytes(600, 0x37)));
  auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(f.size(), 1u);
  // Each block yields 1010 bytes, or 505 samples. What is left of the 600 input bytes produces no
  // output.
  EXPECT_EQ(f[0].size(), 92u + 2020);
  EXPECT_EQ(GetLe32(f[0], 28 + 60), 2020u);
  // An unknown codec is dropped, an empty payload too.
  bus.Clear();
  bus.DeviceBytes(media, mediaBus, AudioMsg(9, Bytes(10, 1)));
  bus.DeviceBytes(media, mediaBus, AudioMsg(2, Bytes()));
  EXPECT_TRUE(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).empty());
}

TEST_F(ZvspModule, FramesBeforePlayingAreDropped) {
  Login(kCam);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kCam, 12));
  Bytes req;
  NPC_DWORD media = LastConnect(&req);
  bus.AnswerConnect(req, 0, 0x800);
  // The link is up, but the device has not yet answered the open. An I-frame is used so that the
  // drop can only come from the play state and not from the I-frame gate.
  bus.DeviceBytes(media, 0x800, VideoMsg(true, 10));
  EXPECT_TRUE(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).empty());
}

TEST_F(ZvspModule, GarbageOnALiveConnectionResynchronises) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  bus.Clear();
  Bytes i1 = VideoMsg(true, 50), p1 = VideoMsg(false, 50), i2 = VideoMsg(true, 60), p2 = VideoMsg(false, 60);
  bus.DeviceBytes(media, mediaBus, i1);
  ASSERT_EQ(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA).size(), 1u);
  // Garbage: the buffer goes, the gate closes, the scan finds the next chained start.
  bus.DeviceBytes(media, mediaBus, Cat({Bytes{9, 9, 9, 9, 9}, p1}));
  EXPECT_TRUE(bus.Module().TestCameraByConnId(kCam)->bResync);
  // The start of p1 is accepted because i2 begins exactly where p1 ends; the 7 stray bytes offer
  // no such chain. p1 is then framed but held back by the gate, while i2 and both p2 go up.
  bus.DeviceBytes(media, mediaBus, Cat({Bytes(7, 0x13), p1, i2, p2, p2}));
  auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA);
  // After the resync only the frames from the next I-frame on pass.
  ASSERT_EQ(f.size(), 1u + 3u);
  // Entry 0 is still the frame from before the garbage, so entry 1 must be the 60-byte I-frame.
  EXPECT_EQ(GetLe32(f[1], 28 + 60), 60u);
  EXPECT_EQ(GetLe32(f[1], 28 + 28), 1u);
  EXPECT_FALSE(bus.Module().TestCameraByConnId(kCam)->bResync);
}

TEST_F(ZvspModule, BacklogRuleAsksForAClearOnceRedirectReopens) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  // Two groups make an average of 1000 bytes at 25 fps: the limit is 1000*25*20.
  bus.DeviceBytes(media, mediaBus, VideoMsg(true, 1000));
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 1000));
  // This I-frame closes the first group of 2 frames and 2000 bytes, which sets the average of
  // 1000. Without it there would be no group to derive the limit of 500000 from.
  bus.DeviceBytes(media, mediaBus, VideoMsg(true, 1000));
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 1000), 499999);
  EXPECT_TRUE(bus.NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).empty());
  // The last argument is the backlog the bus reports. 499999 asks for nothing, 500000 does, and
  // the larger backlog after it adds no second request while the first is pending.
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 1000), 500000);
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 1000), 900000);
  auto clr = bus.NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE);
  ASSERT_EQ(clr.size(), 1u);
  EXPECT_EQ(clr[0].size(), 28u);
  EXPECT_EQ(GetLe32(clr[0], 20), media);
  EXPECT_EQ(GetLe32(clr[0], 24), mediaBus);

  bus.Clear();
  _NPC_S_PVM_NET_MSG_CONN_IDS r;
  r.dwMsgType = NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA;
  r.dwModuleConnId = media;
  r.dwBusConnId = mediaBus;
  bus.Net(r.Encode());
  auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(f.size(), 1u);
  // The module passes the redirect up as a frame of media type 100 with a 20-byte payload, so the
  // receiver sees the break in the stream.
  EXPECT_EQ(GetLe32(f[0], 28), 100u);
  EXPECT_EQ(f[0].size(), 92u + 20);
  const auto* c = bus.Module().TestCameraByConnId(kCam);
  EXPECT_TRUE(c->bResync);
  // With the pending mark gone, a later backlog can lead to a new request. While it stood, further
  // ones were held back.
  EXPECT_FALSE(c->bClearCacheSent);
  // Framing resumes at the next chained start, then waits for an I-frame.
  bus.DeviceBytes(media, mediaBus, Cat({Bytes(3, 1), VideoMsg(false, 10), VideoMsg(true, 10), VideoMsg(false, 10)}));
  // One redirect frame, the I-frame and the frame after it. The first video message only serves to
  // find the start again and is stopped by the gate.
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 3u);
  bus.DeviceBytes(media, mediaBus, VideoMsg(false, 10));
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 4u);
}

TEST_F(ZvspModule, MediaFramesDeliveredByTheBus) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  bus.Clear();
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME m;
  m.dwModuleConnId = media;
  m.dwBusConnId = mediaBus;
  m.tFrameHead.dwMediaType = 0;
  m.tFrameHead.dwWidth = 352;
  m.tFrameHead.dwFrameType = 2;  // no I-frame gate here
  Bytes payload(33, 5);
  // The message keeps a plain pointer, so the payload vector must stay alive and unchanged in size
  // until the last Encode below.
  m.pPayload = payload.data();
  m.dwPayloadLen = NPC_DWORD(payload.size());
  bus.Net(m.Encode());
  m.tFrameHead.dwMediaType = 1;
  // Codec 22 is decoded like the device's companded audio: 33 bytes become 66 and the codec word
  // becomes 30. Codec 27 is not taken, which leaves two frames from three messages.
  m.tFrameHead.dwAudioCodec = 22;
  bus.Net(m.Encode());
  m.tFrameHead.dwAudioCodec = 27;
  bus.Net(m.Encode());
  auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(GetLe32(f[0], 28 + 12), 352u);
  EXPECT_EQ(f[0].size(), 92u + 33);
  EXPECT_EQ(GetLe32(f[1], 28 + 32), 30u);
  EXPECT_EQ(f[1].size(), 92u + 66);
}

TEST_F(ZvspModule, CloseLiveWithoutOrderConnectionStillDropsTheMediaConnection) {
  NPC_DWORD conn = Login(kCam);
  NPC_DWORD media = OpenLive();
  bus.DeviceClosed(conn, busId);
  // Removes the traffic of the login and the open, so the one disconnect counted below must come
  // from the close order.
  bus.Clear();
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  auto d = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT);
  // The close cannot be sent to the device over the lost order connection, but the media link is
  // still handed back and the order still succeeds.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(GetLe32(d[0], 20), media);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x42, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x42), 1005);
}

TEST_F(ZvspModule, MediaConnectionLossNotifiesTheCamera) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  bus.DeviceClosed(media, mediaBus);
  auto n = bus.Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(n.size(), 1u);
  // A lost media link is reported with the code 1 at 28. The camera had not asked for a close, so
  // this message is how it learns of the loss.
  EXPECT_EQ(n[0].size(), 96u);
  EXPECT_EQ(GetLe32(n[0], 28), 1u);
}

TEST_F(ZvspModule, SwitchChannel) {
  Login(kCam);
  Bytes sw = MakeOrder(NPC_D_PVM_ORDER_SWITCH_CHANNEL, kCam, 8);
  // Same channel and stream (0xFFFF keeps each): 0 and no message.
  PutLe32(sw, 28, 0xFFFFFFFF);
  // The count covers everything sent to the bus, so an equal value proves that neither a close nor
  // an open went out.
  size_t sent = bus.net.size();
  bus.Order(sw);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_SWITCH_CHANNEL), 0);
  EXPECT_EQ(bus.net.size(), sent);
  // Idle: just taken.
  PutLe32(sw, 28, 0x00000003);
  bus.Order(sw);
  // The low half of the word is the channel and the high half the stream, so 0x00000003 means
  // channel 3, stream 0. With no live view running, only the camera's record changes.
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iChNo, 3);
  // Playing: close the old, open the new on the media connection, an end frame up.
  NPC_DWORD media = OpenLive();
  bus.Clear();
  PutLe32(sw, 28, 0x00010005);
  bus.Order(sw);
  // The order stays open until the device accepts the new stream, so success is not reported too
  // early.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_SWITCH_CHANNEL), 0u);
  auto s = bus.SentOn(media);
  ASSERT_EQ(s.size(), 2u);
  // The close 0x0202 must name the old channel 3 and go first. The open then follows on the same
  // link with channel 5 and stream 1, taken from 0x00010005.
  EXPECT_EQ(GetLe16(s[0], 8), 0x0202);
  EXPECT_EQ(GetLe16(s[0], 24), 3);
  EXPECT_EQ(GetLe16(s[1], 8), 0x0201);
  EXPECT_EQ(GetLe16(s[1], 24), 5);
  EXPECT_EQ(GetLe16(s[1], 26), 1);
  auto f = bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  ASSERT_EQ(f.size(), 1u);
  // The end frame has 2 in word 12 and no payload. It separates the pictures of the old channel
  // from those of the new one.
  EXPECT_EQ(GetLe32(f[0], 28 + 48), 2u);
  EXPECT_EQ(GetLe32(f[0], 28 + 60), 0u);
  bus.DeviceBytes(media, mediaBus, DevMsg(0x0201, 28, 1, 0, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_SWITCH_CHANNEL), 0);
  // Query the current channel and stream.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, kCam, 8));
  auto q = bus.Up(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, kCam);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(GetLe32(q[0], 28), 0x00010005u);
}

TEST_F(ZvspModule, SwitchChannelRefusedForOldWembDevices) {
  // Login has no vendor argument, so the login is completed by hand here. The vendor "wemb"
  // together with version 0x0210 is what makes the switch fail with 2016.
  NPC_DWORD conn = ConnectAndVersion(kCam, 0x0210, 0, "123456", "wemb");
  bus.DeviceBytes(conn, busId, LoginAnswer(kHandle));
  Bytes sw = MakeOrder(NPC_D_PVM_ORDER_SWITCH_CHANNEL, kCam, 8);
  PutLe32(sw, 28, 2);
  bus.Order(sw);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_SWITCH_CHANNEL), 2016);
}

TEST_F(ZvspModule, PtzByTransaction) {
  NPC_DWORD conn = Login(kCam, 0x0103, 2);
  Bytes ptz = MakeOrder(NPC_D_PVM_ORDER_PTZ, kCam, 20);
  PutLe32(ptz, 28, 21);
  PutLe32(ptz, 32, 1);
  PutLe32(ptz, 36, 2);
  PutLe32(ptz, 40, 3);
  bus.Order(ptz);
  auto s = bus.SentOn(conn);
  // The version request and the login request come first, so the PTZ message is at least the
  // third.
  ASSERT_GE(s.size(), 3u);
  const Bytes& req = s.back();
  ASSERT_EQ(req.size(), 44u);
  EXPECT_EQ(GetLe16(req, 8), 0x0203);
  // The transaction id holds a slot in its low half and a generation in its high half. The device
  // must return it whole, and the module uses it to find the waiting order.
  uint32_t trans = GetLe32(req, 12);
  EXPECT_NE(trans >> 16, 0u);
  EXPECT_EQ(GetLe32(req, 20), kHandle);
  // The channel comes from the camera's record, not from the order. The four order words from 28
  // on are copied to the same offsets of the message.
  EXPECT_EQ(GetLe32(req, 24), 2u);
  EXPECT_EQ(GetLe32(req, 28), 21u);
  EXPECT_EQ(GetLe32(req, 40), 3u);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PTZ), 0u);
  // An answer with another generation is not accepted, nor one from another device.
  bus.DeviceBytes(conn, busId, DevMsg(0x0203, 44, 1, 0, trans ^ 0x10000));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PTZ), 0u);
  // The second login overwrites busId, so both ids of the first device are kept and put back
  // before its real answer.
  NPC_DWORD conn0 = conn, bus0 = busId;
  port = 34999;
  NPC_DWORD other = Login(kCam + 9);
  // The id is the right one but arrives from another device. Accepting it would let one device
  // complete an order meant for another.
  bus.DeviceBytes(other, busId, DevMsg(0x0203, 44, 1, 0, trans));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PTZ), 0u);
  conn = conn0;
  busId = bus0;
  // The device's result 52 reaches the camera as 2020, and the transaction slot is free again. The
  // two rejected answers before it did not use up the transaction.
  bus.DeviceBytes(conn, busId, DevMsg(0x0203, 44, 1, 52, trans));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 2020);
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
  // A second answer for the same transaction is dropped.
  bus.DeviceBytes(conn, busId, DevMsg(0x0203, 44, 1, 0, trans));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PTZ), 1u);
}

TEST_F(ZvspModule, UnansweredTransactionIsFreedAfter120Seconds) {
  Login(kCam);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_PTZ, kCam, 20));
  EXPECT_EQ(bus.Module().TestTransCount(), 1);
  npc::Clock::Advance(119000);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestTransCount(), 1);
  npc::Clock::Advance(1000);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
  // The time-out frees the slot without telling the camera, so a caller must not count on an
  // answer to every PTZ order.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_PTZ), 0u);
}

// Version 0x0202 gets a fixed answer for each order without asking the device: 205, 0 or 121. From
// 0x0203 on the order becomes one message and stays open until the device answers.
TEST_F(ZvspModule, QualityAndStreamOrdersByVersion) {
  struct Case {
    NPC_DWORD order;
    size_t body;
    NPC_INT oldAnswer;
  };
  const Case cases[] = {{NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, 232, 205},
                        {NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, 8, 205},
                        {NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL, 8, 205},
                        {NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM, 12, 0},
                        {NPC_D_PVM_ORDER_ONLY_I_FRAME, 8, 121}};
  NPC_DWORD oldCam = kCam, newCam = kCam + 1;
  Login(oldCam, 0x0202, 0);
  // A port of its own makes the second camera a second device. On the shared port it might join
  // the 0x0202 login and take the old path.
  port = 34568;
  NPC_DWORD conn = Login(newCam, 0x0203, 1);
  for (const Case& c : cases) {
    bus.Order(MakeOrder(c.order, oldCam, c.body));
    EXPECT_EQ(LastResult(c.order, oldCam), c.oldAnswer) << std::hex << c.order;
    size_t n = bus.SentOn(conn).size();
    bus.Order(MakeOrder(c.order, newCam, c.body));
    EXPECT_EQ(Answers(c.order, newCam), 0u) << std::hex << c.order;
    EXPECT_EQ(bus.SentOn(conn).size(), n + 1) << std::hex << c.order;
  }
  // Missing camera or order connection: 1005.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, 0x42, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, 0x42), 1005);
}

TEST_F(ZvspModule, QualityAnswersAreCopiedIntoTheOrder) {
  NPC_DWORD conn = Login(kCam, 0x0210, 1);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, kCam, 232));
  uint32_t trans = GetLe32(bus.SentOn(conn).back(), 12);
  // The answer has ten entries of 28 bytes from offset 32, two more than the order can hold.
  Bytes ans = DevMsg(0x0225, 32 + 28 * 10, 1, 0, trans);
  PutLe32(ans, 28, 10);  // clamped to 8
  for (int i = 0; i < 10; ++i) {
    PutText(ans, 32 + 28 * i, 16, "");
    for (int k = 0; k < 16; ++k) ans[32 + 28 * i + k] = uint8_t('a' + i);  // no NUL
    PutLe32(ans, 32 + 28 * i + 16, 1000u + i);
    PutLe16(ans, 32 + 28 * i + 20, 1920);
    PutLe16(ans, 32 + 28 * i + 26, uint16_t(i));
  }
  bus.DeviceBytes(conn, busId, ans);
  auto a = bus.Up(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, kCam);
  ASSERT_EQ(a.size(), 1u);
  // The room is fixed: 28 bytes of head, 4 for the count and 8 entries of 28 make 256. Copying all
  // ten entries would write past that end.
  ASSERT_EQ(a[0].size(), 256u);
  EXPECT_EQ(GetLe32(a[0], 16), 0u);
  EXPECT_EQ(GetLe32(a[0], 28), 8u);
  // The 16-byte name has no terminator, so the copy keeps 15 characters and uses the last byte for
  // the NUL. Reading it as a string would otherwise run into the next field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[0][32])), std::string(15, 'a'));
  EXPECT_EQ(GetLe32(a[0], 32 + 16), 1000u);
  // The eighth entry starts at 228, so this field fills the last two bytes of the answer.
  EXPECT_EQ(GetLe16(a[0], 32 + 28 * 7 + 26), 7);

  bus.Order(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, kCam, 8));
  // Every order gets its own transaction id. It is read from the message just sent, because the id
  // of the capability request is already used up.
  trans = GetLe32(bus.SentOn(conn).back(), 12);
  Bytes lv = DevMsg(0x0226, 32, 1, 0, trans);
  PutLe32(lv, 28, 3);
  bus.DeviceBytes(conn, busId, lv);
  auto l = bus.Up(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, kCam);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(GetLe32(l[0], 28), 3u);

  // A level answer too short to read is answered with an error at once.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, kCam, 8));
  trans = GetLe32(bus.SentOn(conn).back(), 12);
  // The level would sit at 28, which is exactly where this message ends. The order fails with 1001
  // and its slot is freed instead of waiting for the time-out.
  bus.DeviceBytes(conn, busId, DevMsg(0x0226, 28, 1, 0, trans));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL), 1001);
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
}

TEST_F(ZvspModule, ForceIFrameIsSentAndNeverAnswered) {
  NPC_DWORD conn = Login(kCam, 0x0103, 1, 1);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_FORCE_I_FRAME, kCam, 4));
  auto s = bus.SentOn(conn);
  EXPECT_EQ(s.back(), NPC_F_PVM_ZVSP_BuildForceIFrame(kHandle, 1, 1));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_FORCE_I_FRAME, 0x42, 4));
  // An unknown camera is passed over in silence too, so a caller cannot tell from the answers
  // whether the request went out.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_FORCE_I_FRAME), 0u);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_FORCE_I_FRAME, 0x42), 0u);
}

TEST_F(ZvspModule, UnknownMessagesAndStaleConnectionsAreDropped) {
  NPC_DWORD conn = Login(kCam);
  size_t up = bus.up.size();
  bus.DeviceBytes(conn, busId, DevMsg(0x0777, 24, 1, 0, 0));
  // Same slot but another generation, and in the next call the right connection with a wrong bus
  // id. Both ids must match before any byte is read.
  bus.DeviceBytes(conn + 0x10000, busId, NPC_F_PVM_ZVSP_BuildHeartbeat());
  bus.DeviceBytes(conn, busId + 5, NPC_F_PVM_ZVSP_BuildHeartbeat());
  EXPECT_EQ(bus.up.size(), up);
  // Video on the order connection is not media.
  bus.DeviceBytes(conn, busId, VideoMsg(true, 10));
  // Even a complete I-frame is ignored here, since media is tied to the camera's media connection.
  EXPECT_EQ(bus.up.size(), up);
}

TEST_F(ZvspModule, NoCallbackMeansNothingIsSentAndNothingBreaks) {
  NPC_C_PVM_DP_ZVSP_Protocol m;
  // The module is started without a callback, so the link request has nowhere to go. The order and
  // the timer must still run, and no connection slot may stay occupied.
  m.NPC_F_PVM_InitDevProtocolModule(1009, nullptr, nullptr);
  Bytes c = MakeConnectOrder(kCam, "127.0.0.1", 1, "a", "b", 0, 0);
  m.NPC_F_PVM_InputUpOrderData(c.data(), NPC_INT(c.size()));
  m.NPC_F_PVM_Timer();
  EXPECT_EQ(m.TestConnCount(), 0);
}

}  // namespace
namespace {
TEST_F(ZvspModule, ResyncAcrossManySmallReads) {
  Login(kCam);
  NPC_DWORD media = OpenLive();
  bus.Clear();
  Bytes stream = Cat({Bytes(22, 0x13), VideoMsg(false, 300), VideoMsg(false, 300), VideoMsg(true, 300),
                      VideoMsg(false, 300), VideoMsg(false, 300)});
  // The stream is 22 stray bytes and five messages of 332, 1682 in all, so it takes 18 reads of up
  // to 97 bytes. Every message is spread over several reads, and the search for a start must go on
  // from one read to the next.
  for (size_t off = 0; off < stream.size(); off += 97)
    bus.DeviceBytes(media, mediaBus, Bytes(stream.begin() + long(off),
                                           stream.begin() + long(std::min(stream.size(), off + 97))));
  // The I-frame and the two frames after it. The frames in front of the I-frame only help to find
  // the start and do not pass the gate.
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 3u);
}
}  // namespace
