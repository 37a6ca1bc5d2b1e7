// An X server of the test's own (Xvfb, 1280x1024x24) for GL panes and
// windows, whatever the environment has: started on a free display number,
// DISPLAY set for the process, stopped when the object goes.
#pragma once

#include <sys/types.h>

namespace npc::test {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // False when Xvfb is missing or did not come up.
  bool Start();

 private:
  pid_t pid_ = -1;
};

// The environment Qt needs to draw GL panes with Mesa's software renderer on
// that server (xcb with GLX); call before the application object is made.
// Under the address sanitizer it also keeps Mesa's driver loaded to the end.
void UseSoftwareGl();

}  // namespace npc::test
