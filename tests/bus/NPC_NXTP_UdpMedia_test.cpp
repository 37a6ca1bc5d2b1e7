// Reassembly of UDP media frames: datagrams built here from their byte
// layout (video head 24 bytes, audio head 20) go into one link's list.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_UdpMedia.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frame types of the video head.
constexpr int kI = 1, kP = 2;

Bytes Video(uint32_t frameNo, uint16_t count, uint16_t index, int type, const std::string& data,
            uint8_t codec = 1) {
  Bytes d(24, 0);
  d[0] = 1;
  npc::WrLe32(d.data() + 4, frameNo);
  npc::WrLe16(d.data() + 8, count);
  npc::WrLe16(d.data() + 10, index);
  d[12] = codec;
  d[13] = uint8_t(type);
  d[14] = 25;
  npc::WrLe16(d.data() + 16, 640);
  npc::WrLe16(d.data() + 18, 360);
  npc::WrLe32(d.data() + 20, 1000 + frameNo);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

Bytes Audio(uint32_t frameNo, uint16_t count, uint16_t index, const std::string& data) {
  Bytes d(20, 0);
  d[0] = 2;
  npc::WrLe32(d.data() + 4, frameNo);
  npc::WrLe16(d.data() + 8, count);
  npc::WrLe16(d.data() + 10, index);
  d[12] = 2;   // G.711 A-law
  d[13] = 16;  // parameter A
  npc::WrLe16(d.data() + 14, 8000);  // parameter B
  npc::WrLe32(d.data() + 16, 77);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

struct Got {
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  std::string data;
};

class UdpMedia : public ::testing::Test {
 protected:
  void Put(const Bytes& d) {
    NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list_, d.data(), d.size(), deliver_);
  }
  // A whole frame of one packet.
  void Frame(uint32_t no, int type, const std::string& data = "f") {
    Put(Video(no, 1, 0, type, data + std::to_string(no)));
  }
  std::vector<uint32_t> Timestamps() const {
    std::vector<uint32_t> v;
    for (const Got& g : got_) v.push_back(g.head.dwTimeStamp);
    return v;
  }
  _NPC_S_NXTP_UDP_MEDIA_LIST list_;
  std::vector<Got> got_;
  NPC_NXTP_UDP_MEDIA_DELIVER deliver_ = [this](const _NPC_S_MON_MEDIA_FRAME_HEAD& h,
                                               const std::vector<NPC_BYTE>& d) {
    got_.push_back({h, std::string(d.begin(), d.end())});
  };
};

TEST_F(UdpMedia, PacketsOutOfOrderMakeOneFrameInIndexOrder) {
  Put(Video(7, 3, 2, kI, "CC"));
  Put(Video(7, 3, 0, kI, "AAA"));
  EXPECT_TRUE(got_.empty());
  Put(Video(7, 3, 0, kI, "XXX"));  // a repeat changes nothing
  Put(Video(7, 3, 1, kI, "B"));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].data, "AAABCC");
  const auto& h = got_[0].head;
  EXPECT_EQ(h.dwMediaType, 0u);
  EXPECT_EQ(h.dwTimeStamp, 1007u);
  EXPECT_EQ(h.dwVideoCodec, 10u);
  EXPECT_EQ(h.dwWidth, 640u);
  EXPECT_EQ(h.dwHeight, 360u);
  EXPECT_EQ(h.dwFrameRate, 25u);
  EXPECT_EQ(h.dwFrameType, 1u);
  EXPECT_EQ(h.dwDataLen, 6u);
  EXPECT_TRUE(list_.frames.empty());
  EXPECT_EQ(list_.bytes, 0u);
}

TEST_F(UdpMedia, NothingBeforeTheFirstIFrameThenAudioPasses) {
  Put(Audio(1, 1, 0, "a1"));
  Frame(2, kP);
  EXPECT_TRUE(got_.empty());
  Frame(3, kI);
  Put(Audio(4, 2, 1, "y"));
  Put(Audio(4, 2, 0, "x"));
  Frame(5, kP);
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[0].head.dwFrameType, 1u);
  EXPECT_EQ(got_[1].head.dwMediaType, 1u);
  EXPECT_EQ(got_[1].head.dwAudioCodec, 21u);
  EXPECT_EQ(got_[1].head.dwAudioParam2, 8000u);
  EXPECT_EQ(got_[1].head.dwAudioParam3, 16u);
  EXPECT_EQ(got_[1].data, "xy");
  EXPECT_EQ(got_[2].head.dwFrameType, 2u);
}

