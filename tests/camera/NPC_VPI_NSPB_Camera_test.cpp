// The stream-server camera against tests/peers/stream_server.py on loopback,
// in a private network namespace: the connect results, the fallback server,
// link loss, the media watchdog on the manual clock, the frame caps, live
// H.264 from ffmpeg counted by ffprobe, and downloads cut at random pull
// boundaries reassembled byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/camera/NPC_VPI_NSPB_Camera.h"
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/BusyLoop.h"
#include "tests/support/ClockWatchdog.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

// Returns standard output and drops the exit status, so callers judge a command by its text or by
// the file it left. If the pipe can't be opened the result is empty.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A missing file gives an empty string, which is what the size checks on the clip rely on. Binary
// mode keeps the bytes unchanged.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before a tool
// is started on it.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Fetches text and code in one call. The code is optional, and the zeroed buffer gives an empty
// string when nothing is written to it.
std::string LastError(NPC_I_MPI_MON_Camera& cam, NPC_INT* code = nullptr) {
  char text[512] = {};
  NPC_INT c = cam.NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text);
  if (code) *code = c;
  return text;
}

// Polls cond in real time up to ms (what the other thread does is not
// bounded by the clock).
template <class F>
bool Eventually(F cond, int ms = 10000) {
  // Uses steady_clock directly, so the wait still ends when a test has switched Clock to manual.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return cond();
}

// GoogleTest builds a new fixture for each test, so the scratch directory and clip are made afresh
// on the first Clip() call and not shared between tests.
class NspbCamera : public ::testing::Test {
 protected:
  void SetUp() override { NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE); }
  // Runs even after a failed ASSERT left the test early, so a manual clock can't leak into the
  // next test.
  void TearDown() override { Clock::UseReal(); }

  // Gives a camera that is not yet connected and, by default, has no second server. The text
  // "conn=text" has nine characters, which the server reports as conn_len=9. mediaSec is the
  // allowed gap between frames, 15 s unless given.
  static std::unique_ptr<NPC_C_VPI_NSPB_Camera> Make(int port, const std::string& addr2 = "",
                                                     int port2 = 0, NPC_INT mediaSec = 15) {
    auto cam = std::make_unique<NPC_C_VPI_NSPB_Camera>("127.0.0.1", NPC_USHORT(port), addr2.c_str(),
                                                       NPC_USHORT(port2), 1, 5000, mediaSec);
    cam->NPC_F_MPI_MON_Camera_SetBaseFields(3, 1009, nullptr, nullptr, "SRVDEV1", "conn=text");
    return cam;
  }
  // A 2 s clip of 320x240 from ffmpeg with libx264 (50 frames).
  std::string Clip() {
    if (!clip_.empty()) return clip_;
    dir_ = MakeScratchDir("nspb_camera");
    // The path is set before ffmpeg runs, so it comes back even if encoding failed; tests
    // therefore check the file's size before they use it.
    clip_ = dir_ + "/clip.h264";
    // 25 frames a second for 2 s make the 50 frames counted later. Without B-frames, the stream
    // order is also the display order.
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
          "-g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip_);
    return clip_;
  }
  std::string dir_;
  std::string clip_;
};

// The camera turns the server's result into its own code and text. Results with a row of their own
// get a fixed text; 9 stands for the rest, which give code 7 with the number in the text.
TEST_F(NspbCamera, ConnectResultTable) {
  struct Row {
    int serverResult;
    NPC_INT code;
    const char* text;
  } rows[] = {
      {0, 0, ""},
      {3, 101, "Connect camera fail, userid error."},
      {4, 102, "Connect camera fail, pwd error."},
      {5, 103, "Connect camera fail, user or pwd error."},
      {33, 113, "Connect camera fail, Account has been logged."},
      {9, 7, "Connect camera fail, ret is 9."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.serverResult);
    PeerProcess srv("stream_server.py", {"--connect-result", std::to_string(r.serverResult),
                                         "--cam-id", "4242"});
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), r.code);
    EXPECT_TRUE(srv.WaitForLine("CONNECT dev=SRVDEV1 vendor=1009 conn_len=9", 3000));
    if (r.code == 0) {
      EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 2);
      EXPECT_EQ(cam->ServerCameraId(), 4242u);
      // A second Connect is refused and leaves the camera disconnected.
      EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 105);
      EXPECT_EQ(LastError(*cam), "Connected.");
    } else {
      NPC_INT code = 0;
      EXPECT_EQ(LastError(*cam, &code), r.text);
      EXPECT_EQ(code, r.code);
    }
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 0);
    EXPECT_EQ(cam->LinkedServer(), "");
  }
}

