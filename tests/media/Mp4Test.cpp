// The MP4 box writer's fixed layout, and recordings of real streams checked
// with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <cstring>
#include <filesystem>

#include "media/H264Syntax.h"
#include "media/MP4Chunk.h"
#include "media/MP4Maker.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using namespace npc::test::media;
namespace fs = std::filesystem;

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Offset of the first box of the given type inside [from, to) of buf, walking
// the box tree through the containers this writer makes.
long FindBox(const Bytes& buf, size_t from, size_t to, const char* type) {
  static const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "udta"};
  size_t p = from;
  while (p + 8 <= to) {
    const uint32_t size = Be32(buf.data() + p);
    if (size < 8 || p + size > to) return -1;
    if (std::memcmp(buf.data() + p + 4, type, 4) == 0) return static_cast<long>(p);
    // Where the children of a box begin: after the header, and after the
    // entry count of stsd or the visual fields of a sample entry.
    size_t inner = 0;
    for (const char* c : kContainers) {
      if (std::memcmp(buf.data() + p + 4, c, 4) == 0) inner = p + 8;
    }
    if (std::memcmp(buf.data() + p + 4, "stsd", 4) == 0) inner = p + 16;
    if (std::memcmp(buf.data() + p + 4, "avc1", 4) == 0) inner = p + 86;
    if (inner != 0) {
      const long found = FindBox(buf, inner, p + size, type);
      if (found >= 0) return found;
    }
    p += size;
  }
  return -1;
}

const uint8_t kHead[36] = {0x00, 0x00, 0x00, 0x14, 0x66, 0x74, 0x79, 0x70, 0x69,
                           0x73, 0x6F, 0x6D, 0x00, 0x00, 0x02, 0x00, 0x6D, 0x70,
                           0x34, 0x31, 0x00, 0x00, 0x00, 0x08, 0x66, 0x72, 0x65,
                           0x65, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x64, 0x61, 0x74};

Bytes Moov(MP4Chunk& c) {
  c.resetChunk();
  c.endWrite();
  return Bytes(c.getChunkBuf(), c.getChunkBuf() + c.getChunkSize());
}

// Writes exp-Golomb fields MSB first and packs them into a NAL unit with
// emulation prevention bytes.
class SpsWriter {
 public:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) _bits.push_back(((v >> i) & 1u) != 0);
  }
  void ue(uint32_t v) {
    int len = 0;
    while ((uint64_t{v} + 1) >> (len + 1)) ++len;
    bits(0, len);
    bits(v + 1, len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t{v})); }
  Bytes nal(uint8_t head) {
    bits(1, 1);  // rbsp stop bit
    while (_bits.size() % 8) _bits.push_back(false);
    Bytes out{head};
    int zeros = 0;
    for (size_t i = 0; i < _bits.size(); i += 8) {
      uint8_t b = 0;
      for (size_t j = 0; j < 8; ++j) b = uint8_t(b << 1 | (_bits[i + j] ? 1 : 0));
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<bool> _bits;
};

// A High profile SPS whose first 4x4 scaling list carries the given
// delta_scale values (16 of them, or fewer ending with a next scale of 0).
Bytes HighSpsWithScalingDeltas(const std::vector<int32_t>& deltas) {
  SpsWriter w;
  w.bits(100, 8);  // profile_idc
  w.bits(0, 8);    // constraint flags
  w.bits(31, 8);   // level_idc
  w.ue(0);         // seq_parameter_set_id
  w.ue(1);         // chroma_format_idc
  w.ue(0);         // bit_depth_luma_minus8
  w.ue(0);         // bit_depth_chroma_minus8
  w.bits(0, 1);    // qpprime_y_zero_transform_bypass_flag
  w.bits(1, 1);    // seq_scaling_matrix_present_flag
  w.bits(1, 1);    // list 0 present
  for (int32_t d : deltas) w.se(d);
  w.bits(0, 7);    // lists 1..7 absent
  w.ue(0);         // log2_max_frame_num_minus4
  w.ue(0);         // pic_order_cnt_type
  w.ue(0);         // log2_max_pic_order_cnt_lsb_minus4
  w.ue(1);         // max_num_ref_frames
  w.bits(0, 1);    // gaps_in_frame_num_value_allowed_flag
  w.ue(19);        // pic_width_in_mbs_minus1
  w.ue(14);        // pic_height_in_map_units_minus1
  w.bits(1, 1);    // frame_mbs_only_flag
  return w.nal(0x67);
}

}  // namespace

