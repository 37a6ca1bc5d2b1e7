// Network and order messages: golden bytes (by hand and from an independent
// struct script), round trips, length checks and the options word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "tests/support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the Python script and reads its output as pairs of words, a name and a run of hex digits.
// If the pipe can't be opened the map stays empty, so it is the lookups in G that report the
// failure. The deleter is pclose, which also waits for the script to end; fclose would not.
std::map<std::string, Bytes> LoadGolden() {
  std::map<std::string, Bytes> out;
  std::string cmd = "python3 " + npc::test::SourceDir() + "/tests/bus/msg_golden.py";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char name[64];
  static char hex[4096];
  // The widths leave one byte for the NUL in each buffer, 63 of 64 and 4095 of 4096. A message can
  // thus be at most 2047 bytes long; enlarge the buffer and the width together.
  while (std::fscanf(p.get(), "%63s %4095s", name, hex) == 2) {
    Bytes b;
    // Two digits make one byte, so "0300" becomes 3, 0. Testing both characters stops at the NUL
    // without reading past it.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
      b.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    out[name] = b;
  }
  return out;
}

const std::map<std::string, Bytes>& Golden() {
  // A function-local static is initialised on the first call, so the script runs once per test
  // process and later calls share the same map.
  static const std::map<std::string, Bytes> g = LoadGolden();
  return g;
}

// Returns a copy, so a test may overwrite bytes of its golden message without disturbing other
// tests. An unknown name is recorded as a failure and gives an empty vector, because the end
// iterator must not be dereferenced.
Bytes G(const std::string& name) {
  auto it = Golden().find(name);
  EXPECT_NE(it, Golden().end()) << name;
  return it == Golden().end() ? Bytes{} : it->second;
}

// The frame head shared by the media frame, media data and download tests. Its values have to
// equal those behind the script's golden bytes, so change both together. dwDataLen is left alone
// here, since it depends on the payload each test attaches.
_NPC_S_MON_MEDIA_FRAME_HEAD SampleMedia() {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
  h.dwTimeStamp = 1700000000;
  h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
  h.dwWidth = 1920;
  h.dwHeight = 1080;
  h.dwVideoExtra = 0x1234;
  h.dwFrameRate = 25;
  h.dwFrameType = NPC_D_MON_FRAME_TYPE_I;
  h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A;
  h.dwAudioParam1 = 16;
  h.dwAudioParam2 = 8000;
  h.dwAudioParam3 = 1;
  h.dwEndMark = 0;
  h.dwPosition = 7;
  h.dwDuration = 60;
  return h;
}

// Words go out least significant byte first: -2 becomes FE FF FF FF and 0x01020304 becomes 4, 3,
// 2, 1. The length value has four different bytes, so a swapped order can't pass unnoticed. The
// third word, bytes 8 to 11, is expected to be zero.
TEST(PvmMsgHeads, NetHeadGoldenBytes) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  h.dwMsgType = NPC_D_PVM_NET_MSG_NET_SEND_DATA;
  h.dwMsgKind = NPC_D_PVM_NET_MSG_TYPE_RESPONSE;
  h.iResult = -2;
  h.dwBodyLen = 0x01020304;
  uint8_t out[20];
  h.Write(out);
  const uint8_t want[20] = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1};
  EXPECT_EQ(Bytes(out, out + 20), Bytes(want, want + 20));
  _NPC_S_PVM_NET_MSG_HEAD back;
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_HEAD::Read(out, 20, &back));
  EXPECT_EQ(back, h);
  // One byte less than the 20-byte head must be refused.
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_HEAD::Read(out, 19, &back));
}

// Six words in 24 bytes. 2190 is 0x088E and goes out as 8E 08, 2016 is 0x07E0 and 588 is 0x024C.
// The transaction id has its top bit set to show that it survives the round trip.
TEST(PvmMsgHeads, OrderHeadGoldenBytes) {
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = NPC_D_PVM_ORDER_CAMERA_CONNECT;
  h.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_NOTICE;
  h.dwTransId = 0x80000007;
  h.dwVendorId = 2190;
  h.iResult = 2016;
  h.dwBodyLen = 588;
  uint8_t out[24];
  h.Write(out);
  const uint8_t want[24] = {0x01, 0x02, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0x80,
                            0x8E, 0x08, 0, 0, 0xE0, 0x07, 0, 0, 0x4C, 0x02, 0, 0};
  EXPECT_EQ(Bytes(out, out + 24), Bytes(want, want + 24));
  _NPC_S_PVM_ORDER_MSG_HEAD back;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(out, 24, &back));
  EXPECT_EQ(back, h);
  EXPECT_FALSE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(out, 23, &back));
}

