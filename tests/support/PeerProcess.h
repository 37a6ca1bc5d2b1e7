// Starts a Python peer simulator from tests/peers/ for the length of a test.
//
// The simulator is started as `python3 tests/peers/<script> --port 0 <args>`
// and must print one line "PORT <n>" (more ports: "PORT <n> <m> ...") on
// standard output once it listens; PeerProcess waits for that line, then
// keeps reading the simulator's output in the background (lines are kept for
// the test). The process is killed and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace npc::test {

class PeerProcess {
 public:
  // script: file name under tests/peers/. args: extra arguments.
  // portArg: false when the script takes no --port argument.
  PeerProcess(const std::string& script, const std::vector<std::string>& args,
              bool portArg = true, int startTimeoutMs = 10000);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return !ports_.empty(); }
  int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : -1; }
  pid_t pid() const { return pid_; }
  // Output lines seen so far (after the PORT line).
  std::vector<std::string> Lines();
  // Waits until a line containing text has been printed; false on time-out.
  // Waits of a second or more last at least 20 s (see the source).
  bool WaitForLine(const std::string& text, int timeoutMs);
  // Ends the process now (SIGTERM, then SIGKILL).
  void Stop();

 private:
  void ReadLoop();
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::vector<int> ports_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace npc::test