TEST_F(NspbCamera, NoServerReachableAndNoFallback) {
  PeerProcess srv("stream_server.py", {});
  ASSERT_TRUE(srv.started());
  // Kept before Stop, so that the camera is aimed at a port that was just in use and has no
  // listener now.
  const int port = srv.port();
  srv.Stop();  // the port now refuses at once
  auto cam = Make(port);
  NPC_INT code = 0;
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(3000), 2);
  EXPECT_EQ(LastError(*cam, &code), "Connect camera fail.");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 0);
  // Calls made disconnected are refused without touching the server.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 0), 107);
  EXPECT_EQ(LastError(*cam), "Realplay no connect camera.");
  // The bad selector 3 is reported as 12, not 107, so the argument is checked before the
  // connection.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 3), 12);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_ModifyDevPwd("admin", "a", "b"), 1);
  // Returns 0 without a connection; on a connected camera whose alarms are already closed the same
  // call returns 1, as CallsAndTheirBodies shows.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StopGetAlarmInfo(), 0);
}

TEST_F(NspbCamera, FallbackWhenThePrimaryPortIsRejected) {
  // The test changes the packet filter, so it must stop here unless it has a network namespace of
  // its own.
  ASSERT_TRUE(InPrivateNetns());
  PeerProcess primary("stream_server.py", {"--cam-id", "1"});
  PeerProcess second("stream_server.py", {"--cam-id", "2"});
  ASSERT_TRUE(primary.started() && second.started());
  // The primary keeps listening, but connections to its port are reset on the way out. The camera
  // thus sees a refusal at once and need not wait for a time-out.
  ASSERT_TRUE(Nft("table inet nspb {\n chain out { type filter hook output priority 0;\n"
                  "  tcp dport " + std::to_string(primary.port()) +
                  " reject with tcp reset\n }\n}\n"));
  auto cam = Make(primary.port(), "127.0.0.1", second.port());
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  EXPECT_EQ(cam->LinkedServer(), "127.0.0.1:" + std::to_string(second.port()));
  EXPECT_EQ(cam->ServerCameraId(), 2u);
  EXPECT_TRUE(second.WaitForLine("CONNECT dev=SRVDEV1", 3000));
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 2);
  cam->NPC_F_MPI_MON_Camera_Disconnect();
  // A fallback with port 0 is no fallback.
  auto none = Make(primary.port(), "127.0.0.1", 0);
  // The reject rule is still in place here, so the primary fails again and the result depends on
  // how port 0 is treated. The table may be deleted after this check, not before.
  EXPECT_EQ(none->NPC_F_MPI_MON_Camera_Connect(5000), 2);
  Sh("nft delete table inet nspb");
}

TEST_F(NspbCamera, LinkLossGivesState3Cause1) {
  std::string clip = Clip();
  ASSERT_GT(ReadAll(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess srv("stream_server.py", {"--video", clip, "--fps", "100", "--close-after-frames", "5"});
  ASSERT_TRUE(srv.started());
  auto cam = Make(srv.port());
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayState(), 1);
  ASSERT_TRUE(srv.WaitForLine("CLOSE after 5 frames", 5000));
  // The loss is noticed on another thread, and the server's line can arrive before the camera has
  // changed state, so the state is polled.
  ASSERT_TRUE(Eventually([&] { return cam->NPC_F_MPI_MON_Camera_GetState() == 3; }));
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 1);
  // A loss also ends the play: state and type go back to 0 without a call to Stop.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayState(), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayType(), 0);
  // Calls after the loss fail as not connected until Connect runs again.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_PtzControl(21, 0, 0, 0), 107);
  cam->NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 0);
}