TEST(PvmMsgHeads, MediaFrameHeadGoldenBytes) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_IMA_ADPCM;
  h.dwEndMark = NPC_D_MON_END_MARK_PLAYBACK_STOP;
  h.dwDataLen = 256;
  uint8_t out[64];
  h.Write(out);
  // Starting from zeros also checks that fields the test never set are written as zero. Word k
  // sits at byte 4 * k: the audio codec is word 8 at 32, the end mark word 12 at 48 and the data
  // length word 15 at 60.
  Bytes want(64, 0);
  want[0] = 1;
  want[32] = 23;
  want[48] = 2;
  want[60] = 0x00;
  want[61] = 0x01;
  EXPECT_EQ(Bytes(out, out + 64), want);
  EXPECT_EQ(_NPC_S_MON_MEDIA_FRAME_HEAD::Read(out), h);
  // The short form stops before word 15.
  _NPC_S_MON_MEDIA_FRAME_HEAD shortForm = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(out, 60);
  // With 60 bytes the words 0 to 14 are read, so the end mark at byte 48 is still found while the
  // data length falls back to 0, although the buffer holds 256 there.
  EXPECT_EQ(shortForm.dwDataLen, 0u);
  EXPECT_EQ(shortForm.dwEndMark, 2u);
}

// The expected words show the layout: the media mode in bits 0 to 2, the device flag in bit 3, the
// extra port index in bits 4 to 7 and the alternative setup from bit 8 up. So 5 + 0x08 + 0x30 +
// 0x200 gives 0x023D.
TEST(PvmConnOptions, EachFieldHasItsBits) {
  NPC_C_PVM_ConnOptions o;
  EXPECT_TRUE(o.SetMediaTransMode(5));
  EXPECT_EQ(o.ToWire(), 0x0005);
  o.SetDeviceFlag(true);
  EXPECT_EQ(o.ToWire(), 0x000D);
  EXPECT_TRUE(o.SetExtraPortIndex(3));
  EXPECT_EQ(o.ToWire(), 0x003D);
  o.SetAltSetup(2);
  EXPECT_EQ(o.ToWire(), 0x023D);
  EXPECT_EQ(o.MediaTransMode(), 5);
  EXPECT_TRUE(o.DeviceFlag());
  EXPECT_EQ(o.ExtraPortIndex(), 3);
  EXPECT_EQ(o.AltSetup(), 2);
  // Out-of-range values are refused and change nothing.
  EXPECT_FALSE(o.SetMediaTransMode(8));
  // 16 needs a fifth bit and would spill into the alternative setup, just as mode 8 would set the
  // device flag.
  EXPECT_FALSE(o.SetExtraPortIndex(16));
  EXPECT_EQ(o.ToWire(), 0x023D);
  // Fields do not disturb one another.
  EXPECT_TRUE(o.SetMediaTransMode(0));
  o.SetDeviceFlag(false);
  // Clearing the mode and the flag takes 0x0D away from 0x023D and leaves the two upper fields as
  // they were.
  EXPECT_EQ(o.ToWire(), 0x0230);
  // The byte at +189 is the alternative-setup field, not the media mode.
  NPC_C_PVM_ConnOptions fromWire = NPC_C_PVM_ConnOptions::FromWire(0x0100);
  EXPECT_EQ(fromWire.MediaTransMode(), 0);
  EXPECT_EQ(fromWire.AltSetup(), 1);
}

