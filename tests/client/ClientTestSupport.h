// Helpers of the monitor client's tests: a scripted protocol bus, an
// in-memory file performer, a line client for a simulator's control port,
// and running a tool to capture its output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/runtime/NPC_ByteOrder.h"

namespace npc::test {

// The bus as a script: its connection state is set by the test, every
// message the client sends is kept, and the test plays notices through the
// callback the client gave at creation.
struct ScriptedBus {
  // The table's functions have no captures and ignore their handle, so they reach the script
  // through this single instance. Tests share it and must reset it between them.
  static ScriptedBus& Get() {
    static ScriptedBus b;
    return b;
  }
  // Guards the plain fields. The atomics below can be set and read without it, as the
  // connection-state entry does.
  std::mutex mu;
  std::atomic<int> connState{0};
  std::atomic<int> creates{0};
  std::atomic<bool> failCreate{false};
  NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK callback = nullptr;
  void* user = nullptr;
  std::vector<std::vector<NPC_BYTE>> sent;
  std::string lastSrvName;
  NPC_USHORT lastSrvPort = 0;
  std::string lastCloudAddr;
  NPC_USHORT lastCloudPort = 0;
  // The account server the bus names (empty: none).
  std::string authAddr;
  NPC_USHORT authPort = 0;
  std::string lastUserId;
  // Device-state queries: the states the cloud reports by id (others 0),
  // the answer's second word, a failing query, and the counts asked for.
  std::map<std::string, NPC_DWORD> devStates;
  NPC_DWORD stateWord = 0;
  bool stateQueryFails = false;
  std::vector<NPC_INT> stateQueries;
  // The server flag of the cloud login (empty: none yet).
  std::string serverFlag;

  // Forgetting the callback means that notices do nothing until a client creates the bus again.
  void Reset() {
    std::lock_guard<std::mutex> lk(mu);
    connState = 0;
    creates = 0;
    failCreate = false;
    callback = nullptr;
    user = nullptr;
    sent.clear();
    authAddr.clear();
    authPort = 0;
    lastUserId.clear();
    devStates.clear();
    stateWord = 0;
    stateQueryFails = false;
    stateQueries.clear();
    serverFlag.clear();
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lk(mu);
    return sent.size();
  }
  std::vector<NPC_BYTE> Sent(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    // An index past the end gives an empty message, so a test can look before the client has sent
    // anything.
    return i < sent.size() ? sent[i] : std::vector<NPC_BYTE>{};
  }
  void Notice(const std::vector<NPC_BYTE>& msg) {
    NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK cb;
    void* u;
    {
      // The callback is copied under the lock but called after it is released. A client that
      // answers a notice by sending a message locks the same mutex, and would deadlock if it were
      // still held here.
      std::lock_guard<std::mutex> lk(mu);
      cb = callback;
      u = user;
    }
    if (cb) cb(u, msg.data(), NPC_INT(msg.size()));
  }