// delta_scale lies in -128..127; a device's SPS outside it is refused, never
// computed with (a huge one overflowed the next scale's sum).
TEST(H264Syntax, ScalingListDeltaOutsideItsRangeIsRefused) {
  auto full = [](int32_t first) {
    std::vector<int32_t> d(16, 0);
    d[0] = first;
    return d;
  };
  struct Case {
    std::vector<int32_t> deltas;
    bool accepted;
  } cases[] = {{{-8}, true},       {full(127), true},   {full(-128), true},
               {{248}, false},     {full(128), false},  {full(-129), false},
               {{-8 - 256}, false}};
  for (const auto& c : cases) {
    const Bytes sps = HighSpsWithScalingDeltas(c.deltas);
    H264Sps out;
    EXPECT_EQ(ParseH264Sps(sps.data(), sps.size(), &out), c.accepted) << c.deltas[0];
    if (c.accepted) {
      EXPECT_EQ(out.profileIdc, 100);
      EXPECT_EQ(out.log2MaxPocLsb, 4);
      EXPECT_TRUE(out.frameMbsOnly);
    }
  }
  // A 15-byte SPS seen from a device: a delta near -2^31.
  const uint8_t device[] = {0x67, 0x64, 0x00, 0x1f, 0xad, 0x80, 0x00, 0x00,
                            0x03, 0x00, 0xff, 0xff, 0xff, 0xfe, 0x80};
  H264Sps out;
  EXPECT_FALSE(ParseH264Sps(device, sizeof device, &out));
}

TEST(MP4Chunk, FileHeadIsTheFixed36Bytes) {
  MP4Chunk c;
  EXPECT_EQ(c.stratWrite(0), 36);
  ASSERT_EQ(c.getChunkSize(), 36);
  EXPECT_EQ(0, std::memcmp(c.getChunkBuf(), kHead, 36));
  EXPECT_EQ(c._mdatSizePos, 28);
  EXPECT_EQ(c._gopsize, 0);
}

TEST(MP4Chunk, MoovSizeAndTimescalesFollowTheLayout) {
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};  // High profile, level 3.1
  const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
  struct Case {
    int fps, samples;
    bool withSets;
    uint32_t mvhdScale, mdhdScale;
  };
  for (const Case& k : {Case{25, 0, true, 25, 25}, Case{8, 3, true, 8, 8}, Case{22, 2, false, 22, 22},
                        Case{30, 5, true, 30, 30}}) {
    MP4Chunk c;
    c.initWriter(k.fps, 640, 480);
    for (int i = 0; i < k.samples; ++i) {
      ASSERT_EQ(c.writeChunk1(nullptr, 36 + 100u * i, 100 + i), 0);
    }
    c._gopsize = k.samples;
    if (k.withSets) c.setSPSandPPS(sps, sizeof sps, pps, sizeof pps);
    const Bytes m = Moov(c);
    const int sets = k.withSets ? static_cast<int>(sizeof sps + sizeof pps) : 0;
    // A High profile avcC ends in chroma format, bit depths and no SPS
    // extensions: 4 bytes more.
    const int ext = k.withSets ? 4 : 0;
    ASSERT_EQ(m.size(), static_cast<size_t>(622 + sets + ext + 8 * k.samples)) << k.fps;
    EXPECT_EQ(Be32(m.data()), m.size());
    const long mvhd = FindBox(m, 0, m.size(), "mvhd");
    const long mdhd = FindBox(m, 0, m.size(), "mdhd");
    const long stts = FindBox(m, 0, m.size(), "stts");
    const long stsz = FindBox(m, 0, m.size(), "stsz");
    const long stco = FindBox(m, 0, m.size(), "stco");
    const long avcC = FindBox(m, 0, m.size(), "avcC");
    const long tkhd = FindBox(m, 0, m.size(), "tkhd");
    ASSERT_TRUE(mvhd > 0 && mdhd > 0 && stts > 0 && stsz > 0 && stco > 0 && avcC > 0 && tkhd > 0);
    EXPECT_EQ(Be32(&m[mvhd + 20]), k.mvhdScale);
    EXPECT_EQ(Be32(&m[mvhd + 24]), static_cast<uint32_t>(k.samples));
    EXPECT_EQ(Be32(&m[mdhd + 20]), k.mdhdScale);
    EXPECT_EQ(Be32(&m[stts + 12]), 1u);
    EXPECT_EQ(Be32(&m[stts + 16]), static_cast<uint32_t>(k.samples));
    EXPECT_EQ(Be32(&m[stts + 20]), 1u);
    EXPECT_EQ(Be32(&m[stsz + 16]), static_cast<uint32_t>(k.samples));
    EXPECT_EQ(Be32(&m[stco + 12]), static_cast<uint32_t>(k.samples));
    for (int i = 0; i < k.samples; ++i) {
      EXPECT_EQ(Be32(&m[stsz + 20 + 4 * i]), static_cast<uint32_t>(100 + i));
      EXPECT_EQ(Be32(&m[stco + 16 + 4 * i]), 36 + 100u * i);
    }
    EXPECT_EQ(Be32(&m[tkhd + 84]), 640u << 16);
    EXPECT_EQ(Be32(&m[tkhd + 88]), 480u << 16);
    EXPECT_EQ(Be32(&m[avcC]), static_cast<uint32_t>(19 + sets + ext));
    if (k.withSets) {
      // Profile, compatibility and level come from the SPS.
      EXPECT_EQ(m[avcC + 9], 0x64);
      EXPECT_EQ(m[avcC + 10], 0x00);
      EXPECT_EQ(m[avcC + 11], 0x1F);
      const uint8_t tail[4] = {0xFD, 0xF8, 0xF8, 0x00};  // 4:2:0, 8 bits, 8 bits, none
      EXPECT_EQ(0, std::memcmp(&m[avcC + 19 + sets], tail, 4));
    } else {
      EXPECT_EQ(m[avcC + 9], 66);
      EXPECT_EQ(m[avcC + 10], 0xE0);
      EXPECT_EQ(m[avcC + 11], 20);
      EXPECT_EQ(m[avcC + 14], 0);  // SPS length 0
      EXPECT_EQ(m[avcC + 15], 0);
    }
  }
}

