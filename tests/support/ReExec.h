// Runs the current program again through a runner script (tests/netns-run,
// tests/net/lannet-run), for programs that must live in a private
// namespace and are started outside one. Header only, so that benchmarks
// can use it without the test libraries.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace npc::test {

// Replaces the process by `runner <this program> <its arguments>`; returns
// only on failure (with 2, after a message).
inline int ReExecThrough(const std::string& runner, int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>(runner.c_str())};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(runner.c_str(), args.data());
  std::perror(("execv " + runner).c_str());
  return 2;
}

}  // namespace npc::test
