// The XM media frame parser: the frame heads it fills, its waiting and
// dropping rules, and a round trip of ffmpeg-made H.264 and H.265 with A-law
// audio wrapped by the device simulator and cut at random.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_StreamParser.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "tests/support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes IFrame(uint8_t codec, uint8_t rate, uint8_t w8, uint8_t h8, uint32_t ts, uint32_t len, bool withPayload = true) {
  Bytes f = {0, 0, 1, 0xFC, codec, rate, w8, h8, 0, 0, 0, 0, 0, 0, 0, 0};
  npc::WrLe32(f.data() + 8, ts);
  npc::WrLe32(f.data() + 12, len);
  if (withPayload) f.resize(16 + len, 0xAB);
  return f;
}
Bytes PFrame(uint32_t len) {
  Bytes f = {0, 0, 1, 0xFD, 0, 0, 0, 0};
  npc::WrLe32(f.data() + 4, len);
  f.resize(8 + len, 0xCD);
  return f;
}
Bytes Audio(uint8_t rateCode, uint16_t len) {
  Bytes f = {0, 0, 1, 0xFA, 0x0E, rateCode, 0, 0};
  npc::WrLe16(f.data() + 6, len);
  f.resize(8 + len, 0xD5);
  return f;
}

// An information frame: 8-byte header, u16 payload length at 6.
Bytes Info(uint8_t type, uint16_t len) {
  Bytes f = {0, 0, 1, type, 0x01, 0, 0, 0};
  npc::WrLe16(f.data() + 6, len);
  f.resize(8 + len, 0x5A);
  return f;
}

struct Taken {
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  Bytes payload;
};

