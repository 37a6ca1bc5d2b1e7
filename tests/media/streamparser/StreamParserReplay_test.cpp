// Replays the fuzz seeds, and fixed-seed mutations of them, through the fuzz
// harness, so every CI build (sanitizers included) runs hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/media/MediaTestUtil.h"
#include "tests/support/TestPaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Nothing is checked about the parser's results: a failure shows as a crash or a sanitizer report.
// One generator runs on through all the seeds, so the edits a file gets depend on the files taken
// before it.
TEST(StreamParserReplay, SeedsAndTheirMutations) {
  std::filesystem::path dir = std::filesystem::path(npc::test::SourceDir()) / "tests/fuzz/corpus/streamparser";
  std::mt19937 rng(20261226);
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    npc::test::media::Bytes seed = npc::test::media::ReadAll(e.path().string());
    ASSERT_FALSE(seed.empty());
    ++seeds;
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int round = 0; round < 1000; ++round) {
      npc::test::media::Bytes m = seed;
      int edits = 1 + int(rng() % 16);
      for (int k = 0; k < edits; ++k) {
        size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] ^= uint8_t(1u << (rng() % 8)); break;
          case 1: m[at] = uint8_t(rng()); break;
          case 2: m.erase(m.begin() + long(at), m.begin() + long(std::min(m.size(), at + rng() % 64))); break;
          default: m.insert(m.begin() + long(at), size_t(rng() % 64), uint8_t(rng())); break;
        }
        // An erase can take the last byte, and the next edit computes rng() % m.size(), which
        // would divide by zero.
        if (m.empty()) m.push_back(0);
      }
      LLVMFuzzerTestOneInput(m.data(), m.size());
    }
  }
  // An empty corpus folder would otherwise pass without having run anything.
  EXPECT_GE(seeds, 5);
}

}  // namespace
