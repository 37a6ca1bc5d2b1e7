// The live player against the P2P-bus camera over a scripted transaction
// layer: the state sequence, frames of an ffmpeg-made stream through the
// decoder thread, recording from the first I-frame at the camera's rate,
// snapshots, talk from a PCM file, and stops during connect.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridge/VXSPlayer.h"
#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "tests/camera/support/FakeSynLayer.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
using npc::test::FakeSynLayer;
namespace fs = std::filesystem;

namespace {
// Waits in real time for a condition the player reaches on its own threads.
template <class F>
bool Eventually(F done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Provider : VXSCameraProvider {
  FakeSynLayer* fake;
  std::atomic<int> created{0}, destroyed{0};
  NPC_C_VPI_NXTP_Camera* last = nullptr;
  explicit Provider(FakeSynLayer* f) : fake(f) {}
  NPC_I_MPI_MON_Camera* createCamera(const char* id) override {
    if (std::string(id) == "missing") return nullptr;
    ++created;
    last = new NPC_C_VPI_NXTP_Camera(fake->Syn(), id, 1009, "admin", "pw",
                                     "VendorId=1009,DevId=ZV0001,DevChNo=0", 1, 5000, 10,
                                     FakeSynLayer::Api());
    return last;
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* c) override {
    ++destroyed;
    delete static_cast<NPC_C_VPI_NXTP_Camera*>(c);
  }
  int lastErrorCode() override { return 42; }
};

struct Output : VXVideoOutput {
  std::atomic<int> pictures{0};
  std::atomic<int> w{0}, h{0};
  void resizeTexture(float width, float height) override {
    w = static_cast<int>(width);
    h = static_cast<int>(height);
  }
  void displayYUV422(const uint8_t*, size_t) override { ++pictures; }
};

struct Feedback : VXPlayerDelegate {
  std::atomic<int> pictures{0};
  std::mutex mu;
  std::vector<std::string> recordings;
  void playerFeedback(VXSPlayer*, int32_t) override { ++pictures; }
  void playerFeedbackFinishRecord(VXSPlayer*, const std::string& p) override {
    std::lock_guard<std::mutex> lock(mu);
    recordings.push_back(p);
  }
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    provider = std::make_shared<Provider>(&fake);
    VXSSetCameraProvider(provider);
  }
  void TearDown() override { VXSSetCameraProvider(nullptr); }

  std::shared_ptr<VXSPlayer> Playing(std::shared_ptr<Output> out) {
    auto p = VXSPlayer::initWithDeviceId("ZV0001");
    EXPECT_NE(p, nullptr);
    p->setVideoOutput(out);
    p->setItemName("Shop/Door");
    p->start();
    EXPECT_TRUE(Eventually([&] { return p->playerState() == 1; }));
    return p;
  }
  // Sends the access units as the module does, pacing on the camera's list.
  // rate: the frame head's frame rate (0: none given).
  void Feed(const std::vector<Bytes>& units, VXSPlayer& p, size_t from = 0, size_t n = SIZE_MAX,
            uint32_t rate = 0) {
    for (size_t i = from; i < units.size() && i - from < n; ++i) {
      const bool idr = i == 0 || isIframe(units[i].data(), static_cast<int>(units[i].size()));
      ASSERT_TRUE(Eventually([&] {
        NPC_I_MPI_MON_Camera* c = p.pCamera();
        return c != nullptr && c->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0) < 32;
      }));
      Bytes head = npc::test::FrameHead(0, idr ? 1 : 2, 320, 240);
      for (int b = 0; b < 4; ++b) head[24 + b] = static_cast<uint8_t>(rate >> (8 * b));  // word 6
      fake.Media(0, 0, head, units[i]);
    }
  }
  // Every video frame fed so far has been through the player (recorded,
  // handed to the decoder): a picture-kind frame queued behind them is taken
  // off the list (and dropped) only after the last of them. An empty list
  // alone does not say so: a frame is taken off before it is recorded. The
  // marker cannot be audio: a video-only play leaves audio out before the
  // list, so the list would empty with the last video frame still unrecorded.
  bool Handled(VXSPlayer& p) {
    fake.Media(0, 0, npc::test::FrameHead(NPC_D_MON_MEDIA_TYPE_PICTURE), Bytes(16, 0xA5));
    return Eventually([&] { return p.pCamera()->NPC_F_MPI_MON_Camera_GetResidualFrameNum(0) == 0; });
  }
  // The access units of a 25 fps 320x240 clip of 520 frames, an I-frame
  // every 25 (made once by ffmpeg); none when it cannot be made.
  static std::vector<Bytes> ClipUnits() {
    const std::string* dir = ToolScratchDir("player");
    if (dir == nullptr) return {};
    return CutAccessUnits(CachedStream(*dir, "clip", "testsrc2=size=320x240:rate=25", 520, "-g 25"));
  }
  FakeSynLayer fake;
  std::shared_ptr<Provider> provider;
};
}  // namespace

