// The login and server windows and the start-up around them: pre-filling,
// the automatic login, the kept password, the failure codes, one login at a
// time, the server window's edit reaching the next login, and the switch to
// the main window without the program ending on the way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LoginWindowController.h"
#include "app/MainWindowController.h"
#include "app/ViewControllers.h"
#include "platform/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;
using vigil::test::AppSandbox;
using vigil::test::WaitFor;
using npc::platform::ZVServerInfo;

namespace {

// The store entry that keep() and kept() use. It has to match the account name the window reads,
// or a seeded password would never reach the password field.
constexpr char kAccount[] = "kept-login-password";

class LoginTest : public ::testing::Test {
 protected:
  // Destroys the window while the client it was built on and the counter its hook increments still
  // exist.
  void TearDown() override { window.reset(); }
  // A login window as the delegate makes it, with the hooks recorded.
  LoginWindowController* open() {
    // Only the success hook is filled in. It counts instead of switching to a main window, so
    // after a login the same window stays up and a test can click in it again.
    LoginWindowController::Hooks hooks;
    hooks.loggedIn = [this] { ++loggedIn; };
    // On a repeated call the new window is built first and the former one is then destroyed, so a
    // pointer from an earlier open() must not be used afterwards.
    window = std::make_unique<LoginWindowController>(*sandbox.client, std::move(hooks));
    window->show();
    // Settings and kept passwords have to be in place before open(): by the time it returns, the
    // fields are filled and an automatic login has been tried.
    window->windowDidLoad();
    return window.get();
  }
  void keep(const std::string& password) { sandbox.credentials->put(kAccount, password); }
  std::optional<std::string> kept() { return sandbox.credentials->get(kAccount); }
  // Waits for the end of a login, not for its success: a failed login leaves the window idle too.
  // Tests that need a success wait on loggedIn instead.
  bool waitIdle() {
    return WaitFor([&] { return !window->isLogin(); });
  }

  AppSandbox sandbox;
  std::unique_ptr<LoginWindowController> window;
  int loggedIn = 0;
};

TEST_F(LoginTest, FillsInWhatTheSettingsHold) {
  ZVServerInfo::setUser(QStringLiteral("alice"));
  keep("s3cret");
  ZVServerInfo::setIsSavePassword(true);
  LoginWindowController* w = open();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Vigil"));
  EXPECT_EQ(w->userTextField->text(), QStringLiteral("alice"));
  EXPECT_EQ(w->pwdTextField->text(), QStringLiteral("s3cret"));
  EXPECT_EQ(w->pwdTextField->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(w->savePwdButton->isChecked());
  EXPECT_FALSE(w->autoPlayButton->isChecked());
  EXPECT_EQ(w->savePwdButton->text(), QStringLiteral("Keep Password"));
  EXPECT_EQ(w->loginButton->text(), QStringLiteral("Login"));
  // Nothing logs in by itself without "Auto Login".
  QTest::qWait(50);
  // The short wait before this gives a login that was queued or started on another thread time to
  // show up in the count.
  EXPECT_EQ(sandbox.client->loginsStarted(), 0);
}

TEST_F(LoginTest, EmptyInputFailsWithCode12AndSendsNothing) {
  struct Case {
    const char* user;
    const char* password;
  };
  // Each case gets a fresh window, while the recorded alerts pile up over the three rounds; that
  // is why the checks look at last().
  for (const Case& c : {Case{"", "pw"}, Case{"bob", ""}, Case{"", ""}}) {
    LoginWindowController* w = open();
    w->userTextField->setText(QString::fromUtf8(c.user));
    w->pwdTextField->setText(QString::fromUtf8(c.password));
    QTest::mouseClick(w->loginButton, Qt::LeftButton);
    // There is no waiting here: the refusal has to be reported within the click itself, before any
    // work is handed to the client.
    ASSERT_FALSE(sandbox.alerts->messages.isEmpty());
    EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Login Failed:12"));
    EXPECT_EQ(sandbox.alerts->titles.last(), QStringLiteral("Note"));
    EXPECT_FALSE(w->isLogin());
  }
  QTest::qWait(50);
  EXPECT_EQ(sandbox.client->loginsStarted(), 0);
  // A refused attempt must not write its user name to the settings either, even in the second
  // case, where "bob" was typed.
  EXPECT_EQ(ZVServerInfo::user(), QString());
}

TEST_F(LoginTest, AutoLoginWithAnEmptyKeptPasswordFailsWithCode12) {
  ZVServerInfo::setUser(QStringLiteral("alice"));
  ZVServerInfo::setIsAutoPlay(true);
  open();
  // The automatic attempt fails inside open(), so its alert is already there. Exactly one is
  // expected, which rules out a repeated attempt.
  ASSERT_EQ(sandbox.alerts->messages.size(), 1);
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("Login Failed:12"));
  EXPECT_EQ(sandbox.client->loginsStarted(), 0);
}

TEST_F(LoginTest, ALoginSendsTheSettingsAndTheIdentityThenOpensTheMainWindow) {
  ZVServerInfo::setServerAddress(QStringLiteral("10.1.2.3"));
  // The text is deliberately untidy: the leading space is skipped and reading stops at the "x", so
  // " 8400x" reaches the client as 8400.
  ZVServerInfo::setServerPort(QStringLiteral(" 8400x"));
  LoginWindowController* w = open();
  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("right"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return loggedIn == 1; }));
  // The complete sequence is compared, so an extra, missing or reordered call fails the test.
  // Address, port and device flag must be set before the login uses them, and the device list and
  // push messages follow it.
  const std::vector<std::string> want = {
      "setAddress:10.1.2.3", "setPort:8400",
      "setDeviceFlag:" + npc::platform::PlatformIdentity::clientId(), "login:alice/right",
      "fetchDeviceList", "startPushMessage"};
  EXPECT_EQ(sandbox.client->calls(), want);
  EXPECT_EQ(ZVServerInfo::user(), QStringLiteral("alice"));
}

