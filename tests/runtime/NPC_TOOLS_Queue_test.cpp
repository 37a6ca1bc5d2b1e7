/*
 * Exercises the message queue, the linked list and the growable buffer functions. Queue messages
 * are byte runs copied in and out, bounded by a capacity and an optional store limit, with a timed
 * wait on either side. Tests that prove a wake-up hold the manual clock still, confirm that the
 * other thread is blocked, act, join it, and only then go back to the real clock. The stress test
 * instead runs producers and consumers over several queues at once, and the list and buffer tests
 * are single-threaded.
 */
#include "npc/runtime/NPC_TOOLS_Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "tests/support/ClockWatchdog.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Measures real time with the standard steady clock, so a manual npc::Clock has no influence on
// it.
int64_t ElapsedMs(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count();
}

struct QueueFixture : ::testing::Test {
  NPC_HANDLE q = nullptr;
  // A failed ASSERT leaves only this helper, so a test that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Make(int cap) { ASSERT_EQ(NPC_F_TOOLS_QUEUE_InitQueue(&q, cap), 1); }
  void TearDown() override { NPC_F_TOOLS_QUEUE_FreeQueue(&q); }
  bool Put(int v, int ms = 0) { return NPC_F_TOOLS_QUEUE_SetData(q, &v, sizeof v, ms); }
  // Returns -1 when nothing was taken, so tests put only non-negative values. The length goes in
  // as the room available and comes back as the message's size.
  int Take(int ms = 0) {
    int v = -1;
    NPC_INT len = sizeof v;
    return NPC_F_TOOLS_QUEUE_GetData(q, &v, &len, ms) ? v : -1;
  }
};

TEST_F(QueueFixture, FullQueueRefusesAtOnceOrAfterItsWait) {
  ASSERT_NO_FATAL_FAILURE(Make(2));
  ASSERT_TRUE(Put(1));
  ASSERT_TRUE(Put(2));
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(Put(3, 0));
  EXPECT_LT(ElapsedMs(t0), 5000);  // a poll: a put that waited would not return at all
  t0 = SteadyClock::now();
  EXPECT_FALSE(Put(3, 100));
  // Asks for 100 ms but accepts 90, which leaves slack for timer granularity.
  EXPECT_GE(ElapsedMs(t0), 90);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(q), 2);
}

TEST_F(QueueFixture, WaitingPutSucceedsWhenAnotherThreadTakes) {
  ASSERT_NO_FATAL_FAILURE(Make(2));
  Put(1);
  Put(2);
  // The clock stands still: the put's 5 s time-out cannot end its wait, only
  // the take can (a put never woken is ended by the watchdog, and fails).
  npc::Clock::UseManual();
  // A plain bool is enough: the putter writes it and this thread reads it only after the join,
  // which orders the two.
  bool put = false;
  {
    npc::test::ClockWatchdog watchdog;
    std::thread putter([&] {
      // Named before the put, since AwaitBlocked below finds the waiting thread by this name.
      npc::Clock::SetWaiterName("putter");
      put = Put(3, 5000);
    });
    // Without this the take could come before the put had found the queue full, and no wake-up
    // would be tested.
    EXPECT_TRUE(npc::Clock::AwaitBlocked("putter"));  // it waits for room
    EXPECT_EQ(Take(), 1);
    putter.join();
  }
  npc::Clock::UseReal();
  EXPECT_TRUE(put);
  EXPECT_EQ(Take(), 2);
  EXPECT_EQ(Take(), 3);
}

