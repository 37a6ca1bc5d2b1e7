#include "npc/runtime/NPC_SYS_SocketWait.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace npc {

namespace {
// Longest real poll of one slice, so a stop request is seen quickly.
constexpr int64_t kMaxSliceMs = 20;
}  // namespace

int PollSocketFor(NPC_INT sock, short events, int64_t ms, short* revents,
                  const std::atomic<NPC_BOOL>* runFlag) {
  const uint64_t deadline = Clock::NowMs() + uint64_t(ms > 0 ? ms : 0);
  // Blocked on the clock only once a slice has passed with nothing ready: a
  // socket that is ready at once is no wait.
  Clock::Blocked blocked;
  bool idle = false;
  for (;;) {
    uint64_t now = Clock::NowMs();
    int sliceMs = 0;
    if (now < deadline) {
      if (idle) blocked.Enter(deadline);
      auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::RealSlice(deadline - now))
                      .count();
      if (real < 1) real = 1;
      sliceMs = int(real < kMaxSliceMs ? real : kMaxSliceMs);
    }
    pollfd p{sock, events, 0};
    int r = poll(&p, 1, sliceMs);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0) {
      if (revents) *revents = p.revents;
      return 1;
    }
    idle = r == 0;
    if (runFlag && !runFlag->load()) return 0;
    if (Clock::NowMs() >= deadline) return 0;
  }
}

int WaitConnectFor(NPC_INT sock, int64_t ms, const std::atomic<NPC_BOOL>* runFlag) {
  short rev = 0;
  int w = PollSocketFor(sock, POLLOUT, ms, &rev, runFlag);
  if (w < 0) return 2;
  if (w == 0) return (runFlag && !runFlag->load()) ? 3 : 1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 2;
  return 0;
}

}  // namespace npc
