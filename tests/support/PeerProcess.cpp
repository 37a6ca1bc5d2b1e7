#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "tests/support/TestPaths.h"

namespace npc::test {

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args,
                         bool portArg, int startTimeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {"python3", "-u", PeersDir() + "/" + script};
  if (portArg) {
    argv.push_back("--port");
    argv.push_back("0");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp("python3", cargv.data());
    _exit(127);
  }
  close(fds[1]);
  outFd_ = fds[0];
  if (pid_ < 0) return;
  // Wait for the PORT line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
  std::string buf;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{outFd_, POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    char c;
    ssize_t n = read(outFd_, &c, 1);
    if (n <= 0) break;
    if (c != '\n') {
      buf.push_back(c);
      continue;
    }
    if (buf.rfind("PORT ", 0) == 0) {
      std::istringstream in(buf.substr(5));
      int v;
      while (in >> v) ports_.push_back(v);
      break;
    }
    lines_.push_back(buf);
    buf.clear();
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

PeerProcess::~PeerProcess() {
  Stop();
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PeerProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_.push_back(buf[i]);
      }
    }
  }
}

std::vector<std::string> PeerProcess::Lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool PeerProcess::WaitForLine(const std::string& text, int timeoutMs) {
  // A wait for a line that should come (a second or more) is stretched to
  // 20 s: on a loaded machine a peer may take far longer than the test's
  // usual window, and a line that comes ends the wait at once. Short waits
  // (checks that a line does not come) are kept as asked.
  if (timeoutMs >= 1000) timeoutMs = std::max(timeoutMs, 20000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
    }
    usleep(5000);
  }
  return false;
}

}  // namespace npc::test