// Each message comes out with its own bytes and length, also when the queue
// hands a buffer of an earlier, longer or shorter, message on to it.
TEST_F(QueueFixture, ReusedBuffersKeepEachMessageIntact) {
  ASSERT_NO_FATAL_FAILURE(Make(8));
  const std::vector<size_t> sizes = {1000, 3, 0, 70000, 1, 65536, 200, 5};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The fill value is unique to each message: i stays below 16, and the largest value is 2 *
      // 16 + 7 = 39, so it never equals the 0xEE that marks untouched bytes.
      std::vector<uint8_t> m(sizes[i] + 1, uint8_t(round * 16 + i));  // never a null pointer
      ASSERT_TRUE(NPC_F_TOOLS_QUEUE_SetData(q, m.data(), NPC_INT(sizes[i]), 0));
      if (i % 3 == 2) continue;  // some stay queued a while, some go at once
      std::vector<uint8_t> out(70001, 0xEE);
      NPC_INT len = NPC_INT(out.size());
      // The messages left queued at i = 2 and i = 5 are ahead of the one just put; they are taken
      // off until only that one remains.
      while (NPC_F_TOOLS_QUEUE_GetCount(q) > 1) {
        ASSERT_TRUE(NPC_F_TOOLS_QUEUE_GetData(q, out.data(), &len, 0));
        // The take stored the message's length here. After the empty message it would be 0, and
        // the next take would offer no room.
        len = NPC_INT(out.size());
      }
      std::fill(out.begin(), out.end(), 0xEE);
      ASSERT_TRUE(NPC_F_TOOLS_QUEUE_GetData(q, out.data(), &len, 0));
      ASSERT_EQ(size_t(len), sizes[i]) << "round " << round << " message " << i;
      for (size_t k = 0; k < sizes[i]; ++k) {
        ASSERT_EQ(out[k], uint8_t(round * 16 + i)) << "byte " << k;
      }
      EXPECT_EQ(out[sizes[i]], 0xEE);  // nothing written past the message
    }
  }
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(q), 0);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_QueryQueueDataTotalLen(q), 0);
}

// A taker blocked on an empty queue is woken by the put itself: the clock
// stands still, so no time-out can end its wait.
TEST_F(QueueFixture, WaitingTakeIsWokenByAPut) {
  ASSERT_NO_FATAL_FAILURE(Make(4));
  npc::Clock::UseManual();
  {
    npc::test::ClockWatchdog watchdog;  // a take the put misses fails, not hangs
    // Starts at -2 to tell a take that never finished from one that returned -1 for no message.
    std::atomic<int> got{-2};
    std::thread t([this, &got] { got = Take(60000); });
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
    ASSERT_TRUE(Put(42));
    t.join();
    EXPECT_EQ(got.load(), 42);
  }
  npc::Clock::UseReal();
}

TEST_F(QueueFixture, StoreLimitDropsTheOldest) {
  ASSERT_NO_FATAL_FAILURE(Make(10));
  NPC_F_TOOLS_QUEUE_SetMaxStoreDataNum(q, 3);
  // The store limit of 3 lies below the capacity of 10, so the puts of 4 and 5 still succeed and
  // push out 1 and 2.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(Put(i));
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(q), 3);
  EXPECT_EQ(Take(), 3);
  EXPECT_EQ(Take(), 4);
  EXPECT_EQ(Take(), 5);
  EXPECT_EQ(Take(), -1);
  NPC_F_TOOLS_QUEUE_SetMaxStoreDataNum(q, -1);  // ignored
}

TEST_F(QueueFixture, OversizeMessageIsDiscarded) {
  ASSERT_NO_FATAL_FAILURE(Make(10));
  char big[20] = "twenty bytes long..";
  ASSERT_TRUE(NPC_F_TOOLS_QUEUE_SetData(q, big, 20, 0));
  Put(7);
  char small[10];
  NPC_INT len = sizeof small;
  // The 20-byte message does not fit in 10 bytes: the take fails, yet the message is gone, so the
  // next take finds the 7 behind it.
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetData(q, small, &len, 0), 0);
  EXPECT_EQ(len, 10);  // unchanged
  EXPECT_EQ(Take(), 7);
}