TEST(MP4Chunk, TailerInRecorderUseIsExactlyTheMoov) {
  MP4Chunk c;
  c.stratWrite(0);
  c.resetChunk();
  c._gopsize = 0;
  c.endWrite();
  ASSERT_EQ(c.getChunkSize(), 622);
  EXPECT_EQ(Be32(c.getChunkBuf()), 622u);
  EXPECT_EQ(0, std::memcmp(c.getChunkBuf() + 4, "moov", 4));
}

TEST(MP4Chunk, SampleTableLimitIsChecked) {
  MP4Chunk small(2, 4096);
  EXPECT_EQ(small.writeChunk1(nullptr, 36, 10), 0);
  EXPECT_EQ(small.writeChunk1(nullptr, 46, 10), 0);
  EXPECT_EQ(small.writeChunk1(nullptr, 56, 10), -1);
  EXPECT_EQ(small._frmIndex, 2);
  // A sample count beyond the tables is cut to them; a buffer too small for
  // the moov reports it instead of writing past its end.
  small._gopsize = 1000;
  small.resetChunk();
  small.endWrite();
  EXPECT_TRUE(small.ok());
  EXPECT_EQ(small.getChunkSize(), 622 + 16);
  MP4Chunk tiny(10, 100);
  tiny.endWrite();
  EXPECT_FALSE(tiny.ok());
  EXPECT_LE(tiny.getChunkSize(), 100);
  MP4Chunk big;
  EXPECT_EQ(big.sampleRoom(), MP4Chunk::kMaxSamples);
}

TEST(MP4Chunk, InMemoryChunks) {
  MP4Chunk c(8, 4096);
  c.stratWrite(2);
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  c.writeChunk(0, a, 5);
  c.writeChunk(1, a, 3);  // no entry
  EXPECT_EQ(c._frmIndex, 1);
  EXPECT_EQ(c._mdatSize, 8);
  EXPECT_EQ(c.frameOffsets()[0], 36u);
  EXPECT_EQ(c.frameSizes()[0], 5u);
  EXPECT_EQ(c.getChunkSize(), 44);
}

