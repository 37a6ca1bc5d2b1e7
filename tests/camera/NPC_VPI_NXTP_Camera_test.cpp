// The P2P-bus camera against a scripted transaction layer: every operation's
// order and answer handling, the result table, state and watchdog on the
// manual clock, events into the lists, paging and downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/camera/support/FakeSynLayer.h"
#include "tests/support/BusyLoop.h"
#include "tests/support/LoopbackTools.h"

namespace {

using npc::test::FakeSynLayer;
using Bytes = std::vector<uint8_t>;
using Reply = FakeSynLayer::Reply;

// A camera runs here on a fake layer that records each order it sends and answers from the test's
// script. Queue sets the reply for a coming order, Handle computes replies, and Media, State,
// Alarm, Port and Timer push events in by hand. A Reply holds the layer's own result, then the
// device's result, then the answer's bytes. Time moves only when a test advances the manual clock,
// except where a test switches to the real one. Many calls also leave a code and text as last
// error, which can differ from the value returned.
std::string LastText(NPC_C_VPI_NXTP_Camera& c) {
  char buf[512];
  c.NPC_F_MPI_MON_Camera_GetLastError(sizeof buf, buf);
  return buf;
}
// With size 0 and no buffer the call gives just the code.
NPC_INT LastCode(NPC_C_VPI_NXTP_Camera& c) { return c.NPC_F_MPI_MON_Camera_GetLastError(0, nullptr); }

constexpr auto T = npc::test::DateTime;

// The fake is a fixture member and the cameras are locals of the tests, so a camera is destroyed
// before the layer it talks to.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    // Set before a camera exists, so each time the camera notes comes from the same clock.
    npc::Clock::UseManual();
  }
  // The clock setting is shared by the whole process and would otherwise carry over into the next
  // test.
  void TearDown() override { npc::Clock::UseReal(); }

  // Builds a camera without connecting it. Language 1 gives English error texts and 0 Chinese
  // ones. The connection text stays the same for every vendor, so vendor changes just the
  // constructor's argument.
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> Make(NPC_DWORD vendor = 1009, NPC_INT timeoutMs = 5000,
                                              NPC_INT language = 1) {
    return std::make_unique<NPC_C_VPI_NXTP_Camera>(
        fake.Syn(), "ZV0001", vendor, "admin", "secret", "VendorId=1009,DevId=ZV0001,DevChNo=0",
        language, timeoutMs, 10, FakeSynLayer::Api());
  }
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> Connected(NPC_DWORD vendor = 1009) {
    auto c = Make(vendor);
    EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(6000), 0);
    return c;
  }
  // The recorded calls are cleared at the end, so index 0 in a test is the test's own first order
  // and not one from connecting or playing.
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> Playing(NPC_DWORD vendor = 1009) {
    auto c = Connected(vendor);
    EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
    fake.ClearCalls();
    return c;
  }
  // The default payload is a start code and 0x65, the header byte of an H.264 IDR slice, to go
  // with frame type 1.
  void Video(NPC_DWORD frameType = 1, Bytes payload = {0, 0, 0, 1, 0x65}) {
    fake.Media(0, 0, npc::test::FrameHead(0, frameType, 352, 288), payload);
  }
  FakeSynLayer fake;
};

// ---------------------------------------------------------------- connection

TEST_F(CameraTest, ConnectSendsItsBodyAndWaits30s) {
  auto c = Make();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 0);
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Connect(6000), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  auto calls = fake.CallsOf(0x201);
  ASSERT_EQ(calls.size(), 1u);
  // The 6000 given to Connect is not the time the order waits, and the expected body below does
  // not hold it either.
  EXPECT_EQ(calls[0].waitMs, 30000);
  EXPECT_EQ(calls[0].vendorId, 1009u);
  EXPECT_EQ(calls[0].body, NPC_F_MPI_MON_OB_Connect(fake.CameraId(),
                                                    "VendorId=1009,DevId=ZV0001,DevChNo=0",
                                                    "admin", "secret", 0, 0));
}

TEST_F(CameraTest, SecondConnectIsRefusedAndDisconnects) {
  auto c = Connected();
  // The refusal also ends the link that was up: one disconnect order goes out, the record is
  // deleted and the state falls to 0. A caller that gets 105 has to connect again.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(6000), 105);
  EXPECT_EQ(LastText(*c), "Connected.");
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(fake.CallsOf(0x202).size(), 1u);
  EXPECT_EQ(fake.CameraId(), 0u);
  // It connects again afterwards, with a new record.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(6000), 0);
  EXPECT_NE(fake.CameraId(), 0u);
}

TEST_F(CameraTest, ConnectFailuresLeaveNoRecord) {
  fake.SetCreateOk(false);
  auto c = Make();
  // Creating the record failed, so no order is sent and nothing has to be deleted.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 4);
  EXPECT_EQ(LastText(*c), "Create camera fail.");
  fake.SetCreateOk(true);

  // The first number is the layer's own failure. It becomes code 6, and the 251 is kept in the
  // text alone.
  fake.Queue(0x201, Reply{251, 0, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 6);
  EXPECT_EQ(LastText(*c), "Connect camera call fail, [251]Other error.");
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(fake.CameraId(), 0u);

  // Here the layer delivered the order and the device refused it, so the device's 2004 is
  // translated through the result table to 102.
  fake.Queue(0x201, Reply{0, 2004, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 102);
  EXPECT_EQ(LastText(*c), "Connect camera: pwd error.");
  // Two of the three attempts had created a record before they failed, and both records were
  // deleted again.
  EXPECT_EQ(fake.Deleted(), 2);
}

TEST_F(CameraTest, DisconnectAlwaysEndsWithoutRecord) {
  auto c = Connected();
  fake.Queue(0x202, Reply{0, 5, {}});
  c->NPC_F_MPI_MON_Camera_Disconnect();
  // Disconnect returns nothing, so a refusal by the device can be seen only in the last error. The
  // record goes all the same.
  EXPECT_EQ(LastCode(*c), 7);
  EXPECT_EQ(LastText(*c), "Disconnect camera fail, ret is 5.");
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(fake.CameraId(), 0u);
  EXPECT_EQ(fake.CallsOf(0x202)[0].waitMs, 32000);
  // Without a record nothing more is sent.
  c->NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(fake.CallsOf(0x202).size(), 1u);
}

TEST_F(CameraTest, DisconnectNoticeDuringTheDisconnectOrderStillEndsInState0) {
  auto c = Playing();
  // The module reports the link gone while the disconnect order is under way.
  fake.Handle(0x202, [this](const Bytes&) {
    fake.State(0, 0, 1005, "link closed");
    return Reply{};
  });
  c->NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), -1);
  EXPECT_EQ(fake.CameraId(), 0u);
}

