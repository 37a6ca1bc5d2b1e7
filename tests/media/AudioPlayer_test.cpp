// The audio player into a file: sox-encoded A-law frames come out as sox's
// own decode, IMA ADPCM frames as their decode within a few units of sox's,
// followed by seconds of silence once the source runs
// dry; mute, a format that cannot be played and oversized frames. The output
// is paced by the manual clock, stepped only while the player waits on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/KXAudioPlayer.h"
#include "media/TalkCodec.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;

namespace {

std::string Tone(const std::string& dir, const std::string& name, double seconds) {
  const std::string path = dir + "/" + name + ".raw";
  const std::string cmd = "sox -n -r 8000 -c 1 -b 16 -e signed-integer -L " + Quote(path) +
                          " synth " + std::to_string(seconds) + " sine 300:1800 vol 0.6";
  EXPECT_EQ(RunShell(cmd), 0) << cmd;
  return path;
}

void WriteAll(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (n > 0) {
    ASSERT_EQ(std::fwrite(p, 1, n, f), n);
  }
  std::fclose(f);
}

// Hands out its frames in order, then nothing.
struct Frames : KXAudioPlayerDataSource {
  std::mutex mu;
  std::vector<Bytes> frames;
  NPC_DWORD type = 11;
  size_t next = 0;
  std::atomic<int> calls{0}, empties{0};
  std::unique_ptr<MediaData_FRAME> getAudioData() override {
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    if (next >= frames.size()) {
      ++empties;
      return nullptr;
    }
    const Bytes& b = frames[next];
    auto f = MediaData_FRAME::Make(b.data(), b.size());
    f->kind = MEDIADATA_KIND_AUDIO;
    f->codecType = type;
    f->pts = static_cast<NPC_DWORD>(next++);
    return f;
  }
};

size_t FileSize(const std::string& path) { return ReadAll(path).size(); }

// Steps the manual clock a second at a time, each step once the player waits
// on it, until the file holds at least n bytes.
bool PlayUntil(const std::string& path, size_t n) {
  for (int i = 0; i < 600; ++i) {
    if (FileSize(path) >= n) return true;
    if (!npc::Clock::AdvanceWhenBlocked(1, 1000)) return FileSize(path) >= n;
  }
  return false;
}

class AudioPlayerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
    npc::Clock::UseManual();
  }
  void TearDown() override { npc::Clock::UseReal(); }

  // Plays the frames into out.raw until it holds the expected bytes and one
  // second of silence more; checks both.
  void PlayAndCompare(const std::string& dir, Frames& src, const Bytes& expected) {
    const std::string out = dir + "/out.raw";
    {
      KXAudioPlayer player(MakeFileAudioOutputDevice(out, /*paced=*/true));
      EXPECT_TRUE(player.isMute());  // muted until told otherwise
      player.setMute(false);
      player.setDataSource(&src);
      ASSERT_EQ(player.play(), 0);
      EXPECT_EQ(player.play(), -2);
      ASSERT_TRUE(PlayUntil(out, expected.size() + 2 * 16000));
      EXPECT_TRUE(player.isRunning());
      player.stop();
      npc::Clock::UseReal();  // a write in flight finishes at once
      player.join();
    }
    const Bytes got = ReadAll(out);
    ASSERT_GE(got.size(), expected.size() + 2 * 16000);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
        << "the played frames differ from sox's decode";
    // The source ran dry: whole one-second buffers of silence follow.
    for (size_t i = expected.size(); i < got.size(); ++i) {
      ASSERT_EQ(got[i], 0) << "at " << i;
    }
    EXPECT_EQ((got.size() - expected.size()) % 16000, 0u);
    EXPECT_GE(src.empties.load(), 2);
  }
};