TEST_F(UdpMedia, WindowAcrossTheWrap) {
  Frame(0xFFFFFFEFu, kI);  // the expected number becomes 0xFFFFFFF0
  ASSERT_TRUE(list_.bNextFrameNoValid);
  ASSERT_EQ(list_.dwNextFrameNo, 0xFFFFFFF0u);
  // Frame 0x10 waits (inside the window) behind the missing ones, in order.
  Put(Video(0x10, 2, 0, kP, "w"));
  Put(Video(0x3E0, 1, 0, kP, "far"));  // 1008 ahead: outside
  EXPECT_EQ(list_.frames.size(), 1u);
  EXPECT_EQ(list_.iOutsideRun, 1);
  // Frames across the wrap, given out of order, come out in order.
  Put(Video(0x2, 2, 0, kP, "c"));
  Put(Video(0xFFFFFFF1u, 2, 0, kP, "b"));
  Put(Video(0xFFFFFFF0u, 1, 0, kP, "a"));
  ASSERT_EQ(got_.size(), 2u);  // the I-frame and 0xFFFFFFF0
  std::vector<uint32_t> order;
  for (const auto& f : list_.frames) order.push_back(f.tHead.dwFrameNo);
  EXPECT_EQ(order, (std::vector<uint32_t>{0xFFFFFFF1u, 0x2, 0x10}));
  Put(Video(0xFFFFFFF1u, 2, 1, kP, "B"));
  Put(Video(0x2, 2, 1, kP, "C"));
  Put(Video(0x10, 2, 1, kP, "W"));
  ASSERT_EQ(got_.size(), 5u);
  EXPECT_EQ(got_[2].data, "bB");
  EXPECT_EQ(got_[3].data, "cC");
  EXPECT_EQ(got_[4].data, "wW");
  EXPECT_EQ(list_.dwNextFrameNo, 0x11u);
}

struct SkipCase {
  const char* name;
  std::vector<Bytes> in;
  std::vector<uint32_t> delivered;  // time stamps (1000 + frame number)
  std::vector<uint32_t> waiting;    // frame numbers left in the list
};