TEST_F(CameraTest, RequestTimeoutDefaultsTo20s) {
  auto c = Make(1009, 0);
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 0);
  NPC_INT mode = -1;
  fake.Queue(0x204, Reply{0, 0, NPC_F_MPI_MON_OB_IdWord(fake.CameraId(), 2)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDevConnectMode(&mode), 0);
  EXPECT_EQ(mode, 2);
  // A request timeout of 0 given to the constructor becomes 20000 for ordinary requests.
  EXPECT_EQ(fake.CallsOf(0x204)[0].waitMs, 20000);
}

// Some results share a code: 1003 and 1004 both give 2, 1006 and 1007 both give 18. Results 6150
// to 6179 pass through unchanged, with both ends checked here. Numbers outside the table, such as
// 6180, 3 or -7, give 9 and keep the number in the text.
TEST_F(CameraTest, ResultTable) {
  auto c = Make();
  struct {
    NPC_INT result;
    NPC_INT code;
    const char* text;
  } cases[] = {
      {0, 0, "success"},
      {1001, 1, "system error"},
      {1002, 112, "dev offline"},
      {1003, 2, "Network connection failure"},
      {1004, 2, "Network connection timeout"},
      {1005, 153, "End to end connection closed"},
      {1006, 18, "Login device timeout"},
      {1007, 18, "The requested operation timeout"},
      {1008, 9, "other cause：1008."},
      {1009, 9, "other fail"},
      {2001, 19, "Protocol packet format error"},
      {2002, 19, "Protocol parameter error"},
      {2003, 101, "user name error"},
      {2004, 102, "pwd error"},
      {2005, 111, "without permission"},
      {2006, 124, "nologin"},
      {2007, 108, "talking"},
      {2008, 8, "query file fail"},
      {2009, 133, "No subscription"},
      {2010, 134, "Resources have been occupied"},
      {2011, 135, "Resources have not been opened"},
      {2012, 136, "Successful operation to restart"},
      {2013, 138, "Resource no idle"},
      {2014, 139, "Resource not exist"},
      {2015, 140, "Resource open fail"},
      {2016, 141, "Not support operate"},
      {2017, 142, "Ban modify"},
      {2018, 143, "Open stream fail"},
      {2019, 144, "Not support sub stream"},
      {2020, 145, "Not support ptz"},
      {2021, 146, "Not support force i frame"},
      {2022, 147, "Not support talk"},
      {2023, 148, "File operation fail"},
      {2024, 13, "Message function error"},
      {2025, 149, "ID error"},
      {2026, 150, "Channel no error"},
      {2027, 151, "Sub stream no error"},
      {2028, 152, "Start talk fail"},
      {6150, 6150, "custom error：6150."},
      {6155, 6155, "custom error：6155."},
      {6179, 6179, "custom error：6179."},
      {6180, 9, "other cause：6180."},
      {3, 9, "other cause：3."},
      {-7, 9, "other cause：-7."},
  };
  for (const auto& k : cases) {
    char text[128];
    EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PR_GetFailInfo(k.result, text), k.code) << k.result;
    EXPECT_STREQ(text, k.text) << k.result;
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PR_SetCallResult(6155, "连接摄像机", "Connect camera"), 6155);
  // The text is the caption, a colon, the result's text and a full stop. The custom text already
  // ends in a full stop, hence the two at the end.
  EXPECT_EQ(LastText(*c), "Connect camera: custom error：6155..");
  auto zh = Make(1009, 5000, 0);
  char text[128];
  EXPECT_EQ(zh->NPC_F_MPI_MON_Camera_PR_GetFailInfo(2004, text), 102);
  EXPECT_STREQ(text, "密码错误");
}

TEST_F(CameraTest, LastErrorCopiesWithinTheBuffer) {
  auto c = Make();
  c->NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(42, std::string(600, 'e'));
  // A buffer of one byte has room for the terminating zero alone, and the code is still returned.
  char one[1] = {'x'};
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetLastError(1, one), 42);
  EXPECT_EQ(one[0], '\0');
  // LastText reads into 512 bytes, so 511 of the 600 characters fit before the zero.
  EXPECT_EQ(LastText(*c).size(), 511u);
  // A later success does not clear it.
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 0);
  EXPECT_EQ(LastCode(*c), 42);
}

// ---------------------------------------------------------------- play and state

TEST_F(CameraTest, PlayChecksAndReturnCodes) {
  auto c = Make();
  // Selectors 0 to 2 are valid. The selector is checked before the connection: this camera is not
  // connected, yet it gives 12 here and 107 once the selector is right. The last error is 107 in
  // this case too.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 3), 12);
  EXPECT_EQ(LastCode(*c), 107);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, -1), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 107);
  EXPECT_EQ(LastText(*c), "Realplay no connect camera.");
  // None of the refused calls reached the layer.
  EXPECT_TRUE(fake.Calls().empty());

  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 0);
  fake.Queue(0x210, Reply{251, 0, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 251);  // the layer's own value
  EXPECT_EQ(LastCode(*c), 6);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 0);

  // Over a relayed link the sub stream is opened.
  fake.ClearCalls();
  // Mode 2 in this answer marks the relayed link. Play asks for the mode first and then opens
  // stream 1, although stream 0 was requested.
  fake.Queue(0x204, Reply{0, 0, NPC_F_MPI_MON_OB_IdWord(fake.CameraId(), 2)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  auto play = fake.CallsOf(0x210);
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0].body, NPC_F_MPI_MON_OB_OpenRealplay(fake.CameraId(), 1));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayType(), 0);
  // A second play is refused while the first one runs.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 108);
}

TEST_F(CameraTest, StopEndsConnectedWhateverHappened) {
  auto c = Make();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Stop(), 107);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  auto p = Playing();
  EXPECT_EQ(p->NPC_F_MPI_MON_Camera_Stop(), 0);
  EXPECT_EQ(fake.CallsOf(0x211).size(), 1u);
  EXPECT_EQ(p->NPC_F_MPI_MON_Camera_GetPlayState(), 0);
  // With the play gone, another stop gives 109.
  EXPECT_EQ(p->NPC_F_MPI_MON_Camera_Stop(), 109);
}

TEST_F(CameraTest, FilePlaybackAndControl) {
  auto c = Connected();
  _NPC_S_MPI_MON_REC_FILE rec{};
  std::strcpy(rec.sFileName, "a.h264");
  _NPC_S_TD_DATE_TIME s = T(2024, 1, 1, 0, 0, 0);
  // The 1 asks for a time range, so both times are needed. Without the end time the call returns
  // 108 and leaves 12 as last error.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StartPlayFile(&rec, 1, &s, nullptr, 0), 108);
  EXPECT_EQ(LastCode(*c), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(&s, nullptr, 0), 108);
  EXPECT_EQ(LastCode(*c), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StartPlayFile(&rec, 0), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayType(), 1);
  // With 0 instead, the order carries no times.
  EXPECT_EQ(fake.CallsOf(0x223)[0].body,
            NPC_F_MPI_MON_OB_StartPlayRecFile(fake.CameraId(), "a.h264", 0, nullptr, nullptr));
  // Control 1 pauses and gives play state 2, control 2 resumes and gives 1. Control 4 carries a
  // value, here 90, which goes into the order unchanged.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PlayControl(1, 0), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 2);
  EXPECT_EQ(fake.CallsOf(0x225)[0].waitMs, 30000);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PlayControl(2, 0), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PlayControl(4, 90), 0);
  EXPECT_EQ(fake.CallsOf(0x225)[2].body, NPC_F_MPI_MON_OB_IdWord2(fake.CameraId(), 4, 90));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_Stop(), 0);
  // File playback is ended by its own order, 0x224, where a live play is ended by 0x211. Stop has
  // to pick by play type, and the type goes back to 0.
  EXPECT_EQ(fake.CallsOf(0x224).size(), 1u);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayType(), 0);
}