// Every frame that can be taken now.
std::vector<Taken> TakeAll(NPC_C_PVM_DP_HZXM_MediaStream& s, bool* lost = nullptr) {
  std::vector<Taken> out;
  Taken t;
  NPC_BOOL l = NPC_FALSE;
  while (s.Held() > 0 && NPC_F_PVM_DP_HZXM_SP_GetFrameData(s, &t.head, t.payload, &l)) out.push_back(t);
  if (lost) *lost = l != 0;
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

void Add(NPC_C_PVM_DP_HZXM_MediaStream& s, const Bytes& b) { ASSERT_TRUE(s.Append(b.data(), b.size())); }

TEST(HzxmMedia, FrameHeads) {
  NPC_C_PVM_DP_HZXM_MediaStream s;
  const uint32_t ts = NPC_F_PVM_DP_HZXM_SP_PackTime(2026, 12, 26, 10, 20, 30);
  EXPECT_EQ(ts >> 26, 26u);
  EXPECT_EQ((ts >> 22) & 0xF, 12u);
  EXPECT_EQ(ts & 0x3F, 30u);
  ASSERT_NO_FATAL_FAILURE(Add(s, IFrame(0x13, 0xE0 | 25, 0x50, 0x2D, ts, 100)));
  ASSERT_NO_FATAL_FAILURE(Add(s, PFrame(10)));
  ASSERT_NO_FATAL_FAILURE(Add(s, Audio(2, 320)));
  ASSERT_NO_FATAL_FAILURE(Add(s, IFrame(0x02, 30, 0xF0, 0x87, ts, 5)));
  ASSERT_NO_FATAL_FAILURE(Add(s, PFrame(0)));
  ASSERT_NO_FATAL_FAILURE(Add(s, IFrame(0x03, 30, 1, 1, ts, 1)));
  ASSERT_NO_FATAL_FAILURE(Add(s, PFrame(1)));
  std::vector<Taken> f = TakeAll(s);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(s.Held(), 0u);
  const _NPC_S_MON_MEDIA_FRAME_HEAD& i = f[0].head;
  EXPECT_EQ(i.dwMediaType, 0u);
  EXPECT_EQ(i.dwTimeStamp, ts);
  EXPECT_EQ(i.dwVideoCodec, 13u);
  EXPECT_EQ(i.dwWidth, 640u);
  EXPECT_EQ(i.dwHeight, 360u);
  EXPECT_EQ(i.dwFrameRate, 25u);  // low 5 bits
  EXPECT_EQ(i.dwFrameType, 1u);
  EXPECT_EQ(i.dwDataLen, 100u);
  EXPECT_EQ(f[0].payload, Bytes(100, 0xAB));
  EXPECT_EQ(f[1].head.dwVideoCodec, 13u);  // P after an H.265 I-frame
  EXPECT_EQ(f[1].head.dwFrameType, 2u);
  EXPECT_EQ(f[1].head.dwTimeStamp, 0u);
  EXPECT_EQ(f[1].head.dwWidth, 0u);
  const _NPC_S_MON_MEDIA_FRAME_HEAD& a = f[2].head;
  EXPECT_EQ(a.dwMediaType, 1u);
  EXPECT_EQ(a.dwAudioCodec, 21u);
  EXPECT_EQ(a.dwAudioParam1, 0u);
  EXPECT_EQ(a.dwAudioParam2, 2u);
  EXPECT_EQ(a.dwAudioParam3, 1u);
  EXPECT_EQ(a.dwDataLen, 320u);
  EXPECT_EQ(f[3].head.dwVideoCodec, 10u);
  EXPECT_EQ(f[3].head.dwWidth, 1920u);
  EXPECT_EQ(f[3].head.dwHeight, 1080u);
  EXPECT_EQ(f[4].head.dwVideoCodec, 10u);  // P after an H.264 I-frame
  EXPECT_TRUE(f[4].payload.empty());
  EXPECT_EQ(f[5].head.dwVideoCodec, 13u);
  EXPECT_EQ(f[6].head.dwVideoCodec, 13u);
}

TEST(HzxmMedia, CodecIsKeptPerStream) {
  NPC_C_PVM_DP_HZXM_MediaStream a, b;
  ASSERT_NO_FATAL_FAILURE(Add(a, IFrame(0x13, 25, 1, 1, 0, 1)));
  ASSERT_NO_FATAL_FAILURE(Add(b, IFrame(0x02, 25, 1, 1, 0, 1)));
  ASSERT_NO_FATAL_FAILURE(Add(a, PFrame(1)));
  ASSERT_NO_FATAL_FAILURE(Add(b, PFrame(1)));
  EXPECT_EQ(TakeAll(a)[1].head.dwVideoCodec, 13u);
  EXPECT_EQ(TakeAll(b)[1].head.dwVideoCodec, 10u);
}

TEST(HzxmMedia, WaitingAndDropping) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t heldAfter;
    bool lost;
  };
  Bytes twoMiB = IFrame(0x02, 25, 1, 1, 0, 2097152, false);
  Bytes justBelow = IFrame(0x02, 25, 1, 1, 0, 2097151, false);
  Bytes pTooLong = {0, 0, 1, 0xFD, 0, 0, 0x20, 0};  // 2 MiB
  Bytes picTooLong = {0, 0, 1, 0xFE, 0, 25, 1, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x01};  // 20 MiB
  Bytes headerOnly = IFrame(0x02, 25, 1, 1, 0, 50, false);
  const Case cases[] = {
      {"not a start code", {0, 0, 2, 0xFC, 1, 2, 3, 4}, 0, true},
      {"one wrong byte", {7}, 0, true},
      {"start code cut after 1 byte", {0}, 1, false},
      {"start code cut after 3 bytes", {0, 0, 1}, 3, false},
      {"header cut", {0, 0, 1, 0xFC, 2, 25}, 6, false},
      {"unknown type", {0, 0, 1, 0xF0, 0, 0, 0, 0}, 0, false},
      {"I-frame at 2 MiB", twoMiB, 0, false},
      {"I-frame below 2 MiB waits", justBelow, 16, false},
      {"P-frame at 2 MiB", pTooLong, 0, false},
      {"picture at 20 MiB", picTooLong, 0, false},
      {"payload not yet there", headerOnly, 16, false},
  };
  for (const Case& c : cases) {
    NPC_C_PVM_DP_HZXM_MediaStream s;
    ASSERT_NO_FATAL_FAILURE(Add(s, c.bytes));
    bool lost = false;
    EXPECT_TRUE(TakeAll(s, &lost).empty()) << c.name;
    EXPECT_EQ(s.Held(), c.heldAfter) << c.name;
    EXPECT_EQ(lost, c.lost) << c.name;
  }
}