TEST_F(AudioPlayerFile, AlawFramesPlayAsSoxDecodesThem) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_alaw");
  const std::string pcm = Tone(dir, "tone", 1.3);
  const std::string al = dir + "/tone.al", dec = dir + "/sox.raw";
  ASSERT_EQ(RunShell("sox -t raw -r 8000 -c 1 -e signed-integer -b 16 -L " + Quote(pcm) +
                     " -t raw -e a-law -b 8 " + Quote(al)), 0);
  ASSERT_EQ(RunShell("sox -t raw -r 8000 -c 1 -e a-law -b 8 " + Quote(al) +
                     " -t raw -e signed-integer -b 16 -L " + Quote(dec)), 0);
  const Bytes coded = ReadAll(al);
  ASSERT_EQ(coded.size(), 10400u);
  Frames src;
  src.type = 11;
  for (size_t at = 0; at < coded.size(); at += 320) {  // the last frame is short
    const size_t n = std::min<size_t>(320, coded.size() - at);
    src.frames.emplace_back(coded.begin() + long(at), coded.begin() + long(at + n));
  }
  PlayAndCompare(dir, src, ReadAll(dec));
}

TEST_F(AudioPlayerFile, AdpcmFramesPlayAsSoxDecodesThem) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_adpcm");
  const Bytes pcm = ReadAll(Tone(dir, "tone", 1.0));
  ASSERT_EQ(pcm.size(), 16000u);
  // Each frame coded alone by sox, from its own zero state, as the talk
  // capture sends them. The player's output is the frames' decode, each from
  // a zero state; sox decodes each step as (2c+1) x step / 8, the IMA/DVI
  // reference decoder (ours) by shifts, so sox's decode is met to a few
  // units of each sample rather than bit for bit.
  Frames src;
  src.type = 15;
  Bytes expected, soxDecode;
  const size_t chunk = 440;  // 220 samples: 110 bytes of ADPCM
  for (size_t at = 0, i = 0; at < pcm.size(); at += chunk, ++i) {
    const size_t n = std::min(chunk, pcm.size() - at);
    const std::string in = dir + "/c" + std::to_string(i) + ".raw";
    const std::string ima = dir + "/c" + std::to_string(i) + ".ima";
    const std::string back = dir + "/c" + std::to_string(i) + ".dec";
    ASSERT_NO_FATAL_FAILURE(WriteAll(in, pcm.data() + at, n));
    ASSERT_EQ(RunShell("sox -t raw -r 8000 -c 1 -e signed-integer -b 16 -L " + Quote(in) +
                       " -t ima -r 8000 -c 1 " + Quote(ima)), 0);
    ASSERT_EQ(RunShell("sox -t ima -r 8000 -c 1 " + Quote(ima) +
                       " -t raw -e signed-integer -b 16 -L " + Quote(back)), 0);
    const Bytes frame = ReadAll(ima);
    src.frames.push_back(frame);
    std::vector<int16_t> ours(2 * frame.size());
    adpcm_state_t st{};
    ASSERT_EQ(DecoderFrame(frame.data(), ours.data(), int(frame.size()), &st), int(ours.size()));
    const auto* ob = reinterpret_cast<const uint8_t*>(ours.data());
    expected.insert(expected.end(), ob, ob + 2 * ours.size());
    const Bytes d = ReadAll(back);
    soxDecode.insert(soxDecode.end(), d.begin(), d.end());
  }
  ASSERT_EQ(src.frames[0].size(), 110u);
  ASSERT_EQ(expected.size(), soxDecode.size());
  double err = 0, sig = 0;
  int worst = 0;
  for (size_t k = 0; k + 1 < expected.size(); k += 2) {
    int16_t a, b;
    std::memcpy(&a, expected.data() + k, 2);
    std::memcpy(&b, soxDecode.data() + k, 2);
    worst = std::max(worst, std::abs(a - b));
    err += double(a - b) * (a - b);
    sig += double(b) * b;
  }
  EXPECT_LE(worst, 32) << "a sample far from sox's decode";
  EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), 60.0);
  PlayAndCompare(dir, src, expected);
}

