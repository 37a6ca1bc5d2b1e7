// Alarm and P2P-port lists: bound, order, waits and clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockSteps.h"

namespace {

// Exercises the alarm list and the P2P-port list through their handle-based C functions. Each test
// creates a list, adds records, takes them out in order and hands every record it got back to the
// matching release call before releasing the list. Adding returns 1 or 0, and taking returns null
// when nothing arrives within the wait. The wait test runs on a manual clock and a named consumer
// thread, so it needs no real delays.
_NPC_S_MPI_MON_ALARM_HEAD Head(NPC_DWORD type) {
  _NPC_S_MPI_MON_ALARM_HEAD h{};
  std::strcpy(h.sDevId, "ZV0001");
  h.dwAlarmType = type;
  return h;
}

// The list is created with the camera maximum, which must be 1000 for this to pass: records 0 to
// 999 are accepted and the next is refused. A full list turns away the newcomer instead of
// dropping its oldest, so the first one taken still has type 0.
TEST(AlarmList, KeepsTheFirstRecordsWhenFull) {
  NPC_HANDLE l = NPC_F_VPI_TOOLS_AL_CreateAlarmList(NPC_D_VPI_TOOLS_AL_BUS_CAMERA_MAX);
  ASSERT_NE(l, nullptr);
  for (NPC_DWORD i = 0; i < 1000; ++i) {
    _NPC_S_MPI_MON_ALARM_HEAD h = Head(i);
    // Length 2 counts the terminating zero of "x", which the string comparison below relies on.
    ASSERT_EQ(NPC_F_VPI_TOOLS_AL_AddAlarmData(l, &h, "x", 2), 1);
  }
  _NPC_S_MPI_MON_ALARM_HEAD h = Head(1000);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_AddAlarmData(l, &h, "x", 2), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetCount(l), 1000);
  _NPC_S_MPI_MON_ALARM_DATA* a = NPC_F_VPI_TOOLS_AL_GetAlarmData(l, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tHead.dwAlarmType, 0u);
  EXPECT_STREQ(a->pAlarmText, "x");
  EXPECT_EQ(a->iAlarmTextLen, 2);
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmData(a);
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(l);
}

TEST(AlarmList, RefusesEmptyRecords) {
  // With room for four records, none of the refusals below can come from a full list.
  NPC_HANDLE l = NPC_F_VPI_TOOLS_AL_CreateAlarmList(4);
  _NPC_S_MPI_MON_ALARM_HEAD h = Head(1);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_AddAlarmData(l, &h, "x", 0), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_AddAlarmData(l, &h, nullptr, 3), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_AddAlarmData(nullptr, &h, "x", 2), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetCount(l), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetAlarmData(nullptr, 10), nullptr);
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(l);
}

TEST(AlarmList, WaitsOnTheClockAndClears) {
  // The manual clock is set before the list exists, so that each wait below is measured on it.
  npc::Clock::UseManual();
  NPC_HANDLE l = NPC_F_VPI_TOOLS_AL_CreateP2pPortList(8);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetP2pPortData(l, 0), nullptr);
  ASSERT_EQ(NPC_F_VPI_TOOLS_AL_AddP2pPortData(l, reinterpret_cast<const NPC_BYTE*>("abc"), 3), 1);
  _NPC_S_MPI_MON_P2PPORT_DATA* p = NPC_F_VPI_TOOLS_AL_GetP2pPortData(l, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->iDataLen, 3);
  EXPECT_EQ(std::memcmp(p->pData, "abc", 3), 0);
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(p);
  // A consumer waits for waitMs of clock time on its own thread.
  std::atomic<bool> done{false};
  // Clears done before the thread starts, so a true left by an earlier consumer can't end the
  // stepping at once. The wait time is captured by value because the parameter is gone once the
  // lambda returns, while p is read only after join.
  auto consume = [&](NPC_INT waitMs) {
    done = false;
    return std::thread([&, waitMs] {
      npc::Clock::SetWaiterName("al-consumer");
      p = NPC_F_VPI_TOOLS_AL_GetP2pPortData(l, waitMs);
      done = true;
    });
  };
  // Empty again: a wait runs its whole time, moved on in 100 ms steps.
  std::thread consumer = consume(2000);
  int64_t waited = npc::test::StepClockUntil([&] { return done.load(); }, 100, 10000, {"al-consumer"});
  // If the consumer is still waiting, a huge jump of the clock lets it return, so the test fails
  // on its expectations instead of hanging in join.
  if (!done) npc::Clock::Advance(1000000000);
  consumer.join();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(waited, 2000);
  // A record added while a consumer waits wakes it; the clock stands still.
  consumer = consume(60000);
  // The consumer must already be blocked when the record is added, otherwise it could find the
  // record at once and the wake-up would go untested.
  EXPECT_TRUE(npc::Clock::AwaitBlocked("al-consumer"));
  NPC_F_VPI_TOOLS_AL_AddP2pPortData(l, reinterpret_cast<const NPC_BYTE*>("z"), 1);
  consumer.join();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pData[0], 'z');
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(p);
  for (int i = 0; i < 3; ++i)
    NPC_F_VPI_TOOLS_AL_AddP2pPortData(l, reinterpret_cast<const NPC_BYTE*>("q"), 1);
  NPC_F_VPI_TOOLS_AL_ClearP2pPortListData(l);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetP2pPortCount(l), 0);
  // Taking "n" first shows that none of the three cleared "q" records is left ahead of it.
  ASSERT_EQ(NPC_F_VPI_TOOLS_AL_AddP2pPortData(l, reinterpret_cast<const NPC_BYTE*>("n"), 1), 1);
  p = NPC_F_VPI_TOOLS_AL_GetP2pPortData(l, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pData[0], 'n');
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(p);
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortList(l);
  npc::Clock::UseReal();
}

TEST(AlarmList, ManyProducersAndConsumers) {
  // The bound is far above the 4000 records produced, so no add is refused however slow the
  // consumers are.
  NPC_HANDLE l = NPC_F_VPI_TOOLS_AL_CreateAlarmList(100000);
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([l] {
      for (int i = 0; i < 1000; ++i) {
        _NPC_S_MPI_MON_ALARM_HEAD h = Head(NPC_DWORD(i));
        NPC_F_VPI_TOOLS_AL_AddAlarmData(l, &h, "t", 2);
      }
    });
  for (int c = 0; c < 4; ++c)
    ts.emplace_back([l, &taken] {
      // Consumers share one count and wait only briefly per call, so each soon notices when the
      // others have taken the last record.
      while (taken.load() < 4000) {
        if (auto* a = NPC_F_VPI_TOOLS_AL_GetAlarmData(l, 5)) {
          NPC_F_VPI_TOOLS_AL_ReleaseAlarmData(a);
          ++taken;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 4000);
  EXPECT_EQ(NPC_F_VPI_TOOLS_AL_GetCount(l), 0);
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(l);
}

}  // namespace
