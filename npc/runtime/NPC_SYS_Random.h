// The library's private random generator: seeded once from the operating
// system, guarded by a mutex, used for every random id and choice.
#pragma once

#include <cstdint>

namespace npc {

uint32_t Random32();
uint64_t Random64();
// A value in [0, n); 0 when n is 0.
uint32_t RandomBelow(uint32_t n);

}  // namespace npc