TEST_F(CameraTest, WatchdogNeverAFrame) {
  auto c = Playing();
  // No frame has come yet, so the limit is 30 s. These 29 ticks stay one second under it, and the
  // tick after them reaches it.
  for (int s = 0; s < 29; ++s) {
    npc::Clock::Advance(1000);
    fake.Timer();
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), -1);
  npc::Clock::Advance(1000);
  fake.Timer();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
  // Losing the camera ends the play too.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 0);
}

TEST_F(CameraTest, WatchdogGapAfterFirstFrame) {
  auto c = Playing();
  // Once a frame has come, the limit is a gap of 15 s counted from the last frame. The loss comes
  // 3 + 15 = 18 s after the play began, well under 30 s, so the gap rule alone can cause it.
  npc::Clock::Advance(3000);
  Video();
  for (int s = 0; s < 14; ++s) {
    npc::Clock::Advance(1000);
    fake.Timer();
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  npc::Clock::Advance(1000);
  fake.Timer();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
  // Stop clears the cause and leaves the camera connected.
  c->NPC_F_MPI_MON_Camera_Stop();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), -1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
}

TEST_F(CameraTest, WatchdogLeavesAPausedCameraAlone) {
  auto c = Playing();
  Video();
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_PlayControl(1, 0), 0);
  // 120 s is far beyond both limits, so a single tick that still watched would lose the camera.
  for (int s = 0; s < 120; ++s) {
    npc::Clock::Advance(1000);
    fake.Timer();
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  // Resumed, it watches again from now.
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_PlayControl(2, 0), 0);
  // 10 s is under both limits, and the next 20 s bring the total to 30 s, which passes both. Had
  // the time run on from the frame before the pause, this first tick would have found a gap of 130
  // s.
  npc::Clock::Advance(10000);
  fake.Timer();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 2);
  npc::Clock::Advance(20000);
  fake.Timer();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 3);
}

// Ticks of another thread all through pause and resume: every resumed play
// is watched, so 30 s without a frame always find it lost (a tick of the
// paused play that fell between the resume's two stores used to clear its
// time for good).
TEST_F(CameraTest, ResumeUnderConcurrentTicksIsAlwaysWatched) {
  auto c = Playing();
  int unwatched = 0;
  {
    // The inner scope ends the ticking thread before the result is read and before the camera is
    // destroyed.
    npc::test::BusyLoop ticker([&] { fake.Timer(); });
    for (int i = 0; i < 1500 && unwatched == 0; ++i) {
      // Pause and resume follow each other at once, so ticks of the other thread can fall between
      // them or in the middle of either.
      const bool ok = c->NPC_F_MPI_MON_Camera_PlayControl(1, 0) == 0 &&
                      c->NPC_F_MPI_MON_Camera_PlayControl(2, 0) == 0;
      EXPECT_TRUE(ok) << i;
      if (!ok) break;
      npc::Clock::Advance(30000);
      // The manual clock has already jumped by 30 s. The wait runs in real time and just gives the
      // ticking thread a chance to notice.
      if (!npc::test::WaitReal([&] { return c->NPC_F_MPI_MON_Camera_GetState() == 3; }, 10000)) ++unwatched;
      // Stop takes the lost camera back to state 2, so the play below is accepted for the next
      // round.
      c->NPC_F_MPI_MON_Camera_Stop();
      const bool played = c->NPC_F_MPI_MON_Camera_Play(0, 0) == 0;
      EXPECT_TRUE(played) << i;
      if (!played) break;
    }
  }
  EXPECT_EQ(unwatched, 0);
}

TEST_F(CameraTest, DisconnectNoticeGivesCause7) {
  auto c = Playing();
  // The notice works at once, without a timer tick. Cause 7 tells it apart from the watchdog's 6.
  fake.State(0, 0, 1005, "link closed");
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 7);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetPlayState(), 0);
  // Lost counts as not connected.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PtzControl(1, 0, 0, 0), 107);
  // A call refused for the lost link does not wipe the cause. The stop below does.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 7);
  c->NPC_F_MPI_MON_Camera_Stop();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), -1);
}

// ---------------------------------------------------------------- events

TEST_F(CameraTest, FramesGoToTheListOrTheCallback) {
  auto c = Playing();
  Video(1, {1, 2, 3});
  fake.Media(0, 0, npc::test::FrameHead(1), {9, 9});
  Video(2, {4});
  fake.Media(5, 0, npc::test::FrameHead(0), {7});  // other kinds are ignored
  // Selector 0 counts both kinds: two video frames and one audio frame.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), 1);
  // The audio frame is taken first although a video frame is older, so a reader of one kind is not
  // held up by the other.
  _NPC_S_MPI_MON_MEDIA_FRAME* a = c->NPC_F_MPI_MON_Camera_GetMediaFrame(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tHead.dwMediaType, 1u);
  c->NPC_F_MPI_MON_Camera_ReleaseFrameData(a);
  _NPC_S_MPI_MON_MEDIA_FRAME* v = c->NPC_F_MPI_MON_Camera_GetMediaFrame(1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->iMediaDataLen, 3);
  EXPECT_EQ(v->tHead.dwWidth, 352u);
  EXPECT_EQ(v->tHead.dwDataLen, 3u);
  c->NPC_F_MPI_MON_Camera_ReleaseFrameData(v);
  c->NPC_F_MPI_MON_Camera_ReleaseFrameData(c->NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(0));

  // A lambda handed over as a plain function pointer cannot capture, so the counter is static. Its
  // address doubles as the user value, to check that it comes back unchanged.
  static std::atomic<int> seen{0};
  c->NPC_F_MPI_MON_Camera_SetMediaStreamCallback(
      [](void* user, const _NPC_S_MON_MEDIA_FRAME_HEAD* h, const NPC_BYTE*, NPC_INT len) {
        if (user == &seen && h->dwDataLen == NPC_DWORD(len)) ++seen;
      },
      &seen);
  Video();
  EXPECT_EQ(seen.load(), 1);
  // With a callback set, the frame does not go to the list as well.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0), 0);
}

