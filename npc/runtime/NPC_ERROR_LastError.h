// Per-thread last error of the library's flat interface: a code and a text
// for each of the first 100 threads that record one. A later success does
// not clear a thread's code.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr int NPC_D_ERROR_MAX_THREADS = 100;

struct _NPC_S_ERROR_LAST_ERROR_DATA {
  std::thread::id threadId;
  NPC_INT code = 0;
  std::string text;
};

class NPC_C_ERROR_LastError {
 public:
  NPC_C_ERROR_LastError() = default;
  ~NPC_C_ERROR_LastError();
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // The calling thread's slot, made on first use; null when all 100 slots
  // belong to other threads. Call with the lock held.
  _NPC_S_ERROR_LAST_ERROR_DATA* GetCurThreadErrorData();

 private:
  std::mutex mu_;
  _NPC_S_ERROR_LAST_ERROR_DATA* slots_[NPC_D_ERROR_MAX_THREADS] = {};
};

void NPC_F_ERROR_LEI_SetLastErrorInfo(NPC_INT code, const NPC_CHAR* text);
// 1 with the code and the text (cut to size - 1, NUL-terminated); 0 when no
// slot can be kept for the calling thread.
NPC_BOOL NPC_F_ERROR_LEI_GetLastErrorInfo(NPC_INT* code, NPC_CHAR* buffer, NPC_INT size);
