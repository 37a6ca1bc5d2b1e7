/*
 * Checks an index table that hands out 32-bit ids for stored pointers: the low 24 bits are a slot
 * position, the high byte a tag drawn from the wall clock's low byte and a running counter. The
 * fixture gives each test a fresh table, and the tests add pointers into items_, then look them
 * up, delete them or walk them. Tests that depend on the tags given out fix the wall time on the
 * manual clock before the first addition; others mask the tag off or keep the full ids they got.
 */
#include "npc/runtime/NPC_TOOLS_Mit.h"

#include <gtest/gtest.h>

#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

class MitTest : public ::testing::Test {
 protected:
  void SetUp() override { t_ = NPC_F_MIT_CreateIndexTableModule(); }
  // The clock setting is shared by the whole process, so a test that made it manual must not leave
  // it so for the next one.
  void TearDown() override {
    NPC_F_MIT_DestroyIndexTableModule(t_);
    npc::Clock::UseReal();
  }
  // The wall clock decides the tag of the next addition: fix it.
  static void SetWallLowByte(int lowByte) { npc::Clock::SetWallTime(0x65000000 + lowByte); }
  _NPC_S_MIT_INDEX_TABLE_DATA* t_ = nullptr;
  // Only the addresses serve, as distinct pointers to recognise after a lookup; the values are
  // never read.
  int items_[2000] = {};
};

TEST_F(MitTest, FirstIdsCarryTimeTagAndAscendingPositions) {
  npc::Clock::UseManual();  // the wall clock stands still with it
  SetWallLowByte(0x37);
  NPC_DWORD a = NPC_F_MIT_AddDataItem(t_, &items_[0]);
  NPC_DWORD b = NPC_F_MIT_AddDataItem(t_, &items_[1]);
  EXPECT_EQ(a, 0x37000000u);
  EXPECT_EQ(b, 0x38000001u);  // the running counter moves the tag on
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, a), &items_[0]);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, b), &items_[1]);
}

TEST_F(MitTest, IdZeroIsNeverHandedOut) {
  npc::Clock::UseManual();
  // Low byte 0 and position 0 would together make the id 0, the value that reports a failed
  // addition, so the tag has to give way.
  SetWallLowByte(0);
  NPC_DWORD a = NPC_F_MIT_AddDataItem(t_, &items_[0]);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a & 0x00FFFFFFu, 0u);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, a), &items_[0]);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, 0), nullptr);
  EXPECT_FALSE(NPC_F_MIT_SetDataItem(t_, 0, &items_[1]));
}

TEST_F(MitTest, PositionsRunAcrossBlocksInOrder) {
  std::vector<NPC_DWORD> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(NPC_F_MIT_AddDataItem(t_, &items_[i]));
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(ids[i] & 0x00FFFFFFu, NPC_DWORD(i));
    EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, ids[i]), &items_[i]);
  }
  // Walking visits every used slot once, in position order.
  NPC_DWORD id = 0;
  int n = 0;
  for (void* d = NPC_F_MIT_QueryFirstData(t_, &id); d; d = NPC_F_MIT_QueryNextData(t_, &id)) {
    // Checked before ids[n] is read, so a walk that returns too much ends the test instead of
    // running past the vector.
    ASSERT_LT(n, 600);
    EXPECT_EQ(id, ids[n]);
    EXPECT_EQ(d, &items_[n]);
    ++n;
  }
  EXPECT_EQ(n, 600);
}

TEST_F(MitTest, DeletedAndStaleIdsFindNothing) {
  npc::Clock::UseManual();
  SetWallLowByte(0x10);
  NPC_DWORD a = NPC_F_MIT_AddDataItem(t_, &items_[0]);
  NPC_F_MIT_DeleteDataItem(t_, a);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, a), nullptr);
  // Deleting ignores the tag; looking up compares it.
  NPC_DWORD b = NPC_F_MIT_AddDataItem(t_, &items_[1]);
  // Keeps b's position but swaps its tag; with the wall byte fixed at 0x10 and two additions made,
  // b cannot carry 0xEE itself.
  NPC_F_MIT_DeleteDataItem(t_, (b & 0x00FFFFFFu) | 0xEE000000u);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, b), nullptr);
  // Re-occupy slot 0 after a restart: a new tag, so the old id stays dead.
  for (int i = 0; i < 129; ++i) {
    NPC_DWORD x = NPC_F_MIT_AddDataItem(t_, &items_[2 + i]);
    NPC_F_MIT_DeleteDataItem(t_, x);
  }
  // By now 131 deletions were made, 2 before the loop and 129 in it, which is past the 128 that a
  // restart needs.
  NPC_DWORD c = NPC_F_MIT_AddDataItem(t_, &items_[500]);
  EXPECT_EQ(c & 0x00FFFFFFu, 0u);
  EXPECT_NE(c, a);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, a), nullptr);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, c), &items_[500]);
}

