// Small header-only helpers for tests on loopback: waiting on a condition in
// real time, and a port on 127.0.0.1 that refuses or just listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace npc::test
