/*
 * Keeps passwords by user id in memory behind one mutex, and holds two process-wide pointers: the
 * credential store in use and the object that performs file reads and writes. The FileOp functions
 * hand their arguments to that object and return false while none is set. Both pointers are
 * borrowed: nothing here deletes the objects, so they must outlive their use.
 */
#include "npc/client/NPC_MPI_MON_CredStore.h"

#include <atomic>

#include "npc/client/NPC_MPI_MON_FileOp.h"

// Copies the password out under the lock; on a miss the output stays untouched. A null password
// makes this a plain test for the entry.
bool NPC_C_MPI_MON_MemCredentialStore::Get(const std::string& userId, std::string* password) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(userId);
  if (it == entries_.end()) return false;
  if (password) *password = it->second;
  return true;
}

// Refuses an empty user id; an existing entry is overwritten.
bool NPC_C_MPI_MON_MemCredentialStore::Put(const std::string& userId,
                                           const std::string& password) {
  if (userId.empty()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  entries_[userId] = password;
  return true;
}

// True only when an entry was there, so removing the same id twice gives false the second time.
bool NPC_C_MPI_MON_MemCredentialStore::Remove(const std::string& userId) {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.erase(userId) > 0;
}

size_t NPC_C_MPI_MON_MemCredentialStore::Count() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

namespace {
std::atomic<NPC_I_MPI_MON_CredentialStore*> g_store{nullptr};
std::atomic<NPC_I_MPI_MON_FileOpPerformer*> g_performer{nullptr};
}  // namespace

void NPC_F_MPI_MON_CLT_SetCredentialStore(NPC_I_MPI_MON_CredentialStore* store) {
  g_store.store(store);
}
NPC_I_MPI_MON_CredentialStore* NPC_F_MPI_MON_CLT_GetCredentialStore() { return g_store.load(); }

void NPC_F_MPI_MON_CLT_SetFileOpPerformer(NPC_I_MPI_MON_FileOpPerformer* performer) {
  g_performer.store(performer);
}

bool NPC_F_MPI_MON_CLT_PR_FileOp_Read(const std::string& name, std::vector<uint8_t>* data,
                                      NPC_DWORD* fileVersion) {
  // Loaded once into p, so the null test and the call use the same object even if another thread
  // sets a new one in between.
  NPC_I_MPI_MON_FileOpPerformer* p = g_performer.load();
  return p && p->ReadFileData(name, data, fileVersion);
}

bool NPC_F_MPI_MON_CLT_PR_FileOp_Write(const std::string& name, const uint8_t* data, size_t len,
                                       NPC_DWORD fileVersion) {
  NPC_I_MPI_MON_FileOpPerformer* p = g_performer.load();
  return p && p->WriteFileData(name, data, len, fileVersion);
}

bool NPC_F_MPI_MON_CLT_PR_FileOp_ReadEx(const std::string& name, std::vector<uint8_t>* data,
                                        NPC_DWORD* fileVersion, NPC_DWORD* count) {
  NPC_I_MPI_MON_FileOpPerformer* p = g_performer.load();
  return p && p->ReadFileDataEx(name, data, fileVersion, count);
}

bool NPC_F_MPI_MON_CLT_PR_FileOp_WriteEx(const std::string& name, const uint8_t* data, size_t len,
                                         NPC_DWORD fileVersion, NPC_DWORD count) {
  NPC_I_MPI_MON_FileOpPerformer* p = g_performer.load();
  return p && p->WriteFileDataEx(name, data, len, fileVersion, count);
}

bool NPC_F_MPI_MON_CLT_PR_FileOp_ReadOld(const std::string& name, NPC_INT generation,
                                         std::vector<uint8_t>* data) {
  // With no performer set, data is left as it was.
  NPC_I_MPI_MON_FileOpPerformer* p = g_performer.load();
  return p && p->ReadOldFileData(name, generation, data);
}