TEST_F(CameraTest, MediaSelectorLeavesOutTheOtherKind) {
  struct Case {
    NPC_INT selector;
    int video, audio;  // frames queued of 3 video and 3 audio
  };
  for (Case k : {Case{0, 3, 3}, Case{1, 3, 0}, Case{2, 0, 3}}) {
    SCOPED_TRACE(k.selector);
    auto c = Connected();
    ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, k.selector), 0);
    for (int i = 0; i < 3; ++i) {
      Video();
      fake.Media(0, 0, npc::test::FrameHead(1), {9, 9});
    }
    EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), k.video);
    EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), k.audio);
    // The next round builds another camera on the same fake layer, so this one is disconnected
    // first.
    c->NPC_F_MPI_MON_Camera_Disconnect();
  }
}

TEST_F(CameraTest, VideoOnlyPlayIsWatchedOnVideoAlone) {
  auto c = Connected();
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  Video();
  // Audio keeps coming, video stops: the gap rule still fires.
  for (int s = 0; s < 15; ++s) {
    npc::Clock::Advance(1000);
    // Selector 1 drops these audio frames. If they still renewed the time of the last frame, the
    // gap would stay at one second and the stopped video would go unnoticed.
    fake.Media(0, 0, npc::test::FrameHead(1), {9});
    fake.Timer();
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
}

TEST_F(CameraTest, UnreadAudioNeverTakesTheRoomOfVideo) {
  auto c = Playing();
  // Far more audio than the list holds, nobody reading: the oldest audio
  // goes, and video still finds room.
  const int audioSent = 3 * NPC_D_VPI_NXTP_FRAME_LIST_SIZE;
  for (int i = 0; i < audioSent; ++i) {
    // Each audio frame gets its index as time stamp, so the test can tell which frames were kept.
    Bytes head = npc::test::FrameHead(1);
    npc::WrLe32(head.data() + 4, NPC_DWORD(i));  // word 1: the time stamp
    fake.Media(0, 0, head, {1, 2});
  }
  for (int i = 0; i < 100; ++i) Video();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), 100);
  // Audio has a cap of its own inside the list, which is what leaves room for the 100 video
  // frames.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), NPC_D_VPI_NXTP_AUDIO_FRAME_CAP);
  _NPC_S_MPI_MON_MEDIA_FRAME* a = c->NPC_F_MPI_MON_Camera_GetMediaFrame(2);
  ASSERT_NE(a, nullptr);
  // Of n frames numbered from 0 the last k are kept, so the oldest one left has number n - k.
  EXPECT_EQ(a->tHead.dwTimeStamp, NPC_DWORD(audioSent - NPC_D_VPI_NXTP_AUDIO_FRAME_CAP))
      << "the newest audio is kept";
  c->NPC_F_MPI_MON_Camera_ReleaseFrameData(a);
}

TEST_F(CameraTest, AlarmsGoToTheListOrTheCallback) {
  auto c = Playing();
  // In this record the camera's id is at offset 0, the alarm type at 4, the parameter at 20 and
  // the text from 24. The zero bytes behind the text end it.
  Bytes rec(96, 0);
  npc::WrLe32(rec.data(), fake.CameraId());
  npc::WrLe32(rec.data() + 4, 2);
  npc::WrLe32(rec.data() + 20, 77);
  std::memcpy(rec.data() + 24, "motion", 6);
  fake.Alarm(rec);
  _NPC_S_MPI_MON_ALARM_DATA* a = c->NPC_F_MPI_MON_Camera_GetAlarmInfo(0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->tHead.sDevId, "ZV0001");
  EXPECT_EQ(a->tHead.dwAlarmType, 2u);
  EXPECT_EQ(a->tHead.dwAlarmParam, 77u);
  EXPECT_STREQ(a->pAlarmText, "motion");
  // The length counts the terminating zero: 6 letters and 1.
  EXPECT_EQ(a->iAlarmTextLen, 7);
  c->NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(a);
  static int got = 0;
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SetAlarmCallback(
                [](void*, const _NPC_S_MPI_MON_ALARM_HEAD* h, const NPC_CHAR* t, NPC_INT len) {
                  if (h->dwAlarmType == 2 && len == NPC_INT(std::strlen(t)) + 1) ++got;
                },
                nullptr),
            1);
  fake.Alarm(rec);
  EXPECT_EQ(got, 1);
  // The alarm went to the callback and was not stored in the list too.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetAlarmInfo(0), nullptr);

  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StartGetAlarmInfo(), 1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_CheckAlarmState(), 1);
  fake.Queue(0x241, Reply{0, 2009, {}});
  // For these calls 0 means failure and 1 success. Though the device refuses the stop, the camera
  // no longer counts its alarms as on.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StopGetAlarmInfo(), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_CheckAlarmState(), 0);
  EXPECT_EQ(LastCode(*c), 133);
}

TEST_F(CameraTest, PortDataKeepsATerminatingZero) {
  auto c = Connected();
  fake.Port({'a', 'b'});
  _NPC_S_MPI_MON_P2PPORT_DATA* p = c->NPC_F_MPI_MON_Camera_GetP2pPortData(0);
  ASSERT_NE(p, nullptr);
  // Two bytes came in and the length says 3, because the added zero is counted. A reader of binary
  // data has to take one off.
  EXPECT_EQ(p->iDataLen, 3);
  EXPECT_EQ(p->pData[2], 0);
  c->NPC_F_MPI_MON_Camera_ReleaseP2pPortBuf(p);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SendP2PPortData(reinterpret_cast<const NPC_BYTE*>("xyz"), 3, 77), 0);
  auto sent = fake.CallsOf(0x2A3);
  ASSERT_EQ(sent.size(), 1u);
  // The data is sent without waiting for an answer, so the return value tells only whether the
  // layer took it. The caller's 77 is passed on as the wait.
  EXPECT_TRUE(sent[0].noWait);
  EXPECT_EQ(sent[0].waitMs, 77);
  EXPECT_EQ(sent[0].body, NPC_F_MPI_MON_OB_P2pPortData(fake.CameraId(),
                                                      reinterpret_cast<const NPC_BYTE*>("xyz"), 3));
  fake.SetSendOk(false);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SendP2PPortData(nullptr, -1, 0), 1);
  EXPECT_EQ(LastCode(*c), 1);
}

// ---------------------------------------------------------------- talk, media control

TEST_F(CameraTest, TalkNeedsLivePlayAndCarriesItsFormat) {
  auto c = Connected();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_StartTalk(30, 16, 8000), 107);
  EXPECT_EQ(LastText(*c), "Start talk failure, reason: No open Preview.");
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
  // Talk is refused until a live play runs, even on a connected camera.
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_StartTalk(30, 16, 8000), 0);
  EXPECT_EQ(c->iTalkState.load(), 1);
  // The order of the format values changes: StartTalk takes bits and then rate, the start order's
  // body takes rate and then bits, and the data body below takes bits first again.
  EXPECT_EQ(fake.CallsOf(0x230)[0].body, NPC_F_MPI_MON_OB_StartTalk(fake.CameraId(), 30, 8000, 16));
  const NPC_BYTE pcm[4] = {1, 2, 3, 4};
  // No format is given here, so the camera repeats the one from StartTalk in each data order. A
  // wait of 0 becomes 1000.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SendVocData(1234, pcm, 4, 0), 0);
  auto voc = fake.CallsOf(0x2A0);
  ASSERT_EQ(voc.size(), 1u);
  EXPECT_TRUE(voc[0].noWait);
  EXPECT_EQ(voc[0].waitMs, 1000);
  EXPECT_EQ(voc[0].body, NPC_F_MPI_MON_OB_TalkData(fake.CameraId(), 1234, 30, 16, 8000, pcm, 4));
  c->NPC_F_MPI_MON_Camera_StopTalk();
  EXPECT_EQ(c->iTalkState.load(), 0);
}

