// Media frame list: capacity, payload copies, per-kind counts, takes by
// kind and waits on the injectable clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockWatchdog.h"

namespace {

struct ListDeleter {
  void operator()(void* l) const { NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(l); }
};
using List = std::unique_ptr<void, ListDeleter>;
struct FrameDeleter {
  void operator()(_NPC_S_MPI_MON_MEDIA_FRAME* f) const { NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f); }
};
using Frame = std::unique_ptr<_NPC_S_MPI_MON_MEDIA_FRAME, FrameDeleter>;

_NPC_S_MON_MEDIA_FRAME_HEAD Head(NPC_DWORD kind, NPC_DWORD stamp = 0) {
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = kind;
  h.dwTimeStamp = stamp;
  h.dwDataLen = 12345;  // ignored: the stored length is the payload's
  return h;
}

bool Add(NPC_HANDLE l, NPC_DWORD kind, NPC_DWORD stamp, const char* payload = "x") {
  auto h = Head(kind, stamp);
  return NPC_F_VPI_TOOLS_MFL_AddFrameData(l, &h, reinterpret_cast<const NPC_BYTE*>(payload),
                                          NPC_INT(std::strlen(payload))) == NPC_TRUE;
}

TEST(MediaFrameList, NullHandles) {
  auto h = Head(0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_AddFrameData(nullptr, &h, nullptr, 0), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameData(nullptr, 0), nullptr);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(nullptr, 0), nullptr);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(nullptr, 0), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(nullptr), 0);
  NPC_F_VPI_TOOLS_MFL_ClearListData(nullptr);
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(nullptr);
  NPC_F_VPI_TOOLS_MFL_ReleaseFrame(nullptr);
}

TEST(MediaFrameList, FullListDropsNewFrames) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(1024));
  for (NPC_DWORD i = 0; i < 1024; ++i) ASSERT_TRUE(Add(l.get(), 0, i));
  EXPECT_TRUE(Add(l.get(), 0, 9999));  // dropped, still 1
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 1024);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 1024);
  for (NPC_DWORD i = 0; i < 1024; ++i) {
    Frame f(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tHead.dwTimeStamp, i);
  }
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0), nullptr);
}

// A device that sends big frames nobody takes (a playback it was asked to
// pause) fills the list to its byte bound, not to its frame count.
TEST(MediaFrameList, PayloadBytesAreBoundedAsWellAsFrames) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(10000));
  ASSERT_TRUE(l);
  const std::vector<NPC_BYTE> mb(1024 * 1024, 0x42);
  auto h = Head(NPC_D_MON_MEDIA_TYPE_VIDEO);
  // 800 x 1 MB offered: 64 MB held.
  for (int i = 0; i < 800; ++i)
    ASSERT_EQ(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &h, mb.data(), NPC_INT(mb.size())), 1);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetByteNum(l.get()), NPC_D_VPI_TOOLS_MFL_MAX_BYTES);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO), 64);
  // Taking frames makes room again; the count of bytes follows.
  Frame f(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetByteNum(l.get()), NPC_D_VPI_TOOLS_MFL_MAX_BYTES - 1024 * 1024);
  ASSERT_EQ(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &h, mb.data(), NPC_INT(mb.size())), 1);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 64);
  NPC_F_VPI_TOOLS_MFL_ClearListData(l.get());
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetByteNum(l.get()), 0);
  // One frame beyond the bound still fits an empty list; the next waits.
  NPC_F_VPI_TOOLS_MFL_SetMaxBytes(l.get(), 512 * 1024);
  ASSERT_EQ(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &h, mb.data(), NPC_INT(mb.size())), 1);
  ASSERT_EQ(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &h, mb.data(), 10), 1);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 1);
}

TEST(MediaFrameList, PayloadIsCopiedAndEmptyPayloadGetsBuffer) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  char data[] = "frame-bytes";
  auto h = Head(0, 1);
  h.dwWidth = 640;
  h.dwDuration = 33;
  ASSERT_TRUE(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &h, reinterpret_cast<NPC_BYTE*>(data), 11));
  data[0] = 'X';  // the list holds its own copy
  auto e = Head(1, 2);
  ASSERT_TRUE(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &e, nullptr, 0));
  ASSERT_TRUE(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &e, reinterpret_cast<NPC_BYTE*>(data), 0));
  EXPECT_FALSE(NPC_F_VPI_TOOLS_MFL_AddFrameData(l.get(), &e, reinterpret_cast<NPC_BYTE*>(data), -1));
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 3);

  Frame f(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->iMediaDataLen, 11);
  EXPECT_EQ(std::memcmp(f->pMediaData, "frame-bytes", 11), 0);
  EXPECT_EQ(f->tHead.dwWidth, 640u);
  EXPECT_EQ(f->tHead.dwDuration, 33u);
  EXPECT_EQ(f->tHead.dwDataLen, 11u);
  for (int i = 0; i < 2; ++i) {
    Frame z(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->iMediaDataLen, 0);
    ASSERT_NE(z->pMediaData, nullptr);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(z->pMediaData[k], 0);  // a valid 10-byte buffer
  }
}

