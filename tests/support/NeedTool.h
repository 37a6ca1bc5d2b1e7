// A test that needs an outside tool (vde2, scapy, Xvfb, ffmpeg, the openssl
// legacy provider, socat, tshark, a locale): on a CI machine (CI=true) a
// missing tool fails the test, so a run never passes by skipping what it
// could not check; on a developer's machine the test is skipped, naming the
// tool. scripts/setup is the one place that installs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace npc::test {

// True when the CI environment variable is "true".
inline bool InCi() {
  const char* v = std::getenv("CI");
  return v && std::strcmp(v, "true") == 0;
}

}  // namespace npc::test

// In a test body or SetUp: ends the test when present is false, as a failure
// under CI=true and as a skip elsewhere. what names the missing tool.
#define NPC_NEED_TOOL(present, what)                                              \
  do {                                                                            \
    if (!(present)) {                                                             \
      if (::npc::test::InCi())                                                    \
        FAIL() << what << " is missing (CI=true; scripts/setup installs it)";     \
      else                                                                        \
        GTEST_SKIP() << what << " is missing (scripts/setup installs it)";        \
    }                                                                             \
  } while (0)