TEST_F(QueueFixture, GetDataExGrowsTheBufferAndReusesIt) {
  ASSERT_NO_FATAL_FAILURE(Make(10));
  std::vector<uint8_t> m100(100, 0xAB), m50(50, 0xCD);
  NPC_F_TOOLS_QUEUE_SetData(q, m100.data(), 100, 0);
  NPC_F_TOOLS_QUEUE_SetData(q, m50.data(), 50, 0);
  NPC_BYTE* buf = nullptr;
  NPC_INT len = 0, cap = 0;
  // Starting from a null buffer with capacity 0, the call allocates exactly the 100 bytes the
  // message needs.
  ASSERT_EQ(NPC_F_TOOLS_QUEUE_GetDataEx(q, &buf, &len, &cap, 0), 1);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(cap, 100);
  EXPECT_EQ(buf[99], 0xAB);
  NPC_BYTE* first = buf;
  // 50 bytes fit in the capacity of 100, so the pointer stays the same and the earlier content is
  // overwritten.
  ASSERT_EQ(NPC_F_TOOLS_QUEUE_GetDataEx(q, &buf, &len, &cap, 0), 1);
  EXPECT_EQ(buf, first);
  EXPECT_EQ(len, 50);
  EXPECT_EQ(buf[49], 0xCD);
  NPC_F_TOOLS_QUEUE_FreeMemory(&buf);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(QueueFixture, ReadEventFollowsTheContent) {
  ASSERT_NO_FATAL_FAILURE(Make(10));
  NPC_HANDLE ev = NPC_F_TOOLS_QUEUE_GetReadEventHandle(q);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(ev, 0), 0);
  Put(1);
  Put(2);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(ev, 0), 1);
  Take();
  // One of the two messages is still queued, so the event must stay signalled; only the take that
  // empties the queue clears it.
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(ev, 0), 1);
  Take();
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(ev, 0), 0);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_MoveData(q), 0);
}

// The events are only kept once asked for: a handle asked for late must
// still show the queue's state at that moment, and follow it from then on.
TEST_F(QueueFixture, EventsAskedForLateShowTheStateAlready) {
  Make(2);
  Put(1);
  Put(2);  // full
  NPC_HANDLE rd = NPC_F_TOOLS_QUEUE_GetReadEventHandle(q);
  NPC_HANDLE wr = NPC_F_TOOLS_QUEUE_GetWriteEventHandle(q);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(rd, 0), 1);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(wr, 0), 0);  // nothing taken yet, and full
  Take();
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(wr, 0), 1);
  Take();
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(rd, 0), 0);
}

// Many more messages than the ring first holds, taken in order after it grew
// around its end.
TEST_F(QueueFixture, OrderSurvivesTheRingGrowingAcrossItsEnd) {
  Make(1000);
  for (int i = 0; i < 10; ++i) Put(i);
  // Leaves four messages starting at the seventh place, so the 290 puts that follow wrap and grow
  // the ring while its front is not at the start.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Take(), i);
  for (int i = 10; i < 300; ++i) Put(i);
  for (int i = 6; i < 300; ++i) ASSERT_EQ(Take(), i);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(q), 0);
}

TEST_F(QueueFixture, CountsAndTotalLength) {
  ASSERT_NO_FATAL_FAILURE(Make(10));
  char a[7] = {}, b[13] = {};
  NPC_F_TOOLS_QUEUE_SetData(q, a, 7, 0);
  NPC_F_TOOLS_QUEUE_SetData(q, b, 13, 0);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_QueryQueueDataTotalLen(q), 20);
  // Drops the oldest message without handing it out: 20 - 7 leaves 13 bytes.
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_MoveData(q), 1);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_QueryQueueDataTotalLen(q), 13);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(nullptr), 0);
}