// Three cases share the manual clock, each with its own server and camera: no first frame, a gap
// after frames, and a pause. Ticks are made by hand where the test needs to know that one has run.
TEST_F(NspbCamera, WatchdogOnTheManualClock) {
  std::string clip = Clip();
  ASSERT_GT(ReadAll(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // Must come before the camera is made and played, so that the times it stores come from the
  // clock the test advances.
  Clock::UseManual();
  ClockWatchdog guard;
  {
    // No frame ever: 60 s after play started.
    PeerProcess srv("stream_server.py", {"--no-media"});
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
    Clock::Advance(59900);
    // 59.9 s have passed, just under the limit of 60 s, so this tick must change nothing; the next
    // 200 ms bring the total to 60.1 s.
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 2);
    Clock::Advance(200);
    // The transport client's own once-a-second timer trips it.
    ASSERT_TRUE(Eventually([&] { return cam->NPC_F_MPI_MON_Camera_GetState() == 3; }));
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayState(), 0);
  }
  {
    // Frames flowed, then a gap of the media time-out (15 s).
    PeerProcess srv("stream_server.py", {"--video", clip, "--fps", "0", "--frames", "5",
                                         "--marker-alarm"});
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
    // The server sends the marker after the media, so once it is here the five frames have been
    // handled, and at a clock reading that has not moved since Play.
    _NPC_S_MPI_MON_ALARM_DATA* marker = cam->NPC_F_MPI_MON_Camera_GetAlarmInfo(5000);
    ASSERT_NE(marker, nullptr);
    cam->NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(marker);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), 5);
    // 14900 ms stay below the 15 s limit, and the next 100 ms reach it exactly. The camera must be
    // lost at 15000, so the limit itself counts as expired.
    Clock::Advance(14900);
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 2);
    Clock::Advance(100);
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 3);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
  }
  {
    // A pause clears the watchdog; after resume it waits for the next frame.
    PeerProcess srv("stream_server.py", {"--no-media"});
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_PlayControl(1, 0), 0);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayState(), 2);
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    // 120 s is beyond both the 60 s and the 15 s limit, so a watchdog still running during the
    // pause would trip on the next tick.
    Clock::Advance(120000);
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_PlayControl(2, 0), 0);
    // The server sends no media, so after the resume no frame starts the watch again; another 120
    // s must leave the camera connected and playing.
    Clock::Advance(120000);
    cam->NPC_F_MPI_MON_Camera_PR_DoTimer();
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetState(), 2);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetPlayState(), 1);
  }
}

// Watchdog ticks of another thread all through the play's start: every
// play is watched, so 60 s without a frame always find it lost (a tick that
// fell between the start's time and its state used to clear the time and
// leave the play unwatched).
TEST_F(NspbCamera, PlayUnderConcurrentTicksIsAlwaysWatched) {
  Clock::UseManual();
  ClockWatchdog guard(60000);
  PeerProcess srv("stream_server.py", {"--no-media"});
  ASSERT_TRUE(srv.started());
  auto cam = Make(srv.port());
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  // The loop ends at the first play that was not found lost, since such a round costs the full ten
  // seconds of Eventually.
  int unwatched = 0;
  {
    // Ticks as fast as it can beside the loop, to land inside Play. The inner block ends the
    // ticker's life before that of the camera it refers to.
    npc::test::BusyLoop ticker([&] { cam->NPC_F_MPI_MON_Camera_PR_DoTimer(); });
    for (int i = 0; i < 1000 && unwatched == 0; ++i) {
      const NPC_INT played = cam->NPC_F_MPI_MON_Camera_Play(0, 0);
      EXPECT_EQ(played, 0) << i;
      if (played != 0) break;
      // Exactly the limit for a play without a first frame; the ticker, not this thread, has to
      // notice it.
      Clock::Advance(60000);
      if (!Eventually([&] { return cam->NPC_F_MPI_MON_Camera_GetState() == 3; })) ++unwatched;
      cam->NPC_F_MPI_MON_Camera_Stop();
    }
  }
  EXPECT_EQ(unwatched, 0);
}

