// Several producers and consumers on one small frame list: every frame
// stored is taken exactly once, and stored + dropped = produced.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"

namespace {

// A full list drops frames while the add still reports success, so the exact number stored is
// unknown here. The checks are therefore bounds: no stamp seen twice, at most 4 x 5000 = 20000
// taken, and nothing left behind.
TEST(MediaFrameListStress, ManyProducersManyConsumersConserveFrames) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000, kCapacity = 64;
  NPC_HANDLE list = NPC_F_VPI_TOOLS_MFL_CreateFrameList(kCapacity);
  ASSERT_NE(list, nullptr);
  std::atomic<int> producersLeft{kProducers};
  std::atomic<long> taken{0};
  // One counter per stamp. The vector is built at its final size because atomics can be neither
  // copied nor moved.
  std::vector<std::atomic<int>> seen(size_t(kProducers) * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        _NPC_S_MON_MEDIA_FRAME_HEAD h;
        // Mixes kinds: i = 3 gives 1, i = 7 gives 100, i = 1 gives 0. The test for 3 comes first,
        // so i = 21 gives 1.
        h.dwMediaType = NPC_DWORD(i % 3 == 0 ? 1 : (i % 7 == 0 ? 100 : 0));
        // Unique across producers and usable as an index into seen: p = 2, i = 10 gives 10010.
        h.dwTimeStamp = NPC_DWORD(p * kPerProducer + i);
        NPC_BYTE payload[16] = {NPC_BYTE(i)};
        ASSERT_TRUE(NPC_F_VPI_TOOLS_MFL_AddFrameData(list, &h, payload, 1 + i % 16));
      }
      // Counted down only after this producer's last add, so zero means no further frame can
      // arrive.
      --producersLeft;
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (true) {
        // Consumer 0 takes by kind, switching between 1 and 2 with the parity of taken; the others
        // take the oldest frame of any kind.
        _NPC_S_MPI_MON_MEDIA_FRAME* f =
            c == 0 ? NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(list, 1 + (taken.load() & 1))
                   : NPC_F_VPI_TOOLS_MFL_GetFrameData(list, 5);
        if (f) {
          ++taken;
          ++seen[f->tHead.dwTimeStamp];
          NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
          continue;
        }
        // The producer count must be read before the node count. The other way round, a frame
        // added between the two reads could be left in the list.
        if (producersLeft.load() == 0 && NPC_F_VPI_TOOLS_MFL_GetNodeNum(list) == 0) break;
        (void)NPC_F_VPI_TOOLS_MFL_GetFrameNum(list, c % 3);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetNodeNum(list), 0);
  // The per-kind counts must also return to zero after mixed takes.
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(list, 1), 0);
  EXPECT_EQ(NPC_F_VPI_TOOLS_MFL_GetFrameNum(list, 2), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(taken.load(), long(kProducers) * kPerProducer);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_LE(seen[i].load(), 1) << "frame taken twice: " << i;
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(list);
}

// Without drops the conservation is exact: every frame comes out once.
TEST(MediaFrameListStress, NoDropsWhenCapacitySuffices) {
  constexpr int kProducers = 3, kPerProducer = 4000;
  // Room for all 12000 frames, so the frame limit cannot cause a drop.
  NPC_HANDLE list = NPC_F_VPI_TOOLS_MFL_CreateFrameList(kProducers * kPerProducer);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> producersLeft{kProducers};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        _NPC_S_MON_MEDIA_FRAME_HEAD h;
        h.dwMediaType = NPC_DWORD(i & 1);
        h.dwTimeStamp = NPC_DWORD(p * kPerProducer + i);
        NPC_F_VPI_TOOLS_MFL_AddFrameData(list, &h, nullptr, 0);
      }
      --producersLeft;
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      while (true) {
        // Consumer 2 takes only kind 2, so it can get null while other frames remain; it leaves
        // only once the whole list is empty.
        _NPC_S_MPI_MON_MEDIA_FRAME* f = c == 2 ? NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(list, 2)
                                               : NPC_F_VPI_TOOLS_MFL_GetFrameData(list, 2);
        if (f) {
          ++seen[f->tHead.dwTimeStamp];
          ++taken;
          NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
        } else if (producersLeft.load() == 0 && NPC_F_VPI_TOOLS_MFL_GetNodeNum(list) == 0) {
          break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), kProducers * kPerProducer);
  // Equality, unlike the bound in the test above, since a lost frame is a failure here too.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(list);
}

}  // namespace