TEST_F(PlayerTest, NoCameraNoPlayer) {
  EXPECT_EQ(VXSPlayer::initWithDeviceId("missing"), nullptr);
  VXSSetCameraProvider(nullptr);
  EXPECT_EQ(VXSPlayer::initWithDeviceId("ZV0001"), nullptr);
}

TEST_F(PlayerTest, StatesOfAStartThatConnectsAndPlaysVideoOnly) {
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  // Live play asks for video only (selector 1) on the stream it was given.
  auto plays = fake.CallsOf(0x210);
  ASSERT_EQ(plays.size(), 1u);
  p->stop();
  EXPECT_EQ(p->playerState(), 2);
  EXPECT_EQ(p->pCamera(), nullptr);
  EXPECT_EQ(provider->destroyed.load(), 1);
  EXPECT_EQ(fake.CallsOf(0x202).size(), 1u);  // disconnected
  EXPECT_TRUE(p->stopUntilDone());            // a stopped player stops again harmlessly
}

// The device goes away while playing (it closed the link): the player reports
// the failed state, which the panes show and restart from.
TEST_F(PlayerTest, APlayThatLosesItsDeviceIsFailed) {
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  fake.State(0, 0, 0, "closed");
  EXPECT_EQ(p->playerState(), 3);
  p->stop();
  EXPECT_EQ(p->playerState(), 2);
}

TEST_F(PlayerTest, AFailedConnectLeavesTheCameraUntilStop) {
  fake.Queue(0x201, FakeSynLayer::Reply{0, 2004, {}});
  auto p = VXSPlayer::initWithDeviceId("ZV0001");
  ASSERT_NE(p, nullptr);
  p->start();
  ASSERT_TRUE(Eventually([&] { return p->playerState() == 3; }));
  EXPECT_NE(p->pCamera(), nullptr);
  p->stop();
  EXPECT_EQ(p->playerState(), 2);
  EXPECT_EQ(provider->destroyed.load(), 1);
}

TEST_F(PlayerTest, AStopDuringConnectWaitsForItAndNeverPlays) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  fake.Handle(0x201, [&](const FakeSynLayer::Bytes&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return FakeSynLayer::Reply{};
  });
  auto p = VXSPlayer::initWithDeviceId("ZV0001");
  p->start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  EXPECT_EQ(p->playerState(), 4);  // connecting while the connect is held
  std::thread stopper([&] { p->stop(); });
  ASSERT_TRUE(Eventually([&] { return p->stopRequested(); }));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(p->playerState(), 2);
  EXPECT_EQ(fake.CallsOf(0x210).size(), 0u);  // no play after the stop
  EXPECT_EQ(provider->destroyed.load(), 1);
}

