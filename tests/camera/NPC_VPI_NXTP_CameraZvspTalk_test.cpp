// The P2P-bus camera end to end with the ZVSP module and the ZVSP device
// simulator: talk started, fed and stopped through the camera (the audio
// the device kept equals sox's A-law of it), a configuration set and read
// back, the device information block, and each unasked alarm in the
// camera's alarm list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

// A real camera plays a looping clip from a device process, and the tests check both what the
// camera returns and what the device printed or saved. SetUp makes the bus and the clip. Start
// must come before ConnectAndPlay, which needs the device's port. That helper only records
// failures, so each test asks HasFailure before it goes on. The camera and the device are locals
// of the test, so both are gone before TearDown destroys the bus.
class CameraZvspTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
    dir_ = MakeScratchDir("camera_zvsp_talk");
    clip_ = dir_ + "/clip.h264";
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v libx264 "
          "-g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip_);
    ASSERT_GT(ReadFile(clip_).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  }
  void TearDown() override {
    // The handle is still null if SetUp failed to create the bus.
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  std::unique_ptr<PeerProcess> Start(std::vector<std::string> args) {
    // The common options follow the test's own. Size and rate repeat what ffmpeg was told for the
    // clip, and --loop keeps the stream alive after its 2 s, so a slow test does not lose its
    // play.
    args.insert(args.end(), {"--password", "123456", "--version", "0x0210", "--video", clip_, "--width",
                             "176", "--height", "144", "--fps", "25", "--loop"});
    auto p = std::make_unique<PeerProcess>("zvsp_device.py", args);
    EXPECT_TRUE(p->started());
    return p;
  }
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> ConnectAndPlay(int port) {
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(port), "admin", "123456", 0, 0);
    auto cam = std::make_unique<NPC_C_VPI_NXTP_Camera>(syn_, "ZVSP-1", NPC_D_PVM_VENDOR_ID_ZVSP,
                                                       "admin", "123456", text, 1, 5000, 10);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(10000), 0);
    // Selector 1 asks for video alone. The live play is needed because the camera refuses to start
    // talk without one.
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
    return cam;
  }

  NPC_HANDLE syn_ = nullptr;
  std::string dir_, clip_;
};

TEST_F(CameraZvspTalk, TalkStartSendStop) {
  // PCM on the A-law levels (sox codes and decodes a tone), so the classic
  // encoder and sox agree on every sample.
  const std::string raw16 = "-t raw -r 8000 -c 1 -b 16 -e signed-integer ";
  // -D turns dithering off, so sox adds no random noise and repeated conversions give the same
  // bytes. One second at 8000 samples of 2 bytes makes the 16000 bytes checked below.
  Shell("sox -D -n " + raw16 + dir_ + "/tone.s16 synth 1 sine 300 vol 0.5");
  Shell("sox -D " + raw16 + dir_ + "/tone.s16 -t raw -e a-law -b 8 " + dir_ + "/tone.al");
  Shell("sox -D -t raw -r 8000 -c 1 -e a-law -b 8 " + dir_ + "/tone.al " + raw16 + dir_ + "/levels.s16");
  Shell("sox -D " + raw16 + dir_ + "/levels.s16 -t raw -e a-law -b 8 " + dir_ + "/want.al");
  Bytes pcm = ReadFile(dir_ + "/levels.s16"), want = ReadFile(dir_ + "/want.al");
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  const std::string kept = dir_ + "/kept.al";
  auto dev = Start({"--talk-codec", "2", "--talk-out", kept});
  auto camp = ConnectAndPlay(dev->port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartTalk(NPC_INT(NPC_D_MON_AUDIO_CODEC_PCM), 16, 8000), 0);
  EXPECT_EQ(cam.iTalkState.load(), 1);
  ASSERT_TRUE(dev->WaitForLine("talk start ch=0 handle_ok=1", 3000));
  // 640 bytes are 320 samples, or 40 ms, so the tone goes out in 16000 / 640 = 25 calls. There are
  // 16 bytes to a millisecond, so off / 16 is the time stamp: 0, 40, 80 and so on up to 960.
  for (size_t off = 0; off < pcm.size(); off += 640)
    ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD(off / 16), pcm.data() + off, 640, 1000), 0);
  // A send that returns 0 does not mean the device has written the audio yet, so the kept file is
  // polled until it is long enough or 10 s are over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(kept).size() < want.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Bytes got = ReadFile(kept);
  EXPECT_EQ(got.size(), 8000u);  // 25 frames of 320
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes.
  EXPECT_TRUE(got == want) << "the device's A-law differs from sox";
  EXPECT_TRUE(dev->WaitForLine("talk frame len=320", 1000));
  cam.NPC_F_MPI_MON_Camera_StopTalk();
  EXPECT_EQ(cam.iTalkState.load(), 0);
  // The talk connection closes; the order and media ones stay.
  EXPECT_TRUE(dev->WaitForLine("connection closed", 3000));
  // State 2 is connected: ending the talk must leave the camera and its play as they were.
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 2);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