// With no callback set and nobody pulling, frames stay in the lists, so the residual counts show
// the caps: 300 for video and 600 for audio, counted separately.
TEST_F(NspbCamera, FrameCapsWithoutACallback) {
  std::string clip = Clip();
  ASSERT_GT(ReadAll(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  struct Row {
    int selector;
    bool videoOff;  // CtrlMediaStream(0, 0) after play; the server streams after it
    int video, audio;
  } rows[] = {
      {1, false, 300, 0},  // video only: 400 sent, 300 kept, the audio dropped
      {0, true, 0, 600},   // audio only by stream control: 700 sent, 600 kept
      {0, false, 300, 600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selector);
    std::vector<std::string> args = {"--video", clip, "--fps", "0", "--frames", "400",
                                     "--audio-frames", "700", "--audio-any", "--marker-alarm"};
    // Makes the server hold its media until the stream control arrives. Otherwise video frames
    // could be queued before the camera had switched video off, and the expected count of 0 would
    // depend on timing.
    if (r.videoOff) args.push_back("--stream-on-ctrl");
    PeerProcess srv("stream_server.py", args);
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, r.selector), 0);
    if (r.videoOff) {
      ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_CtrlMediaStream(0, 0), 0);
      EXPECT_TRUE(srv.WaitForLine("MEDIA_CTRL on=0 which=0", 3000));
      EXPECT_EQ(cam->VideoFlag(), 0);
      EXPECT_EQ(cam->AudioFlag(), 1);
    }
    // Pushes are handled in order: once the marker is in, all media were.
    _NPC_S_MPI_MON_ALARM_DATA* marker = cam->NPC_F_MPI_MON_Camera_GetAlarmInfo(15000);
    ASSERT_NE(marker, nullptr);
    // Type 99 identifies the marker, so the counts below aren't read after some other alarm.
    EXPECT_EQ(marker->tHead.dwAlarmType, 99u);
    cam->NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(marker);
    // Kind 1 counts video and kind 2 audio. In the last row 400 and 700 frames were sent, so 100
    // of each were dropped.
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), r.video);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), r.audio);
  }
}

TEST_F(NspbCamera, LiveFramesCountedByFfprobe) {
  std::string clip = Clip();
  std::string src = ReadAll(clip);
  ASSERT_GT(src.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  NPC_NEED_TOOL(HaveTool("ffprobe"), "ffprobe");
  PeerProcess srv("stream_server.py", {"--video", clip, "--fps", "200", "--marker-alarm",
                                       "--alarm", "3:door opened"});
  ASSERT_TRUE(srv.started());
  auto cam = Make(srv.port());
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  // The connect-time alarm reaches the list although alarms were never
  // subscribed.
  _NPC_S_MPI_MON_ALARM_DATA* a = cam->NPC_F_MPI_MON_Camera_GetAlarmInfo(5000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->tHead.sDevId), "SRVDEV1");
  EXPECT_EQ(a->tHead.dwAlarmType, 3u);
  EXPECT_EQ(a->tHead.tAlarmTime.usYear, 2026);
  EXPECT_EQ(a->tHead.tAlarmTime.ucSecond, 5);
  EXPECT_EQ(std::string(a->pAlarmText), "door opened");
  // "door opened" has 11 characters; the length includes the closing NUL.
  EXPECT_EQ(a->iAlarmTextLen, 12);
  cam->NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(a);

  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  EXPECT_TRUE(srv.WaitForLine("PLAY stream=0 sel=1", 3000));
  std::string es;
  int frames = 0;
  bool done = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Frames are pulled first and the alarm list is looked at when no frame is waiting. Pulling as
  // they arrive also keeps the 50 frames well below the cap of 300.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (f) {
      EXPECT_EQ(f->tHead.dwVideoCodec, 10u);
      EXPECT_EQ(f->tHead.dwWidth, 320u);
      es.append(reinterpret_cast<const char*>(f->pMediaData), size_t(f->iMediaDataLen));
      ++frames;
      cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
      continue;
    }
    // A time-out of 0 only looks; waiting here would hold up the frames.
    if (_NPC_S_MPI_MON_ALARM_DATA* m = cam->NPC_F_MPI_MON_Camera_GetAlarmInfo(0)) {
      cam->NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(m);
      done = true;  // every media push came before the marker
      // Frames may have arrived between the empty pull above and the marker, so the list is
      // drained once more before the loop ends. Without this the last frames could be lost.
      while ((f = cam->NPC_F_MPI_MON_Camera_GetMediaFrame(1)) != nullptr) {
        es.append(reinterpret_cast<const char*>(f->pMediaData), size_t(f->iMediaDataLen));
        ++frames;
        cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(done);
  // Byte equality shows that nothing was dropped, repeated, reordered or changed between the
  // server and the caller.
  EXPECT_EQ(es, src) << "the access units put back together are the clip";
  std::string got = dir_ + "/received.h264";
  WriteAll(got, es);
  const std::string probe = "ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
                            "-of csv=p=0 ";
  std::string want = Shell(probe + clip);
  // The output is the bare number with a line end. Checking it first proves that ffprobe ran, so
  // the comparison below can't pass on two empty strings.
  EXPECT_EQ(want, "50\n");
  EXPECT_EQ(Shell(probe + got), want);
  // One pulled frame is one access unit, so the camera's own count has to agree with ffprobe's.
  EXPECT_EQ(frames, 50);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Stop(), 0);
  EXPECT_TRUE(srv.WaitForLine("STOP words=7,1,0,0,0", 3000));
  // The play has already ended, so a second Stop is refused with 109 instead of being accepted
  // silently.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Stop(), 109);
}