TEST(MediaFrameList, PerKindCountersAndMarkers) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(64));
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_VIDEO, 1);
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_AUDIO, 2);
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER, 3);
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_PICTURE, 4);
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_VIDEO, 5);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 0), 5);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 2);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 2), 1);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 3), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 5), nullptr);

  // By kind: the oldest audio frame, from the middle of the list.
  Frame a(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 2));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tHead.dwTimeStamp, 2u);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 2), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 2), nullptr);
  // Type 0 takes the oldest of any kind.
  Frame v(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 0));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tHead.dwTimeStamp, 1u);
  // The marker comes out of a type-0 take and never touched the video/audio counts.
  Frame m(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tHead.dwMediaType, NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 1);
  // The last video frame is taken from behind the picture (the tail moves).
  Frame last(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tHead.dwTimeStamp, 5u);
  EXPECT_TRUE(Add(l.get(), NPC_D_MON_MEDIA_TYPE_AUDIO, 6));
  Frame pic(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->tHead.dwTimeStamp, 4u);
  Frame six(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->tHead.dwTimeStamp, 6u);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 0);
}

TEST(MediaFrameList, AudioTakeOnVideoOnlyList) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  Add(l.get(), 0, 1);
  Add(l.get(), 0, 2);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(l.get(), 2), nullptr);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 2);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 2);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 2), 0);
}

class MediaFrameListWait : public ::testing::Test {
 protected:
  void SetUp() override { npc::Clock::UseManual(); }
  void TearDown() override { npc::Clock::UseReal(); }
  npc::test::ClockWatchdog watchdog_;  // a consumer that is never woken fails, not hangs
};

TEST_F(MediaFrameListWait, ZeroWaitReturnsAtOnce) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0), nullptr);
}

TEST_F(MediaFrameListWait, WaitRunsItsFullTimeAfterClear) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  Add(l.get(), 0, 1);
  NPC_F_VPI_TOOLS_MFL_ClearListData(l.get());
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 0);

  std::atomic<bool> done{false};
  _NPC_S_MPI_MON_MEDIA_FRAME* got = reinterpret_cast<_NPC_S_MPI_MON_MEDIA_FRAME*>(1);
  std::thread consumer([&] {
    got = NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 500);
    done = true;
  });
  // On the manual clock the wait cannot end until 500 ms have been advanced.
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  npc::Clock::Advance(499);
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 1u);
  EXPECT_FALSE(done.load());
  npc::Clock::Advance(1);
  consumer.join();
  EXPECT_EQ(got, nullptr);
}

TEST_F(MediaFrameListWait, AddWakesAWaitingConsumer) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  Frame got;
  std::thread consumer([&] { got.reset(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 10000)); });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  Add(l.get(), 1, 77);
  consumer.join();  // the clock stands still: only the add can end the wait
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tHead.dwTimeStamp, 77u);
}

TEST_F(MediaFrameListWait, WakeEndsAWaitAndTheListStaysUsable) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(8));
  _NPC_S_MPI_MON_MEDIA_FRAME* got = reinterpret_cast<_NPC_S_MPI_MON_MEDIA_FRAME*>(1);
  std::thread consumer([&] { got = NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 10000); });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  NPC_F_VPI_TOOLS_MFL_WakeWaiters(l.get());
  consumer.join();  // the clock stands still: only the wake can end the wait
  EXPECT_EQ(got, nullptr);

  // A wake with nobody waiting ends the next wait at once, and only that one.
  NPC_F_VPI_TOOLS_MFL_WakeWaiters(l.get());
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 10000), nullptr);
  bool done = false;
  std::thread second([&] {
    got = NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 300);
    done = true;
  });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  npc::Clock::Advance(300);
  second.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, nullptr);

  // Frames and counts are untouched by wakes.
  Add(l.get(), NPC_D_MON_MEDIA_TYPE_VIDEO, 5);
  NPC_F_VPI_TOOLS_MFL_WakeWaiters(l.get());
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO), 1);
  Frame f(NPC_F_VPI_TOOLS_MFL_GetFrameData(l.get(), 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tHead.dwTimeStamp, 5u);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 0);
  NPC_F_VPI_TOOLS_MFL_WakeWaiters(nullptr);  // a null list is ignored
}

TEST(MediaFrameList, OtherVariantKeepsNoKindCounts) {
  List l(NPC_F_VPI_TOOLS_MFL_CreateFrameList(2));
  auto h = Head(0, 1);
  EXPECT_TRUE(NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(l.get(), &h, nullptr, 0));
  EXPECT_TRUE(NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(l.get(), &h, nullptr, 0));
  EXPECT_TRUE(NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(l.get(), &h, nullptr, 0));  // dropped
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(l.get()), 2);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(l.get(), 1), 0);
  Frame f(NPC_F_VPI_TOOLS_MFL_OTH_GetFrameData(l.get(), 0));
  EXPECT_TRUE(f);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(nullptr, &h, nullptr, 0), 0);
}

}  // namespace
