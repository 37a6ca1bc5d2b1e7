// The main of an application test on an X server of its own (Xvfb): the
// library's files, the program's settings and the test's artefacts stay in
// the scratch folder named, the platform is xcb, and the program does not end
// when its last window closes.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

namespace vigil::test {

// Runs the tests; scratchDir receives the scratch folder before they run.
inline int RunOnOwnXServer(int argc, char** argv, const char* scratch, std::string* scratchDir) {
  ::testing::InitGoogleTest(&argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  *scratchDir = npc::test::MakeScratchDir(scratch);
  setenv("XDG_DATA_HOME", (*scratchDir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (*scratchDir + "/config").c_str(), 1);
  npc::test::XvfbServer x;
  if (!x.Start()) {
    std::fprintf(stderr, "Xvfb did not start (package xvfb)\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}

}  // namespace vigil::test
