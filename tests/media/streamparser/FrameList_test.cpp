// The list container, the first-in-first-out stack and the frame pool.
#include <gtest/gtest.h>

#include <vector>

#include "media/streamparser/FrameList.h"
#include "media/streamparser/TervikVect.h"

namespace {

// Values in the order of their release. It is global because the callback receives nothing but the
// element, so a test has to clear it first.
std::vector<int> g_released;
void Release(void* e) { g_released.push_back(*static_cast<int*>(e)); }
// Zero means a match. The searched key is the first argument and the list element the second.
int CompareInt(void* key, void* e) { return *static_cast<int*>(key) - *static_cast<int*>(e); }

std::vector<int> Values(const CTERVIKVect& v) {
  std::vector<int> out;
  for (int32_t i = 0; i < v.GetSize(); ++i) out.push_back(*static_cast<int*>(v.GetElementAt(i)));
  return out;
}

TEST(TervikVect, IndexOperations) {
  int a = 1, b = 2, c = 3, d = 4, e = 5;
  CTERVIKVect v;
  // An index beyond the end is accepted while the list is empty. Once it holds elements, even
  // index 4 in a list of 4 is refused below, so inserting cannot be used to append.
  EXPECT_TRUE(v.InsertElementAt(7, &b));  // empty: appended
  EXPECT_TRUE(v.Append(&c));
  EXPECT_TRUE(v.AppendFirst(&a));
  EXPECT_TRUE(v.InsertElementAt(2, &d));
  EXPECT_FALSE(v.InsertElementAt(4, &e));
  EXPECT_EQ(Values(v), (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(v.GetElementAt(4), nullptr);
  EXPECT_EQ(v.GetElementAt(-1), nullptr);
  void* old = nullptr;
  EXPECT_TRUE(v.SetElementAtEx(1, &e, &old));
  EXPECT_EQ(old, &b);
  EXPECT_FALSE(v.SetElementAt(9, &e));
  void* found = nullptr;
  int key = 3;
  EXPECT_EQ(v.Find(&key, &found, CompareInt), 3);
  EXPECT_EQ(found, &c);
  // The key variable has the same value as c but another address, so without a comparator nothing
  // matches.
  EXPECT_EQ(v.Find(&key, &found, nullptr), -1);  // pointer equality without comparator
  EXPECT_EQ(v.FindIndex(&d, CompareInt), 2);
  v.Reverse();
  // Element 1 was replaced by 5 above, so the list was 1, 5, 4, 3 before the reversal.
  EXPECT_EQ(Values(v), (std::vector<int>{3, 4, 5, 1}));
  EXPECT_EQ(v.RemoveElementAt(3), &a);
  EXPECT_TRUE(v.Append(&b));  // the tail is right after removing it and reversing
  EXPECT_EQ(Values(v), (std::vector<int>{3, 4, 5, 2}));
  EXPECT_EQ(v.RemoveElementAt(4), nullptr);
  v.RemoveAll();
  EXPECT_EQ(v.GetSize(), 0);
  EXPECT_TRUE(v.Append(&a));
  EXPECT_EQ(Values(v), (std::vector<int>{1}));
}

// With ownership on, removing or overwriting an element calls the release function, and so does
// destroying the list. SetElementAtEx is the exception: the old element passes to the caller.
TEST(TervikVect, OwnedElementsAreReleased) {
  g_released.clear();
  {
    CTERVIKVect v(true, Release);
    // Static, so the ints outlive the list and can be put back after their release; Release merely
    // records them.
    static int x[4] = {10, 11, 12, 13};
    for (int& i : x) v.Append(&i);
    EXPECT_EQ(v.RemoveElementAt(1), nullptr);  // released, not handed back
    EXPECT_TRUE(v.SetElementAt(0, &x[1]));     // releases 10
    void* old = nullptr;
    EXPECT_TRUE(v.SetElementAtEx(1, &x[0], &old));  // hands 12 back unreleased
    EXPECT_EQ(old, &x[2]);
  }
  // 11 is removed, 10 is overwritten, and the destructor then releases the remaining 11, 10, 13
  // from the front. 12 is absent because it was handed out.
  EXPECT_EQ(g_released, (std::vector<int>{11, 10, 11, 10, 13}));
}

// Despite the names push and pop, the oldest element comes out first. Pushing a again after two
// pops puts it behind c.
TEST(TervikStack, FirstInFirstOut) {
  int a = 1, b = 2, c = 3;
  CTervikStack s;
  EXPECT_NE(s.push(&a), nullptr);
  s.push(&b);
  s.push(&c);
  EXPECT_EQ(s.pop(), &a);
  EXPECT_EQ(s.pop(), &b);
  s.push(&a);
  EXPECT_EQ(s.pop(), &c);
  EXPECT_EQ(s.pop(), &a);
  EXPECT_EQ(s.pop(), nullptr);
}

TEST(FrameList, PoolGrowsAndRecordsComeZeroed) {
  CFrameList pool;
  EXPECT_EQ(pool.FreeCount(), 10);
  std::vector<DH_FRAME_INFO*> taken;
  // Takes two more than the 10 records the pool starts with, so the last two force it to grow. The
  // count of 0 afterwards shows that growing left no spare records.
  for (int i = 0; i < 12; ++i) {
    DH_FRAME_INFO* f = pool.GetFreeNote();
    ASSERT_NE(f, nullptr);
    // Dirties each record, so that the zero checks after reuse prove something.
    f->nWidth = i + 1;
    f->pHeader = reinterpret_cast<uint8_t*>(f);
    taken.push_back(f);
  }
  EXPECT_EQ(pool.FreeCount(), 0);
  for (DH_FRAME_INFO* f : taken) pool.AddToDataList(f);
  EXPECT_EQ(pool.GetDataNote(), taken[0]);
  // Returned before Reset, so it stands first in the free list and the other 11 queue up behind
  // it. The order of the next two GetFreeNote calls depends on this.
  pool.AddToFreeList(taken[0]);
  pool.Reset();  // the other 11, in order
  EXPECT_EQ(pool.DataCount(), 0);
  EXPECT_EQ(pool.FreeCount(), 12);
  EXPECT_EQ(pool.GetDataNote(), nullptr);
  DH_FRAME_INFO* again = pool.GetFreeNote();
  EXPECT_EQ(again, taken[0]);
  EXPECT_EQ(again->nWidth, 0);
  EXPECT_EQ(again->pHeader, nullptr);
  DH_FRAME_INFO* next = pool.GetFreeNote();
  EXPECT_EQ(next, taken[1]);
  // The pool frees what its lists hold: records taken out go back.
  pool.AddToFreeList(again);
  pool.AddToFreeList(next);
}

}  // namespace
