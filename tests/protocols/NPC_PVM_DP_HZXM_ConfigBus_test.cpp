// XM device configuration through the real protocol bus against the XM
// device simulator and its JSON store: reads and writes of every function
// id, the Wi-Fi write with its scan, titles, time, disk, two cameras at
// once, and a device that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/PeerProcess.h"

using namespace npc::test;

namespace {

using Bytes = std::vector<uint8_t>;
using npc::RdLe32;
using npc::WrLe32;

// The bus takes callbacks for media, alarms and state when a camera is created; these three
// discard what arrives, because the tests judge results and answers alone.
void NoMedia(void*, NPC_DWORD, NPC_INT, NPC_DWORD, const NPC_BYTE*, const NPC_BYTE*, NPC_INT) {}
void NoAlarm(void*, NPC_DWORD, const NPC_BYTE*, NPC_INT) {}
void NoState(void*, NPC_DWORD, NPC_INT, NPC_DWORD, NPC_DWORD, const NPC_CHAR*) {}

// Reads up to the first zero byte, so the text at `off` must end inside the record. The tests
// check the record's size or its result before they look at a text.
std::string Text(const Bytes& b, size_t off) { return std::string(reinterpret_cast<const char*>(b.data() + off)); }

class HzxmConfigBus : public ::testing::Test {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  // The real clock comes back first, whatever clock the test left behind. The cameras go before
  // the server, because deleting one needs the live server handle.
  void TearDown() override {
    npc::Clock::UseReal();
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  // Creates a camera on channel `ch` and connects it to the simulator on the local port. The
  // connect order's body is 588 bytes: the camera id in 4, then 584 for the connection text, which
  // must fit there although it is built in a larger buffer.
  NPC_DWORD Camera(int port, int ch = 0) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, NoMedia, nullptr, NoAlarm, nullptr, nullptr, nullptr, NoState,
                                                  nullptr, nullptr, nullptr);
    cams_.push_back(c);
    Bytes b(588, 0);
    WrLe32(b.data(), c);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_HZXM, "", "127.0.0.1", NPC_USHORT(port),
                                              "admin", "pw", ch, 0);
    std::memcpy(b.data() + 4, text, std::strlen(text));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The id is returned even when the connect failed.
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, b), 0);
    return c;
  }
  // Returns the order's own result if the call went through, otherwise -1000 - r: a call error of
  // 5 gives -1005, which cannot be taken for a result such as 112 or 130.
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, Bytes* answer = nullptr, int waitMs = 10000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, NPC_D_PVM_VENDOR_ID_HZXM, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len, waitMs);
    // The answer is copied before the bus buffer is released below. Without a buffer `answer`
    // keeps what it held.
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  // A read: the answer's data (after camera, function and length word).
  NPC_INT Get(NPC_DWORD cam, NPC_DWORD func, Bytes* data, const Bytes& in = {}, int waitMs = 10000) {
    // Camera, function and a length word. The length word stays zero even when `in` adds data, as
    // with the 268-byte codec read.
    Bytes b(12, 0);
    WrLe32(b.data(), cam);
    WrLe32(b.data() + 4, func);
    b.insert(b.end(), in.begin(), in.end());
    Bytes a;
    NPC_INT r = Call(NPC_D_PVM_ORDER_GET_CONFIG, b, &a, waitMs);
    // An answer shorter than its 12-byte head leaves `data` empty, so a stale record from an
    // earlier read cannot satisfy a later check.
    if (data) data->assign(a.size() >= 12 ? a.begin() + 12 : a.end(), a.end());
    if (r == 0 && a.size() >= 12) {
      // The device time, for instance, arrives as 24 bytes: 12 of head, then 12 of data, with 12
      // in the length word.
      EXPECT_EQ(RdLe32(a.data() + 8), a.size() - 12) << "length word of " << func;
    }
    return r;
  }
  // Unlike a read, a write states the size of its data in the length word.
  NPC_INT Set(NPC_DWORD cam, NPC_DWORD func, const Bytes& data) {
    Bytes b(12, 0);
    WrLe32(b.data(), cam);
    WrLe32(b.data() + 4, func);
    WrLe32(b.data() + 8, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return Call(NPC_D_PVM_ORDER_SET_CONFIG, b);
  }

  NPC_HANDLE syn_ = nullptr;
  // Every camera made by Camera(), kept so that TearDown can delete it even if the test stopped
  // early.
  std::vector<NPC_DWORD> cams_;
};