TEST(MP4Maker, AnnexBConversionSplitsEveryStartCode) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {"SPS PPS IDR, 4-byte",
       {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x84}},
      {"3-byte start codes grow by one",
       {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B},
       {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 2, 0x41, 0x9B}},
      {"AUD first, SEI and slices",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x80, 0, 0, 1, 0x01, 0x77},
       {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x06, 0x05, 0x80, 0, 0, 0, 2, 0x01, 0x77}},
      {"trailing zeros and an empty unit",
       {0, 0, 0, 1, 0x65, 0x11, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 0x22},
       {0, 0, 0, 2, 0x65, 0x11, 0, 0, 0, 2, 0x41, 0x22}},
      {"unknown type 20 kept", {0, 0, 0, 1, 0x14, 0x01, 0x02}, {0, 0, 0, 3, 0x14, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    MP4Maker m;
    Bytes out;
    EXPECT_TRUE(m.getSPSandPPS(c.in.data(), c.in.size(), out)) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
  MP4Maker m;
  Bytes out;
  const uint8_t noStart[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(m.getSPSandPPS(noStart, sizeof noStart, out));
  EXPECT_FALSE(m.getSPSandPPS(noStart, 3, out));
}

TEST(Mp4FreeFunctions, Table) {
  const uint8_t b[] = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65};
  EXPECT_EQ(getFirstNalu(b, sizeof b), 0);
  EXPECT_EQ(getFirstNalu(b + 1, sizeof b - 1), 8);
  EXPECT_EQ(getNalLen(b, 4, sizeof b), 5);                // to the start code at 9
  EXPECT_EQ(getNalLen(b, 13, sizeof b), sizeof b - 13);   // a 3-byte code does not count
  // The search begins 4 bytes into the unit: a shorter unit runs on.
  const uint8_t s3[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 4, 5};
  EXPECT_EQ(getNalLen(s3, 4, sizeof s3), sizeof s3 - 4);
  const uint8_t none[] = {1, 2, 3};
  EXPECT_EQ(getFirstNalu(none, 3), 3);
  const unsigned char* le = LittleEdition(0x01020304);
  EXPECT_EQ(le[0], 1);
  EXPECT_EQ(le[3], 4);
  const std::string dir = npc::test::MakeScratchDir("media_mp4_free");
  const std::string f = dir + "/nal.bin";
  { std::FILE* fp = std::fopen(f.c_str(), "wb"); std::fwrite(b, 1, sizeof b, fp); std::fclose(fp); }
  unsigned char buf[64];
  EXPECT_EQ(GetOneNAL(f.c_str(), buf, sizeof buf), static_cast<int>(sizeof b));
  EXPECT_EQ(GetOneNAL((dir + "/missing").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(writeOneNAl(b, sizeof b, 424242), static_cast<int>(sizeof b));
}

// ---- Recordings of real streams ----

namespace {

class Recordings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = ToolScratchDir("media_mp4"); }
  void SetUp() override {
    NPC_NEED_TOOL(dir_ != nullptr, "ffmpeg/ffprobe");
  }
  static std::string Stream(const std::string& name, const std::string& source, int frames,
                            const std::string& extra) {
    return CachedStream(*dir_, name, source, frames, extra);
  }
  static std::string Record(const std::string& h264, const std::string& out, int fps, int w,
                            int h, uint32_t* count = nullptr) {
    MP4Maker m;
    m.startEx(out);
    for (const Bytes& u : CutAccessUnits(h264)) {
      m.initMP4Ex(fps, w, h);
      m.addH264FrameEx(u.data(), static_cast<uint32_t>(u.size()));
    }
    if (count) *count = m.framesCount();
    return m.stopEx();
  }
  // What ffmpeg says while decoding the file (nothing for a sound file).
  static std::string DecodeComplaints(const std::string& f) {
    return RunOutput("ffmpeg -nostdin -v warning -i " + Quote(f) + " -f null - 2>&1");
  }
  // One column of ffprobe's packet list.
  static std::vector<std::string> Packets(const std::string& f, const std::string& entry) {
    const std::string out = RunOutput("ffprobe -v error -select_streams v:0 -show_entries packet=" +
                                      entry + " -of csv=p=0 " + Quote(f));
    std::vector<std::string> v;
    size_t at = 0;
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      v.push_back(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  }
  static const std::string* dir_;
};
const std::string* Recordings::dir_ = nullptr;

struct RecCase {
  const char* name;
  const char* source;
  int frames;
  const char* extra;
  int width, height;
  const char* profile;
  // The bytes behind the PPS in avcC: chroma format, bit depths, no SPS
  // extensions (High profiles), or none ("").
  const char* avccTail;
};

}  // namespace

class RecordedStreams : public Recordings, public ::testing::WithParamInterface<RecCase> {};

TEST_P(RecordedStreams, PassFfprobeAndFfmpegAndKeepEveryPicture) {
  const RecCase& c = GetParam();
  const std::string src = Stream(c.name, c.source, c.frames, c.extra);
  ASSERT_FALSE(src.empty());
  uint32_t count = 0;
  const std::string rec = Record(src, *dir_ + "/" + c.name + ".mp4", 25, c.width, c.height, &count);
  EXPECT_EQ(count, static_cast<uint32_t>(c.frames));
  const Probe p = ProbeFile(rec);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  EXPECT_EQ(p.frames, c.frames);
  EXPECT_EQ(p.rFrameRate, "25/1");  // plays at the rate it was recorded at
  EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -xerror -i " + Quote(rec) + " -f null -"), 0);
  const auto want = FrameMd5(src);
  ASSERT_EQ(want.size(), static_cast<size_t>(c.frames));
  EXPECT_EQ(FrameMd5(rec), want);
  // The sample entry states the stream's own profile.
  auto profile = [](const std::string& f) {
    const std::string s = RunOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                    "stream=profile -of default=nw=1:nk=1 " + Quote(f));
    return s.substr(0, s.find('\n'));
  };
  EXPECT_EQ(profile(rec), c.profile);
  EXPECT_EQ(profile(src), c.profile);
  // Decoding says nothing: no timestamps out of order, no frame dropped.
  EXPECT_EQ(DecodeComplaints(rec), "");
  // Every IDR picture of the stream (as ffprobe's parser marks the raw
  // stream's packets) is a sync sample in stss, and only those.
  std::vector<uint32_t> idrs;
  const auto flags = Packets(src, "flags");
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i].empty() && flags[i][0] == 'K') idrs.push_back(static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(idrs.size(), static_cast<size_t>((c.frames - 1) / 25 + 1));
  {
    const Bytes file = ReadAll(rec);
    const long stss = FindBox(file, 0, file.size(), "stss");
    ASSERT_GT(stss, 0);
    std::vector<uint32_t> sync;
    for (uint32_t i = 0; i < Be32(&file[stss + 12]); ++i) sync.push_back(Be32(&file[stss + 16 + 4 * i]));
    EXPECT_EQ(sync, idrs);
  }
  // No picture is shown before it is decoded, and each has a time of its own.
  std::set<long> shown;
  for (const std::string& line : Packets(rec, "pts,dts")) {
    const long pts = std::atol(line.c_str());
    const long dts = std::atol(line.c_str() + line.find(',') + 1);
    EXPECT_GE(pts, dts) << line;
    shown.insert(pts);
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(c.frames));
  // The avcC record as the profile requires.
  const Bytes file = ReadAll(rec);
  const long avcC = FindBox(file, 0, file.size(), "avcC");
  ASSERT_GT(avcC, 0);
  const size_t spsLen = static_cast<size_t>(file[avcC + 14]) << 8 | file[avcC + 15];
  const size_t ppsAt = static_cast<size_t>(avcC) + 16 + spsLen;
  const size_t ppsLen = static_cast<size_t>(file[ppsAt + 1]) << 8 | file[ppsAt + 2];
  const std::string tail(reinterpret_cast<const char*>(&file[ppsAt + 3 + ppsLen]),
                         Be32(&file[avcC]) - (ppsAt + 3 + ppsLen - static_cast<size_t>(avcC)));
  EXPECT_EQ(tail, std::string(c.avccTail, std::strlen(c.avccTail) == 0 ? 0 : 4));
}

