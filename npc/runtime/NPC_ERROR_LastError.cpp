/*
 * Keeps a code and a text for each thread in one process-wide table. Setting and getting both lock
 * the table, find the caller's slot by thread id and copy under that lock. A slot stays with its
 * thread id once claimed.
 */
#include "npc/runtime/NPC_ERROR_LastError.h"

#include <cstring>
#include <new>

namespace {
NPC_C_ERROR_LastError& Table() {
  // Built at first use and kept to the end of the process, so that threads
  // still running during static destruction find it.
  static NPC_C_ERROR_LastError* t = new NPC_C_ERROR_LastError;
  return *t;
}
}  // namespace

NPC_C_ERROR_LastError::~NPC_C_ERROR_LastError() {
  for (auto*& s : slots_) {
    delete s;
    s = nullptr;
  }
}

// Searches the whole table before using the first free slot, so a thread never gets a second one.
_NPC_S_ERROR_LAST_ERROR_DATA* NPC_C_ERROR_LastError::GetCurThreadErrorData() {
  std::thread::id self = std::this_thread::get_id();
  int empty = -1;
  for (int i = 0; i < NPC_D_ERROR_MAX_THREADS; ++i) {
    if (slots_[i] && slots_[i]->threadId == self) return slots_[i];
    if (!slots_[i] && empty < 0) empty = i;
  }
  if (empty < 0) return nullptr;
  auto* s = new (std::nothrow) _NPC_S_ERROR_LAST_ERROR_DATA;
  if (!s) return nullptr;
  s->threadId = self;
  slots_[empty] = s;
  return s;
}

void NPC_F_ERROR_LEI_SetLastErrorInfo(NPC_INT code, const NPC_CHAR* text) {
  NPC_C_ERROR_LastError& t = Table();
  t.Lock();
  if (auto* s = t.GetCurThreadErrorData()) {
    s->code = code;
    s->text = text ? text : "";
  }
  t.Unlock();
}

// Reading claims a slot too: a thread that has set nothing gets code 0 and an empty text. Either
// output may be null.
NPC_BOOL NPC_F_ERROR_LEI_GetLastErrorInfo(NPC_INT* code, NPC_CHAR* buffer, NPC_INT size) {
  NPC_C_ERROR_LastError& t = Table();
  t.Lock();
  auto* s = t.GetCurThreadErrorData();
  if (!s) {
    t.Unlock();
    return NPC_FALSE;
  }
  if (code) *code = s->code;
  if (buffer && size > 0) {
    size_t n = s->text.size() < size_t(size - 1) ? s->text.size() : size_t(size - 1);
    std::memcpy(buffer, s->text.data(), n);
    buffer[n] = '\0';
  }
  t.Unlock();
  return NPC_TRUE;
}
