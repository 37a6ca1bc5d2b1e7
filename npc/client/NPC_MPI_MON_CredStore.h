// Where the client keeps the saved login password: a credential store
// reached by user id. The application puts the platform's protected store
// behind this interface; tests use the in-memory one.
//
// A missing or unreadable entry means "no saved login", never an empty
// password.
#pragma once

#include <map>
#include <mutex>
#include <string>

class NPC_I_MPI_MON_CredentialStore {
 public:
  virtual ~NPC_I_MPI_MON_CredentialStore() = default;
  // True with the password when one is kept for the user.
  virtual bool Get(const std::string& userId, std::string* password) = 0;
  virtual bool Put(const std::string& userId, const std::string& password) = 0;
  virtual bool Remove(const std::string& userId) = 0;
};

class NPC_C_MPI_MON_MemCredentialStore : public NPC_I_MPI_MON_CredentialStore {
 public:
  bool Get(const std::string& userId, std::string* password) override;
  bool Put(const std::string& userId, const std::string& password) override;
  bool Remove(const std::string& userId) override;
  size_t Count();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// The process's store (not owned; null: none, so nothing is saved).
void NPC_F_MPI_MON_CLT_SetCredentialStore(NPC_I_MPI_MON_CredentialStore* store);
NPC_I_MPI_MON_CredentialStore* NPC_F_MPI_MON_CLT_GetCredentialStore();
