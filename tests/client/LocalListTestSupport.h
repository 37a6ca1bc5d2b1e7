// A file thread in memory for the local-list tests: it serves the library's
// file-operation queues like the bridge's file service, over a map of stored
// file bytes, and can fail writes or stay silent.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/runtime/NPC_ByteOrder.h"

namespace npc::test {

// Answers queued file orders on its own thread from a map of names to bytes. The constructor
// routes the client's file operations into the queue and starts the loop, which takes an order,
// applies it and returns a response built from the order's header. Tests fill and inspect the map
// under a mutex shared with the loop, and switch faults on through atomic flags.
class MemFileThread {
 public:
  MemFileThread() {
    NPC_F_MPI_MON_CLT_SetFileOpPerformer(NPC_F_MPI_MON_MNLD_DM_QueueFilePerformer());
    thread_ = std::thread([this] { Loop(); });
  }
  ~MemFileThread() {
    // The loop sees the flag after its current short wait, and must be joined before the map and
    // mutex go away.
    run_ = false;
    thread_.join();
  }
  void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    files_[name] = bytes;
  }
  bool Get(const std::string& name, std::vector<uint8_t>* bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return false;
    *bytes = it->second;
    return true;
  }
  int Writes(const std::string& name = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    if (name.empty()) {
      int n = 0;
      // An empty name asks for the total over all files.
      for (auto& [k, v] : writes_) n += v;
      return n;
    }
    return writes_[name];
  }
  void FailWrites(bool f) { failWrites_ = f; }
  void Silent(bool s) { silent_ = s; }
  int OrdersTaken() const { return taken_.load(); }

 private:
  void Loop() {
    while (run_) {
      NPC_CHAR* order = nullptr;
      // The short wait lets the loop check the stop flag even when no orders come.
      if (!NPC_F_MPI_MON_SFI_GetOpFileOrder(&order, 20) || !order) continue;
      taken_++;
      const auto* o = reinterpret_cast<const uint8_t*>(order);
      const uint32_t op = npc::RdLe32(o);
      // The header is 80 bytes: operation at 0, name at 8 to 71, result at 72, data length at 76.
      // Data follows at 80.
      const uint32_t len = npc::RdLe32(o + 76);
      const std::string name = npc::RdFixedStr(o + 8, 64);
      // Copying the header returns the name and the untouched fields to the requester; the length
      // is zeroed until there is data.
      std::vector<uint8_t> ans(o, o + 80);
      npc::WrLe32(ans.data() + 76, 0);
      if (op == 1) {
        npc::WrLe32(ans.data(), 3);
        // A failed write keeps the old contents and isn't counted.
        bool ok = !failWrites_;
        if (ok) {
          std::lock_guard<std::mutex> lk(mu_);
          files_[name].assign(o + 80, o + 80 + len);
          writes_[name]++;
        }
        npc::WrLe32(ans.data() + 72, ok ? 0 : 1);
      } else {
        npc::WrLe32(ans.data(), 2);
        std::lock_guard<std::mutex> lk(mu_);
        auto it = files_.find(name);
        // An empty file is reported like a missing one, with result 1.
        if (it == files_.end() || it->second.empty()) {
          npc::WrLe32(ans.data() + 72, 1);
        } else {
          npc::WrLe32(ans.data() + 76, uint32_t(it->second.size()));
          ans.insert(ans.end(), it->second.begin(), it->second.end());
        }
      }
      // Everything needed has been copied by now, so the order can be released before the response
      // goes out.
      NPC_F_MPI_MON_SFI_ReleaseOpFileOrderBuf(order);
      // When silent, the order is still carried out and counted; only the response is withheld.
      if (!silent_) NPC_F_MPI_MON_SFI_ReturnOpFileResp(reinterpret_cast<const NPC_CHAR*>(ans.data()));
    }
  }

  std::atomic<bool> run_{true};
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> taken_{0};
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<std::string, int> writes_;
  std::thread thread_;
};

}  // namespace npc::test
