// Starts a Python peer simulator from tests/peers/ for the length of a test.
//
// The simulator is started as `python3 tests/peers/<script> --port 0 <args>`
// and must print one line "PORT <n>" (more ports: "PORT <n> <m> ...") on
// standard output once it listens; PeerProcess waits for that line, then
// keeps reading the simulator's output in the background. The process is
// killed and reaped when the object goes away.
//
// The output is read by a thread of its own, so a line the peer has printed
// may not have come through yet: a test never looks at the lines "so far".
// It waits for what it expects (a line, a count of lines); to show that
// something did not happen, it waits for a later line first (LinesThrough),
// or, once an answer of the peer shows the peer has printed everything of
// interest, asks for every line printed until then (LinesPrinted).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace npc::test {

// The long time-out of a wait for something that should come: on a loaded
// machine a peer may take far longer than on an idle one, and what comes
// ends the wait at once.
inline constexpr int kPeerWaitMs = 60000;

// Which lines a wait looks for.
using LineTest = std::function<bool(const std::string&)>;
LineTest Contains(std::string text);
LineTest StartsWith(std::string prefix);
LineTest Equals(std::string text);
// Lines that contain every one of the parts.
LineTest ContainsAll(std::vector<std::string> parts);

// The lines that pass test, in order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const LineTest& test);
// The lines one per line, for a failure message.
std::string Joined(const std::vector<std::string>& lines);

class PeerProcess {
 public:
  // script: file name under tests/peers/. args: extra arguments.
  // portArg: false when the script takes no --port argument.
  PeerProcess(const std::string& script, const std::vector<std::string>& args,
              bool portArg = true, int startTimeoutMs = kPeerWaitMs);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return !ports_.empty(); }
  int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : -1; }
  pid_t pid() const { return pid_; }

  // A test's own loop that must keep turning while it waits (a fake bus,
  // the Qt event loop): called between looks at the lines.
  using Pump = std::function<void()>;

  // Waits until a line containing text (or passing test) has been printed;
  // false on time-out. A wait of a second or more lasts at least
  // kPeerWaitMs; a shorter one (only to check, briefly, that a line has not
  // come) is kept as asked.
  bool WaitForLine(const std::string& text, int timeoutMs = kPeerWaitMs, const Pump& pump = {});
  bool WaitForLine(const LineTest& test, int timeoutMs = kPeerWaitMs, const Pump& pump = {});
  // Waits until n lines pass test; returns every line that passed then (n
  // or more), or those that had on time-out (fewer than n).
  std::vector<std::string> WaitForLines(const LineTest& test, size_t n,
                                        int timeoutMs = kPeerWaitMs, const Pump& pump = {});
  // The same, true once n lines passed.
  bool WaitForCount(const LineTest& test, size_t n, int timeoutMs = kPeerWaitMs,
                    const Pump& pump = {});
  // Waits for the first line that passes marker; returns every line up to
  // it and it, which are then complete: a line missing from them was not
  // printed before the marker. Empty on time-out.
  std::vector<std::string> LinesThrough(const LineTest& marker, int timeoutMs = kPeerWaitMs,
                                        const Pump& pump = {});
  // Every line the peer printed before this call: a mark is put into the
  // peer's output pipe behind them and waited for. For a test that knows the
  // peer is done with what it looks at (the peer answered after printing it,
  // or the peer has ended).
  std::vector<std::string> LinesPrinted();
  // Waits until atLeast lines pass test (the long time-out), then counts
  // those of LinesPrinted(): exactly atLeast shows that no more came so far.
  size_t CountPrinted(const LineTest& test, size_t atLeast = 0);
  // Ends the process now (SIGTERM, then SIGKILL); its output is read to its
  // end.
  void Stop();

 private:
  void ReadLoop();
  void Take(const char* data, size_t n);
  // Waits (mu_ held by lk) until done() or the time-out; pump runs unlocked.
  bool WaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool()>& done,
                  int timeoutMs, const Pump& pump);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int markFd_ = -1;  // the pipe's write end, for marks
  std::vector<int> ports_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool inMark_ = false;
  std::string mark_;
  unsigned marksSent_ = 0, marksSeen_ = 0;
  bool ended_ = false;  // the reader saw the pipe's end
};

}  // namespace npc::test
