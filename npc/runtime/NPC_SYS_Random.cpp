/*
 * Draws from one Mersenne Twister that G() builds on first use, so static initialisers elsewhere
 * may already call in.
 */
#include "npc/runtime/NPC_SYS_Random.h"

#include <mutex>
#include <random>

namespace npc {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine;
  Generator() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    engine.seed(seq);
  }
};

Generator& G() {
  static Generator g;
  return g;
}

}  // namespace

uint64_t Random64() {
  Generator& g = G();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.engine();
}

uint32_t Random32() { return uint32_t(Random64() >> 32); }

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  Generator& g = G();
  std::lock_guard<std::mutex> lk(g.mu);
  // The distribution avoids the bias of a modulo and may draw more than once, all under this lock.
  return uint32_t(std::uniform_int_distribution<uint32_t>(0, n - 1)(g.engine));
}

}  // namespace npc