TEST_F(CameraZvspTalk, ConfigurationSetAndGetBack) {
  auto dev = Start({});
  auto camp = ConnectAndPlay(dev->port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  Bytes block(564);
  // The pattern starts behind the 4 channel bytes and wraps at 256, so byte 4 is 20 and byte 52 is
  // 260 - 256 = 4. Neighbouring bytes differ, so a shifted or shortened block would not compare
  // equal.
  for (size_t i = 4; i < block.size(); ++i) block[i] = uint8_t(i * 5);
  PutLe32(block, 0, 0);  // channel 0
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_SetConfig(7, block.data(), NPC_INT(block.size())), 0);
  // The logged length is the 564 bytes of the block plus 32 more, which shows that the whole block
  // went out.
  ASSERT_TRUE(dev->WaitForLine("cmd 0x0903 len=596", 2000));
  NPC_BYTE* data = nullptr;
  NPC_INT len = 0;
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(7, &data, &len), 0);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(len, 564);
  EXPECT_EQ(Bytes(data, data + len), block);
  // The caller owns the buffer that GetConfig hands out and must free it.
  std::free(data);
  // A block length the type does not take is refused before the device.
  EXPECT_NE(cam.NPC_F_MPI_MON_Camera_SetConfig(7, block.data(), 563), 0);
  // The device information comes from the login answer.
  data = nullptr;
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(21, &data, &len), 0);
  ASSERT_EQ(len, 176);
  // Both fields are read up to their zero byte: the first text starts at offset 0, the second at
  // offset 8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), "ZV");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 8)), "SIM-DVR-4");
  std::free(data);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

TEST_F(CameraZvspTalk, EachUnaskedAlarmReachesTheAlarmList) {
  // In each alarm text the third value is the type, the fourth the parameter and the last the
  // message: the first entry gives type 11, parameter 5 and "door open".
  auto dev = Start({"--alarm", "0x0503,0,11,5,door open", "--alarm", "0x0504,0,12,0,motion", "--alarm",
                    "0x0505,0,13,0,input 2"});
  auto camp = ConnectAndPlay(dev->port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  // The alarm calls give 1 for success, unlike connect and play.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartGetAlarmInfo(), 1);
  const struct {
    NPC_DWORD type;
    NPC_DWORD param;
    const char* text;
  } want[] = {{11, 5, "door open"}, {12, 0, "motion"}, {13, 0, "input 2"}};
  // The alarms are expected in the order they were given to the device, so this checks the list's
  // order too.
  for (const auto& w : want) {
    _NPC_S_MPI_MON_ALARM_DATA* a = cam.NPC_F_MPI_MON_Camera_GetAlarmInfo(5000);
    ASSERT_NE(a, nullptr) << w.text;
    EXPECT_EQ(a->tHead.dwAlarmType, w.type);
    EXPECT_EQ(a->tHead.dwAlarmParam, w.param);
    // The expected year and minute are fixed, so the alarm must carry the device's time and not
    // the moment of its arrival.
    EXPECT_EQ(a->tHead.tAlarmTime.usYear, 2026);
    EXPECT_EQ(a->tHead.tAlarmTime.ucMinute, 20);
    ASSERT_NE(a->pAlarmText, nullptr);
    EXPECT_STREQ(a->pAlarmText, w.text);
    // Released last, since the text pointer belongs to the alarm data.
    cam.NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(a);
  }
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_StopGetAlarmInfo(), 1);
  EXPECT_TRUE(dev->WaitForLine("unguard", 2000));
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

}  // namespace
}  // namespace npc::test