TEST_F(LoginTest, KeepPasswordOnKeepsItAndOffDeletesWhatWasKept) {
  ZVServerInfo::setIsSavePassword(true);
  LoginWindowController* w = open();
  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("first"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  // The click has already marked the login as running, so waiting for idle covers the whole
  // attempt, including the storing of the password.
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(kept(), std::optional<std::string>("first"));

  // Unticking deletes it at once.
  QTest::mouseClick(w->savePwdButton, Qt::LeftButton);
  // The click changes two things together, the stored choice and the kept password. Neither may
  // wait for the next login.
  EXPECT_FALSE(ZVServerInfo::isSavePassword());
  EXPECT_EQ(kept(), std::nullopt);

  // A login with the choice off deletes a password kept meanwhile, too.
  keep("stale");
  w->pwdTextField->setText(QStringLiteral("second"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(kept(), std::nullopt);
  // An empty store also shows that nothing was left behind under some other account name.
  EXPECT_EQ(sandbox.credentials->size(), 0u);
}

TEST_F(LoginTest, WithoutAKeyringTheWindowSaysThePasswordIsNotKept) {
  sandbox.credentials->setAvailable(false);
  ZVServerInfo::setIsSavePassword(true);
  LoginWindowController* w = open();
  // The missing keyring is not announced on opening; the label appears only once a login would
  // have kept the password.
  EXPECT_TRUE(w->statusLabel->isHidden());
  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("pw"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  // isHidden() reads the label's own flag, whereas isVisible() would also depend on its parent
  // being shown. The notice must be up as soon as the click returns, and the login still goes on
  // to succeed.
  EXPECT_FALSE(w->statusLabel->isHidden());
  EXPECT_TRUE(w->statusLabel->text().contains(QStringLiteral("not kept")));
  ASSERT_TRUE(WaitFor([&] { return loggedIn == 1; }));
  // Nothing went to the settings file instead.
  sandbox.settings->sync();
  QFile ini(sandbox.settings->fileName());
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  // An INI entry is a line of the form key=value, so a password written there as plain text would
  // show up as "pw" followed by the line end.
  EXPECT_FALSE(ini.readAll().contains("pw\n"));
}

TEST_F(LoginTest, ASecondClickWhileALoginRunsDoesNothing) {
  // Holding the client keeps the first login in flight, so the later attempts are sure to meet a
  // running one rather than a finished one.
  sandbox.client->holdLogins();
  LoginWindowController* w = open();
  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("pw"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->loginsStarted() == 1; }));
  EXPECT_TRUE(w->isLogin());
  EXPECT_FALSE(w->loginButton->isEnabled());
  // Three ways in are tried: the button, the Return key and a direct call. The disabled button
  // swallows the click by itself, so the direct call is what tests the window's own check.
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  QTest::keyClick(w->pwdTextField, Qt::Key_Return);
  w->onLogin();
  sandbox.client->releaseLogins();
  ASSERT_TRUE(WaitFor([&] { return loggedIn == 1; }));
  QTest::qWait(50);
  // A second login that had merely been queued behind the first would have started during the wait
  // and made this 2.
  EXPECT_EQ(sandbox.client->loginsStarted(), 1);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_TRUE(w->loginButton->isEnabled());
}

TEST_F(LoginTest, AFailureShowsTheClientsCodeAndTheWindowStaysForAnotherTry) {
  sandbox.client->loginCode = 23;
  LoginWindowController* w = open();
  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("wrong"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Login Failed:23"));
  EXPECT_EQ(loggedIn, 0);
  // A refused login must stop there and not go on to ask for the devices.
  EXPECT_FALSE(sandbox.client->called("fetchDeviceList"));

  // The device list failing counts as a failed login too.
  sandbox.client->loginCode = 0;
  // The login itself now succeeds and the next step fails with 7, and that step's code is the one
  // to be shown. The field still holds "wrong", which does not matter: loginCode decides the fake
  // client's answer.
  sandbox.client->fetchCode = 7;
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  // The first alert is still in the list, so a wait for "not empty" would return at once; the
  // second failure is recognised by the count.
  ASSERT_TRUE(WaitFor([&] { return sandbox.alerts->messages.size() == 2; }));
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Login Failed:7"));

  sandbox.client->fetchCode = 0;
  w->pwdTextField->setText(QStringLiteral("right"));
  QTest::mouseClick(w->loginButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return loggedIn == 1; }));
  EXPECT_TRUE(sandbox.client->called("login:alice/right"));
}

TEST_F(LoginTest, TheUnlinkedClientFailsWithCode2AndSaysWhy) {
  UnlinkedClient unlinked;
  LoginWindowController::Hooks hooks;
  window = std::make_unique<LoginWindowController>(unlinked, std::move(hooks));
  window->windowDidLoad();
  window->userTextField->setText(QStringLiteral("alice"));
  window->pwdTextField->setText(QStringLiteral("pw"));
  // The loggedIn hook is left empty here, as this login fails before it would be needed.
  window->onLogin();
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  // The client's explanation follows the code in brackets. The failures with 23 and 7 above show
  // the bare number.
  EXPECT_EQ(sandbox.alerts->messages.last(),
            QStringLiteral("Login Failed:2 (the client library is not linked yet)"));
}

TEST_F(LoginTest, TheServerWindowsEditReachesTheSettingsAndTheNextLogin) {
  QString shownAddress, shownPort;
  // The script captures this by reference, so changing it between the two runs makes the same
  // script press Cancel first and OK the second time.
  bool cancel = true;
  auto runner = std::make_shared<npc::platform::ScriptedDialogRunner>([&](QDialog& d) {
    auto* s = dynamic_cast<ServerWindowController*>(&d);
    // A failed ASSERT inside a lambda leaves only the lambda. The test body goes on and has to
    // notice through its own checks.
    ASSERT_NE(s, nullptr);
    shownAddress = s->addressTextField->text();
    shownPort = s->portTextField->text();
    s->addressTextField->setText(QStringLiteral("127.0.0.2"));
    s->portTextField->setText(QStringLiteral("9000x"));
    QTest::mouseClick(cancel ? s->cancel : s->ok, Qt::LeftButton);
  });
  npc::platform::DialogRunner::setShared(runner);
  LoginWindowController* w = open();
  w->onSetting();
  EXPECT_EQ(shownAddress, QStringLiteral("localhost"));
  EXPECT_EQ(shownPort, QStringLiteral("8300"));
  EXPECT_EQ(ZVServerInfo::serverAddress(), QStringLiteral("localhost"));  // cancelled

  cancel = false;
  w->onSetting();
  EXPECT_EQ(runner->runs(), 2);
  EXPECT_EQ(ZVServerInfo::serverAddress(), QStringLiteral("127.0.0.2"));
  // The settings keep the text as typed. It becomes a number only on its way to the client, where
  // "9000x" arrives as 9000.
  EXPECT_EQ(ZVServerInfo::serverPort(), QStringLiteral("9000x"));

  w->userTextField->setText(QStringLiteral("alice"));
  w->pwdTextField->setText(QStringLiteral("pw"));
  w->onLogin();
  ASSERT_TRUE(WaitFor([&] { return loggedIn == 1; }));
  const auto calls = sandbox.client->calls();
  // Guards the indexing below, which would read past the end if the login had made fewer calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "setAddress:127.0.0.2");
  EXPECT_EQ(calls[1], "setPort:9000");
}

// ---- start-up through the application delegate

class DelegateTest : public ::testing::Test {
 protected:
  // Each test creates its delegate as a local object, so the delegate is gone before the sandbox
  // whose client it uses.
  AppSandbox sandbox;
};

TEST_F(DelegateTest, AFirstStartConfiguresTheClientWithTheBuiltInServerAndWaits) {
  TalvaneAppDelegate delegate(*sandbox.client);
  delegate.applicationDidFinishLaunching();
  // Start-up runs apart from this thread, so the list of calls is complete only after this wait.
  delegate.waitUntilStarted();
  // The server is started last, once address, port, language and custom flag are set.
  const std::vector<std::string> want = {"initClient",          "setAddress:localhost",
                                         "setPort:8300",        "setLanguage:English",
                                         "setCustomFlag:macclient", "startServer"};
  EXPECT_EQ(sandbox.client->calls(), want);
  ASSERT_TRUE(delegate.hasLoginWindow());
  LoginWindowController* login = delegate.loginWindowController();
  EXPECT_TRUE(login->isVisible());
  EXPECT_EQ(login->userTextField->text(), QString());
  EXPECT_EQ(login->pwdTextField->text(), QString());
  QTest::qWait(50);
  EXPECT_EQ(sandbox.client->loginsStarted(), 0);
  EXPECT_FALSE(delegate.hasMainWindow());
}

TEST_F(DelegateTest, TextsGivenAtLaunchTakeTheSettingsPlaceForTheFirstLogin) {
  ZVServerInfo::setUser(QStringLiteral("stored"));
  ZVServerInfo::setIsAutoPlay(true);
  LaunchOptions options;
  options.user = QStringLiteral("demo");
  options.hasUser = true;
  // No password is in the store, so a delegate that ignored this text would end in "Login
  // Failed:12" and never open the main window.
  options.password = QStringLiteral("demo-pass");
  options.hasPassword = true;
  options.autoLogin = true;
  TalvaneAppDelegate delegate(*sandbox.client, options);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(WaitFor([&] { return delegate.hasMainWindow(); }));
  EXPECT_EQ(sandbox.client->loginsStarted(), 1);
  EXPECT_TRUE(sandbox.client->called("login:demo/demo-pass"));
  // Nothing was kept: "Keep Password" is off.
  EXPECT_EQ(sandbox.credentials->size(), 0u);
  delegate.closeMainWindow();
}

TEST_F(DelegateTest, AStoredPortThatIsNoNumberReachesTheClientAsZero) {
  ZVServerInfo::setServerPort(QStringLiteral("abc"));
  TalvaneAppDelegate delegate(*sandbox.client);
  delegate.applicationDidFinishLaunching();
  delegate.waitUntilStarted();
  // "abc" has no leading digits, so the conversion gives 0, unlike " 8400x", which yields the
  // digits it begins with.
  EXPECT_TRUE(sandbox.client->called("setPort:0"));
}

TEST_F(DelegateTest, AutoLoginOpensTheMainWindowWithoutTheProgramEndingOnTheWay) {
  ZVServerInfo::setUser(QStringLiteral("alice"));
  ZVServerInfo::setIsSavePassword(true);
  ZVServerInfo::setPassword(QStringLiteral("kept"));
  ZVServerInfo::setIsAutoPlay(true);
  TalvaneAppDelegate delegate(*sandbox.client);
  bool mainShown = false;
  // The exit codes tell the outcomes apart: 7 comes from the timer started here, 99 from the
  // guard, and 0 would mean that Qt quit by itself when the last window closed.
  delegate.mainWindowShown = [&](ZV2MainWindowController* w) {
    mainShown = w->isVisible();
    // Give the closed login window every chance to end the program first.
    QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
  };
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  // Started before exec(), so a login that never finishes ends the test after 20 seconds instead
  // of hanging it.
  guard.start(20000);
  delegate.applicationDidFinishLaunching();
  const int rc = QCoreApplication::exec();
  EXPECT_EQ(rc, 7) << "the program ended before the main window was up";
  EXPECT_TRUE(mainShown);
  EXPECT_FALSE(delegate.hasLoginWindow());
  ASSERT_TRUE(delegate.hasMainWindow());
  EXPECT_EQ(delegate.mainWindowController()->userName()->text(), QStringLiteral("Welcome,alice"));
  EXPECT_TRUE(sandbox.client->called("login:alice/kept"));
  // Start-up ran before the login.
  const auto calls = sandbox.client->calls();
  const auto start = std::find(calls.begin(), calls.end(), "startServer");
  const auto login = std::find(calls.begin(), calls.end(), "login:alice/kept");
  // If "startServer" were missing, find() would return end(), which is not less than the login's
  // position, so this check fails in that case too.
  EXPECT_LT(start, login);
  delegate.closeMainWindow();
}

TEST_F(DelegateTest, ExitEndsTheRunEvenWhileALoginRuns) {
  ZVServerInfo::setUser(QStringLiteral("alice"));
  ZVServerInfo::setIsSavePassword(true);
  ZVServerInfo::setPassword(QStringLiteral("kept"));
  ZVServerInfo::setIsAutoPlay(true);
  sandbox.client->holdLogins();
  TalvaneAppDelegate delegate(*sandbox.client);
  delegate.applicationDidFinishLaunching();
  // The click has to happen inside the running event loop and only once the login is in flight, so
  // a timer checks for that every 10 ms.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (sandbox.client->loginsStarted() == 1 && delegate.hasLoginWindow()) {
      // Stopped before the click, so that Exit is pressed only once.
      poll.stop();
      QPushButton* exitButton = nullptr;
      for (QPushButton* b : delegate.loginWindowController()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Exit")) exitButton = b;
      // If the button is missing, only this callback is left; the guard then ends the loop with 99
      // and the check on exec() fails.
      ASSERT_NE(exitButton, nullptr);
      QTest::mouseClick(exitButton, Qt::LeftButton);
    }
  });
  poll.start(10);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(20000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(delegate.hasMainWindow());
  // The stop waits for the login's thread before the client goes (the client
  // may not be torn down under a call in flight); the login ends on its own.
  bool loginDoneAtShutdown = false;
  // Runs at the moment the client is stopped. "fetchDeviceList" follows a successful login, so
  // finding it there shows that the login block had moved past the login call.
  sandbox.client->onShutdown = [&] { loginDoneAtShutdown = sandbox.client->called("fetchDeviceList"); };
  // Must come before applicationWillTerminate(), which would otherwise wait for a login that is
  // still being held.
  sandbox.client->releaseLogins();
  delegate.applicationWillTerminate();
  EXPECT_TRUE(sandbox.client->called("shutdown"));
  // The login block ran to its end before the client's stop.
  EXPECT_TRUE(loginDoneAtShutdown);
}

