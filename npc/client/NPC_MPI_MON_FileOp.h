// The client's file channel. The library opens none of its kept files
// itself: every read and write of a kept file is handed to a performer that
// the application's file thread provides (with the list head, scrambling and
// the queues of file operations). Until one is set, reads find nothing and
// writes fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_MPI_MON_FILEOP_NO_COUNT = 0xFFFFFFFFu;

class NPC_I_MPI_MON_FileOpPerformer {
 public:
  virtual ~NPC_I_MPI_MON_FileOpPerformer() = default;
  // True with the file's data and its file version.
  virtual bool ReadFileData(const std::string& name, std::vector<uint8_t>* data,
                            NPC_DWORD* fileVersion) = 0;
  // True once the data is stored whole under the name.
  virtual bool WriteFileData(const std::string& name, const uint8_t* data, size_t len,
                             NPC_DWORD fileVersion) = 0;
  // The same with the head's record count (a performer that keeps no count
  // gives NPC_D_MPI_MON_FILEOP_NO_COUNT and ignores the one given).
  virtual bool ReadFileDataEx(const std::string& name, std::vector<uint8_t>* data,
                              NPC_DWORD* fileVersion, NPC_DWORD* count) {
    if (count) *count = NPC_D_MPI_MON_FILEOP_NO_COUNT;
    return ReadFileData(name, data, fileVersion);
  }
  virtual bool WriteFileDataEx(const std::string& name, const uint8_t* data, size_t len,
                               NPC_DWORD fileVersion, NPC_DWORD /*count*/) {
    return WriteFileData(name, data, len, fileVersion);
  }
  // A file of an older generation: 3 (12-byte head) or 1 (the bare records).
  // False when the file is missing or unreadable, or the performer keeps none.
  virtual bool ReadOldFileData(const std::string& /*name*/, NPC_INT /*generation*/,
                               std::vector<uint8_t>* /*data*/) {
    return false;
  }
};

// Not owned; null removes the performer.
void NPC_F_MPI_MON_CLT_SetFileOpPerformer(NPC_I_MPI_MON_FileOpPerformer* performer);

bool NPC_F_MPI_MON_CLT_PR_FileOp_Read(const std::string& name, std::vector<uint8_t>* data,
                                      NPC_DWORD* fileVersion);
bool NPC_F_MPI_MON_CLT_PR_FileOp_Write(const std::string& name, const uint8_t* data, size_t len,
                                       NPC_DWORD fileVersion);
bool NPC_F_MPI_MON_CLT_PR_FileOp_ReadEx(const std::string& name, std::vector<uint8_t>* data,
                                        NPC_DWORD* fileVersion, NPC_DWORD* count);
bool NPC_F_MPI_MON_CLT_PR_FileOp_WriteEx(const std::string& name, const uint8_t* data, size_t len,
                                         NPC_DWORD fileVersion, NPC_DWORD count);
bool NPC_F_MPI_MON_CLT_PR_FileOp_ReadOld(const std::string& name, NPC_INT generation,
                                         std::vector<uint8_t>* data);