const char kHigh420[] = "\xFD\xF8\xF8\x00";
const RecCase kRecCases[] = {
    {"vga", "testsrc2=size=640x480:rate=25", 50, "-pix_fmt yuv420p -preset veryfast -profile:v high", 640, 480,
     "High", kHigh420},
    {"hd1080", "testsrc2=size=1920x1080:rate=25", 25, "-pix_fmt yuv420p -preset veryfast -profile:v main", 1920,
     1080, "Main", ""},
    {"slices4", "testsrc2=size=640x480:rate=25", 25,
     "-pix_fmt yuv420p -profile:v baseline -x264-params slices=4", 640, 480,
     "Constrained Baseline", ""},
    {"aud", "testsrc2=size=352x288:rate=25", 25, "-pix_fmt yuv420p -x264-params aud=1", 352, 288,
     "Constrained Baseline", ""},
    {"uhd4k", "testsrc2=size=3840x2160:rate=25", 3, "-pix_fmt yuv420p", 3840, 2160,
     "Constrained Baseline", ""},
    {"fullrange", "testsrc2=size=640x480:rate=25", 25, "-pix_fmt yuvj420p -preset superfast", 640,
     480, "High", kHigh420},
    // B-frames (three, pyramid), CABAC, an IDR picture every 25 frames.
    {"bframes", "testsrc2=size=640x480:rate=25", 60,
     "-pix_fmt yuv420p -preset fast -profile:v high -bf 3 "
     "-x264-params cabac=1:b-pyramid=normal:open-gop=0:scenecut=0",
     640, 480, "High", kHigh420},
    // B-frames in Main profile, where avcC ends with the PPS.
    {"bframes_main", "testsrc2=size=352x288:rate=25", 30,
     "-pix_fmt yuv420p -preset fast -profile:v main -bf 2 -x264-params scenecut=0", 352, 288,
     "Main", ""},
    {"high10", "testsrc2=size=640x480:rate=25", 25,
     "-pix_fmt yuv420p10le -preset fast -profile:v high10 -bf 2", 640, 480, "High 10",
     "\xFD\xFA\xFA\x00"},
    {"high444", "testsrc=size=721x481:rate=25", 10, "-pix_fmt yuv444p -profile:v high444", 721,
     481, "High 4:4:4 Predictive", "\xFF\xF8\xF8\x00"},
};