TEST_F(AudioPlayerFile, AnOversizedAlawFrameIsClampedToItsBuffer) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_clamp");
  Frames src;
  src.type = 11;
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i < 2048 ? 0xD5 ^ (i & 0x3F) : 0x2A);
  src.frames = {big, Bytes(16, 0xD5), Bytes(16, 0xD5)};
  Bytes expected(4096 + 2 * 32);
  {
    MediaData_FRAME f;
    f.data = std::make_unique<NPC_BYTE[]>(big.size());
    std::memcpy(f.data.get(), big.data(), big.size());
    f.length = NPC_DWORD(big.size());
    f.codecType = 11;
    const Bytes first = AudioPlayer::DecodeFrame(f);
    ASSERT_EQ(first.size(), 4096u);  // the first 2048 A-law bytes
    int count = 0;
    Bytes ref(4096);
    g711a_Decode(big.data(), ref.data(), 2048, &count);
    EXPECT_EQ(first, ref);
    std::copy(first.begin(), first.end(), expected.begin());
    Bytes tail(32);
    const Bytes quiet(16, 0xD5);
    g711a_Decode(quiet.data(), tail.data(), 16, &count);
    std::copy(tail.begin(), tail.end(), expected.begin() + 4096);
    std::copy(tail.begin(), tail.end(), expected.begin() + 4096 + 32);
  }
  PlayAndCompare(dir, src, expected);
}

TEST_F(AudioPlayerFile, AMutedPlayerPrimesNothingAndAsksNoMore) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_mute");
  const std::string out = dir + "/out.raw";
  Frames src;
  src.type = 11;
  src.frames.assign(10, Bytes(320, 0xD5));
  KXAudioPlayer player(MakeFileAudioOutputDevice(out, true));
  player.setDataSource(&src);
  ASSERT_EQ(player.play(), 0);
  for (int i = 0; i < 2000 && src.calls.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Running once its three buffers are primed: an empty queue, started.
  for (int i = 0; i < 12000 && !player.isRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(player.isRunning());
  // Once the player thread has ended, its calls and its output are complete.
  player.stop();
  player.join();
  EXPECT_FALSE(player.isRunning());
  EXPECT_EQ(src.calls.load(), 3);
  EXPECT_EQ(FileSize(out), 0u);
}

TEST_F(AudioPlayerFile, AFirstFrameOfAnUnknownTypeCannotMakeTheOutput) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_type16");
  Frames src;
  src.type = 16;
  src.frames.assign(3, Bytes(64, 1));
  KXAudioPlayer player(MakeFileAudioOutputDevice(dir + "/out.raw", true));
  player.setMute(false);
  player.setDataSource(&src);
  testing::internal::CaptureStderr();
  ASSERT_EQ(player.play(), 0);
  // The thread ends on its own after the error.
  for (int i = 0; i < 2000 && src.calls.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  player.stop();
  player.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: AudioQueueNew failed ("), std::string::npos) << err;
  EXPECT_EQ(src.calls.load(), 1);
  EXPECT_FALSE(player.isRunning());
}

TEST_F(AudioPlayerFile, StopWhilePausedEndsThePlayer) {
  const std::string dir = npc::test::MakeScratchDir("audio_player_pause");
  const std::string out = dir + "/out.raw";
  Frames src;
  src.type = 10;
  src.frames.assign(3, Bytes(640, 7));
  KXAudioPlayer player(MakeFileAudioOutputDevice(out, true));
  player.setMute(false);
  player.setDataSource(&src);
  ASSERT_EQ(player.play(), 0);
  ASSERT_TRUE(PlayUntil(out, 3 * 640));
  player.pause();
  EXPECT_FALSE(player.isRunning());
  player.resume();
  EXPECT_TRUE(player.isRunning());
  player.pause();
  player.stop();
  npc::Clock::UseReal();
  player.join();
  const Bytes got = ReadAll(out);
  ASSERT_GE(got.size(), 3u * 640);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 3 * 640), Bytes(3 * 640, 7));
}

}  // namespace
