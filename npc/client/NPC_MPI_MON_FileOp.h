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

class NPC_I_MPI_MON_FileOpPerformer {
 public:
  virtual ~NPC_I_MPI_MON_FileOpPerformer() = default;
  // True with the file's data and its file version.
  virtual bool ReadFileData(const std::string& name, std::vector<uint8_t>* data,
                            NPC_DWORD* fileVersion) = 0;
  // True once the data is stored whole under the name.
  virtual bool WriteFileData(const std::string& name, const uint8_t* data, size_t len,
                             NPC_DWORD fileVersion) = 0;
};

// Not owned; null removes the performer.
void NPC_F_MPI_MON_CLT_SetFileOpPerformer(NPC_I_MPI_MON_FileOpPerformer* performer);

bool NPC_F_MPI_MON_CLT_PR_FileOp_Read(const std::string& name, std::vector<uint8_t>* data,
                                      NPC_DWORD* fileVersion);
bool NPC_F_MPI_MON_CLT_PR_FileOp_Write(const std::string& name, const uint8_t* data, size_t len,
                                       NPC_DWORD fileVersion);
