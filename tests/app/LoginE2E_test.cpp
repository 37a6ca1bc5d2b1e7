// The login path of the application with the real client library on a real X
// server (Xvfb), against two account-server simulators: the automatic login
// with kept settings up to the main window, a wrong password shown with the
// server's code, and an edit in the server window sending the next login to
// the second simulator on 127.0.0.2. Screenshots of the login window and the
// main window land in <build>/test-scratch/login_e2e/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/ClientFacade.h"
#include "app/LoginWindowController.h"
#include "app/MainWindowController.h"
#include "app/ViewControllers.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace vigil;
using npc::platform::ZVServerInfo;
using npc::test::PeerProcess;
using vigil::test::AppSandbox;
using vigil::test::WaitFor;

namespace {

std::string g_scratch;

int CountLines(PeerProcess& p, const std::string& text) {
  int n = 0;
  for (const std::string& l : p.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

int CountColour(const QImage& img, QColor c, int tolerance = 0) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor p = img.pixelColor(x, y);
      n += std::abs(p.red() - c.red()) <= tolerance && std::abs(p.green() - c.green()) <= tolerance &&
           std::abs(p.blue() - c.blue()) <= tolerance;
    }
  return n;
}

// The whole screen as the X server shows it, saved as a PNG artefact.
QImage Screenshot(const std::string& name) {
  QCoreApplication::processEvents();
  const QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  img.save(QString::fromStdString(g_scratch + "/" + name));
  return img;
}

class LoginE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first = std::make_unique<PeerProcess>("account_server/main.py", std::vector<std::string>{"--demo"});
    second = std::make_unique<PeerProcess>("account_server/main.py",
                                           std::vector<std::string>{"--demo", "--host", "127.0.0.2"});
  }
  static void TearDownTestSuite() {
    first.reset();
    second.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(second->started());
    bridge = std::make_shared<BridgeClient>();
    ClientFacade::setShared(bridge);
    ZVServerInfo::setServerAddress(QStringLiteral("127.0.0.1"));
    ZVServerInfo::setServerPort(QString::number(first->port()));
  }
  void TearDown() override {
    if (delegate) delegate->closeMainWindow();
    delegate.reset();  // stops the client
  }

  // The program's start: the client configured from the settings on the
  // global queue, and the login window up.
  LoginWindowController* launch() {
    delegate = std::make_unique<TalvaneAppDelegate>(*bridge);
    delegate->applicationDidFinishLaunching();
    return delegate->loginWindowController();
  }

  static inline std::unique_ptr<PeerProcess> first;
  static inline std::unique_ptr<PeerProcess> second;
  AppSandbox sandbox;
  std::shared_ptr<BridgeClient> bridge;
  std::unique_ptr<TalvaneAppDelegate> delegate;
};

TEST_F(LoginE2ETest, AWrongPasswordShowsTheServersRefusalAndTheWindowStays) {
  const int before = CountLines(*first, "LOGIN user=demo result=4");
  LoginWindowController* w = launch();
  w->userTextField->setText(QStringLiteral("demo"));
  w->pwdTextField->setText(QStringLiteral("not-the-password"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }, 30000));
  const QString shown = sandbox.alerts->messages.last();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Login Failed:"))) << shown.toStdString();
  // The server's refusal with the library's code and text for it, never
  // success and never "no connection" (2).
  const int code = shown.mid(13).section(' ', 0, 0).toInt();
  EXPECT_EQ(code, 102) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("Wrong password"))) << shown.toStdString();
  EXPECT_TRUE(first->WaitForLine("LOGIN user=demo result=4", 5000));
  EXPECT_EQ(CountLines(*first, "LOGIN user=demo result=4"), before + 1);
  EXPECT_FALSE(delegate->hasMainWindow());
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->isLogin());

  const QImage img = Screenshot("login-window.png");
  ASSERT_FALSE(img.isNull());
  // The window's dark header, its grey form and the red Login button.
  EXPECT_GT(CountColour(img, QColor(52, 52, 52)), 40000);
  EXPECT_GT(CountColour(img, QColor(221, 28, 41)), 5000);
}

TEST_F(LoginE2ETest, AnEditInTheServerWindowSendsTheNextLoginToTheSecondServer) {
  const int firstLogins = CountLines(*first, "LOGIN user=demo");
  const QString port = QString::number(second->port());
  auto runner = std::make_shared<npc::platform::ScriptedDialogRunner>([&](QDialog& d) {
    auto* s = dynamic_cast<ServerWindowController*>(&d);
    ASSERT_NE(s, nullptr);
    s->addressTextField->setText(QStringLiteral("127.0.0.2"));
    s->portTextField->setText(port);
    QTest::mouseClick(s->ok, Qt::LeftButton);
  });
  npc::platform::DialogRunner::setShared(runner);
  LoginWindowController* w = launch();
  w->onSetting();
  ASSERT_EQ(runner->runs(), 1);
  EXPECT_EQ(ZVServerInfo::serverAddress(), QStringLiteral("127.0.0.2"));
  w->userTextField->setText(QStringLiteral("demo"));
  w->pwdTextField->setText(QStringLiteral("demo1234"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return delegate->hasMainWindow() || !sandbox.alerts->messages.isEmpty(); },
                      30000));
  ASSERT_TRUE(delegate->hasMainWindow()) << sandbox.alerts->messages.join('|').toStdString();
  EXPECT_TRUE(second->WaitForLine("LOGIN user=demo result=0", 5000));
  EXPECT_EQ(CountLines(*first, "LOGIN user=demo"), firstLogins);
}

TEST_F(LoginE2ETest, AutoLoginWithKeptSettingsOpensTheMainWindow) {
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ZVServerInfo::setIsSavePassword(true);
  ASSERT_TRUE(ZVServerInfo::setPassword(QStringLiteral("demo1234")));
  ZVServerInfo::setIsAutoPlay(true);
  const int before = CountLines(*first, "LOGIN user=demo result=0");
  QImage shot;
  {
    TalvaneAppDelegate delegate(*bridge);
    delegate.mainWindowShown = [&](ZV2MainWindowController* m) {
      m->showMaximized();
      // Drawn before the picture is taken.
      QTimer::singleShot(500, [&] {
        shot = Screenshot("main-window.png");
        QCoreApplication::exit(7);
      });
    };
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(40000);
    delegate.applicationDidFinishLaunching();
    ASSERT_EQ(QCoreApplication::exec(), 7) << sandbox.alerts->messages.join('|').toStdString();
    ASSERT_TRUE(delegate.hasMainWindow());
    EXPECT_EQ(delegate.mainWindowController()->userName()->text(), QStringLiteral("Welcome,demo"));
    delegate.closeMainWindow();
    delegate.applicationWillTerminate();
  }
  EXPECT_EQ(CountLines(*first, "LOGIN user=demo result=0"), before + 1);
  ASSERT_FALSE(shot.isNull());
  // The selected red tab and the start page's grey.
  EXPECT_GT(CountColour(shot, QColor(221, 28, 41)), 2000);
  EXPECT_GT(CountColour(shot, QColor(237, 237, 237)), 200000);
}

}  // namespace

int main(int argc, char** argv) {
  return vigil::test::RunOnOwnXServer(argc, argv, "login_e2e", &g_scratch);
}
