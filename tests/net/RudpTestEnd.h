// Test support for the reliable stream over real UDP sockets: one module
// with its own socket, driven by the test's loop, and a scope that moves the
// calling thread into a named network namespace.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "npc/net/NPC_RB_UDP_PrWork.h"

namespace npc::test {

// Moves the calling thread into /run/netns/<name> and back when it ends.
// Sockets made inside stay in that namespace.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int prev_ = -1;
  bool ok_ = false;
};

// One reliable-UDP module over one UDP socket.
class RudpEnd {
 public:
  RudpEnd();
  ~RudpEnd();
  RudpEnd(const RudpEnd&) = delete;
  RudpEnd& operator=(const RudpEnd&) = delete;

  // Binds ip:port (0: any port); false on failure.
  bool Open(const char* ip, uint16_t port = 0);
  // Sends further datagrams from a new socket on another port of the same
  // address (the peer sees the connection move).
  bool Rebind();
  uint16_t port() const { return port_; }
  NPC_HANDLE module() const { return module_; }
  // Receives what arrives within waitMs, hands it to the module, runs the
  // module timer every 20 ms of clock time and collects events.
  void Poll(int waitMs);
  // Events seen so far; Take empties the list.
  std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA> Take();
  const std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA>& events() const { return events_; }
  int Count(NPC_DWORD type) const;
  uint64_t sentDatagrams() const { return sent_; }
  // All buffered in-order bytes of a connection.
  std::string ReadAll(NPC_DWORD connId);
  // Queues bytes on a connection.
  bool Send(NPC_DWORD connId, const std::string& bytes);
  // Out-of-band datagrams received so far (connection id, bytes); Take empties.
  std::vector<std::pair<NPC_DWORD, std::string>> TakeOob();

 private:
  static void OobCb(void* user, NPC_DWORD connId, NPC_DWORD ip, NPC_WORD port, NPC_DWORD seq,
                    const NPC_BYTE* data, NPC_INT len);
  std::vector<std::pair<NPC_DWORD, std::string>> oob_;
  static void SendCb(void* user, NPC_DWORD portId, NPC_DWORD ip, NPC_WORD port,
                     const NPC_BYTE* data, NPC_INT len, NPC_INT prio, NPC_INT, NPC_INT);
  int fd_ = -1;
  int oldFd_ = -1;
  uint16_t port_ = 0;
  NPC_HANDLE module_ = nullptr;
  uint64_t lastTimerMs_ = 0;
  uint64_t sent_ = 0;
  std::vector<_NPC_S_RB_UDP_BODY_MSG_DATA> events_;
};

// Host-order IPv4 of a dotted text.
uint32_t HostIp(const char* dotted);

// Common start of a test that needs the private namespace of tests/netns-run:
// quiet logging, the real clock. False outside such a namespace.
bool PrepareNetnsTest();

}  // namespace npc::test
