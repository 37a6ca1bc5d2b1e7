// Helpers for the bus tests: log capture, descriptor counts, link requests
// and waits on the scripted module's messages.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/bus/support/ScriptedModule.h"

namespace npc::test {

// Collects the log lines of the library while it lives. The record queue
// is made once and kept for the process: a thread that is logging just as
// a capture ends may still put one record on it.
class LogCapture {
 public:
  LogCapture() : queue_(Queue()) {
    _NPC_S_LOG_SR_QUEUE_DATA rec;
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(queue_, &rec, &len, 0)) len = sizeof rec;  // earlier lines
    NPC_F_LOG_SR_SetIfWriteLogToFile(0);
    NPC_F_LOG_SR_SetRecvLogQueue(queue_);
  }
  ~LogCapture() { NPC_F_LOG_SR_SetRecvLogQueue(nullptr); }
  static NPC_HANDLE Queue() {
    static NPC_HANDLE q = [] {
      NPC_HANDLE h = nullptr;
      NPC_F_TOOLS_QUEUE_InitQueue(&h, 100000);
      return h;
    }();
    return q;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // All lines so far.
  const std::vector<std::string>& Lines() {
    _NPC_S_LOG_SR_QUEUE_DATA rec;
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(queue_, &rec, &len, 0)) {
      rec.szText[sizeof rec.szText - 1] = 0;
      lines_.emplace_back(rec.szText);
      len = sizeof rec;
    }
    return lines_;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
  bool WaitFor(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Has(text)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  NPC_HANDLE queue_ = nullptr;
  std::vector<std::string> lines_;
};

// Open descriptors of this process.
inline int CountFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// Polls cond (real time) until it holds or timeoutMs passed.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A link request of a module.
inline std::vector<uint8_t> ConnectRequest(const std::string& address, NPC_WORD port,
                                           NPC_DWORD moduleConnId, const std::string& devId = "") {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = devId;
  m.sAddress = address;
  m.usPort = port;
  m.dwModuleConnId = moduleConnId;
  return m.Encode();
}

inline std::vector<uint8_t> SendDataRequest(NPC_DWORD moduleConnId, NPC_DWORD busConnId,
                                            const std::string& bytes) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busConnId;
  m.pData = reinterpret_cast<const uint8_t*>(bytes.data());
  m.dwDataLen = NPC_DWORD(bytes.size());
  return m.Encode();
}

inline std::vector<uint8_t> DisconnectRequest(NPC_DWORD moduleConnId, NPC_DWORD busConnId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busConnId;
  return m.Encode();
}

// What a module received, decoded.
struct NetSeen {
  NPC_DWORD type = 0;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT connect;
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  std::string data;
  NPC_DWORD busConnId = 0;
};

inline std::vector<NetSeen> Decoded(const ScriptedModule& m) {
  std::vector<NetSeen> out;
  for (const auto& b : m.NetMessages()) {
    NetSeen s;
    _NPC_S_PVM_NET_MSG_HEAD head;
    if (!_NPC_S_PVM_NET_MSG_HEAD::Read(b.data(), b.size(), &head)) continue;
    s.type = head.dwMsgType;
    if (s.type == NPC_D_PVM_NET_MSG_NET_TCP_CONNECT) {
      _NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(b.data(), b.size(), &s.connect);
      s.busConnId = s.connect.dwBusConnId;
    } else if (s.type == NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT) {
      _NPC_S_PVM_NET_MSG_CONN_IDS::Decode(b.data(), b.size(), &s.ids);
      s.busConnId = s.ids.dwBusConnId;
    } else if (s.type == NPC_D_PVM_NET_MSG_NET_SEND_DATA) {
      _NPC_S_PVM_NET_MSG_SEND_DATA d;
      if (_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(b.data(), b.size(), &d)) {
        s.data.assign(reinterpret_cast<const char*>(d.pData), d.dwDataLen);
        s.busConnId = d.dwBusConnId;
      }
    }
    out.push_back(s);
  }
  return out;
}

// The connect answers a module got for one module connection id.
inline std::vector<_NPC_S_PVM_NET_MSG_TCP_CONNECT> ConnectAnswers(const ScriptedModule& m,
                                                                  NPC_DWORD moduleConnId) {
  std::vector<_NPC_S_PVM_NET_MSG_TCP_CONNECT> out;
  for (const NetSeen& s : Decoded(m))
    if (s.type == NPC_D_PVM_NET_MSG_NET_TCP_CONNECT && s.connect.dwModuleConnId == moduleConnId)
      out.push_back(s.connect);
  return out;
}

// Bytes received on one link, joined.
inline std::string ReceivedOn(const ScriptedModule& m, NPC_DWORD busConnId) {
  std::string all;
  for (const NetSeen& s : Decoded(m))
    if (s.type == NPC_D_PVM_NET_MSG_NET_SEND_DATA && s.busConnId == busConnId) all += s.data;
  return all;
}

inline bool GotDisconnect(const ScriptedModule& m, NPC_DWORD busConnId) {
  for (const NetSeen& s : Decoded(m))
    if (s.type == NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT && s.busConnId == busConnId) return true;
  return false;
}

// The live scripted module registered under vendorId.
inline ScriptedModule* ModuleOf(NPC_DWORD vendorId) {
  for (ScriptedModule* m : ScriptedModule::Live())
    if (NPC_DWORD(m->VendorId()) == vendorId) return m;
  return nullptr;
}

}  // namespace npc::test