TEST_F(CameraTest, MediaControlArgumentsAndOrder) {
  auto c = Playing();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_CtrlMediaStream(1, 3), 107);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_CtrlMediaStream(1, 2), 0);
  // The first recorded order is the accepted one, so the refused call above sent nothing.
  EXPECT_EQ(fake.CallsOf(0x250)[0].body, NPC_F_MPI_MON_OB_IdWord2(fake.CameraId(), 1, 2));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_OnlyIFrame(2), 107);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_OnlyIFrame(1), 0);
  // A bad channel gives 12, whereas bad arguments of the two calls above give 107.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SwitchChannel(-2, 0), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SwitchChannel(3, 1), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_PtzControl(21, 1, 2, 3), 0);
  EXPECT_EQ(fake.CallsOf(0x212)[0].body, NPC_F_MPI_MON_OB_Ptz(fake.CameraId(), 21, 1, 2, 3));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RequForceIFrame(), 0);
  EXPECT_TRUE(fake.CallsOf(0x213)[0].noWait);
  fake.SetSendOk(false);
  // This order does not wait for an answer, so the only failure the caller can learn of is that it
  // could not be sent.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RequForceIFrame(), 109);
}

TEST_F(CameraTest, ChannelStreamAnswerMustBe8Bytes) {
  auto c = Connected();
  NPC_INT ch = -1, st = -1;
  // One word carries both numbers, the stream in the upper 16 bits and the channel in the lower:
  // 65536 + 5 gives stream 1 and channel 5.
  fake.Queue(0x215, Reply{0, 0, NPC_F_MPI_MON_OB_IdWord(fake.CameraId(), (1u << 16) | 5)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_QueryChannelStreamNo(&ch, &st), 0);
  EXPECT_EQ(ch, 5);
  EXPECT_EQ(st, 1);
  // A longer answer is refused too, and its start is not used.
  fake.Queue(0x215, Reply{0, 0, Bytes(12, 0)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_QueryChannelStreamNo(&ch, &st), 6);
  EXPECT_EQ(LastCode(*c), 6);
}

TEST_F(CameraTest, QualityOperationsReturnTheirOwnCodes) {
  auto c = Make();
  _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST l{};
  NPC_INT level = 0;
  // These calls return small codes of their own: 1 for no connection, 2 for no play, 3 for a
  // failed order and 5 for an answer of the wrong length. The general code is found in the last
  // error. A refusal by the device, as at the end of this test, does return its translated code.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetVideoQualityCapList(&l), 1);
  EXPECT_EQ(LastCode(*c), 107);
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Connect(0), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(&level), 2);
  EXPECT_EQ(LastCode(*c), 109);
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
  fake.Queue(0x218, Reply{252, 0, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SetVideoQualityLevel(3), 3);
  EXPECT_EQ(LastCode(*c), 6);
  fake.Queue(0x217, Reply{0, 0, Bytes(12, 0)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(&level), 5);
  fake.Queue(0x217, Reply{0, 0, NPC_F_MPI_MON_OB_IdWord(1, 4)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(&level), 0);
  EXPECT_EQ(level, 4);
  // The answer has 4 bytes of id, 4 of count and room for eight entries of 28 bytes: 8 + 8 * 28 =
  // 232. An entry starts with its name and has its value at offset 16, so 8 + 28 + 16 = 52 is the
  // value of the second.
  Bytes cap(232, 0);
  npc::WrLe32(cap.data() + 4, 2);
  std::memcpy(cap.data() + 8, "HD", 2);
  npc::WrLe32(cap.data() + 8 + 28 + 16, 99);
  fake.Queue(0x216, Reply{0, 0, cap});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetVideoQualityCapList(&l), 0);
  EXPECT_EQ(l.iNum, 2);
  EXPECT_STREQ(l.tLevels[0].sName, "HD");
  EXPECT_EQ(l.tLevels[1].dwValue, 99u);
  fake.Queue(0x216, Reply{0, 2016, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetVideoQualityCapList(&l), 141);
}

// ---------------------------------------------------------------- search

Bytes Page(const Bytes& request, int count, int startHour) {
  // Builds a search answer: the request's own bytes with the count written at offset 32, then
  // entries of 172 bytes. Only the name and the end time are filled in, the end time being what
  // paging goes by.
  Bytes a = request;
  npc::WrLe32(a.data() + 32, NPC_DWORD(count));
  for (int i = 0; i < count; ++i) {
    Bytes e(172, 0);
    std::string name = "file" + std::to_string(startHour) + "_" + std::to_string(i);
    std::memcpy(e.data(), name.data(), name.size());
    // Entries of one minute each from startHour:00, the end time at +152.
    npc::WrLe16(e.data() + 152, 2024);
    npc::WrLe16(e.data() + 154, 1);
    e[156] = 1;
    // Entry i ends i + 1 minutes after the start hour. The last of 64 ends after 64 minutes: 64 /
    // 60 = 1 hour and 64 % 60 = 4 minutes, so 01:04 for start hour 0.
    e[157] = NPC_BYTE(startHour + (i + 1) / 60);
    e[158] = NPC_BYTE((i + 1) % 60);
    a.insert(a.end(), e.begin(), e.end());
  }
  return a;
}

int CountList(NPC_C_VPI_NXTP_Camera& c, NPC_HANDLE list) {
  int n = 0;
  _NPC_S_MPI_MON_REC_FILE r;
  // Going back to the first record lets a list be counted again, wherever it was left.
  c.NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(list);
  while (c.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &r)) ++n;
  return n;
}

TEST_F(CameraTest, SearchPagesForTheVendorsThatPage) {
  for (NPC_DWORD vendor : {1009u, 2060u, 2020u}) {
    auto c = Connected(vendor);
    int page = 0;
    fake.Handle(0x220, [&page](const Bytes& req) {
      // A page of 64 records counts as full and makes the camera ask again, while the 10 of the
      // third page end the search: 64 + 64 + 10 = 138. The pages start at hours 0, 2 and 4, so
      // each ends later than the one before.
      int n = page == 2 ? 10 : 64;
      return Reply{0, 0, Page(req, n, 2 * page++)};
    });
    _NPC_S_TD_DATE_TIME s = T(2024, 1, 1, 0, 0, 0), e = T(2024, 1, 2, 0, 0, 0);
    NPC_HANDLE list = c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0xFF);
    ASSERT_NE(list, nullptr);
    auto reqs = fake.CallsOf(0x220);
    // This vendor is asked once, and a full page is then taken as the whole result.
    if (vendor == 2020) {
      EXPECT_EQ(CountList(*c, list), 64);
      EXPECT_EQ(reqs.size(), 1u);
    } else {
      EXPECT_EQ(CountList(*c, list), 138);
      ASSERT_EQ(reqs.size(), 3u);
      // The second page starts where the first page's last record ends.
      EXPECT_EQ(reqs[1].body[4 + 5], 1);   // hour
      EXPECT_EQ(reqs[1].body[4 + 6], 4);   // minute
      EXPECT_EQ(reqs[1].body, NPC_F_MPI_MON_OB_QueryRecFile(
                                  fake.CameraId(), T(2024, 1, 1, 1, 4, 0), e, 0xFF));
    }
    c->NPC_F_MPI_MON_Camera_SearchColl_Release(list);
    // The camera is destroyed before the calls are cleared, so nothing it sends at its end is
    // counted for the next vendor.
    c.reset();
    fake.ClearCalls();
  }
}

TEST_F(CameraTest, SearchStopsOnARepeatedPageAndOnFailures) {
  auto c = Connected();
  // The same page comes back whatever start is asked for. Both pages end at 01:04, so the second
  // brings the search no further, and without a stop there it would go on for ever. The records of
  // the second page are still in the list, hence 128.
  fake.Handle(0x220, [](const Bytes& req) { return Reply{0, 0, Page(req, 64, 0)}; });
  _NPC_S_TD_DATE_TIME s = T(2024, 1, 1, 0, 0, 0), e = T(2024, 1, 2, 0, 0, 0);
  NPC_HANDLE list = c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(CountList(*c, list), 128);  // the repeat ends the search
  EXPECT_EQ(fake.CallsOf(0x220).size(), 2u);
  c->NPC_F_MPI_MON_Camera_SearchColl_Release(list);

  // A page that fails after a good one keeps what was collected; a first
  // page that fails gives null; an empty answer is an empty list.
  fake.ClearCalls();
  // The counter lives inside the lambda, which therefore has to be mutable: the first call gives a
  // full page and later ones fail in the layer.
  fake.Handle(0x220, [n = 0](const Bytes& req) mutable {
    return n++ == 0 ? Reply{0, 0, Page(req, 64, 0)} : Reply{251, 0, {}};
  });
  list = c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(CountList(*c, list), 64);
  c->NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  fake.Handle(0x220, [](const Bytes&) { return Reply{0, 2008, {}}; });
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0), nullptr);
  EXPECT_EQ(LastCode(*c), 8);
  fake.Handle(0x220, [](const Bytes& req) {
    Bytes a = Page(req, 2, 0);
    // The count says two entries but the last is one byte short. The whole page is refused with
    // 19, even though its first entry is complete.
    a.resize(a.size() - 1);  // claims more than it holds
    return Reply{0, 0, a};
  });
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0), nullptr);
  EXPECT_EQ(LastCode(*c), 19);
  fake.Handle(0x220, [](const Bytes& req) { return Reply{0, 0, Page(req, 0, 0)}; });
  list = c->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&s, &e, 0);
  // Null means failure, while an empty list is a real handle that still has to be released.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(CountList(*c, list), 0);
  c->NPC_F_MPI_MON_Camera_SearchColl_Release(list);
}

