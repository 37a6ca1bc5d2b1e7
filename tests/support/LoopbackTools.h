// Small header-only helpers for tests on loopback: waiting on a condition in
// real time, a port on 127.0.0.1 that refuses or just listens, and the
// connections open to a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace npc::test {

// Polls pred every 2 ms of real time until it holds or ms pass.
inline bool WaitReal(const std::function<bool()>& pred, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    usleep(2000);
  }
  return true;
}

// A socket bound to a free port on 127.0.0.1; *port receives the port. It
// does not listen unless listenToo, so connects to the port are refused.
// The caller closes it.
inline int BindLoopbackPort(int* port, bool listenToo = false) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l);
  *port = ntohs(sa.sin_port);
  if (listenToo) listen(s, 8);
  return s;
}

// This network namespace's TCP sockets that are connecting or connected to
// 127.0.0.1:port (SYN_SENT or ESTABLISHED in /proc/net/tcp); -1 when the
// table cannot be read. A closed connection is in neither state.
inline int OpenConnectsTo(int port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  int n = 0;
  if (!std::fgets(line, sizeof line, f)) n = -1;  // the heading
  unsigned remAddr = 0, remPort = 0, state = 0;
  while (n >= 0 && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, " %*d: %*x:%*x %x:%x %x", &remAddr, &remPort, &state) == 3 &&
        remAddr == htonl(INADDR_LOOPBACK) && int(remPort) == port && (state == 1 || state == 2))
      ++n;
  std::fclose(f);
  return n;
}

// The bytes waiting unread in this network namespace's UDP sockets bound
// to local port (the receive queue in /proc/net/udp); -1 when the table
// cannot be read.
inline long UdpUnread(int port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long n = std::fgets(line, sizeof line, f) ? 0 : -1;  // the heading
  unsigned locPort = 0;
  unsigned long rxQueue = 0;
  while (n >= 0 && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %*x %*x:%lx", &locPort, &rxQueue) == 2 &&
        int(locPort) == port)
      n += long(rxQueue);
  std::fclose(f);
  return n;
}

// True when a TCP socket of this network namespace listens on port (any
// address, IPv4 or IPv6: LISTEN in /proc/net/tcp or /proc/net/tcp6). Shows
// that a server is up without connecting to it, also where a firewall rule
// refuses every connect.
inline bool ListensOn(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool found = false;
    unsigned localPort = 0, state = 0;
    if (std::fgets(line, sizeof line, f))  // the heading
      while (!found && std::fgets(line, sizeof line, f))
        found = std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &localPort, &state) == 2 &&
                int(localPort) == port && state == 0x0A;
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

}  // namespace npc::test
