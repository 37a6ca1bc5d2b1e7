// The real program on a real X server (xvfb-run): the login window, a start
// with local lists that reaches the main window, and a login through the
// client that finds no server. Each run ends itself (--exit-after...) and
// leaves a screenshot in <build>/test-scratch/vigil_xvfb/.
#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace {

struct RunResult {
  int status = -1;
  std::string output;
};

class VigilXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = npc::test::MakeScratchDir("vigil_xvfb"); }

  void SetUp() override {
    if (!npc::test::HaveTool("xvfb-run") || !npc::test::HaveTool("Xvfb")) {
      if (std::getenv("CI") != nullptr) FAIL() << "xvfb-run is missing (package xvfb)";
      GTEST_SKIP() << "xvfb-run is missing";
    }
    home = dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const char* sub : {"", "/config", "/data", "/runtime"})
      mkdir((home + sub).c_str(), 0700);
    std::ofstream(home + "/password") << "demo-pass\n";
    chmod((home + "/password").c_str(), 0600);
  }

  // Runs vigil under its own X server with a private home; at most 60 s.
  RunResult vigil(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "-k", "5", "60", "xvfb-run", "-a", "-s",
                                     "-screen 0 1280x800x24 -nolisten tcp", VIGIL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = home + "/output.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // No session bus, so no keyring: nothing is kept, and asking fails at once.
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
      unsetenv("DISPLAY");
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    RunResult r;
    waitpid(pid, &r.status, 0);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  static int count(const QImage& img, QColor c) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixelColor(x, y) == c;
    return n;
  }

  static inline std::string dir;
  std::string home;
};

TEST_F(VigilXvfbTest, TheLoginWindowComesUpFilledIn) {
  const std::string shot = dir + "/login.png";
  const RunResult r = vigil({"--user", "demo", "--password-file", home + "/password", "--exit-after", "3",
                       "--screenshot", shot});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  QImage img(QString::fromStdString(shot));
  ASSERT_FALSE(img.isNull()) << r.output;
  EXPECT_EQ(img.size(), QSize(1280, 800));
  // The dark header, the grey form and the red Login button.
  EXPECT_GT(count(img, QColor(52, 52, 52)), 40000);
  EXPECT_GT(count(img, QColor(237, 237, 237)), 60000);
  EXPECT_GT(count(img, QColor(221, 28, 41)), 5000);
  // Centred on the screen.
  EXPECT_EQ(img.pixelColor(640, 170), QColor(52, 52, 52));
}

TEST_F(VigilXvfbTest, ALocalListsStartReachesTheMainWindow) {
  const std::string shot = dir + "/main.png";
  const RunResult r = vigil({"--local", "--user", "demo", "--password-file", home + "/password",
                       "--auto-login", "--exit-after-main-window", "--screenshot", shot});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  QImage img(QString::fromStdString(shot));
  ASSERT_FALSE(img.isNull()) << r.output;
  // The selected "Control Panel" tab: rows whose longest red run is about
  // the tab's width (200), as many as the tab is high less its title.
  int tabRows = 0;
  for (int y = 0; y < img.height(); ++y) {
    int run = 0, longest = 0;
    for (int x = 0; x < img.width(); ++x) {
      run = img.pixelColor(x, y) == QColor(221, 28, 41) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    tabRows += longest >= 150 && longest <= 200;
  }
  EXPECT_GE(tabRows, 4);
  EXPECT_LE(tabRows, 22);
  // The start page's grey and its white tiles.
  EXPECT_GT(count(img, QColor(237, 237, 237)), 200000);
  EXPECT_GT(count(img, QColor(255, 255, 255)), 100000);
}

TEST_F(VigilXvfbTest, ALoginWithoutAServerFailsAndTheProgramStillEnds) {
  const std::string shot = dir + "/login-failed.png";
  const RunResult r = vigil({"--user", "demo", "--password-file", home + "/password", "--auto-login",
                       "--exit-after", "3", "--screenshot", shot});
  // The failure alert is up when the time runs out: the run still ends cleanly.
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_NE(r.output.find("login: failed with code"), std::string::npos) << r.output;
  EXPECT_FALSE(QImage(QString::fromStdString(shot)).isNull());
}

}  // namespace