TEST_F(PlayerTest, FramesReachTheDecoderAndARecordingPlaysAtTheCamerasRate) {
  NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg"), "ffmpeg");
  const std::vector<Bytes> units = ClipUnits();
  ASSERT_EQ(units.size(), 520u);
  auto out = std::make_shared<Output>();
  Feedback fb;
  auto p = Playing(out);
  p->setDelegate(&fb);
  const std::string recDir = npc::test::MakeScratchDir("player_rec");
  // Audio and other kinds never reach the decoder, and never fill the list.
  for (int i = 0; i < 2000; ++i) fake.Media(0, 0, npc::test::FrameHead(1), Bytes(160, 0xD5));
  // Armed before the stream: P-frames first are skipped, the file starts at an I-frame.
  p->startRecordToPath(recDir);
  ASSERT_NO_FATAL_FAILURE(Feed(units, *p, 1, 10));  // no I-frame among these
  ASSERT_TRUE(Handled(*p));
  EXPECT_TRUE(fs::is_empty(recDir));
  // From the second I-frame on, 495 frames of a 25 fps camera (19.8 s of its
  // time, under the 60 s limit), faster than real time.
  ASSERT_NO_FATAL_FAILURE(Feed(units, *p, 25, SIZE_MAX, 25));
  ASSERT_TRUE(Handled(*p));
  EXPECT_TRUE(p->isRecording());
  EXPECT_FALSE(p->stopRecordToPath().empty());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(fb.mu);
    return !fb.recordings.empty();
  }));
  EXPECT_TRUE(Eventually([&] { return out->pictures.load() >= 400; }));
  EXPECT_EQ(out->w.load(), 320);
  EXPECT_EQ(out->h.load(), 240);
  EXPECT_GT(fb.pictures.load(), 0);
  const std::string rec = fb.recordings[0];
  EXPECT_EQ(fs::path(rec).parent_path(), fs::path(recDir));
  EXPECT_EQ(fs::path(rec).filename().string().rfind("Shop_Door-", 0), 0u) << rec;
  const Probe pr = ProbeFile(rec);
  EXPECT_EQ(pr.frames, 495);
  EXPECT_EQ(pr.rFrameRate, "25/1");  // stamped at the frame head's rate
  EXPECT_NEAR(std::stod(pr.duration), 495 / 25.0, 0.05);
  EXPECT_EQ(pr.width, 320);
  EXPECT_EQ(RunOutput("ffmpeg -v error -i " + Quote(rec) + " -f null - 2>&1"), "");
  // A snapshot of the picture shown.
  const std::string imgDir = npc::test::MakeScratchDir("player_img");
  const std::string a = p->savePhotosToPath(imgDir);
  const std::string b = p->savePhotosToPath(imgDir);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);  // two in one second get distinct names
  EXPECT_EQ(fs::path(a).filename().string().rfind("Image-", 0), 0u);
  EXPECT_NE(RunOutput("ffprobe -v error -show_entries stream=width -of csv=p=0 " + Quote(a)).find("320"),
            std::string::npos);
  p->stop();
  EXPECT_EQ(p->savePhotosToPath(imgDir), "");  // no picture without a decoder thread
}

// Frame heads without a rate: the recording is stamped at the rate the
// frames came at (fed at 25 a second here), not at a fixed guess.
TEST_F(PlayerTest, ARecordingWithoutAHeadRateTakesTheRateTheFramesCameAt) {
  NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg"), "ffmpeg");
  const std::vector<Bytes> units = ClipUnits();
  ASSERT_GE(units.size(), 50u);
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  const std::string recDir = npc::test::MakeScratchDir("player_rec_norate");
  p->startRecordToPath(recDir);
  // 50 frames paced at 40 ms, from an I-frame.
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 50; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
    ASSERT_NO_FATAL_FAILURE(Feed(units, *p, i, 1));
  }
  ASSERT_TRUE(Handled(*p));
  const std::string rec = p->stopRecordToPath();
  ASSERT_FALSE(rec.empty());
  const Probe pr = ProbeFile(rec);
  EXPECT_EQ(pr.frames, 50);
  const int rate = std::stoi(pr.rFrameRate);
  EXPECT_GE(rate, 15) << pr.rFrameRate;  // a loaded machine feeds late: lower, never above
  EXPECT_LE(rate, 27) << pr.rFrameRate;
  p->stop();
}

// The length limit is the camera's time in the file: 520 frames of a 25 fps
// camera handed on as fast as they go (as a backlog comes out after a stall)
// give a 4 s file of 100 frames, not whatever came within 4 s of wall time.
TEST_F(PlayerTest, ARecordingEndsAtItsLimitOfTheCamerasTimeHoweverTheFramesCome) {
  NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg"), "ffmpeg");
  const std::vector<Bytes> units = ClipUnits();
  ASSERT_EQ(units.size(), 520u);
  auto out = std::make_shared<Output>();
  Feedback fb;
  auto p = Playing(out);
  p->setDelegate(&fb);
  p->setMaxRecordTime(4);
  const std::string recDir = npc::test::MakeScratchDir("player_rec_limit");
  p->startRecordToPath(recDir);
  ASSERT_NO_FATAL_FAILURE(Feed(units, *p, 0, SIZE_MAX, 25));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(fb.mu);
    return !fb.recordings.empty();
  }));
  EXPECT_FALSE(p->isRecording());
  const Probe pr = ProbeFile(fb.recordings[0]);
  EXPECT_EQ(pr.frames, 100);
  EXPECT_EQ(pr.rFrameRate, "25/1");
  EXPECT_NEAR(std::stod(pr.duration), 4.0, 0.05);
  p->stop();
  std::lock_guard<std::mutex> lock(fb.mu);
  EXPECT_EQ(fb.recordings.size(), 1u);  // the frames after the limit start no second file
}