TEST_F(NspbCamera, CallsAndTheirBodies) {
  PeerProcess srv("stream_server.py", {"--no-media", "--records", "3"});
  ASSERT_TRUE(srv.started());
  auto cam = Make(srv.port());
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  // Talk needs a running play, so the camera refuses with 107 although it is connected.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StartTalk(21, 16, 8000), 107) << "no preview";
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Play(1, 0), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(1, 0), 108);
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_StartTalk(21, 16, 8000), 0);
  EXPECT_TRUE(srv.WaitForLine("TALK_START codec=21 bits=16 rate=8000 flags=1,1", 3000));
  EXPECT_EQ(cam->iTalkState.load(), 1);
  const NPC_BYTE voice[320] = {1, 2, 3};
  // The server's line shows codec 21, 16 bits and 8000 Hz, the values given to StartTalk; this
  // call adds the 320 data bytes.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_SendVocData(40, voice, sizeof voice, 1000), 0);
  EXPECT_TRUE(srv.WaitForLine("TALK len=320 codec=21 bits=16 rate=8000", 3000));
  cam->NPC_F_MPI_MON_Camera_StopTalk();
  EXPECT_TRUE(srv.WaitForLine("STOP words=7,0,1,0,77", 3000));
  EXPECT_EQ(cam->iTalkState.load(), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_PtzControl(21, 1, 2, 3), 0);
  EXPECT_TRUE(srv.WaitForLine("PTZ words=21,1,2,3", 3000));
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StartRecord(), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_CheckRecordState(), 1);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StopRecord(), 0);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StopRecord(), 0) << "no record: no call";
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StopGetAlarmInfo(), 1) << "already closed: no call";
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_StartGetAlarmInfo(), 1);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_CheckAlarmState(), 1);
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_ModifyDevPwd("admin", "old", "new"), 0);
  EXPECT_TRUE(srv.WaitForLine("MODIFY_PWD user=admin", 3000));
  // An argument out of range gives 12, the same code as a bad Play selector.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_CtrlMediaStream(2, 0), 12);
  _NPC_S_TD_DATE_TIME from{2026, 12, 26, 0, 0, 0, 0}, to{2026, 12, 26, 23, 59, 59, 0};
  NPC_HANDLE list = cam->NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, 1);
  ASSERT_NE(list, nullptr);
  _NPC_S_MPI_MON_REC_FILE rec{};
  int n = 0;
  while (cam->NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &rec)) ++n;
  // The server was started with three records, numbered from 0. The call that ends the loop leaves
  // rec alone, so it still holds the last one, rec_002 with size 1002.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(rec.sFileName), "rec_002.h264");
  EXPECT_EQ(rec.dwFileSize, 1002u);
  // The list belongs to the caller and has to be given back through the camera that made it.
  cam->NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  // Every request the server saw had the length of its table.
  for (const std::string& l : srv.LinesPrinted()) EXPECT_EQ(l.rfind("BAD", 0), std::string::npos) << l;
  // A server result on a call is code 7 with the call's text.
  PeerProcess refusing("stream_server.py", {"--no-media", "--result", "0x40005=21"});
  ASSERT_TRUE(refusing.started());
  auto cam2 = Make(refusing.port());
  ASSERT_EQ(cam2->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  EXPECT_EQ(cam2->NPC_F_MPI_MON_Camera_Play(0, 0), 7);
  EXPECT_EQ(LastError(*cam2), "Realplay fail, ret is 21.");
}