TEST(HzxmMedia, StartCodeCutAtAPacketEdgeLosesNothing) {
  Bytes stream = IFrame(0x02, 25, 1, 1, 0, 10);
  Bytes p = PFrame(20);
  stream.insert(stream.end(), p.begin(), p.end());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    NPC_C_PVM_DP_HZXM_MediaStream s;
    std::vector<Taken> got;
    ASSERT_NO_FATAL_FAILURE(Add(s, Bytes(stream.begin(), stream.begin() + long(cut))));
    for (Taken& t : TakeAll(s)) got.push_back(t);
    ASSERT_NO_FATAL_FAILURE(Add(s, Bytes(stream.begin() + long(cut), stream.end())));
    for (Taken& t : TakeAll(s)) got.push_back(t);
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[1].payload, Bytes(20, 0xCD));
  }
}

// Every frame taken from stream fed in pieces ending at the given offsets.
std::vector<Taken> Feed(const Bytes& stream, const std::vector<size_t>& cuts) {
  NPC_C_PVM_DP_HZXM_MediaStream s;
  std::vector<Taken> got;
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    EXPECT_TRUE(s.Append(stream.data() + pos, end - pos));
    pos = end;
    for (Taken& t : TakeAll(s)) got.push_back(t);
  }
  return got;
}

bool SameFrames(const std::vector<Taken>& a, const std::vector<Taken>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i].head, &b[i].head, sizeof(a[i].head)) != 0 || a[i].payload != b[i].payload) return false;
  return true;
}

// Frame kinds the parser has no use for (the device's information frames)
// are passed over by their length, wherever the stream is cut, and the
// frames behind them come through as they do when the stream comes whole.
TEST(HzxmMedia, InformationFramesAreSkippedByTheirLengthAtEverySplit) {
  struct Case {
    const char* name;
    Bytes info;
  };
  const Case cases[] = {
      {"0xF9 with a payload", Info(0xF9, 300)},
      {"0xF9 empty", Info(0xF9, 0)},
      {"0xF9 whose payload holds a start code", [] {
         Bytes f = Info(0xF9, 12);
         f[10] = 0, f[11] = 0, f[12] = 1, f[13] = 0xFC;
         return f;
       }()},
      {"another kind of that range", Info(0xF8, 20)},
  };
  for (const Case& c : cases) {
    const Bytes stream =
        Cat({IFrame(0x13, 25, 1, 1, 7, 40), c.info, PFrame(30), Audio(2, 16), c.info, c.info, PFrame(5), c.info});
    const std::vector<Taken> whole = Feed(stream, {});
    ASSERT_EQ(whole.size(), 4u) << c.name;
    EXPECT_EQ(whole[0].payload, Bytes(40, 0xAB)) << c.name;
    EXPECT_EQ(whole[1].payload, Bytes(30, 0xCD)) << c.name;
    EXPECT_EQ(whole[1].head.dwVideoCodec, 13u) << c.name;
    EXPECT_EQ(whole[2].head.dwMediaType, NPC_D_MON_MEDIA_TYPE_AUDIO) << c.name;
    EXPECT_EQ(whole[3].payload, Bytes(5, 0xCD)) << c.name;
    for (size_t k = 0; k <= stream.size(); ++k)
      ASSERT_TRUE(SameFrames(Feed(stream, {k}), whole)) << c.name << ", cut at " << k;
    std::vector<size_t> everyByte;
    for (size_t k = 1; k < stream.size(); ++k) everyByte.push_back(k);
    EXPECT_TRUE(SameFrames(Feed(stream, everyByte), whole)) << c.name << ", a byte at a time";
  }
}