TEST_F(CameraTest, FileQueryAndRanges) {
  auto c = Connected();
  fake.Handle(0x303, [](const Bytes& req) {
    // The answer repeats the request, with the count at offset 64, and adds entries of 224 bytes.
    // Their record kind is at 140 and the start time at 148.
    Bytes a = req;
    npc::WrLe32(a.data() + 64, 2);
    for (int i = 0; i < 2; ++i) {
      Bytes e(224, 0);
      npc::WrLe32(e.data() + 140, NPC_DWORD(i + 1));  // record kind
      npc::WrLe16(e.data() + 148, 2024);              // start year
      a.insert(a.end(), e.begin(), e.end());
    }
    return Reply{0, 0, a};
  });
  const NPC_BYTE codes[] = {1, 2};
  _NPC_S_TD_DATE_TIME s = T(2024, 1, 1, 0, 0, 0), e = T(2024, 1, 2, 0, 0, 0);
  NPC_HANDLE list = c->NPC_F_MPI_MON_Camera_QueryFileTimeRange(1, 0, 0, 1, codes, 2, &s, &e);
  ASSERT_NE(list, nullptr);
  _NPC_S_MON_FILE_RANGE_INFO r;
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(list, &r), 1);
  EXPECT_EQ(r.dwRecordKind, 1u);
  EXPECT_EQ(r.tStartTime.usYear, 2024);
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(list, &r), 1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(list, &r), 0);
  // After the end was reached, the list can be read from the start again.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_FileList_MoveFirst(list), 1);
  _NPC_S_MON_FILE_HEAD_INFO f;
  // One list serves both readers: the same entry can be read as a range or as a file.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_FileList_GetNextFile(list, &f), 1);
  c->NPC_F_MPI_MON_Camera_FileList_Release(list);
  EXPECT_EQ(fake.CallsOf(0x303)[0].body,
            NPC_F_MPI_MON_OB_QueryFile(fake.CameraId(), 1, 0, 0, 1, codes, 2, s, e));
}

// ---------------------------------------------------------------- downloads

Reply DownAnswer(const Bytes& req, NPC_DWORD id) {
  // Builds the answer to a download's start: the request again, with the id the device chose at
  // offset 160.
  Bytes a = req;
  npc::WrLe32(a.data() + 160, id);
  return Reply{0, 0, a};
}