// Adds a number to the camera fixture. It seeds the server's random cuts and also picks the
// largest pull: 700 bytes for odd seeds, 9000 for even ones.
class NspbDownload : public NspbCamera, public ::testing::WithParamInterface<int> {};

TEST_P(NspbDownload, RandomPullBoundariesReassembleByteExact) {
  std::string clip = Clip();
  ASSERT_GT(ReadAll(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  NPC_NEED_TOOL(HaveTool("sha256sum"), "sha256sum");
  // Small pulls cut records anywhere, also inside their 72-byte heads.
  PeerProcess srv("stream_server.py", {"--no-media", "--download", clip, "--seed",
                                       std::to_string(GetParam()), "--max-chunk",
                                       GetParam() % 2 ? "700" : "9000"});
  ASSERT_TRUE(srv.started());
  auto cam = Make(srv.port());
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
  // Asks with id 5, the id StartDown hands out below, so the null comes from the missing download
  // and not from an unknown number.
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(5, 0), nullptr) << "no download";
  NPC_DWORD id = 0;
  ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_RecFile_StartDown("rec_000.h264", 0, nullptr, nullptr, &id), 1);
  EXPECT_EQ(id, 5u);
  EXPECT_TRUE(srv.WaitForLine("DOWN_START name=rec_000.h264", 3000));
  std::string got;
  int nulls = 0;
  // A null alone doesn't mean the end, so the loop stops after three nulls at 100 percent. The
  // upper bound keeps a download that stalls from hanging the test.
  for (int i = 0; i < 100000 && nulls < 3; ++i) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(id, 0);
    if (!f) {
      // A pull that brought no whole record gives null; the caller asks again.
      if (cam->NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(id) == 100) ++nulls;
      continue;
    }
    // The length in the frame's head and the one beside the data pointer must agree, since callers
    // may use either.
    EXPECT_EQ(f->tHead.dwDataLen, NPC_DWORD(f->iMediaDataLen));
    got.append(reinterpret_cast<const char*>(f->pMediaData), size_t(f->iMediaDataLen));
    cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(id), 100);
  EXPECT_EQ(cam->LastPullStatus(), 0x1234u);
  std::string out = dir_ + "/download_" + std::to_string(GetParam()) + ".h264";
  WriteAll(out, got);
  // Both files are read from standard input, so sha256sum prints no file name and the two outputs
  // can be compared as they are.
  EXPECT_EQ(Shell("sha256sum < " + out), Shell("sha256sum < " + clip));
  cam->NPC_F_MPI_MON_Camera_RecFile_StopDown(id);
  EXPECT_TRUE(srv.WaitForLine("DOWN_STOP id=5", 3000));
}

// Two seeds for each pull size: 1 and 3 use 700 bytes, 2 and 4 use 9000.
INSTANTIATE_TEST_SUITE_P(Seeds, NspbDownload, ::testing::Values(1, 2, 3, 4));