TEST(PvmNetMsg, TcpConnectRequestAndAnswer) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT req;
  req.sDevId = "ZV0123456789";
  req.sAddress = "192.168.1.20";
  req.usPort = 8000;
  req.usPort2 = 8001;
  req.dwModuleConnId = 77;
  req.tOptions.SetMediaTransMode(5);
  req.tOptions.SetDeviceFlag(true);
  req.tOptions.SetExtraPortIndex(3);
  req.tOptions.SetAltSetup(2);
  req.dwCloudFirst = 1;
  // The options set above encode as 0x023D, the same word the options test builds step by step.
  EXPECT_EQ(req.Encode(), G("tcp_connect_req"));
  // A device id together with an ordinary address selects the peer-to-peer carrier.
  EXPECT_TRUE(req.IsPeerToPeer());

  _NPC_S_PVM_NET_MSG_TCP_CONNECT ans;
  Bytes golden = G("tcp_connect_ans");
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(golden.data(), golden.size(), &ans));
  EXPECT_EQ(ans.dwMsgKind, NPC_D_PVM_NET_MSG_TYPE_RESPONSE);
  EXPECT_EQ(ans.iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  EXPECT_EQ(ans.sAddress, "cam.example.net");
  EXPECT_EQ(ans.usPort, 554);
  EXPECT_EQ(ans.dwModuleConnId, 9u);
  EXPECT_EQ(ans.dwBusConnId, 0x10002u);
  EXPECT_EQ(ans.dwState, NPC_D_PVM_NET_CONNECT_STATE_FINISHED);
  EXPECT_EQ(ans.dwDetail, NPC_D_PVM_NET_CONNECT_DETAIL_NONE);
  EXPECT_TRUE(ans.IsDirectTcp());
  // Encoding the decoded answer again must give the same bytes, which catches a field that Decode
  // drops even if no line above checks it.
  EXPECT_EQ(ans.Encode(), golden);

  // 211 bytes is one short of the smallest length accepted for this message.
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(golden.data(), 211, &ans));
  // Byte 0 is the low byte of the message type, so the length stays right and the type alone
  // causes the refusal.
  golden[0] = 2;  // another type
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(golden.data(), golden.size(), &ans));
}

TEST(PvmNetMsg, CarrierChoiceDeviceIdDecidesFirst) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sAddress = NPC_D_PVM_NET_CONNECT_BROADCAST_ADDR;
  EXPECT_TRUE(m.IsDirectTcp());  // no device id: a direct link, whatever the address
  EXPECT_FALSE(m.IsLanBroadcast());
  m.sDevId = "ZVID";
  // The address has not changed; adding the device id is what turns the direct link into a LAN
  // broadcast.
  EXPECT_TRUE(m.IsLanBroadcast());
  EXPECT_FALSE(m.IsPeerToPeer());
}

// The device id fills bytes 20 to 51 and the address bytes 52 to 179. Encode keeps the last byte
// of each field for the NUL, so 40 characters are cut to 31 and 200 to 127.
TEST(PvmNetMsg, TextFieldsAreCutAndTerminated) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = std::string(40, 'D');
  m.sAddress = std::string(200, 'a');
  Bytes b = m.Encode();
  EXPECT_EQ(b[20 + 31], 0);
  EXPECT_EQ(b[52 + 127], 0);
  _NPC_S_PVM_NET_MSG_TCP_CONNECT back;
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(b.data(), b.size(), &back));
  EXPECT_EQ(back.sDevId, std::string(31, 'D'));
  EXPECT_EQ(back.sAddress, std::string(127, 'a'));
  // A peer's field without a NUL is read to the end of the field, never beyond.
  std::fill(b.begin() + 20, b.begin() + 52, 'X');
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(b.data(), b.size(), &back));
  // The address text starts at byte 52, right behind the id, so a read beyond the field would show
  // up as extra 'a' characters.
  EXPECT_EQ(back.sDevId, std::string(32, 'X'));
}

// Three message types share one layout, the 20-byte head followed by the two link ids, 28 bytes in
// all. This is why the caller sets dwMsgType itself and why 27 bytes are refused.
TEST(PvmNetMsg, LinkIdMessages) {
  struct Case {
    const char* golden;
    NPC_DWORD type;
    NPC_DWORD moduleId;
    NPC_DWORD busId;
  } cases[] = {{"tcp_disconnect", NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT, 77, 0x10002},
               {"redirect", NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA, 5, 6},
               {"clear_cache", NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE, 7, 8}};
  for (const Case& c : cases) {
    _NPC_S_PVM_NET_MSG_CONN_IDS m;
    m.dwMsgType = c.type;
    m.dwModuleConnId = c.moduleId;
    m.dwBusConnId = c.busId;
    Bytes want = G(c.golden);
    EXPECT_EQ(m.Encode(), want) << c.golden;
    _NPC_S_PVM_NET_MSG_CONN_IDS back;
    ASSERT_TRUE(_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(want.data(), want.size(), &back));
    EXPECT_EQ(back.dwMsgType, c.type);
    EXPECT_EQ(back.dwBusConnId, c.busId);
    EXPECT_FALSE(_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(want.data(), 27, &back));
  }
  // This message carries both link ids as well, but its type is not one that the struct accepts.
  Bytes sw = G("switch_mode");
  _NPC_S_PVM_NET_MSG_CONN_IDS wrong;
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(sw.data(), sw.size(), &wrong));
}