INSTANTIATE_TEST_SUITE_P(Media, RecordedStreams, ::testing::ValuesIn(kRecCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recordings, AudStreamReallyStartsWithADelimiter) {
  const auto units = CutAccessUnits(Stream("aud", "testsrc2=size=352x288:rate=25", 25,
                                           "-pix_fmt yuv420p -x264-params aud=1"));
  ASSERT_FALSE(units.empty());
  ASSERT_GT(units[0].size(), 5u);
  EXPECT_EQ(units[0][4] & 0x1F, 9);
}

TEST_F(Recordings, ZeroFramesOrNoParameterSetsFailAndLeaveNoFile) {
  {
    MP4Maker m;
    m.startEx(*dir_ + "/empty.mp4");
    EXPECT_TRUE(fs::exists(*dir_ + "/empty.mp4"));
    EXPECT_EQ(m.stopEx(), "");
    EXPECT_FALSE(fs::exists(*dir_ + "/empty.mp4"));
  }
  // Frames without SPS and PPS (a recording that starts behind them, on a
  // recorder that never met any) make no playable file.
  const auto units = CutAccessUnits(Stream("vga", "testsrc2=size=640x480:rate=25", 50,
                                           "-pix_fmt yuv420p -preset veryfast -profile:v high"));
  ASSERT_EQ(units.size(), 50u);
  Bytes idr;
  for (size_t i = 0; i + 4 < units[0].size(); ++i) {
    if (units[0][i] == 0 && units[0][i + 1] == 0 && units[0][i + 2] == 1 &&
        (units[0][i + 3] & 0x1F) == 5) {
      idr.assign({0, 0, 0, 1});
      idr.insert(idr.end(), units[0].begin() + static_cast<long>(i) + 3, units[0].end());
      break;
    }
  }
  ASSERT_FALSE(idr.empty());
  MP4Maker m;
  m.startEx(*dir_ + "/no-sets.mp4");
  m.addH264FrameEx(idr.data(), static_cast<uint32_t>(idr.size()));
  for (size_t i = 1; i < 10; ++i) {
    m.addH264FrameEx(units[i].data(), static_cast<uint32_t>(units[i].size()));
  }
  EXPECT_EQ(m.framesCount(), 10u);
  EXPECT_EQ(m.stopEx(), "");
  EXPECT_FALSE(fs::exists(*dir_ + "/no-sets.mp4"));
  // The same recorder, once it has met them, records (as a second file).
  m.startEx(*dir_ + "/with-sets.mp4");
  for (size_t i = 25; i < 30; ++i) {
    m.addH264FrameEx(units[i].data(), static_cast<uint32_t>(units[i].size()));
  }
  EXPECT_EQ(m.stopEx(), *dir_ + "/with-sets.mp4");
  EXPECT_EQ(ProbeFile(*dir_ + "/with-sets.mp4").frames, 5);
}

TEST_F(Recordings, FolderPathGetsADateNameAndMp4PathIsKept) {
  const std::string folder = *dir_ + "/by-date";
  fs::create_directories(folder);
  const auto units = CutAccessUnits(Stream("vga", "testsrc2=size=640x480:rate=25", 50,
                                           "-pix_fmt yuv420p -preset veryfast -profile:v high"));
  ASSERT_FALSE(units.empty());
  MP4Maker m;
  m.startEx(folder);
  m.addH264FrameEx(units[0].data(), static_cast<uint32_t>(units[0].size()));
  const std::string path = m.stopEx();
  const fs::path p(path);
  EXPECT_EQ(p.parent_path(), fs::path(folder));
  const std::string name = p.filename().string();
  ASSERT_EQ(name.size(), std::string("yyyymmdd-hhmmss.mp4").size()) << name;
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name.substr(15), ".mp4");
  EXPECT_TRUE(fs::exists(p));
  MP4Maker k;
  k.startEx(folder + "/cam1-20260101-000000.mp4");
  k.addH264FrameEx(units[0].data(), static_cast<uint32_t>(units[0].size()));
  EXPECT_EQ(k.stopEx(), folder + "/cam1-20260101-000000.mp4");
}