// Several producers feed three queues; consumers serve all three through
// one wait object over the queues' read events. Every message is accounted
// for exactly once.
TEST(QueueStress, ProducersAndConsumersThroughAWaitObject) {
  constexpr int kQueues = 3, kProducers = 6, kPerProducer = 3000, kConsumers = 3;
  NPC_HANDLE qs[kQueues];
  for (auto& q : qs) ASSERT_EQ(NPC_F_TOOLS_QUEUE_InitQueue(&q, 200), 1);
  std::atomic<int> produced{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The producer sits above bit 20 and the sequence number below it, so every value is
        // unique as long as kPerProducer is under 2^20. Producer 2's message 5 is 0x200005.
        uint32_t v = uint32_t(p) << 20 | uint32_t(i);
        // A put that times out on a full queue is repeated, so no message is lost on the
        // producer's side. Each producer goes round the three queues in turn.
        while (!NPC_F_TOOLS_QUEUE_SetData(qs[(p + i) % kQueues], &v, sizeof v, 100)) {
        }
        ++produced;
      }
    });
  std::atomic<bool> producersDone{false};
  // One vector for each consumer, so they record without a lock; the vectors are merged after the
  // joins.
  std::vector<std::vector<uint32_t>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      NPC_HANDLE w = NPC_F_THREAD_WaitObj_Create();
      // Events are added in the order of qs, which lets the slot returned by the wait index qs
      // directly.
      for (auto q : qs) NPC_F_THREAD_WaitObj_AddEvent(w, NPC_F_TOOLS_QUEUE_GetReadEventHandle(q));
      for (;;) {
        int slot = NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 50);
        if (slot >= 0) {
          uint32_t v;
          NPC_INT len = sizeof v;
          // Another consumer may have been first: a failed take is an empty queue.
          if (NPC_F_TOOLS_QUEUE_GetData(qs[slot], &v, &len, 0)) seen[c].push_back(v);
          continue;
        }
        // The flag is read before the counts. Once it is set no more puts can come, so a queue
        // seen empty stays empty and the consumer may leave.
        if (producersDone) {
          bool empty = true;
          for (auto q : qs) empty = empty && NPC_F_TOOLS_QUEUE_GetCount(q) == 0;
          if (empty) break;
        }
      }
      NPC_F_THREAD_WaitObj_Destroy(w);
    });
  for (auto& t : producers) t.join();
  producersDone = true;
  for (auto& t : consumers) t.join();
  std::set<uint32_t> all;
  size_t total = 0;
  for (auto& s : seen) {
    total += s.size();
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(total, size_t(kProducers * kPerProducer));
  // The total alone could hide a lost message behind a duplicated one; the count of distinct
  // values rules that out.
  EXPECT_EQ(all.size(), size_t(kProducers * kPerProducer));
  // Freed only after the consumers are joined, because they wait on the queues' own read events.
  for (auto& q : qs) NPC_F_TOOLS_QUEUE_FreeQueue(&q);
}