  static const _NPC_S_MPI_MON_CLT_BUS_OPS* Ops() {
    // Entries are matched to the table's fields by position, so a new one must go exactly where
    // its field stands.
    static const _NPC_S_MPI_MON_CLT_BUS_OPS ops = {
        [](NPC_USHORT, const NPC_CHAR* srvName, NPC_USHORT srvPort, const NPC_CHAR* lastAddr,
           NPC_USHORT lastPort, const NPC_CHAR*, NPC_INT, NPC_INT, const NPC_CHAR*, NPC_DWORD,
           const NPC_CHAR*, NPC_BOOL, NPC_INT, NPC_MPI_MON_CLT_BUS_NOTICE_CALLBACK cb,
           void* user) -> NPC_HANDLE {
          ScriptedBus& b = Get();
          // A refused create is neither counted nor recorded, and an earlier callback stays
          // registered.
          if (b.failCreate) return nullptr;
          std::lock_guard<std::mutex> lk(b.mu);
          b.creates++;
          b.callback = cb;
          b.user = user;
          b.lastSrvName = srvName ? srvName : "";
          b.lastSrvPort = srvPort;
          b.lastCloudAddr = lastAddr ? lastAddr : "";
          b.lastCloudPort = lastPort;
          // The handle only has to be non-null, since the other entries look up the instance
          // themselves.
          return &b;
        },
        [](NPC_HANDLE) {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          // Later notices find no callback. Sent messages and counts stay for the test to check.
          b.callback = nullptr;
          b.user = nullptr;
        },
        [](NPC_HANDLE) -> NPC_INT { return Get().connState.load(); },
        [](NPC_HANDLE, const NPC_BYTE* msg, NPC_INT len) -> NPC_BOOL {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          // The bytes are copied, so the client may reuse its buffer after the call.
          b.sent.emplace_back(msg, msg + len);
          return 1;
        },
        [](NPC_HANDLE, NPC_BYTE*) -> NPC_BOOL { return 0; },
        [](NPC_HANDLE, NPC_INT) -> NPC_BOOL { return 1; },
        [](NPC_HANDLE, NPC_BOOL) -> NPC_BOOL { return 1; },
        [](NPC_HANDLE, NPC_CHAR* ip, NPC_USHORT* port) -> NPC_BOOL {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          // With no account server the outputs are left as they were.
          if (b.authAddr.empty()) return 0;
          // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminating
          // zero. The caller's buffer must be that large.
          snprintf(ip, 16, "%s", b.authAddr.c_str());
          *port = b.authPort;
          return 1;
        },
        [](NPC_HANDLE, const NPC_CHAR* userId, NPC_DWORD, const NPC_CHAR*) -> NPC_BOOL {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          b.lastUserId = userId ? userId : "";
          return 1;
        },
        [](NPC_HANDLE, NPC_INT) -> NPC_BOOL { return 1; },
        [](NPC_HANDLE, NPC_BYTE* records, NPC_INT n, NPC_DWORD* secondWord,
           NPC_INT) -> NPC_BOOL {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          // The count is noted before the failure check, so a failing query is still visible to
          // the test.
          b.stateQueries.push_back(n);
          if (b.stateQueryFails) return 0;
          for (NPC_INT i = 0; i < n; ++i) {
            // Each record is 36 bytes: a 32-byte id that is read, then a little-endian state that
            // is filled in place. Record 2 starts at byte 72 and its state at byte 104.
            NPC_BYTE* r = records + size_t(i) * 36;
            auto it = b.devStates.find(npc::RdFixedStr(r, 32));
            npc::WrLe32(r + 32, it == b.devStates.end() ? 0 : it->second);
          }
          if (secondWord) *secondWord = b.stateWord;
          return 1;
        },
        [](NPC_HANDLE, NPC_CHAR* flag) -> NPC_BOOL {
          ScriptedBus& b = Get();
          std::lock_guard<std::mutex> lk(b.mu);
          if (b.serverFlag.empty()) return 0;
          // The caller's buffer must hold 34 bytes; a flag longer than 33 characters is cut.
          snprintf(flag, 34, "%s", b.serverFlag.c_str());
          return 1;
        },
    };
    return &ops;
  }
};

// Files in memory, as the application's file thread would keep them.
class MemFilePerformer : public NPC_I_MPI_MON_FileOpPerformer {
 public:
  bool ReadFileData(const std::string& name, std::vector<uint8_t>* data,
                    NPC_DWORD* fileVersion) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = files_.find(name);
    // A missing file leaves both outputs unchanged.
    if (it == files_.end()) return false;
    *data = it->second.first;
    if (fileVersion) *fileVersion = it->second.second;
    return true;
  }
  bool WriteFileData(const std::string& name, const uint8_t* data, size_t len,
                     NPC_DWORD fileVersion) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Replaces the whole file and its version, and is counted. Put() stores without counting, so
    // the count covers only writes made through the performer interface.
    files_[name] = {std::vector<uint8_t>(data, data + len), fileVersion};
    writes_++;
    return true;
  }
  void Put(const std::string& name, const std::vector<uint8_t>& data, NPC_DWORD version) {
    std::lock_guard<std::mutex> lk(mu_);
    files_[name] = {data, version};
  }
  bool Get(const std::string& name, std::vector<uint8_t>* data, NPC_DWORD* version = nullptr) {
    return ReadFileData(name, data, version);
  }
  int Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    files_.clear();
    writes_ = 0;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::vector<uint8_t>, NPC_DWORD>> files_;
  int writes_ = 0;
};

// One line-based control connection to a simulator.
class ControlLine {
 public:
  explicit ControlLine(int port) {
    // Closed on exec, so programs started by RunCapture() don't inherit the connection and keep it
    // open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      // A failed connect is remembered as -1, which turns every later command into an error reply.
      fd_ = -1;
    }
  }
  ~ControlLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends one command and returns its reply line.
  std::string Cmd(const std::string& line) {
    if (fd_ < 0) return "ERR no control connection";
    // The line must not contain a newline itself: it would count as two commands, and the second
    // reply would be taken for that of the next call.
    std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) return "ERR write";
    std::string reply;
    char c;
    // Reading one byte at a time stops exactly at the newline, so nothing of a later reply is
    // lost. The call blocks until the line is complete or the connection ends, and a partial line
    // is then dropped.
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return reply;
      reply += c;
    }
    return "ERR closed";
  }

 private:
  int fd_ = -1;
};

// Runs a shell command and returns its standard output (exit status in *status).
inline std::string RunCapture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // Only standard output is captured; standard error goes wherever the test's own does.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the wait status, not the bare exit code: on Linux an exit code of 3 reads as 768, and
  // WEXITSTATUS extracts it.
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and ignores an odd one at the end, so "0aff1" gives 0a and ff. Text
  // that doesn't start with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0x3f becomes "3f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace npc::test