TEST_F(CameraTest, FourDownloadsAndAFifthThatFailsLocally) {
  auto c = Connected();
  NPC_DWORD next = 100;
  fake.Handle(0x260, [&next](const Bytes& req) { return DownAnswer(req, next++); });
  NPC_DWORD ids[5] = {};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("f.h264", 0, nullptr, nullptr, &ids[i]), 1);
  EXPECT_EQ(fake.CallsOf(0x260)[0].waitMs, 60000);
  // The camera keeps at most four downloads. The limit is found only after the device has
  // answered, so the call fails with 0 although the id was filled in.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("f.h264", 0, nullptr, nullptr, &ids[4]), 0);
  EXPECT_EQ(ids[4], 104u);  // the device accepted it
  EXPECT_EQ(LastCode(*c), 1);
  EXPECT_EQ(LastText(*c), "Start download file create down fail.");

  // Interleaved events land in the right records.
  for (int round = 0; round < 3; ++round)
    for (int i = 3; i >= 0; --i)
      fake.Media(2, ids[i], npc::test::FrameHead(0), Bytes(size_t(i + 1), NPC_BYTE(i)));
  fake.Media(2, 999, npc::test::FrameHead(0), {1});  // nobody's: dropped
  // Event kind 2 sets a download's state and kind 3 its percentage. Both carry the id, so the
  // other downloads stay as they were.
  fake.State(2, ids[1], 3, nullptr);
  fake.State(3, ids[1], 55, nullptr);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_QueryDownState(ids[1]), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(ids[1]), 55);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(ids[0]), 0);
  // An unknown id gives 0, just as a percentage not yet reported does.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_QueryDownState(999), 0);
  // Download i was sent three frames of i + 1 bytes with the value i, so a frame in the wrong
  // record shows by length and content.
  for (int i = 0; i < 4; ++i)
    for (int round = 0; round < 3; ++round) {
      _NPC_S_MPI_MON_MEDIA_FRAME* f = c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(ids[i], 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->iMediaDataLen, i + 1);
      EXPECT_EQ(f->pMediaData[0], i);
      c->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
  // Null stands both for a download with nothing waiting and for an unknown id, so it does not
  // tell a reader that the download is over.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(ids[0], 0), nullptr);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(999, 0), nullptr);

  // Stopping frees the slot even when the device refuses.
  fake.Queue(0x261, Reply{0, 2014, {}});
  c->NPC_F_MPI_MON_Camera_RecFile_StopDown(ids[2]);
  EXPECT_EQ(fake.CallsOf(0x261)[0].body, NPC_F_MPI_MON_OB_IdWord(fake.CameraId(), ids[2]));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(ids[2], 0), nullptr);
  // This start works because the stop above freed one of the four places.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("g.h264", 0, nullptr, nullptr, &ids[4]), 1);
  _NPC_S_TD_DATE_TIME s = T(2024, 1, 1, 0, 0, 0);
  // As with playback, a time range without its end is refused. The call returns 0 and the reason,
  // 12, is in the last error.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("g.h264", 1, &s, nullptr, &ids[4]), 0);
  EXPECT_EQ(LastCode(*c), 12);
}

// The device may send a download's first chunks (even all of a short file)
// before the start's answer has come back to the caller.
TEST_F(CameraTest, WhatComesBeforeTheStartsAnswerIsKeptForItsDownload) {
  auto c = Connected();
  Bytes head = npc::test::FrameHead(0);
  // The events are fired from inside the order, when the caller cannot know the id yet. The camera
  // has to hold them by id and hand them over once the answer names 7.
  fake.Handle(0x260, [&](const Bytes& req) {
    fake.Media(2, 7, head, Bytes{1});
    fake.Media(2, 8, head, Bytes{9});  // another download's: not this one's
    fake.Media(2, 7, head, Bytes{2, 2});
    fake.State(2, 7, 3, nullptr);
    fake.State(3, 7, 100, nullptr);
    return DownAnswer(req, 7);
  });
  NPC_DWORD id = 0;
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("f", 0, nullptr, nullptr, &id), 1);
  ASSERT_EQ(id, 7u);
  // Frame n has n bytes of the value n, so this loop checks that the held frames keep their order.
  for (int n = 1; n <= 2; ++n) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(7, 0);
    ASSERT_NE(f, nullptr) << "frame " << n;
    EXPECT_EQ(f->iMediaDataLen, n);
    EXPECT_EQ(f->pMediaData[0], n);
    c->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(7, 0), nullptr);
  // State and percentage that came early are handed over as well, not just the frames.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_QueryDownState(7), 3);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(7), 100);

  // What was held for an id no start claimed is gone once no start is under
  // way, and nothing is held while none is.
  fake.Media(2, 8, head, Bytes{9});
  fake.Handle(0x260, [](const Bytes& req) { return DownAnswer(req, 8); });
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("g", 0, nullptr, nullptr, &id), 1);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(8, 0), nullptr);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_QueryDownState(8), 0);
}

TEST_F(CameraTest, WhatIsHeldBeforeTheStartsAnswerHasAByteBound) {
  auto c = Connected();
  Bytes head = npc::test::FrameHead(0);
  const size_t piece = size_t(256) << 10;
  // Eight pieces more than the bound has room for, so some must be dropped.
  const size_t sent = NPC_D_VPI_NXTP_EARLY_DOWN_BYTES / piece + 8;
  fake.Handle(0x260, [&](const Bytes& req) {
    // Each piece is filled with its own number, which shows later which ones were kept.
    for (size_t i = 0; i < sent; ++i) fake.Media(2, 7, head, Bytes(piece, NPC_BYTE(i)));
    return DownAnswer(req, 7);
  });
  NPC_DWORD id = 0;
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("f", 0, nullptr, nullptr, &id), 1);
  // After the start, frames go straight to the download again.
  fake.Media(2, 7, head, Bytes{0xEE});
  size_t kept = 0;
  while (_NPC_S_MPI_MON_MEDIA_FRAME* f = c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(7, 0)) {
    // The one-byte frame was sent after the start had returned. Its length tells it from the large
    // pieces, and its arrival shows that a full hold does not block the download afterwards.
    if (f->iMediaDataLen == 1) {
      EXPECT_EQ(f->pMediaData[0], 0xEE);
    } else {
      // When the bound is reached the new pieces are refused and the old ones stay, so the file's
      // beginning has no gap. Unread live audio works the other way round and loses its oldest
      // frames.
      EXPECT_EQ(f->pMediaData[0], NPC_BYTE(kept)) << "the oldest are kept, in order";
      ++kept;
    }
    c->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept * piece, NPC_D_VPI_NXTP_EARLY_DOWN_BYTES);
  EXPECT_LT(kept, sent);
}

TEST_F(CameraTest, StopDownWhileFramesArrive) {
  // The threads need time that really passes, for example for the reader's wait of 1, which a
  // manual clock would not give.
  npc::Clock::UseReal();
  auto c = Connected();
  // Every round gets the same id, so each start relies on the stop of the round before having
  // removed it.
  fake.Handle(0x260, [](const Bytes& req) { return DownAnswer(req, 7); });
  for (int round = 0; round < 20; ++round) {
    NPC_DWORD id = 0;
    ASSERT_EQ(c->NPC_F_MPI_MON_Camera_RecFile_StartDown("f", 0, nullptr, nullptr, &id), 1);
    std::atomic<bool> run{true};
    std::thread worker([&] {
      Bytes head = npc::test::FrameHead(0);
      while (run.load()) fake.Media(2, 7, head, Bytes(64, 1));
    });
    std::thread reader([&] {
      for (int i = 0; i < 50; ++i)
        c->NPC_F_MPI_MON_Camera_ReleaseFrameData(c->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(7, 1));
    });
    // The stop runs while one thread adds frames to this download and another takes them. Nothing
    // is compared: the test passes if no thread crashes or hangs. The reader also hands null to
    // the release call when no frame was there, so that call must accept it.
    c->NPC_F_MPI_MON_Camera_RecFile_StopDown(id);
    // The reader ends by itself after 50 tries, but the worker needs its flag cleared before the
    // join. Both are gone before the next start, so no old thread feeds the new download.
    reader.join();
    run.store(false);
    worker.join();
  }
}

// ---------------------------------------------------------------- device management