// A frame the parser cannot take (a length over its limit, a start code
// followed by no frame kind, bytes that are no start code) costs the bytes
// buffered with it, never the rest of the stream: the stream is realigned
// to the next confirmed frame start in the bytes that follow, however they
// are cut.
TEST(HzxmMedia, AFrameThatCannotBeTakenCostsOnlyTheBytesBufferedWithIt) {
  struct Case {
    const char* name;
    Bytes bad;
    bool lost;
  };
  const Case cases[] = {
      {"I-frame at 2 MiB", IFrame(0x02, 25, 1, 1, 0, 2097152, false), false},
      {"start code and no frame kind", {0, 0, 1, 0x41, 0x9A, 0x22, 0x10}, false},
      {"no start code", {0, 0, 2, 0xFD, 0x10, 0, 0, 0}, true},
  };
  // Begins in the middle of a frame, as the next message's body may.
  const Bytes after = Cat({Bytes(9, 0x77), PFrame(20), Audio(2, 16), IFrame(0x02, 25, 1, 1, 0, 64), PFrame(8)});
  for (const Case& c : cases) {
    for (size_t k = 0; k <= after.size(); ++k) {
      NPC_C_PVM_DP_HZXM_MediaStream s;
      ASSERT_NO_FATAL_FAILURE(Add(s, IFrame(0x02, 25, 1, 1, 0, 10)));
      ASSERT_NO_FATAL_FAILURE(Add(s, c.bad));
      bool lost = false;
      std::vector<Taken> got = TakeAll(s, &lost);
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(lost, c.lost) << c.name;
      ASSERT_NO_FATAL_FAILURE(Add(s, Bytes(after.begin(), after.begin() + long(k))));
      for (Taken& t : TakeAll(s)) got.push_back(t);
      ASSERT_NO_FATAL_FAILURE(Add(s, Bytes(after.begin() + long(k), after.end())));
      for (Taken& t : TakeAll(s)) got.push_back(t);
      // The first frame is confirmed by the start of the next; back in step,
      // the rest are taken by their lengths.
      ASSERT_EQ(got.size(), 5u) << c.name << ", cut at " << k;
      EXPECT_EQ(got[1].payload, Bytes(20, 0xCD)) << c.name << ", cut at " << k;
      EXPECT_EQ(got[2].head.dwMediaType, NPC_D_MON_MEDIA_TYPE_AUDIO) << c.name << ", cut at " << k;
      EXPECT_EQ(got[3].payload, Bytes(64, 0xAB)) << c.name << ", cut at " << k;
      EXPECT_EQ(got[4].payload, Bytes(8, 0xCD)) << c.name << ", cut at " << k;
      EXPECT_EQ(s.Held(), 0u) << c.name << ", cut at " << k;
    }
  }
}

TEST(HzxmMedia, RealignToAConfirmedFrameStart) {
  Bytes i = IFrame(0x02, 25, 1, 1, 0, 8);
  Bytes p = PFrame(4);
  Bytes junk = {9, 0, 0, 1, 0x77, 5, 0, 0, 1};  // a start with an unknown type
  Bytes all = junk;
  all.insert(all.end(), i.begin(), i.end());
  all.insert(all.end(), p.begin(), p.end());
  NPC_C_PVM_DP_HZXM_MediaStream s;
  ASSERT_NO_FATAL_FAILURE(Add(s, all));
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(s));
  EXPECT_EQ(s.Held(), i.size() + p.size());
  // A frame whose confirming start has not yet come is unconfirmed: it
  // waits at the front, and is the frame found once that start arrives.
  NPC_C_PVM_DP_HZXM_MediaStream t;
  ASSERT_NO_FATAL_FAILURE(Add(t, Cat({Bytes{9, 9}, i})));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(t));
  EXPECT_EQ(t.Held(), i.size());
  ASSERT_NO_FATAL_FAILURE(Add(t, Bytes(p.begin(), p.begin() + 3)));
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(t));
  EXPECT_EQ(t.Held(), i.size() + 3);
  // A start whose header is cut keeps its place; the bytes before it, which
  // can never begin a frame, go.
  NPC_C_PVM_DP_HZXM_MediaStream u;
  ASSERT_NO_FATAL_FAILURE(Add(u, Bytes{5, 6, 7, 8, 0, 0, 1, 0xFC}));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(u));
  EXPECT_EQ(Bytes(u.Data(), u.Data() + u.Held()), (Bytes{0, 0, 1, 0xFC}));
  // No start at all: only the last 2 bytes, which may begin one, stay.
  NPC_C_PVM_DP_HZXM_MediaStream v;
  ASSERT_NO_FATAL_FAILURE(Add(v, Bytes(1000, 0x33)));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(v));
  EXPECT_EQ(v.Held(), 2u);
}