TEST(List, AddWalkDeleteAndTakeHead) {
  NPC_HANDLE l = NPC_F_TOOLS_LIST_CreateList();
  EXPECT_EQ(NPC_F_TOOLS_LIST_AddNode(l, 0), nullptr);
  EXPECT_EQ(NPC_F_TOOLS_LIST_AddNode(l, NPC_D_TOOLS_LIST_MAX_NODE_SIZE + 1), nullptr);
  NPC_BYTE* n1 = NPC_F_TOOLS_LIST_AddNode(l, 4);
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(std::memcmp(n1, "\0\0\0\0", 4), 0);  // zero-filled
  // AddNode returns the node's own storage, so writing here fills the node in place; the 4 bytes
  // include the terminating zero.
  std::memcpy(n1, "one", 4);
  ASSERT_EQ(NPC_F_TOOLS_LIST_AddData(l, "two", 4), 1);
  ASSERT_EQ(NPC_F_TOOLS_LIST_AddData(l, "three", 6), 1);
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(l), 3);

  std::vector<std::string> walk;
  NPC_F_TOOLS_LIST_MoveFirst(l);
  while (NPC_BYTE* b = NPC_F_TOOLS_LIST_QueryNextNode(l)) walk.emplace_back(reinterpret_cast<char*>(b));
  EXPECT_EQ(walk, (std::vector<std::string>{"one", "two", "three"}));

  NPC_HANDLE pos = NPC_F_TOOLS_LIST_GetFirsNodetPos(l);
  NPC_BYTE* second = nullptr;
  // Each call returns the data at pos and moves pos on: this one passes "one", the next yields
  // "two".
  NPC_F_TOOLS_LIST_GetNextNodeData(l, &pos);
  second = NPC_F_TOOLS_LIST_GetNextNodeData(l, &pos);
  EXPECT_EQ(NPC_F_TOOLS_LIST_DelData(l, second), 1);
  // A pointer that belongs to no node still reports 1, so the return value does not tell whether
  // anything was deleted; the node count does.
  EXPECT_EQ(NPC_F_TOOLS_LIST_DelData(l, "not in the list"), 1);
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(l), 2);

  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  // Copies the head node into buf, which grows as needed, and removes the node. The buffer belongs
  // to the caller and is freed at the end.
  ASSERT_EQ(NPC_F_TOOLS_LIST_GetListHeadData(l, &buf, &cap, &len), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "one");
  ASSERT_EQ(NPC_F_TOOLS_LIST_GetListHeadData(l, &buf, &cap, &len), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "three");
  EXPECT_EQ(NPC_F_TOOLS_LIST_GetListHeadData(l, &buf, &cap, &len), 0);
  // the tail was fixed: appending after emptying works
  ASSERT_EQ(NPC_F_TOOLS_LIST_AddData(l, "x", 2), 1);
  EXPECT_EQ(NPC_F_TOOLS_LIST_QueryNodeNum(l), 1);
  std::free(buf);
  NPC_F_TOOLS_LIST_ReleaseList(l);
  EXPECT_EQ(NPC_F_TOOLS_LIST_DelData(nullptr, nullptr), 0);
}

TEST(GrowableBuffer, ExactGrowth) {
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0;
  ASSERT_EQ(NPC_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "hello", 5), 1);
  EXPECT_EQ(cap, 5);
  EXPECT_EQ(len, 5);
  // Appends behind the current length and grows to just what is needed, 5 + 2 = 7, with no spare
  // room.
  ASSERT_EQ(NPC_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "!!", 2), 1);
  EXPECT_EQ(cap, 7);
  EXPECT_EQ(std::memcmp(buf, "hello!!", 7), 0);
  EXPECT_EQ(NPC_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "x", 0), 0);

  // Unlike the append, this replaces the content from the start, so the length drops to 2.
  ASSERT_EQ(NPC_F_MEM_MG_SetDataToBuf(&buf, &cap, &len, "ab", 2), 1);
  EXPECT_EQ(cap, 7);  // large enough: kept
  EXPECT_EQ(len, 2);
  ASSERT_EQ(NPC_F_MEM_MG_AllocDataBuf(&buf, &cap, 20), 1);
  EXPECT_EQ(cap, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(NPC_F_MEM_MG_AllocDataBuf(&buf, &cap, -1), 0);

  std::memcpy(buf, "0123456789", 10);
  // The 10 tells how many leading bytes must survive the growth from 20 to 32; the rest must read
  // as zero.
  ASSERT_EQ(NPC_F_MEM_MG_ExpandDataBuf(&buf, &cap, 10, 32), 1);
  EXPECT_EQ(cap, 32);
  EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
  for (int i = 10; i < 32; ++i) EXPECT_EQ(buf[i], 0);
  std::free(buf);
}

TEST(GrowableBuffer, InsideCopyDropsTheFront) {
  NPC_BYTE b[10];
  for (int i = 0; i < 10; ++i) b[i] = NPC_BYTE(i);
  NPC_INT len = 10;
  ASSERT_EQ(NPC_F_MEM_MG_BufInsideCopy(b, &len, 3), 1);
  EXPECT_EQ(len, 7);
  // Dropping 3 of 10 bytes moves the other 7 to the front, so b[0] is now 3 and b[6] is 9.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(b[i], i + 3);
  len = 10;
  // Dropping more than there is, 12 of 10, leaves the length at 0 rather than -2.
  NPC_F_MEM_MG_BufInsideCopy(b, &len, 12);
  EXPECT_EQ(len, 0);
}

}  // namespace
