// One MP4 recording found in the recording folder, as the record window's
// list hands it to the players: a fixed-size record (the path cut to 127
// bytes, the start time read from the file name) with the whole path kept
// beside it, so a long path still plays.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace vigil {

struct LocalRecFile {
  const char* text = nullptr;  // always null
  uint32_t reserved = 0;
  uint32_t fileSize = 0;  // bytes; 0 when the size could not be read
  char name[128] = {};    // the path, UTF-8, zero-terminated, cut on a character boundary
  int16_t recordType = 1;
  int16_t reserved2 = 0;
  _NPC_S_TD_DATE_TIME startTime{};  // from the file name; iMinSecond 0
  _NPC_S_TD_DATE_TIME endTime{};    // all zero
  uint32_t fileCount = 1;
  uint32_t reserved3 = 0;
  // The whole path in the file system's own bytes.
  std::string path;

  // The path to open: the whole one, or the fixed field when none is kept.
  std::string fullPath() const {
    return path.empty() ? std::string(name, strnlen(name, sizeof name)) : path;
  }
};

}  // namespace vigil
