#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <sstream>

#include "tests/support/TestPaths.h"

namespace npc::test {

namespace {

// A mark in the output pipe: kMarkOpen, its number in decimal, kMarkClose.
// Peers print text, never these two bytes; a mark may come in the middle of
// a line the peer is printing (a line can take more than one write) and is
// taken out of it.
constexpr char kMarkOpen = '\x1e';
constexpr char kMarkClose = '\x1f';

using SteadyClock = std::chrono::steady_clock;

}  // namespace

LineTest Contains(std::string text) {
  return [text = std::move(text)](const std::string& l) { return l.find(text) != std::string::npos; };
}

LineTest StartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& l) { return l.rfind(prefix, 0) == 0; };
}

LineTest Equals(std::string text) {
  return [text = std::move(text)](const std::string& l) { return l == text; };
}

LineTest ContainsAll(std::vector<std::string> parts) {
  return [parts = std::move(parts)](const std::string& l) {
    for (const std::string& p : parts)
      if (l.find(p) == std::string::npos) return false;
    return true;
  };
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const LineTest& test) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (test(l)) out.push_back(l);
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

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
  // The write end stays open here for the marks of LinesPrinted(): the
  // pipe's end is then not seen when the peer ends, so a peer that ends
  // before it listens is noticed by its exit instead.
  markFd_ = fds[1];
  outFd_ = fds[0];
  if (pid_ < 0) return;
  // Wait for the PORT line: a loaded machine may take long to start Python,
  // and the line ends the wait at once.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(startTimeoutMs);
  std::string buf;
  bool exited = false;
  while (SteadyClock::now() < deadline) {
    pollfd p{outFd_, POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                       .count());
    int r = poll(&p, 1, std::clamp(left, 0, 100));
    if (r < 0) break;
    if (r == 0) {
      if (exited) break;  // ended, and all it printed is read
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        exited = true;
      }
      continue;
    }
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
  if (markFd_ >= 0) close(markFd_);
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
}

void PeerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        reaped = true;
      else
        usleep(10000);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Nothing more is written: the reader reads to the pipe's end.
  if (markFd_ >= 0) {
    close(markFd_);
    markFd_ = -1;
  }
}

void PeerProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Take(buf, size_t(n));
  }
  std::lock_guard<std::mutex> lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

void PeerProcess::Take(const char* data, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  bool changed = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (inMark_) {
      if (c == kMarkClose) {
        inMark_ = false;
        marksSeen_ = std::max(marksSeen_, unsigned(std::strtoul(mark_.c_str(), nullptr, 10)));
        mark_.clear();
        changed = true;
      } else {
        mark_.push_back(c);
      }
    } else if (c == kMarkOpen) {
      inMark_ = true;
    } else if (c == '\n') {
      lines_.push_back(partial_);
      partial_.clear();
      changed = true;
    } else {
      partial_.push_back(c);
    }
  }
  if (changed) cv_.notify_all();
}

bool PeerProcess::WaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool()>& done,
                             int timeoutMs, const Pump& pump) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    if (pump) {
      lk.unlock();
      pump();
      lk.lock();
      if (done()) return true;
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    } else {
      cv_.wait_until(lk, deadline);
    }
  }
  return true;
}

bool PeerProcess::WaitForLine(const std::string& text, int timeoutMs, const Pump& pump) {
  return WaitForLine(Contains(text), timeoutMs, pump);
}

bool PeerProcess::WaitForLine(const LineTest& test, int timeoutMs, const Pump& pump) {
  return !WaitForLines(test, 1, timeoutMs, pump).empty();
}

std::vector<std::string> PeerProcess::WaitForLines(const LineTest& test, size_t n, int timeoutMs,
                                                   const Pump& pump) {
  if (timeoutMs >= 1000) timeoutMs = std::max(timeoutMs, kPeerWaitMs);
  std::unique_lock<std::mutex> lk(mu_);
  size_t looked = 0;  // lines already tested
  std::vector<std::string> passed;
  WaitLocked(lk, [&] {
    for (; looked < lines_.size(); ++looked)
      if (test(lines_[looked])) passed.push_back(lines_[looked]);
    return passed.size() >= n;
  }, timeoutMs, pump);
  return passed;
}

bool PeerProcess::WaitForCount(const LineTest& test, size_t n, int timeoutMs, const Pump& pump) {
  return WaitForLines(test, n, timeoutMs, pump).size() >= n;
}

std::vector<std::string> PeerProcess::LinesThrough(const LineTest& marker, int timeoutMs,
                                                   const Pump& pump) {
  if (timeoutMs >= 1000) timeoutMs = std::max(timeoutMs, kPeerWaitMs);
  std::unique_lock<std::mutex> lk(mu_);
  size_t looked = 0;
  bool found = false;
  WaitLocked(lk, [&] {
    for (; !found && looked < lines_.size(); ++looked) found = marker(lines_[looked]);
    return found;
  }, timeoutMs, pump);
  if (!found) return {};
  return std::vector<std::string>(lines_.begin(), lines_.begin() + long(looked));
}

std::vector<std::string> PeerProcess::LinesPrinted() {
  std::unique_lock<std::mutex> lk(mu_);
  if (markFd_ >= 0) {
    const unsigned want = ++marksSent_;
    const std::string mark = kMarkOpen + std::to_string(want) + kMarkClose;
    lk.unlock();
    // Far below PIPE_BUF: one write, never split by the peer's.
    ssize_t w;
    do {
      w = write(markFd_, mark.data(), mark.size());
    } while (w < 0 && errno == EINTR);
    lk.lock();
    if (w == ssize_t(mark.size())) {
      WaitLocked(lk, [&] { return marksSeen_ >= want || ended_; }, kPeerWaitMs, {});
      return lines_;
    }
  }
  // Stopped: every line is in once the pipe's end is read.
  WaitLocked(lk, [&] { return ended_; }, kPeerWaitMs, {});
  return lines_;
}

size_t PeerProcess::CountPrinted(const LineTest& test, size_t atLeast) {
  if (atLeast > 0) WaitForCount(test, atLeast);
  return Matching(LinesPrinted(), test).size();
}

}  // namespace npc::test