TEST_F(Recordings, ExistingFileIsReplacedAndUnopenablePathRecordsNothing) {
  const std::string src = Stream("vga", "testsrc2=size=640x480:rate=25", 50,
                                 "-pix_fmt yuv420p -preset veryfast -profile:v high");
  const std::string out = *dir_ + "/replaced.mp4";
  { std::FILE* f = std::fopen(out.c_str(), "wb"); Bytes junk(500000, 0x5A); std::fwrite(junk.data(), 1, junk.size(), f); std::fclose(f); }
  Record(src, out, 25, 640, 480);
  EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -xerror -i " + Quote(out) + " -f null -"), 0);
  EXPECT_EQ(FrameMd5(out), FrameMd5(src));

  MP4Maker bad;
  bad.startEx(*dir_ + "/no/such/folder/x.mp4");
  EXPECT_FALSE(bad.isOpen());
  const auto units = CutAccessUnits(src);
  bad.addH264FrameEx(units[0].data(), static_cast<uint32_t>(units[0].size()));
  EXPECT_EQ(bad.framesCount(), 0u);
  EXPECT_EQ(bad.stopEx(), "");  // reported as failed
  EXPECT_EQ(bad.filePath(), *dir_ + "/no/such/folder/x.mp4");
}

TEST_F(Recordings, SecondRecordingWithTheSameRecorderKeepsTheParameterSets) {
  const std::string src = Stream("vga", "testsrc2=size=640x480:rate=25", 50,
                                 "-pix_fmt yuv420p -preset veryfast -profile:v high");
  const auto units = CutAccessUnits(src);
  VXMP4Maker m;
  m.setMaxRecordTime(60);
  m.start(*dir_ + "/first.mp4");
  EXPECT_TRUE(m.isRecording());
  for (size_t i = 0; i < 25; ++i) {
    m.initMP4Ex(8, 640, 480);
    m.writeH264Frame(units[i].data(), static_cast<uint32_t>(units[i].size()));
  }
  EXPECT_EQ(m.stop(), *dir_ + "/first.mp4");
  EXPECT_FALSE(m.isRecording());
  // The second file starts at the next IDR picture, which carries its own
  // parameter sets; those of the first recording describe it as well.
  m.start(*dir_ + "/second.mp4");
  for (size_t i = 25; i < 50; ++i) {
    m.writeH264Frame(units[i].data(), static_cast<uint32_t>(units[i].size()));
  }
  EXPECT_EQ(m.framesCount(), 25u);
  m.stop();
  for (const char* f : {"/first.mp4", "/second.mp4"}) {
    const Probe p = ProbeFile(*dir_ + f);
    EXPECT_EQ(p.frames, 25) << f;
    EXPECT_EQ(p.rFrameRate, "8/1") << f;
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -xerror -i " + Quote(*dir_ + f) + " -f null -"), 0);
  }
}

TEST_F(Recordings, FramesWithoutStartCodeAreNotRecorded) {
  MP4Maker m;
  m.startEx(*dir_ + "/junk.mp4");
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  m.addH264FrameEx(junk, sizeof junk);
  m.addH264FrameEx(nullptr, 10);
  m.addH264FrameEx(junk, 0);
  EXPECT_EQ(m.framesCount(), 0u);
  EXPECT_EQ(m.stopEx(), "");
  EXPECT_FALSE(fs::exists(*dir_ + "/junk.mp4"));
}