TEST_F(CameraTest, ConfigurationData) {
  auto c = Connected();
  NPC_BYTE* data = nullptr;
  NPC_INT len = 0;
  // A length without data is refused before an order is sent.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetConfig(1, nullptr, 3, &data, &len), 12);
  fake.Handle(0x270, [](const Bytes& req) {
    // The answer repeats the first 12 bytes of the request, and the configuration is what follows
    // them.
    Bytes a(req.begin(), req.begin() + 12);
    a.insert(a.end(), {'c', 'f', 'g'});
    return Reply{0, 0, a};
  });
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_GetConfig(5, &data, &len), 0);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(data, "cfg", 3), 0);
  c->NPC_F_MPI_MON_Camera_ReleaseBuf(data);
  c->NPC_F_MPI_MON_Camera_ReleaseBuf(nullptr);
  fake.Handle(0x270, [](const Bytes& req) { return Reply{0, 0, Bytes(req.begin(), req.begin() + 12)}; });
  // An answer with nothing behind those 12 bytes is an error, not an empty configuration.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetConfig(5, &data, &len), 9);
  EXPECT_EQ(LastText(*c), "Config data len error.");
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SetConfig(5, reinterpret_cast<const NPC_BYTE*>("xy"), 2), 0);
  EXPECT_EQ(fake.CallsOf(0x271)[0].body,
            NPC_F_MPI_MON_OB_IdWordData(fake.CameraId(), 5, true,
                                        reinterpret_cast<const NPC_BYTE*>("xy"), 2));
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_ImportConfig(nullptr, 4), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_ImportConfig(reinterpret_cast<const NPC_BYTE*>("abc"), 3), 0);
  // An exported configuration starts after 8 bytes, not 12, so this answer holds the single byte
  // E.
  fake.Queue(0x274, Reply{0, 0, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'E'}});
  ASSERT_EQ(c->NPC_F_MPI_MON_Camera_ExportConfig(&data, &len), 0);
  EXPECT_EQ(len, 1);
  c->NPC_F_MPI_MON_Camera_ReleaseBuf(data);
  fake.Queue(0x290, Reply{0, 2016, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_CallCustomFunc(9, nullptr, 0, &data, &len), 141);
  EXPECT_EQ(LastText(*c), "Custom: Not support operate.");
}

TEST_F(CameraTest, UsersAndAnswersCopiedBack) {
  auto c = Connected();
  // The list has room for 64 values, which is the most the call writes.
  NPC_DWORD rights = 0, list[64];
  NPC_INT count = 0;
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetUserPop("", &rights, &count, list), 12);
  // An answer of 296 zero bytes is refused for its format, with 19.
  fake.Queue(0x287, Reply{0, 0, Bytes(296, 0)});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetUserPop("bob", &rights, &count, list), 19);
  EXPECT_EQ(LastText(*c), "Get user pop: resp msg format error.");
  Bytes pop = NPC_F_MPI_MON_OB_UserPop(1, "bob", 0x33, 0, nullptr);
  // The answer claims 70 values. The count is cut to 64, so the caller's array is not overrun.
  npc::WrLe32(pop.data() + 40, 70);
  fake.Queue(0x287, Reply{0, 0, pop});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_GetUserPop("bob", &rights, &count, list), 0);
  EXPECT_EQ(rights, 0x33u);
  EXPECT_EQ(count, 64);
  // The same limit holds when sending: 65 is refused, while a count of 0 may come without a list.
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_AddUser("bob", "pw", 1, 65, nullptr), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_AddUser("bob", "pw", 1, 0, nullptr), 0);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_DeleteUser(nullptr), 12);
  // A negative layer result also becomes code 6, with the number kept in the text.
  fake.Queue(0x286, Reply{-3, 0, {}});
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_DeleteUser("bob"), 6);
  EXPECT_EQ(LastText(*c), "Delete user: fail, ret: -3.");

  Bytes ver(28, 0);
  // The first version word is at offset 4 and the last value at 24. Outputs the caller does not
  // want may be null and are skipped.
  npc::WrLe16(ver.data() + 4, 2);
  npc::WrLe32(ver.data() + 24, 0xBEEF);
  fake.Queue(0x299, Reply{0, 0, ver});
  NPC_WORD v1 = 0;
  NPC_DWORD w4 = 0;
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_QueryDevVerInfo(&v1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, &w4),
            0);
  EXPECT_EQ(v1, 2);
  EXPECT_EQ(w4, 0xBEEFu);
  Bytes up = NPC_F_MPI_MON_OB_RequUpgrade(1, 0, 0, 0);
  // The device's upgrade id is read from offset 12 of the answer. The file data sent later is
  // given this id.
  npc::WrLe32(up.data() + 12, 31);
  fake.Queue(0x29A, Reply{0, 0, up});
  NPC_DWORD upId = 0;
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_RequestUpgrade(1, 2, 3, &upId), 0);
  EXPECT_EQ(upId, 31u);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_SendUpgradeFileData(31, nullptr, 0), 12);
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_DevReboot(), 0);
  EXPECT_EQ(fake.CallsOf(0x297).size(), 1u);
  c->NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(c->NPC_F_MPI_MON_Camera_DevClose(), 107);
  EXPECT_EQ(LastText(*c), "CloseDev: no connect camera.");
}

TEST(CameraFactory, ChoosesTheBackEndByMode) {
  NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_PR_NewCamera(
      2, nullptr, nullptr, nullptr, "ZV0123456789012345678901234567890123456789", 1009, "u", "p",
      "VendorId=1009", 1, 0, 0);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->iConnMode, 2);
  // The id given has 42 characters. The camera keeps the first 31 and a terminating zero.
  EXPECT_EQ(std::strlen(cam->sDevId), 31u);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_CheckRecordState(), 1);
  NPC_F_MPI_MON_DestroyCamera(nullptr, cam);
  // An unsupported mode gives null, so the caller has to check before use. Destroying null, below,
  // does nothing.
  EXPECT_EQ(NPC_F_MPI_MON_PR_NewCamera(3, nullptr, nullptr, nullptr, "x", 1009, "", "", "", 1, 0, 0),
            nullptr);
  NPC_F_MPI_MON_DestroyCamera(nullptr, nullptr);
}

}  // namespace

namespace {

TEST(CameraWithoutBus, EveryCallFailsCleanly) {
  NPC_C_VPI_NXTP_Camera c(nullptr, "ZV0001", 1009, "u", "p", "VendorId=1009", 1, 0, 0);
  // The same code as when the record cannot be created.
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_Connect(0), 4);
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_GetState(), 0);
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_Play(0, 0), 107);
  // The reading calls work without a bus and report that nothing is there, so a reader's loop
  // needs no special case.
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_GetMediaFrame(0), nullptr);
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_GetResidualFrameNum(0), 0);
  // Sending reports 1, which is a failure for this call although the alarm and download calls use
  // 1 for success.
  EXPECT_EQ(c.NPC_F_MPI_MON_Camera_SendVocData(0, nullptr, 0, 0), 1);
}

}  // namespace
