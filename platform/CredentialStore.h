// Secrets kept for the user (the kept login password): an interface with a
// store over the desktop's keyring (Secret Service or KWallet, through
// qtkeychain) and one in memory for tests. A secret never goes to a plain
// file: with no keyring the keyring store keeps nothing and says so.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace npc::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret kept for the account, or nothing (none kept, or no keyring).
  virtual std::optional<std::string> get(const std::string& account) = 0;
  virtual bool put(const std::string& account, const std::string& secret) = 0;
  // True when nothing is kept for the account afterwards.
  virtual bool remove(const std::string& account) = 0;
  // False when secrets cannot be kept at all on this desktop.
  virtual bool available() = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& account) override;
  bool put(const std::string& account, const std::string& secret) override;
  bool remove(const std::string& account) override;
  bool available() override { return _available; }
  void setAvailable(bool on) { _available = on; }
  size_t size() const;

 private:
  mutable std::mutex _mutex;
  std::map<std::string, std::string> _items;
  bool _available = true;
};

// Items are named by service (the program's name) and account. Each call
// runs one keyring job to its end (a local event loop, so a
// QCoreApplication must exist), waiting at most timeoutMs.
class KeychainCredentialStore final : public CredentialStore {
 public:
  explicit KeychainCredentialStore(std::string service, int timeoutMs = 10000);
  std::optional<std::string> get(const std::string& account) override;
  bool put(const std::string& account, const std::string& secret) override;
  bool remove(const std::string& account) override;
  bool available() override;

 private:
  std::string _service;
  int _timeoutMs;
};

}  // namespace npc::platform