TEST(PvmNetMsg, SendDataBothWays) {
  _NPC_S_PVM_NET_MSG_SEND_DATA out;
  out.dwModuleConnId = 77;
  out.dwBusConnId = 0x10002;
  // The struct holds a bare pointer and a length, so the bytes must stay alive until Encode has
  // run.
  out.pData = reinterpret_cast<const uint8_t*>("hello");
  out.dwDataLen = 5;
  EXPECT_EQ(out.Encode(), G("send_data"));

  Bytes in = G("recv_data");
  _NPC_S_PVM_NET_MSG_SEND_DATA got;
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(in.data(), in.size(), &got));
  EXPECT_EQ(got.dwAuxWord, 4096u);
  ASSERT_EQ(got.dwDataLen, 3u);
  EXPECT_EQ(Bytes(got.pData, got.pData + 3), (Bytes{1, 2, 3}));
  // A data length beyond the bytes given is refused.
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(in.data(), in.size() - 1, &got));
  // Bytes 28 to 31 hold the data length. Changing the lowest and highest turns 3 into 0xFF0000FF,
  // far beyond the buffer and negative if it were taken as a signed number.
  in[28] = 0xFF;
  in[31] = 0xFF;
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(in.data(), in.size(), &got));
  // No data at all is still a well-formed message.
  _NPC_S_PVM_NET_MSG_SEND_DATA empty;
  Bytes e = empty.Encode();
  // 36 bytes is the fixed part: the head, two link ids, the data length and the extra word.
  EXPECT_EQ(e.size(), 36u);
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(e.data(), e.size(), &got));
  EXPECT_EQ(got.dwDataLen, 0u);
}

TEST(PvmNetMsg, SwitchModeOobAndMediaFrame) {
  _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE sw;
  sw.dwModuleConnId = 77;
  sw.dwBusConnId = 0x10002;
  sw.iMediaTransMode = 2;
  EXPECT_EQ(sw.Encode(), G("switch_mode"));

  _NPC_S_PVM_NET_MSG_OOB_RECV oob;
  oob.dwModuleConnId = 1;
  oob.dwBusConnId = 2;
  const uint8_t dead[4] = {0xde, 0xad, 0xbe, 0xef};
  oob.pData = dead;
  oob.dwDataLen = 4;
  Bytes ob = G("oob_recv");
  EXPECT_EQ(oob.Encode(), ob);
  _NPC_S_PVM_NET_MSG_OOB_RECV oback;
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_OOB_RECV::Decode(ob.data(), ob.size(), &oback));
  EXPECT_EQ(oback.dwDataLen, 4u);
  // The message still claims four data bytes but one of them is gone.
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_OOB_RECV::Decode(ob.data(), ob.size() - 1, &oback));

  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME mf;
  mf.dwModuleConnId = 1;
  mf.dwBusConnId = 2;
  mf.tFrameHead = SampleMedia();
  mf.pPayload = reinterpret_cast<const uint8_t*>("abc");
  mf.dwPayloadLen = 3;
  Bytes mb = G("recv_media_frame");
  EXPECT_EQ(mf.Encode(), mb);
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME mback;
  ASSERT_TRUE(_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(mb.data(), mb.size(), &mback));
  _NPC_S_MON_MEDIA_FRAME_HEAD want = SampleMedia();
  // SampleMedia leaves the data length unset, while the decoded head reports the payload's 3
  // bytes, so the expected head is adjusted before the comparison.
  want.dwDataLen = 3;
  EXPECT_EQ(mback.tFrameHead, want);
  EXPECT_EQ(mback.dwPayloadLen, 3u);
  // n must cover the 60-byte head and stay within the message.
  Bytes bad = mb;
  // Byte 28 is the low byte of n. 59 is one less than the frame head needs, and subtracting 60
  // from it without a check would wrap to a huge payload length.
  bad[28] = 59;
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(bad.data(), bad.size(), &mback));
  EXPECT_FALSE(_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(mb.data(), mb.size() - 1, &mback));
}

