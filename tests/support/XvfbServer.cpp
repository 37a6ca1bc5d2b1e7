#include "tests/support/XvfbServer.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestPaths.h"

namespace npc::test {

bool XvfbServer::Start() {
  if (!HaveTool("Xvfb")) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return false;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Up to 60 s, as for a peer: a loaded machine is slow to start the server,
  // and its display number ends the wait at once.
  while (number.find('\n') == std::string::npos && poll(&p, 1, 60000) == 1) {
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) return false;
  number.erase(number.find('\n'));
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void UseSoftwareGl() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_XCB_GL_INTEGRATION", "xcb_glx", 1);
#if defined(__SANITIZE_ADDRESS__)
  // Keep Mesa's software driver mapped to the end, so that the leak checker
  // can name it (the suppressions files list it) rather than an unknown module.
  for (const char* dri : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                          "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0"}) {
    dlopen(dri, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
  }
#endif
}

}  // namespace npc::test