TEST_F(NspbCamera, ADownloadRecordLengthOutOfRangeEndsTheDownload) {
  std::string clip = Clip();
  ASSERT_GT(ReadAll(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // A record can't be shorter than its 72-byte head, which rules out 10 and 0. The last value is
  // 0xFFFFFFFF, which turns into -1 if it is taken as signed.
  for (const char* bad : {"10", "0", "4294967295"}) {
    SCOPED_TRACE(bad);
    PeerProcess srv("stream_server.py", {"--no-media", "--download", clip, "--bad-record-len", bad,
                                         "--max-chunk", "65536"});
    ASSERT_TRUE(srv.started());
    auto cam = Make(srv.port());
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(5000), 0);
    NPC_DWORD id = 0;
    ASSERT_EQ(cam->NPC_F_MPI_MON_Camera_RecFile_StartDown("x", 0, nullptr, nullptr, &id), 1);
    int frames = 0;
    NPC_INT code = 0;
    for (int i = 0; i < 200; ++i) {
      _NPC_S_MPI_MON_MEDIA_FRAME* f = cam->NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(id, 0);
      if (!f) {
        // Null also means that no whole record has arrived yet, so the error code decides: 1 says
        // the download has ended, anything else means ask again.
        LastError(*cam, &code);
        if (code == 1) break;
        continue;
      }
      ++frames;
      cam->NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
    // Also fails if the loop ran through its 200 pulls without the download ending.
    EXPECT_EQ(code, 1);
    EXPECT_LE(frames, 1) << "only the record before the bad one";
  }
}

TEST_F(NspbCamera, PushesAreLengthChecked) {
  // Port 1 is just a placeholder, because this test hands packets to the camera directly and makes
  // no connection.
  auto cam = Make(1);
  // Lists exist only after a Connect; the pushes then go nowhere but must
  // not read past their bodies.
  std::vector<NPC_BYTE> tiny(10, 0xFF);
  cam->NPC_F_MPI_MON_Camera_PR_DoNoTransData(tiny.data(), NPC_INT(tiny.size()));
  std::vector<NPC_BYTE> pkt(24 + 30, 0);
  // The type is a little-endian word at offset 4: bytes 02 01 04 00 give 0x40102.
  pkt[4] = 0x02;
  pkt[5] = 0x01;
  pkt[6] = 0x04;  // 0x40102 with a 30-byte body: below 72
  cam->NPC_F_MPI_MON_Camera_PR_DoNoTransData(pkt.data(), NPC_INT(pkt.size()));
  pkt[4] = 0x01;  // 0x40101 with 30 bytes and no NUL in its text
  int seen = 0;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // counter through the user pointer.
  cam->NPC_F_MPI_MON_Camera_SetAlarmCallback(
      [](void* user, const _NPC_S_MPI_MON_ALARM_HEAD*, const NPC_CHAR* text, NPC_INT len) {
        // The text starts 20 bytes into the body, which leaves 10 of the 30 bytes. The camera must
        // add the NUL itself, and the length counts it: 10 + 1 = 11.
        EXPECT_EQ(len, 11);
        EXPECT_EQ(std::string(text).size(), 10u);
        ++*static_cast<int*>(user);
      },
      &seen);
  std::fill(pkt.begin() + 24 + 20, pkt.end(), NPC_BYTE('x'));
  cam->NPC_F_MPI_MON_Camera_PR_DoNoTransData(pkt.data(), NPC_INT(pkt.size()));
  // Also shows that the callback ran during the push, on this thread, as nothing waits for it.
  EXPECT_EQ(seen, 1);
}

// Modes 1 and 3 both give this camera, and it reports connect mode 4 for either, while iConnMode
// keeps the mode it was built for. Mode 2 gives null.
TEST_F(NspbCamera, TheFactoryBuildsItForTheServerModes) {
  for (NPC_INT mode : {1, 3}) {
    NPC_I_MPI_MON_Camera* cam = NPC_F_MPI_MON_PR_NewServerCamera(
        mode, nullptr, nullptr, "DEV", 1009, "text", "127.0.0.1", 9000, "", 0, 1, 5000, 15);
    ASSERT_NE(cam, nullptr);
    NPC_INT m = 0;
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_GetDevConnectMode(&m), 0);
    EXPECT_EQ(m, 4);
    EXPECT_EQ(cam->iConnMode, mode);
    // The factory returns a raw pointer that the caller owns, so it goes back through the matching
    // destroy call.
    NPC_F_MPI_MON_DestroyCamera(nullptr, cam);
  }
  EXPECT_EQ(NPC_F_MPI_MON_PR_NewServerCamera(2, nullptr, nullptr, "DEV", 1009, "", "h", 1, "", 0, 1,
                                             5000, 15),
            nullptr);
}

}  // namespace
}  // namespace npc::test