TEST(PvmOrderMsg, ResponseAndCameraId) {
  Bytes req = G("order_head");
  NPC_DWORD cam = 0;
  ASSERT_TRUE(NPC_F_PVM_ORDER_GetCameraConnId(req.data(), req.size(), &cam));
  EXPECT_EQ(cam, 42u);
  // The camera id follows the 24-byte order head, so it needs 28 bytes.
  EXPECT_FALSE(NPC_F_PVM_ORDER_GetCameraConnId(req.data(), 27, &cam));
  Bytes ans = NPC_F_PVM_ORDER_MakeResponse(req.data(), req.size(), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  // The answer is the request with its kind and result replaced. The body from byte 24 on stays
  // the same, and so does the transaction id, by which the sender can match the answer to its
  // request.
  ASSERT_EQ(ans.size(), req.size());
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(ans.data(), ans.size(), &h));
  EXPECT_EQ(h.dwMsgKind, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  EXPECT_EQ(h.iResult, 2016);
  EXPECT_EQ(h.dwTransId, 0x80000005u);  // the request's id comes back
  EXPECT_TRUE(std::equal(req.begin() + 24, req.end(), ans.begin() + 24));
  // Without a complete 24-byte head there is nothing to answer, and the result is empty.
  EXPECT_TRUE(NPC_F_PVM_ORDER_MakeResponse(req.data(), 23, 0).empty());
}

TEST(PvmOrderMsg, MediaDataEvent) {
  const uint8_t payload[4] = {0, 0, 0, 1};
  _NPC_S_PVM_ORDER_MEDIA_DATA m;
  m.dwVendorId = 1009;
  m.dwCameraConnId = 42;
  m.tFrameHead = SampleMedia();
  m.pPayload = payload;
  m.dwPayloadLen = 4;
  Bytes want = G("media_data");
  EXPECT_EQ(m.Encode(), want);
  _NPC_S_PVM_ORDER_MEDIA_DATA back;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MEDIA_DATA::Decode(want.data(), want.size(), &back));
  EXPECT_EQ(back.dwCameraConnId, 42u);
  EXPECT_EQ(back.dwPayloadLen, 4u);
  EXPECT_EQ(back.tFrameHead.dwWidth, 1920u);
  // The payload length is the rest of the message, not what word 15 claims.
  Bytes lying = want;
  // The frame head starts at 28, after the order head and the camera id, so word 15 lies at 28 +
  // 60 = 88. It now claims 255 bytes while two of the four payload bytes have been cut off.
  lying[88] = 0xFF;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MEDIA_DATA::Decode(lying.data(), lying.size() - 2, &back));
  EXPECT_EQ(back.dwPayloadLen, 2u);
  // A message shorter than the frame head is refused.
  EXPECT_FALSE(_NPC_S_PVM_ORDER_MEDIA_DATA::Decode(want.data(), 91, &back));
}

TEST(PvmOrderMsg, AlarmDisconnectPortAndDownloadEvents) {
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  a.dwVendorId = 2060;
  a.dwCameraConnId = 42;
  a.sSource = "motion";
  a.iAlarmType = 3;
  // A leap day late in the evening, so that month, day and time hold clearly different values.
  a.tAlarmTime = {2024, 2, 29, 23, 59, 58, 0};
  a.iAlarmValue = -5;
  a.sAlarmText = "Motion on channel 1";
  a.dwWord1 = 0x11;
  a.dwWord2 = 0x22;
  Bytes ab = G("alarm_data");
  EXPECT_EQ(a.Encode(), ab);
  _NPC_S_PVM_ORDER_ALARM_DATA aback;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(ab.data(), ab.size(), &aback));
  EXPECT_EQ(aback.sAlarmText, "Motion on channel 1");
  EXPECT_EQ(aback.tAlarmTime.ucDay, 29);
  EXPECT_EQ(aback.dwWord2, 0x22u);
  EXPECT_FALSE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(ab.data(), 599, &aback));

  _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT d;
  d.dwVendorId = 1009;
  d.dwCameraConnId = 42;
  d.iReasonCode = NPC_D_PVM_ERRORCODE_CONN_CLOSED;
  d.sReasonText = "link closed";
  Bytes db = G("notify_disconnect");
  EXPECT_EQ(d.Encode(), db);
  _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT dback;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::Decode(db.data(), db.size(), &dback));
  EXPECT_EQ(dback.iReasonCode, 1005);
  EXPECT_EQ(dback.sReasonText, "link closed");

  _NPC_S_PVM_ORDER_P2PPORT_DATA p;
  p.dwVendorId = 1010;
  p.dwCameraConnId = 42;
  p.pData = reinterpret_cast<const uint8_t*>("xyz");
  p.dwDataLen = 3;
  Bytes pb = G("p2pport_data");
  EXPECT_EQ(p.Encode(), pb);
  _NPC_S_PVM_ORDER_P2PPORT_DATA pback;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_P2PPORT_DATA::Decode(pb.data(), pb.size(), &pback));
  EXPECT_EQ(pback.dwDataLen, 3u);
  // The fixed part is 32 bytes. Cut there, the message is still valid and reports no data, so the
  // length comes from the bytes given and not from the sender's count.
  ASSERT_TRUE(_NPC_S_PVM_ORDER_P2PPORT_DATA::Decode(pb.data(), 32, &pback));
  EXPECT_EQ(pback.dwDataLen, 0u);
  EXPECT_FALSE(_NPC_S_PVM_ORDER_P2PPORT_DATA::Decode(pb.data(), 31, &pback));

  const uint8_t dl[2] = {0xff, 0xee};
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA r;
  r.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_NOTICE;
  r.dwVendorId = 1009;
  r.dwCameraConnId = 42;
  r.dwDownloadValue = 9;
  r.tFrameHead = SampleMedia();
  r.pPayload = dl;
  r.dwPayloadLen = 2;
  Bytes rb = G("download_data");
  EXPECT_EQ(r.Encode(), rb);
  _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA rback;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::Decode(rb.data(), rb.size(), &rback));
  EXPECT_EQ(rback.dwPayloadLen, 2u);
  // The fixed part is 96 bytes: 24 for the order head, 4 each for the camera id and the download
  // value, 64 for the frame head.
  EXPECT_FALSE(_NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::Decode(rb.data(), 95, &rback));

  _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE st;
  st.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_NOTICE;
  st.dwVendorId = 1009;
  st.dwCameraConnId = 42;
  st.dwDownloadValue = 9;
  st.dwState1 = 1;
  st.dwState2 = 2;
  EXPECT_EQ(st.Encode(), G("download_state"));
}