TEST_F(Recordings, SliceStreamCarriesThreeByteStartCodes) {
  // What the recordings of "slices4" above prove: x264 puts 3-byte start
  // codes in front of all but the first slice.
  const Bytes all = ReadAll(Stream("slices4", "testsrc2=size=640x480:rate=25", 25,
                                   "-pix_fmt yuv420p -profile:v baseline -x264-params slices=4"));
  int three = 0;
  for (size_t i = 1; i + 2 < all.size(); ++i) {
    three += (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1 && all[i - 1] != 0) ? 1 : 0;
  }
  EXPECT_GE(three, 25 * 3);
}

namespace {
// Reaches the recorder's counts to put it near its limits.
class NearlyFullMaker : public MP4Maker {
 public:
  void FillTables() {
    while (_mp4Chunk->sampleRoom() > 0) _mp4Chunk->writeChunk1(nullptr, 36, 0);
  }
  void SetBytesWritten(uint32_t n) { _framesSize = n; }
};
}  // namespace

TEST_F(Recordings, FullTablesAndTheFourGigabyteLimitRefuseFrames) {
  const auto units = CutAccessUnits(Stream("vga", "testsrc2=size=640x480:rate=25", 50,
                                           "-pix_fmt yuv420p -preset veryfast -profile:v high"));
  ASSERT_FALSE(units.empty());
  {
    NearlyFullMaker m;
    m.startEx(*dir_ + "/full-tables.mp4");
    m.FillTables();
    m.addH264FrameEx(units[0].data(), static_cast<uint32_t>(units[0].size()));
    EXPECT_EQ(m.framesCount(), 0u);
    m.stopEx();
  }
  {
    NearlyFullMaker m;
    m.startEx(*dir_ + "/four-gib.mp4");
    m.SetBytesWritten(0xFFFFFFFFu - 36 - 100);  // offsets and the mdat size are 32-bit
    m.addH264FrameEx(units[0].data(), static_cast<uint32_t>(units[0].size()));
    EXPECT_EQ(m.framesCount(), 0u);
    EXPECT_EQ(ReadAll(*dir_ + "/four-gib.mp4").size(), 36u);  // nothing written past the head
    m.SetBytesWritten(0);  // so that the moov does not land 4 GiB into the file
    m.stopEx();
  }
}

TEST(MP4Chunk, Mpeg4VisualFormHasIodsMp4vAndEsds) {
  const uint8_t info[5] = {0x00, 0x00, 0x01, 0xB0, 0x01};
  isH264 = false;
  MP4Chunk c;
  c.setDesInfo(info);
  c.DesInfolen = sizeof info;
  c._gopsize = 0;
  const Bytes m = Moov(c);
  isH264 = true;
  const long iods = FindBox(m, 0, m.size(), "iods");
  const long mvhd = FindBox(m, 0, m.size(), "mvhd");
  ASSERT_GT(iods, 0);
  EXPECT_EQ(iods, mvhd + 108);  // right behind the movie header
  EXPECT_EQ(Be32(&m[iods]), 24u);
  EXPECT_EQ(FindBox(m, 0, m.size(), "avc1"), -1);
  // The sample entry sits 16 bytes into stsd; esds follows its 86 bytes.
  const long stsd = FindBox(m, 0, m.size(), "stsd");
  ASSERT_GT(stsd, 0);
  EXPECT_EQ(0, std::memcmp(&m[stsd + 20], "mp4v", 4));
  const long esds = stsd + 16 + 86;
  EXPECT_EQ(0, std::memcmp(&m[esds + 4], "esds", 4));
  const uint8_t* e = &m[esds + 12];
  EXPECT_EQ(e[0], 3);
  EXPECT_EQ(e[4], 5 + 26);  // ES descriptor length: DesInfolen + 26
  EXPECT_EQ(e[8], 4);
  EXPECT_EQ(e[12], 5 + 18);
  EXPECT_EQ(e[13], 0x20);
  EXPECT_EQ(e[14], 0x11);
  EXPECT_EQ(e[26], 5);
  EXPECT_EQ(e[30], 5);
  EXPECT_EQ(0, std::memcmp(&e[31], info, sizeof info));
  const uint8_t sl[6] = {0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
  EXPECT_EQ(0, std::memcmp(&e[36], sl, 6));
  EXPECT_EQ(Be32(&m[esds]), static_cast<uint32_t>(12 + 36 + 6));
}
