// What the hostile-device tests share: a frame counter, the misbehaviours
// of the ZVSP device simulator (tests/peers/hostile.py) as a table, and the
// watch of the process's resident memory while the good camera plays.
// Include it in one source file of a test binary (it sets the address
// sanitizer's options).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "tests/support/ResidentMemory.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory in its quarantine (256 MB by
// default), which reads here as growth: a small one keeps the bound
// meaningful in that build.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace npc::test {

// Counts the live video frames of one camera; keeps none of them.
struct FrameCounter {
  std::mutex mu;
  std::condition_variable cv;
  size_t frames = 0;

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE*,
                    NPC_INT) {
    auto* c = static_cast<FrameCounter*>(u);
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    ++c->frames;
    c->cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return frames;
  }
  bool WaitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return frames >= n; });
  }
};

// One misbehaviour of the ZVSP device simulator.
struct HostileCase {
  const char* what;
  std::vector<std::string> hostile;  // its options
  const char* started;               // the device's line once the misbehaviour runs
  bool playsItself;                  // whether the hostile camera's own open must succeed
};

inline const std::vector<HostileCase>& ZvspHostileCases() {
  static const std::vector<HostileCase> cases = {
      {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
      {"alarm flood", {"--hostile", "flood:kind=alarm"}, "hostile flood alarm", true},
      {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
      {"huge frame lengths", {"--hostile", "huge-length:kind=video"}, "realplay open", false},
      {"split at every byte", {"--hostile", "split"}, "realplay open", true},
      {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
      {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
  };
  return cases;
}

// The ffmpeg command that makes the good and hostile devices' clip at path:
// two seconds of 320x240 H.264 at 25 fps, an I-frame a second, with access
// unit delimiters (the GZJK device cuts its frames at them).
inline std::string HostileClipCommand(const std::string& path) {
  return "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
         "-g 25 -bf 0 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + path;
}

struct Watched {
  bool played = false;  // the good camera got its frames
  long peakKb = 0;      // the highest resident memory seen meanwhile
};

// Waits (up to timeoutMs) until the good camera has more frames than now,
// looking at the resident memory all along.
inline Watched WatchWhilePlaying(FrameCounter& good, size_t more, int timeoutMs) {
  const size_t want = good.Count() + more;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Watched w;
  w.peakKb = ResidentKb();
  while (!(w.played = good.WaitFor(want, 20)) && std::chrono::steady_clock::now() < until)
    w.peakKb = std::max(w.peakKb, ResidentKb());
  w.peakKb = std::max(w.peakKb, ResidentKb());
  return w;
}

}  // namespace npc::test
