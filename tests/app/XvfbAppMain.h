// The mains of the application's tests on an X server of their own (Xvfb):
// windows only, or GL panes drawn by Mesa.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

namespace vigil::test {

// Ends what a test's sign-in started (the client's bus, links, searches and
// timers), in the order the program's own quit does, so that no thread of
// ours is still running or ending when the program exits: the leak checker's
// end-of-run scan stops every thread and fails on one that is exiting.
inline void ShutDownClient() {
  npc::platform::Dispatch::globalPool().waitIdle();
  VXSClient& client = VXSClient::shareClient();
  client.stopPushMessage();
  client.unInitClient();
  npc::platform::Dispatch::globalPool().waitIdle();
}

// Windows only: the library's files, the program's settings and the test's
// artefacts stay in the scratch folder named, the platform is xcb, and the
// program does not end when its last window closes. Runs the tests;
// scratchDir receives the scratch folder before they run.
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
  const int rc = RUN_ALL_TESTS();
  ShutDownClient();
  return rc;
}

// GL panes: Mesa's software renderer on the server. *display tells the tests
// whether the server came up and every tool named is there; without them the
// tests run with no application object (and skip themselves).
inline int RunGlOnOwnXServer(int argc, char** argv, bool* display,
                             std::initializer_list<const char*> tools) {
  ::testing::InitGoogleTest(&argc, argv);
  npc::test::UseSoftwareGl();
  npc::test::XvfbServer xvfb;
  *display = xvfb.Start();
  for (const char* tool : tools) *display = *display && npc::test::HaveTool(tool);
  if (!*display) return RUN_ALL_TESTS();
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
    ShutDownClient();
  }
  return rc;
}

}  // namespace vigil::test