// The cases sit on either side of the limit: after 128 deletions the next addition takes position
// 200, just behind the last one, and after 129 it returns to position 0.
TEST_F(MitTest, RestartOnlyAfterMoreThan128Deletions) {
  struct Case {
    int deletions;
    NPC_DWORD nextPos;
  };
  // 200 slots in use, the first `deletions` of them freed again.
  for (Case c : {Case{128, 200}, Case{129, 0}}) {
    // Positions and deletions add up over a table's life, so each case needs a new one; TearDown
    // destroys the last.
    NPC_F_MIT_DestroyIndexTableModule(t_);
    t_ = NPC_F_MIT_CreateIndexTableModule();
    std::vector<NPC_DWORD> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(NPC_F_MIT_AddDataItem(t_, &items_[i]));
    for (int i = 0; i < c.deletions; ++i) NPC_F_MIT_DeleteDataItem(t_, ids[i]);
    NPC_DWORD next = NPC_F_MIT_AddDataItem(t_, &items_[1000]);
    EXPECT_EQ(next & 0x00FFFFFFu, c.nextPos) << c.deletions << " deletions";
    // After a restart the walk goes on ascending from the reused slot.
    if (c.nextPos == 0) {
      EXPECT_EQ(NPC_F_MIT_AddDataItem(t_, &items_[1001]) & 0x00FFFFFFu, 1u);
    }
  }
}

TEST_F(MitTest, DeletingAFreeSlotCountsNoDeletion) {
  std::vector<NPC_DWORD> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(NPC_F_MIT_AddDataItem(t_, &items_[i]));
  for (int i = 0; i < 128; ++i) NPC_F_MIT_DeleteDataItem(t_, ids[i]);
  // Were this counted, it would be deletion 129 and the next addition would land on position 0
  // instead of 200.
  NPC_F_MIT_DeleteDataItem(t_, ids[0]);  // already free
  EXPECT_EQ(NPC_F_MIT_AddDataItem(t_, &items_[1000]) & 0x00FFFFFFu, 200u);
}

TEST_F(MitTest, SetDataItemKeepsTheGivenId) {
  // Tag 0x5A at position 0x012345 (74565), set in an empty table: no lower slot has to be in use
  // first.
  NPC_DWORD id = 0x5A012345u;
  ASSERT_TRUE(NPC_F_MIT_SetDataItem(t_, id, &items_[7]));
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, id), &items_[7]);
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, 0x5B012345u), nullptr);
  NPC_DWORD first = 0;
  EXPECT_EQ(NPC_F_MIT_QueryFirstData(t_, &first), &items_[7]);
  EXPECT_EQ(first, id);
  EXPECT_EQ(NPC_F_MIT_QueryNextData(t_, &first), nullptr);
  // Replacing the occupant keeps one used slot.
  ASSERT_TRUE(NPC_F_MIT_SetDataItem(t_, id, &items_[8]));
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(t_, id), &items_[8]);
}

TEST_F(MitTest, EmptyAndNullTables) {
  NPC_DWORD id = 0;
  EXPECT_EQ(NPC_F_MIT_QueryFirstData(t_, &id), nullptr);
  EXPECT_EQ(NPC_F_MIT_AddDataItem(nullptr, &items_[0]), 0u);
  EXPECT_FALSE(NPC_F_MIT_SetDataItem(nullptr, 1, &items_[0]));
  EXPECT_EQ(NPC_F_MIT_QueryDataItemByDataId(nullptr, 1), nullptr);
  EXPECT_EQ(NPC_F_MIT_QueryFirstData(nullptr, &id), nullptr);
  EXPECT_EQ(NPC_F_MIT_QueryNextData(nullptr, &id), nullptr);
  NPC_F_MIT_DeleteDataItem(nullptr, 1);
  NPC_F_MIT_DestroyIndexTableModule(nullptr);
}

}  // namespace
