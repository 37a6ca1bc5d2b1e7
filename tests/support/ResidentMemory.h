// The resident memory of this process, for bound checks in tests (never as
// a measurement of speed or size: those live in bench/).
#pragma once

#include <cstdio>
#include <cstring>

namespace npc::test {

// VmRSS in KiB; -1 when it cannot be read.
inline long ResidentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      std::sscanf(line + 6, "%ld", &kb);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

}  // namespace npc::test
