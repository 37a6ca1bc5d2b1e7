// ASF data packets: an ffmpeg-made file carrying the framed stream as its
// video and A-law as its audio, in the devices' packet form, and the
// single-payload rule.
#include <gtest/gtest.h>

#include "media/streamparser/asfstream.h"
#include "tests/media/streamparser/StreamParserTestUtil.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

TEST(ASFStream, UnpackedPayloadsMatchTheSourceStreams) {
  SP_REQUIRE_TOOLS(dir);
  std::string es = *dir + "/asf.h264", alaw = *dir + "/asf.alaw", recs = *dir + "/asf.new", idx = *dir + "/asf.idx",
              raw = *dir + "/raw.asf", asf = *dir + "/dev.asf";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 10 -bf 0 "
                     "-bsf:v h264_metadata=aud=insert -f h264 " + es));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw " + alaw));
  // Every framed-stream frame padded to an 8192-byte record: one raw picture.
  ASSERT_TRUE(Generate("new --video " + es + " --record 8192 --out " + recs + " --index " + idx));
  ASSERT_TRUE(Ffmpeg("-f rawvideo -pix_fmt gray -video_size 128x64 -framerate 25 -i " + recs +
                     " -f alaw -ar 8000 -ac 1 -i " + alaw + " -c:v rawvideo -c:a copy -f asf " + raw));
  ASSERT_TRUE(Generate("asffix --in " + raw + " --out " + asf));
  Bytes video = ReadAll(es), pcm = ReadAll(alaw), stream = ReadAll(asf);
  std::vector<IndexEntry> index = ReadIndex(idx);
  std::vector<ProbePacket> probe = ProbePackets(asf, "-f asf");
  size_t probeVideo = 0;
  for (const ProbePacket& k : probe)
    if (k.kind == 'v') {
      ++probeVideo;
      EXPECT_EQ(k.size, 8192u);
    }
  ASSERT_EQ(probeVideo, index.size());

  DhStreamParser p;
  std::vector<Frame> frames = FeedRandom(p, stream, 8192, 1, 6000, 17);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_ASF);
  std::vector<const Frame*> vids;
  Bytes heard;
  for (const Frame& f : frames) {
    if (f.info.nType == DH_FRAME_TYPE_VIDEO) vids.push_back(&f);
    if (f.info.nType == DH_FRAME_TYPE_AUDIO) {
      EXPECT_EQ(f.info.nEncodeType, 14);
      EXPECT_EQ(f.info.nSamplesPerSecond, 8000);
      heard.insert(heard.end(), f.payload.begin(), f.payload.end());
    }
  }
  // The last frame may wait for a sign that never comes.
  ASSERT_GE(vids.size() + 1, index.size());
  for (size_t i = 0; i < vids.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(vids[i]->payload.size(), index[i].length);
    EXPECT_TRUE(std::equal(vids[i]->payload.begin(), vids[i]->payload.end(), video.begin() + long(index[i].offset)));
    EXPECT_EQ(vids[i]->info.nSubType == DH_FRAME_KEY, index[i].key);
  }
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), pcm.begin()));
  EXPECT_GT(heard.size(), pcm.size() * 9 / 10);
}

// One ASF data packet with a single payload, in the devices' form: flags,
// padding length, send time, duration, stream, object, offset, replicated
// data, payload, padding.
Bytes SinglePacket(uint32_t packetSize, uint8_t stream, const Bytes& payload) {
  size_t pad = packetSize - 25 - payload.size();
  Bytes b = {0x10, 0x5D, uint8_t(pad), uint8_t(pad >> 8), 0, 0, 0, 0, 0, 0, uint8_t(0x80 | stream), 1, 0, 0, 0, 0, 8};
  b.resize(25, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize(packetSize, 0);
  return b;
}

TEST(ASFStream, SingleAudioPayloadStates320Bytes) {
  std::vector<uint8_t> work(StreamParser::kWorkBufferSize);
  ASFStream asf(work.data(), 1200, 1);
  Bytes audio = Pattern(1000, 3);
  Bytes next = SinglePacket(1200, 2, Pattern(10, 1));
  Bytes all = Cat({SinglePacket(1200, 2, audio), next, next});
  ASSERT_EQ(asf.ParseData(all.data(), int(all.size())), 0);
  DH_FRAME_INFO* f = asf.GetNextFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->nType, DH_FRAME_TYPE_AUDIO);
  EXPECT_EQ(f->nEncodeType, 14);
  // The head says 320: the first 320 bytes are the frame; the rest of the
  // payload is no frame of its own.
  EXPECT_EQ(f->nFrameLength, 328u);
  EXPECT_EQ(Bytes(f->pContent, f->pContent + 320), Bytes(audio.begin(), audio.begin() + 320));
  EXPECT_EQ(asf.GetNextKeyFrame(), nullptr);
}

TEST(ASFStream, PayloadsRunningPastThePacketAreNotCopied) {
  std::vector<uint8_t> work(StreamParser::kWorkBufferSize);
  ASFStream asf(work.data(), 600, 1);
  // Multiple payloads: 2 stated, the second stating 5000 bytes.
  Bytes pk = {0x11, 0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0x82};
  Bytes first = {0x81, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes body = Cat({Bytes{0, 0, 1, 0xFC, 4, 0, 0, 1}, Bytes{1, 2, 3, 4}});
  first.push_back(uint8_t(body.size()));
  first.push_back(0);
  Bytes second = {0x81, 2, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13};
  Bytes packet = Cat({pk, first, body, second});
  packet.resize(600, 0x33);
  Bytes all = Cat({packet, packet});
  ASSERT_EQ(asf.ParseData(all.data(), int(all.size())), 0);
  // Only the first payload of each packet is unpacked: two P-frames, of
  // which the first is confirmed by the second's sign.
  DH_FRAME_INFO* f = asf.GetNextFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Bytes(f->pContent, f->pContent + f->nLength), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(asf.GetNextFrame(), nullptr);
}

}  // namespace