class UdpMediaSkip : public UdpMedia, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(UdpMediaSkip, Rules) {
  for (const Bytes& d : GetParam().in) Put(d);
  EXPECT_EQ(Timestamps(), GetParam().delivered);
  std::vector<uint32_t> waiting;
  for (const auto& f : list_.frames) waiting.push_back(f.tHead.dwFrameNo);
  EXPECT_EQ(waiting, GetParam().waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpMediaSkip,
    ::testing::Values(
        // Frame 5 complete behind an incomplete 4 waits; a complete I-frame 6
        // frees both and is delivered.
        SkipCase{"IFrameAfterAGap",
                 {Video(3, 1, 0, kI, "i"), Video(4, 2, 0, kP, "p"), Video(5, 1, 0, kP, "q")},
                 {1003},
                 {4, 5}},
        SkipCase{"IFrameAfterAGapDelivers",
                 {Video(3, 1, 0, kI, "i"), Video(4, 2, 0, kP, "p"), Video(5, 1, 0, kP, "q"),
                  Video(6, 1, 0, kI, "j"), Video(7, 1, 0, kP, "r")},
                 {1003, 1006, 1007},
                 {}},
        // A missing frame (no packet at all) is not waited for.
        SkipCase{"WhollyLostFrameIsNotAwaited",
                 {Video(3, 1, 0, kI, "i"), Video(5, 1, 0, kP, "q")},
                 {1003, 1005},
                 {}},
        // Four incomplete I-frames may wait; a fifth frees all before the second.
        SkipCase{"FourWaitingIFrames",
                 {Video(3, 1, 0, kI, "i"), Video(4, 2, 0, kI, "a"), Video(5, 2, 0, kP, "b"),
                  Video(6, 2, 0, kI, "c"), Video(7, 2, 0, kI, "d"), Video(8, 2, 0, kI, "e")},
                 {1003},
                 {4, 5, 6, 7, 8}},
        SkipCase{"FifthWaitingIFrame",
                 {Video(3, 1, 0, kI, "i"), Video(4, 2, 0, kI, "a"), Video(5, 2, 0, kP, "b"),
                  Video(6, 2, 0, kI, "c"), Video(7, 2, 0, kI, "d"), Video(8, 2, 0, kI, "e"),
                  Video(9, 2, 0, kI, "f")},
                 {1003},
                 {6, 7, 8, 9}},
        // Unknown codec or frame type: the frame is dropped, the next goes on.
        SkipCase{"BadCodecDropsTheFrame",
                 {Video(3, 1, 0, kI, "i"), Video(4, 1, 0, kP, "x", 9), Video(5, 1, 0, 7, "y"),
                  Video(6, 1, 0, kP, "z")},
                 {1003, 1006},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpMedia, CounterResetRecoversOnACompleteIFrame) {
  for (uint32_t n = 900; n < 905; ++n) Frame(n, n == 900 ? kI : kP);
  ASSERT_EQ(got_.size(), 5u);
  // The device starts counting from 0 again: behind the window.
  Frame(0, kP);
  Frame(1, kP);
  EXPECT_EQ(got_.size(), 5u);
  Put(Video(2, 2, 1, kI, "J"));
  Put(Video(2, 2, 0, kI, "j"));
  ASSERT_EQ(got_.size(), 6u);
  EXPECT_EQ(got_[5].data, "jJ");
  EXPECT_EQ(list_.iResyncs, 1);
  Frame(3, kP);
  EXPECT_EQ(got_.size(), 7u);
  EXPECT_EQ(list_.dwNextFrameNo, 4u);
}

TEST_F(UdpMedia, LateIFrameIsDroppedAndTheOrderKept) {
  Frame(0, kI);
  Frame(1, kP);
  Frame(3, kP);  // it overtook frame 2 whole
  Put(Video(2, 2, 0, kI, "late"));
  Put(Video(2, 2, 1, kI, "LATE"));
  Frame(4, kP);
  EXPECT_EQ(Timestamps(), (std::vector<uint32_t>{1000, 1001, 1003, 1004}));
  EXPECT_EQ(list_.iResyncs, 0);
  EXPECT_EQ(list_.iDropped, 2);
}

TEST_F(UdpMedia, CounterResetRecoversAfterARunOutsideTheWindow) {
  Frame(500, kI);
  // P-frames only, far ahead: after the run the list starts over with them.
  for (int i = 0; i < NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN - 1; ++i) Frame(90000 + uint32_t(i), kP);
  EXPECT_EQ(list_.iResyncs, 0);
  Frame(90000 + NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN - 1, kP);
  EXPECT_EQ(list_.iResyncs, 1);
  EXPECT_EQ(got_.size(), 2u);  // the I-frame, and the frame that ended the run
  Frame(90000 + NPC_D_NXTP_UDP_MEDIA_RESYNC_RUN, kP);
  EXPECT_EQ(got_.size(), 3u);
}

TEST_F(UdpMedia, RedirectStartsOver) {
  Frame(10, kI);
  list_.Reset();
  Frame(50000, kP);  // any number is taken after a reset
  EXPECT_EQ(got_.size(), 2u);
}

TEST_F(UdpMedia, OnlyIncompleteAudioAndPFramesStayUnderTheCaps) {
  Frame(1, kI);
  std::string big(60000, 'x');
  for (uint32_t n = 2; n < 2000; ++n) {
    if (n % 2)
      Put(Audio(n, 2, 0, "a"));
    else
      Put(Video(n, 200, uint16_t(n % 199), kP, big));
    ASSERT_LE(list_.frames.size(), NPC_D_NXTP_UDP_MEDIA_MAX_FRAMES);
    ASSERT_LE(list_.bytes, NPC_D_NXTP_UDP_MEDIA_MAX_LINK_BYTES);
  }
  EXPECT_GT(list_.iDropped, 0);
  size_t held = 0;
  for (const auto& f : list_.frames) held += f.total;
  EXPECT_EQ(held, list_.bytes);
}

TEST_F(UdpMedia, FrameOverItsByteCapIsDropped) {
  Frame(1, kI);
  std::string part(60000, 'z');
  const int parts = int(NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES / part.size()) + 2;
  for (int i = 0; i < parts; ++i) Put(Video(2, uint16_t(parts), uint16_t(i), kP, part));
  EXPECT_EQ(got_.size(), 1u);
  for (const auto& f : list_.frames) EXPECT_LE(f.total, NPC_D_NXTP_UDP_MEDIA_MAX_FRAME_BYTES);
}

TEST_F(UdpMedia, MalformedDatagramsAreDropped) {
  Bytes v = Video(1, 1, 0, kI, "");  // a head without payload
  EXPECT_FALSE(NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list_, v.data(), v.size(), deliver_));
  Bytes a = Audio(1, 1, 0, "");
  EXPECT_FALSE(NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list_, a.data(), a.size(), deliver_));
  Bytes t = {9, 0, 0};
  EXPECT_FALSE(NPC_F_NXTP_MC_UDP_MEDIA_AddDatagram(&list_, t.data(), t.size(), deliver_));
  Put(Video(1, 2, 5, kI, "i"));  // index beyond the count
  Put(Video(1, 0, 0, kI, "i"));  // no packets
  EXPECT_TRUE(list_.frames.empty());
  EXPECT_TRUE(got_.empty());
}

TEST(UdpMediaMode, AnnouncementLayout) {
  NPC_BYTE b[NPC_D_NXTP_OOB_MEDIA_MODE_LEN];
  NPC_F_NXTP_MC_UDP_MEDIA_MakeModeAnnouncement(b, 0x01020304);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{5, 1, 0, 0, 4, 3, 2, 1}));
}

}  // namespace

int main(int argc, char** argv) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