// A feature whose stop is logged with the client's calls.
class StopProbe : public ZVBaseViewController {
 public:
  // The log is borrowed, not owned, and has to outlive the probe.
  StopProbe(QWidget* parent, std::vector<std::string>* log) : ZVBaseViewController(parent), _log(log) {}
  void stopBeforeRemoval() override { _log->push_back("players stopped"); }

 private:
  std::vector<std::string>* _log;
};

TEST_F(DelegateTest, QuittingStopsThePlayersThenTheClient) {
  std::vector<std::string> order;
  // Puts the probe in the place of the live view, so opening that feature creates an object whose
  // stop can be seen. Its factory refers to the local vector, so it must not stay registered after
  // this test.
  FeatureRegistry::shared().registerClass(QStringLiteral("ZVLiveViewController"),
                                          [&](QWidget* p) { return new StopProbe(p, &order); });
  sandbox.client->onShutdown = [&] { order.push_back("client stopped"); };
  {
    TalvaneAppDelegate delegate(*sandbox.client);
    delegate.applicationDidFinishLaunching();
    // Menu entry 0 opens the class registered above. Without it there would be no player to stop
    // and only the client's entry would be logged.
    delegate.mainWindowController()->onMenuAction(0);
    delegate.applicationWillTerminate();
    EXPECT_EQ((std::vector<std::string>{"players stopped", "client stopped"}), order);
    delegate.applicationWillTerminate();  // once only
    EXPECT_EQ(order.size(), 2u);
  }
  // The registry is shared by the whole process; a later test opening this feature would otherwise
  // run a factory that refers to a vector already gone.
  FeatureRegistry::shared().unregisterClass(QStringLiteral("ZVLiveViewController"));
}

TEST_F(DelegateTest, EverySearchNoticeOpensAWindowOfItsOwn) {
  TalvaneAppDelegate delegate(*sandbox.client);
  delegate.applicationDidFinishLaunching();
  // Counts only visible windows, so one that is closed but not yet deleted is left out.
  auto count = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      n += w->objectName() == QStringLiteral("SearchWindowController") && w->isVisible();
    return n;
  };
  // Windows from earlier tests may still be open, so the check is on the increase: two notices
  // must add two, while reusing one window would add only one.
  const int before = count();
  auto& c = npc::platform::NotificationCenter::defaultCenter();
  c.post(npc::platform::Notifications::kShowSearchDeviceWindow);
  c.post(npc::platform::Notifications::kShowSearchDeviceWindow);
  // Checked right after the posts with no waiting, so the notices have to be handled inside
  // post().
  EXPECT_EQ(count(), before + 2);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("SearchWindowController")) w->close();
  // Deferred deletions normally wait for an event loop, and none runs here. Sending them now
  // removes windows that close() marked for deletion before the delegate and the sandbox go.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