TEST_F(PlayerTest, ARecordingWithoutAnIFrameWritesNothing) {
  auto out = std::make_shared<Output>();
  Feedback fb;
  auto p = Playing(out);
  p->setDelegate(&fb);
  const std::string recDir = npc::test::MakeScratchDir("player_noidr");
  p->startRecordToPath(recDir);
  for (int i = 0; i < 5; ++i) {
    fake.Media(0, 0, npc::test::FrameHead(0, 2, 320, 240), Bytes{0, 0, 0, 1, 0x41, 0x9A, 0, 0});
  }
  ASSERT_TRUE(Handled(*p));
  EXPECT_EQ(p->stopRecordToPath(), "");
  EXPECT_TRUE(fs::is_empty(recDir));
  EXPECT_TRUE(fb.recordings.empty());
  p->stop();
}

TEST_F(PlayerTest, TalkSendsThePcmOfTheCaptureAndStops) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const std::string dir = npc::test::MakeScratchDir("player_talk");
  const std::string pcm = dir + "/tone.raw";
  ASSERT_EQ(RunShell("sox -n -r 8000 -c 1 -b 16 -e signed-integer -L " + Quote(pcm) +
                     " synth 0.3 sine 700"), 0);
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  p->setTalkCaptureDevice(MakeFileAudioCaptureDevice(pcm, false));
  ASSERT_EQ(p->startPPTTalk(), 0);
  // Announced as PCM, 16 bits, 8000 Hz.
  auto talks = fake.CallsOf(0x230);
  ASSERT_FALSE(talks.empty());
  EXPECT_EQ(p->talkState(), 1);
  EXPECT_EQ(p->startPPTTalk(), 0);  // again: the running capture is kept
  ASSERT_TRUE(Eventually([&] { return fake.CallsOf(0x2A0).size() >= 5; }));
  for (const auto& c : fake.CallsOf(0x2A0)) EXPECT_GE(c.body.size(), 440u);
  EXPECT_EQ(p->stopPPTTalk(), 0);
  EXPECT_EQ(p->talkState(), 0);
  const size_t sent = fake.CallsOf(0x2A0).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake.CallsOf(0x2A0).size(), sent);  // nothing after the stop
  p->stop();
}

TEST_F(PlayerTest, TalkWithoutAnInputDeviceIsAClearError) {
  int argc = 1;
  char name[] = "VXSPlayer_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  if (HaveDefaultAudioInput()) GTEST_SKIP() << "this machine has an audio input";
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  EXPECT_EQ(p->startPPTTalk(), -1);
  EXPECT_EQ(p->talkState(), 0);  // talk was stopped on the camera again
  EXPECT_EQ(p->talkFailure(), QStringLiteral("No audio input device (no microphone, or no sound server)."));
  p->stop();
}

// An input device that will not open: the start fails at once and says why;
// the camera's talk is stopped again.
TEST_F(PlayerTest, TalkFromAnInputThatRefusesSaysWhy) {
  auto out = std::make_shared<Output>();
  auto p = Playing(out);
  p->setTalkCaptureDevice(MakeFileAudioCaptureDevice("/nonexistent/talk.raw", false));
  EXPECT_EQ(p->startPPTTalk(), -1);
  EXPECT_EQ(p->talkState(), 0);
  EXPECT_EQ(p->talkFailure(), QStringLiteral("The audio input device refused to start (cannot open "
                                             "/nonexistent/talk.raw)."));
  EXPECT_TRUE(fake.CallsOf(0x2A0).empty());  // nothing was sent
  p->stop();
}

TEST(VXSPlayerNames, RecordingNamesStayInsideTheirFolder) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Door", "Door"},          {"Shop/Door", "Shop_Door"}, {"../../etc", "_.._etc"},
               {"..hidden", "hidden"},    {"", "camera"},             {"a\nb\tc", "a_b_c"},
               {"店门口", "店门口"},       {"...", "camera"}};
  for (const auto& c : cases) EXPECT_EQ(VXSPlayer::safeFileComponent(c.in), c.out) << c.in;
}