// ---- round trip through the simulator's wrapping

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class HzxmMediaRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(HzxmMediaRoundTrip, ComesBackByteIdentical) {
  const std::string codec = GetParam();
  const std::string dir = npc::test::MakeScratchDir("hzxm_media_" + codec);
  const std::string clip = dir + "/clip." + codec, tone = dir + "/tone.al", wrapped = dir + "/live.xm";
  const std::string enc = codec == "h264" ? "-c:v libx264 -g 25 -bf 0 -f h264"
                                          : "-c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 -f hevc";
  Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 3 -pix_fmt yuv420p " + enc + " " + clip);
  Sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw " + tone);
  const Bytes video = ReadFile(clip), audio = ReadFile(tone);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 and libx265 is installed by scripts/setup";
  ASSERT_EQ(audio.size(), 24000u);
  const std::string probe =
      Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + clip);
  const size_t frames = std::stoul(probe);
  ASSERT_EQ(frames, 75u);
  std::string sim = Sh("python3 " + npc::test::PeersDir() + "/xm_device.py --wrap-only " + wrapped + " --video " +
                        clip + " --codec " + codec + " --width 640 --height 360 --audio " + tone +
                        " --cut random --max-body 3000 --seed 11");
  ASSERT_NE(sim.find("video=75 iframes=3 audio=75"), std::string::npos) << sim;
  const Bytes wire = ReadFile(wrapped);

  // The bytes arrive in random reads; packets, then frames, are taken as they complete.
  std::mt19937 rng(5);
  NPC_C_PVM_DP_HZXM_RecvBuffer rx;
  NPC_C_PVM_DP_HZXM_MediaStream stream;
  Bytes rec, gotVideo, gotAudio;
  size_t videoFrames = 0, iFrames = 0, audioFrames = 0;
  Taken t;
  NPC_BOOL lost = NPC_FALSE;
  for (size_t pos = 0; pos < wire.size();) {
    size_t n = std::min<size_t>(wire.size() - pos, 1 + rng() % 5000);
    rx.Append(wire.data() + pos, n);
    pos += n;
    while (NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec)) {
      ASSERT_EQ(npc::RdLe16(rec.data() + 14), NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA);
      ASSERT_TRUE(stream.Append(rec.data() + 20, rec.size() - 20));
      while (stream.Held() > 0 && NPC_F_PVM_DP_HZXM_SP_GetFrameData(stream, &t.head, t.payload, &lost)) {
        if (t.head.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO) {
          ++audioFrames;
          gotAudio.insert(gotAudio.end(), t.payload.begin(), t.payload.end());
          continue;
        }
        ++videoFrames;
        iFrames += t.head.dwFrameType == NPC_D_MON_FRAME_TYPE_I;
        EXPECT_EQ(t.head.dwVideoCodec, codec == "h264" ? 10u : 13u);
        gotVideo.insert(gotVideo.end(), t.payload.begin(), t.payload.end());
      }
      ASSERT_FALSE(lost);
    }
  }
  EXPECT_EQ(rx.Held(), 0u);
  EXPECT_EQ(stream.Held(), 0u);
  EXPECT_EQ(videoFrames, frames);
  EXPECT_EQ(iFrames, 3u);
  EXPECT_EQ(audioFrames, 75u);
  EXPECT_TRUE(gotVideo == video) << "video differs";
  EXPECT_TRUE(gotAudio == audio) << "audio differs";
}

INSTANTIATE_TEST_SUITE_P(Codecs, HzxmMediaRoundTrip, ::testing::Values("h264", "h265"));

}  // namespace