// One session reads the functions in turn. The sizes and offsets pin the layout of each record,
// and the values come from the simulator's store, so a change there has to be followed here.
TEST_F(HzxmConfigBus, ReadsOfEveryFunctionId) {
  PeerProcess dev("xm_device.py", {"--password", "pw"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = Camera(dev.port());
  Bytes d;
  ASSERT_EQ(Get(cam, 2, &d), 0);
  ASSERT_EQ(d.size(), 116u);
  EXPECT_EQ(RdLe32(d.data() + 64), 1u);  // eth0 DHCP
  EXPECT_EQ(Text(d, 68), "192.168.1.10");
  ASSERT_EQ(Get(cam, 3, &d), 0);
  ASSERT_EQ(d.size(), 276u);
  EXPECT_EQ(Text(d, 68), "office");
  EXPECT_EQ(Text(d, 100), "k3y");
  EXPECT_EQ(Text(d, 228), "192.168.1.20");
  ASSERT_EQ(Get(cam, 4, &d), 0);
  // A count word and two entries of 104 bytes; the checks below look into the second entry, which
  // starts at 4 + 104 = 108.
  ASSERT_EQ(d.size(), 4u + 2 * 104u);
  EXPECT_EQ(Text(d, 4 + 104), "lab");
  EXPECT_EQ(RdLe32(d.data() + 4 + 104 + 96), 1u);
  // The codec read takes a whole record as input, and its first word picks the channel.
  Bytes codec(268, 0);
  WrLe32(codec.data(), 1);
  ASSERT_EQ(Get(cam, 5, &d, codec), 0);
  EXPECT_EQ(RdLe32(d.data() + 8 + 12), 3u);   // D1
  EXPECT_EQ(RdLe32(d.data() + 60 + 12), 6u);  // CIF
  WrLe32(codec.data(), 4);
  EXPECT_EQ(Get(cam, 5, &d, codec), 130);  // four channels: 0-3
  ASSERT_EQ(Get(cam, 6, &d), 0);
  ASSERT_EQ(d.size(), 1724u);
  EXPECT_EQ(RdLe32(d.data() + 40 + 8), 3840u);
  EXPECT_EQ(Text(d, 700 + 64), "0x00000F00");
  ASSERT_EQ(Get(cam, 7, &d), 0);
  ASSERT_EQ(d.size(), 564u);
  EXPECT_EQ(RdLe32(d.data() + 32), 1u);  // "NO"
  ASSERT_EQ(Get(cam, 10, &d), 0);
  EXPECT_EQ(Text(d, 392), "ops@example.org");
  EXPECT_EQ(Text(d, 256), "s3cret");
  ASSERT_EQ(Get(cam, 20, &d), 0);
  ASSERT_EQ(d.size(), 12u);
  // The time record holds year and month as 16-bit words, then day, hour, minute and second as
  // bytes 4 to 7, so byte 5 is the hour.
  EXPECT_EQ(npc::RdLe16(d.data()), 2026);
  EXPECT_EQ(d[5], 10);
  ASSERT_EQ(Get(cam, 21, &d), 0);
  EXPECT_EQ(Text(d, 0), "DVR");  // as the simulator logs in
  EXPECT_EQ(RdLe32(d.data() + 144), 4u);
  ASSERT_EQ(Get(cam, 22, &d), 0);
  // 4 + 64 * 64 bytes: room for 64 titles of 64 bytes each. The fourth starts at 4 + 3 * 64 = 196.
  ASSERT_EQ(d.size(), 4100u);
  EXPECT_EQ(Text(d, 4 + 3 * 64), "CAM04");
  ASSERT_EQ(Get(cam, 40, &d), 0);
  EXPECT_EQ(RdLe32(d.data() + 4), 0u);
  ASSERT_EQ(Get(cam, 60, &d), 0);
  EXPECT_EQ(RdLe32(d.data()), 2u);
  EXPECT_EQ(RdLe32(d.data() + 4 + 12 + 4), 0x400u);
  ASSERT_EQ(Get(cam, 71, &d), 0);
  // 4 + 64 * 1140 bytes: a count, here 4, and 64 slots. The second slot, and with it its title,
  // starts at 1144.
  ASSERT_EQ(d.size(), 72964u);
  EXPECT_EQ(RdLe32(d.data()), 4u);
  EXPECT_EQ(Text(d, 4 + 1140), "CAM02");
  EXPECT_EQ(Get(cam, 61, &d), 112);  // no read of the disk format
  // A line with BAD in the simulator's output fails the test even when all the answers matched.
  for (const std::string& l : dev.LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
}

TEST_F(HzxmConfigBus, WritesChangeOnlyTheirKeysAndReadBack) {
  PeerProcess dev("xm_device.py", {"--password", "pw"});
  ASSERT_TRUE(dev.started());
  // The camera sits on channel 1, while the motion and camera-parameter records below name
  // channels 2 and 3. This shows that the channel in a record wins over the camera's own.
  NPC_DWORD cam = Camera(dev.port(), 1);
  Bytes d;
  // Motion detection on channel 2: level and record only.
  ASSERT_EQ(Get(cam, 6, &d, [] { Bytes c(1724, 0); WrLe32(c.data(), 2); return c; }()), 0);
  // The enable word at 4 is written without a flag. The seven words from 8 on say which groups to
  // change: the first releases the level at 36, the fourth, at 8 + 12, the record latch at 176.
  WrLe32(d.data() + 4, 0);
  for (int i = 0; i < 7; ++i) WrLe32(d.data() + 8 + 4 * i, 0);
  WrLe32(d.data() + 8, 1);
  WrLe32(d.data() + 36, 6);
  WrLe32(d.data() + 8 + 12, 1);
  WrLe32(d.data() + 176, 45);
  ASSERT_EQ(Set(cam, 6, d), 0);
  EXPECT_TRUE(dev.WaitForLine(
      "config stored Detect.MotionDetect.[2] changed=/Enable,/Level,/EventHandler/RecordLatch", 3000));
  Bytes back;
  ASSERT_EQ(Get(cam, 6, &back, [] { Bytes c(1724, 0); WrLe32(c.data(), 2); return c; }()), 0);
  EXPECT_EQ(RdLe32(back.data() + 36), 6u);
  EXPECT_EQ(RdLe32(back.data() + 176), 45u);
  // Alarm input of the camera's channel (1): sensor type.
  ASSERT_EQ(Get(cam, 7, &d), 0);
  EXPECT_EQ(RdLe32(d.data()), 1u);
  // Of the six change flags only the first is set; it covers the sensor type at 32, which goes
  // from 1 to 0.
  for (int i = 0; i < 6; ++i) WrLe32(d.data() + 8 + 4 * i, i == 0);
  WrLe32(d.data() + 32, 0);
  ASSERT_EQ(Set(cam, 7, d), 0);
  EXPECT_TRUE(dev.WaitForLine("config stored Alarm.LocalAlarm.[1] changed=/SensorType", 3000));
  // E-mail: a password with quotation marks goes through escaped.
  ASSERT_EQ(Get(cam, 10, &d), 0);
  const char pwd[] = "n\"ew\\pw";
  // The whole 128-byte field is cleared, so that nothing of the old password follows the new one
  // and a zero ends it.
  std::memset(d.data() + 256, 0, 128);
  std::memcpy(d.data() + 256, pwd, sizeof(pwd) - 1);
  ASSERT_EQ(Set(cam, 10, d), 0);
  EXPECT_TRUE(dev.WaitForLine("config stored NetWork.NetEmail changed=/MailServer/Password", 3000));
  ASSERT_EQ(Get(cam, 10, &back), 0);
  EXPECT_EQ(Text(back, 256), pwd);
  // Camera parameters and the video widget.
  Bytes cp(8, 0);
  WrLe32(cp.data(), 3);
  WrLe32(cp.data() + 4, 1);
  ASSERT_EQ(Set(cam, 40, cp), 0);
  EXPECT_TRUE(dev.WaitForLine("config stored Camera.Param.[3] changed=/PictureFlip", 3000));
  ASSERT_EQ(Get(cam, 71, &d), 0);
  std::memset(d.data() + 4, 0, 128);
  std::memcpy(d.data() + 4, "Gate", 4);
  ASSERT_EQ(Set(cam, 71, d), 0);
  // The order carries the whole table, yet the simulator reports one changed key: everything else
  // went back as it was read.
  EXPECT_TRUE(dev.WaitForLine("config stored AVEnc.VideoWidget changed=[0]/ChannelTitle/Name", 3000));
  // Titles, time and disk.
  ASSERT_EQ(Get(cam, 22, &d), 0);
  // Five bytes, so the closing zero goes along and replaces the last character of "CAM02".
  std::memcpy(d.data() + 4 + 64, "Yard", 5);
  ASSERT_EQ(Set(cam, 22, d), 0);
  EXPECT_TRUE(dev.WaitForLine("titles set [\"CAM01\", \"Yard\", \"CAM03\", \"CAM04\"]", 3000));
  Bytes t(12, 0);
  npc::WrLe16(t.data(), 2027);
  npc::WrLe16(t.data() + 2, 1);
  t[4] = 2;
  t[5] = 3;
  t[6] = 4;
  t[7] = 5;
  ASSERT_EQ(Set(cam, 20, t), 0);
  ASSERT_EQ(Get(cam, 20, &d), 0);
  EXPECT_EQ(npc::RdLe16(d.data()), 2027);
  EXPECT_EQ(d[7], 5);
  Bytes disk(4, 0);
  WrLe32(disk.data(), 1);
  EXPECT_EQ(Set(cam, 61, disk), 0);
  // The simulator refuses serial number 9, and the refusal of a disk order comes back as 110.
  WrLe32(disk.data(), 9);
  EXPECT_EQ(Set(cam, 61, disk), 110);
  for (const std::string& l : dev.LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
}

TEST_F(HzxmConfigBus, WifiWriteScansAndTheNextWriteWaitsForItsAnswers) {
  PeerProcess dev("xm_device.py", {"--password", "pw"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = Camera(dev.port());
  Bytes d;
  ASSERT_EQ(Get(cam, 3, &d), 0);
  // Clears two 32-byte fields at once, the SSID at 68 and the key at 100. The new SSID differs
  // from the stored "office", and that is what makes the write scan first.
  std::memset(d.data() + 68, 0, 64);
  std::memcpy(d.data() + 68, "guest", 5);
  std::memcpy(d.data() + 100, "k\"2", 3);
  WrLe32(d.data() + 224, 1);  // DHCP on eth2
  ASSERT_EQ(Set(cam, 3, d), 0);
  // The camera-parameter write right behind it is answered by its own write.
  Bytes cp(8, 0);
  WrLe32(cp.data() + 4, 1);
  ASSERT_EQ(Set(cam, 40, cp), 0);
  EXPECT_TRUE(dev.WaitForLine("sysinfo WifiAP", 3000));
  EXPECT_TRUE(dev.WaitForLine("config stored NetWork.NetDHCP changed=[2]/Enable", 3000));
  EXPECT_TRUE(dev.WaitForLine("config stored NetWork.Wifi changed=/Channel,/Keys,/SSID", 3000));
  EXPECT_TRUE(dev.WaitForLine("config stored Camera.Param.[0] changed=/PictureFlip", 3000));
  Bytes back;
  ASSERT_EQ(Get(cam, 3, &back), 0);
  EXPECT_EQ(Text(back, 68), "guest");
  EXPECT_EQ(Text(back, 100), "k\"2");
  EXPECT_EQ(RdLe32(back.data() + 212), 0u);  // the access point was found: channel 0
  EXPECT_EQ(RdLe32(back.data() + 224), 1u);
  for (const std::string& l : dev.LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
}

// Two threads share one server and one device, each with its own camera. An answer delivered to
// the wrong camera would show the other channel and be missed in the count.
TEST_F(HzxmConfigBus, TwoCamerasAtOnce) {
  PeerProcess dev("xm_device.py", {"--password", "pw"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD a = Camera(dev.port(), 0), b = Camera(dev.port(), 1);
  std::atomic<int> good{0};
  auto run = [&](NPC_DWORD cam, NPC_INT ch) {
    for (int i = 0; i < 10; ++i) {
      Bytes d;
      if (Get(cam, 40, &d) == 0 && d.size() == 8 && NPC_INT(RdLe32(d.data())) == ch) ++good;
      if (Get(cam, 10, &d) == 0 && d.size() == 808) ++good;
    }
  };
  std::thread ta(run, a, 0), tb(run, b, 1);
  ta.join();
  tb.join();
  // 2 threads * 10 rounds * 2 reads; it is read after both joins, when no thread can still add to
  // it.
  EXPECT_EQ(good, 40);
}

TEST_F(HzxmConfigBus, AMutedDeviceEndsTheRequestWith112AndTheNextStarts) {
  PeerProcess dev("xm_device.py", {"--password", "pw", "--mute-config"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = Camera(dev.port());
  // -1 stands for "not finished yet", which the loop below tests. The orders here end with 0 or a
  // positive result.
  std::atomic<NPC_INT> first{-1}, second{-1};
  // The caller waits up to 600 seconds, so that the module's own time limit ends the request and
  // not this wait.
  std::thread t1([&] { first = Get(cam, 10, nullptr, {}, 600000); });
  // The second request starts once the device has the first, which fixes their order in the queue.
  ASSERT_TRUE(dev.WaitForLine("config muted message=1042", 5000));
  std::thread t2([&] { second = Get(cam, 21, nullptr, {}, 600000); });
  npc::Clock::UseManual();
  // The bus worker's time-out check runs in its timer pass: the clock moves
  // a second at a time, each step once the worker waits, until the first
  // request has ended (one jump could land before the worker's next wait
  // and leave it waiting on a clock that no longer moves).
  for (uint64_t moved = 0; first.load() == -1 && moved < 3 * NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS;
       moved += 1000) {
    if (!npc::Clock::AwaitBlocked("bus-worker", 60000)) {
      ADD_FAILURE() << "the bus worker never waited";
      break;  // the threads are still joined
    }
    npc::Clock::Advance(1000);
  }
  t1.join();
  t2.join();
  npc::Clock::UseReal();
  EXPECT_EQ(first, 112);
  // Device information is answered from what the login brought, so it succeeds although the device
  // stays silent on configuration.
  EXPECT_EQ(second, 0);
}

}  // namespace