TEST(PvmOrderMsg, BusNoticesAndDeviceStateOrder) {
  _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY n;
  n.sDevId = "ZVDEVICE0001";
  n.iState = 1;
  Bytes nb = G("dev_state_notify");
  EXPECT_EQ(n.Encode(), nb);
  _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY nback;
  ASSERT_TRUE(_NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(nb.data(), nb.size(), &nback));
  EXPECT_EQ(nback.sDevId, "ZVDEVICE0001");
  // At most 31 characters of a device id are read.
  n.sDevId = std::string(32, 'Z');
  Bytes longId = n.Encode();
  ASSERT_TRUE(_NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(longId.data(), longId.size(), &nback));
  // This differs from the TCP connect message, whose decoder returns 32 characters when the field
  // has no NUL.
  EXPECT_EQ(nback.sDevId.size(), 31u);

  _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY c;
  c.sUstServerAddr = "10.1.2.3";
  c.usUstServerPort = 8200;
  c.usAuthServerPort = 8300;
  c.sAuthServerAddr = "10.1.2.4";
  c.sServerFlag = "flag-xyz";
  c.iNatValue1 = 3;
  c.iNatValue2 = -1;
  Bytes cb = G("conn_srv_info");
  EXPECT_EQ(c.Encode(), cb);
  _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY cback;
  ASSERT_TRUE(_NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::Decode(cb.data(), cb.size(), &cback));
  EXPECT_EQ(cback.usAuthServerPort, 8300);
  EXPECT_EQ(cback.iNatValue2, -1);

  _NPC_S_PVM_ORDER_QUERY_DEV_STATE q;
  q.dwTransId = 0x80000001;
  q.vDevices = {{"DEV-A", 0}, {"DEV-B", 0}};
  EXPECT_EQ(q.Encode(), G("query_dev_state_req"));
  Bytes ab = G("query_dev_state_ans");
  _NPC_S_PVM_ORDER_QUERY_DEV_STATE ans;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(ab.data(), ab.size(), &ans));
  EXPECT_EQ(ans.dwMsgKind, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  EXPECT_EQ(ans.iWord2, 7);
  // Asserted, not merely expected, because the next line indexes the first record.
  ASSERT_EQ(ans.vDevices.size(), 1u);
  EXPECT_EQ(ans.vDevices[0], (_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Device{"DEV-A", 1}));
  // A count beyond the records present, or a negative one, is refused.
  EXPECT_FALSE(_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(ab.data(), ab.size() - 1, &ans));
  Bytes neg = ab;
  // The record count is the word at bytes 24 to 27. Setting its top bit turns 1 into 0x80000001,
  // which is negative as a signed number and would pass a check that tests just the upper limit.
  neg[27] = 0x80;
  EXPECT_FALSE(_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(neg.data(), neg.size(), &ans));
}

}  // namespace
