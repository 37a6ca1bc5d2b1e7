// The account windows end to end: the real client library on a real X server
// (Xvfb) against the account-server simulator, which checks every request's
// fields. A new account is registered from the login window and signs in;
// its e-mail query shows the masked address (in the real message box) and
// the reset mail goes to the registered address; the password is changed in
// the user tab and the next login takes the new one. Screenshots of every
// window, taken of the X screen with ImageMagick's import, land in
// <build>/test-scratch/account_e2e/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/ClientFacade.h"
#include "app/ForgetPwdWindowController.h"
#include "app/LoginWindowController.h"
#include "app/MainWindowController.h"
#include "app/PrivacyWindowController.h"
#include "app/RegisterWindowController.h"
#include "app/ViewTags.h"
#include "app/ZVSystemViewController.h"
#include "app/ZVUserViewController.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace vigil;
using npc::platform::ZVServerInfo;
using npc::test::PeerProcess;
using vigil::test::AppSandbox;
using vigil::test::ChildWindow;
using vigil::test::WaitFor;

namespace {

// Milliseconds; the upper limit for waits on real windows and on the server process.
constexpr int kLong = 30000;
// Passed by address to RunOnOwnXServer in main() and read by Screen(), which writes its pictures
// below it.
std::string g_scratch;


// The X screen as the user sees it (import -window root), kept as a PNG.
QImage Screen(const std::string& name) {
  QCoreApplication::processEvents();
  QTest::qWait(300);  // the last paint reaches the server
  const QString path = QString::fromStdString(g_scratch + "/" + name);
  // execute() blocks until import has ended, so Qt paints nothing meanwhile; whatever the picture
  // should show must be painted before this call.
  const int rc = QProcess::execute(QStringLiteral("import"),
                                   {QStringLiteral("-window"), QStringLiteral("root"), path});
  // EXPECT and not ASSERT, because ASSERT cannot return from a function with a result. When no
  // picture was written the returned image is null, which callers can test.
  EXPECT_EQ(rc, 0) << "import failed for " << name;
  return QImage(path);
}

// Pixels of the colour inside the rectangle.
int CountColour(const QImage& img, const QRect& r, QColor c, int tolerance = 3) {
  int n = 0;
  // Clipping keeps pixelColor() inside the picture when a window reaches past the screen. A null
  // image leaves no pixels to visit and counts 0.
  const QRect box = r.intersected(img.rect());
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor p = img.pixelColor(x, y);
      // The tolerance holds for each channel by itself. With 40 around (221, 28, 41), the pixel
      // (190, 60, 70) counts, as it is off by 31, 32 and 29; with the default 3 it does not.
      n += std::abs(p.red() - c.red()) <= tolerance && std::abs(p.green() - c.green()) <= tolerance &&
           std::abs(p.blue() - c.blue()) <= tolerance;
    }
  return n;
}

// show() only asks for a window. Waiting for its exposure comes before screenshots, which would
// otherwise catch an empty place.
bool Shows(QWidget* w) { return QTest::qWaitForWindowExposed(w, kLong); }

// One server process serves the whole suite, while sandbox, client and application delegate are
// new for each test. The server's output therefore carries over from test to test, and a check on
// it must not assume that it starts empty.
class AccountE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<PeerProcess>("account_server/main.py",
                                           std::vector<std::string>{"--demo"});
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    NPC_NEED_TOOL(!QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty(),
                  "ImageMagick's import");
    // A fatal failure here keeps the test body from running, so no test talks to a server that did
    // not start.
    ASSERT_TRUE(server->started());
    bridge = std::make_shared<BridgeClient>();
    // The shared client and the server's address are set before launch() builds the application.
    // The port comes from the running process, so no fixed port has to be free.
    ClientFacade::setShared(bridge);
    ZVServerInfo::setServerAddress(QStringLiteral("127.0.0.1"));
    ZVServerInfo::setServerPort(QString::number(server->port()));
    // The media folders stay in the scratch folder too.
    npc::platform::FilePathManager::saveImageFolderPath(sandbox.dir.filePath(QStringLiteral("Image")));
    npc::platform::FilePathManager::saveVideoFolderPath(sandbox.dir.filePath(QStringLiteral("Record")));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so there may be no delegate yet. The main
    // window is closed while its delegate still exists.
    if (delegate) delegate->closeMainWindow();
    delegate.reset();
  }
  // Assigning a new delegate destroys the old one only after the new one has been built. A test
  // that starts the application twice must therefore reset the delegate first, or two would exist
  // at once.
  LoginWindowController* launch() {
    delegate = std::make_unique<TalvaneAppDelegate>(*bridge);
    delegate->applicationDidFinishLaunching();
    LoginWindowController* w = delegate->loginWindowController();
    EXPECT_TRUE(Shows(w));
    return w;
  }
  // Ends at the first of two events, the main window or an alert, and is true only if the main
  // window is there. False can therefore mean a refusal or a timeout; the caller looks at the
  // messages to tell them apart.
  bool logIn(LoginWindowController* w, const char* user, const char* pwd) {
    // An alert left from an earlier step would end the wait below at once.
    sandbox.alerts->messages.clear();
    w->userTextField->setText(QString::fromUtf8(user));
    w->pwdTextField->setText(QString::fromUtf8(pwd));
    QTest::mouseClick(w->loginButton, Qt::LeftButton);
    return WaitFor([&] { return delegate->hasMainWindow() || !sandbox.alerts->messages.isEmpty(); },
                   kLong) &&
           delegate->hasMainWindow();
  }
  // Null when the tag is missing or belongs to something other than a push button.
  QPushButton* tagged(QWidget* root, int tag) {
    return qobject_cast<QPushButton*>(viewWithTag(root, tag));
  }
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  int lines(const std::string& text) {
    int n = 0;
    for (const std::string& l : server->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  static inline std::unique_ptr<PeerProcess> server;
  // Members are destroyed in reverse order, so the delegate goes before the client it was given,
  // and the sandbox outlives both.
  AppSandbox sandbox;
  std::shared_ptr<BridgeClient> bridge;
  std::unique_ptr<TalvaneAppDelegate> delegate;
};

// The steps build on each other: the account registered first is the one queried, signed in and
// changed later. Steps that later ones need use ASSERT, so a failure stops the test there.
TEST_F(AccountE2ETest, RegisterQueryResetChangeThePasswordAndLogInWithTheNewOne) {
  // ---- registration from the login window
  LoginWindowController* login = launch();
  // Moves the login window to the right of the windows placed at (40, 60) below, because the pixel
  // counts read the screen and a covering window would change them.
  login->move(780, 120);
  QTest::mouseClick(tagged(login, 3), Qt::LeftButton);
  // A QPointer turns null when the window is deleted; the wait after the registration relies on
  // that.
  QPointer<RegisterWindowController> reg = ChildWindow<RegisterWindowController>(login);
  ASSERT_FALSE(reg.isNull());
  ASSERT_TRUE(Shows(reg));
  reg->move(40, 60);
  reg->userTextField->setText(QStringLiteral("newcomer"));
  reg->passwordTextField->setText(QStringLiteral("first-pw1"));
  reg->fixPasswordTextField->setText(QStringLiteral("first-pw1"));
  reg->emailTextField->setText(QStringLiteral("newcomer@example.org"));
  reg->nameTextField->setText(QStringLiteral("New Comer"));
  // Register stays disabled until the agreement box is ticked, and a click on a disabled button
  // does nothing.
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  QTest::mouseClick(reg->privacyButton, Qt::LeftButton);
  PrivacyWindowController* privacy = ChildWindow<PrivacyWindowController>(reg);
  ASSERT_NE(privacy, nullptr);
  ASSERT_TRUE(Shows(privacy));
  // Placed below the registration window so that both can be counted in one screenshot.
  privacy->move(reg->geometry().bottomLeft() + QPoint(0, 30));
  const QImage regShot = Screen("register-and-privacy.png");
  ASSERT_FALSE(regShot.isNull());
  // The fields' white and the red privacy link are on screen.
  EXPECT_GT(CountColour(regShot, reg->frameGeometry(), QColor(255, 255, 255)), 5000);
  // The link is thin text whose edges blend into the background, so the tolerance is wide and the
  // required count small.
  EXPECT_GT(CountColour(regShot, reg->frameGeometry(), QColor(221, 28, 41), 40), 30);
  EXPECT_GT(CountColour(regShot, privacy->frameGeometry(), QColor(255, 255, 255)), 40000);
  privacy->close();

  QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
  // Waits for the window's deletion, not for the alert, so the whole success path has run before
  // the checks. On a timeout the collected messages explain the failure.
  ASSERT_TRUE(WaitFor([&] { return reg.isNull(); }, kLong)) << sandbox.alerts->messages.join('|').toStdString();
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Register Success"));
  EXPECT_TRUE(server->WaitForLine("ACCT REGISTERED user=newcomer", kLong));
  EXPECT_EQ(lines("BAD_INPUT"), 0);

  // ---- the e-mail query and the reset mail, in the real message box
  QTest::mouseClick(tagged(login, 4), Qt::LeftButton);
  ForgetPwdWindowController* forgot = ChildWindow<ForgetPwdWindowController>(login);
  ASSERT_NE(forgot, nullptr);
  ASSERT_TRUE(Shows(forgot));
  forgot->move(40, 60);
  forgot->userTextField->setText(QStringLiteral("newcomer"));
  QStringList shown;
  QImage boxShot;
  // Stands in for the blocking dialog loop: it notes the text, shows the box, takes one picture
  // and accepts. The ASSERTs leave only the lambda, and the waits on shown then report a box that
  // never came. It captures locals by reference, so it must be removed before they go out of
  // scope.
  auto runner = std::make_shared<npc::platform::ScriptedDialogRunner>([&](QDialog& d) {
    auto* box = dynamic_cast<QMessageBox*>(&d);
    ASSERT_NE(box, nullptr);
    shown << box->informativeText();
    d.show();
    ASSERT_TRUE(Shows(&d));
    // The runner is called again for the reset notice; only the first box is photographed.
    if (boxShot.isNull()) boxShot = Screen("forgot-password-email.png");
    d.accept();
  });
  npc::platform::DialogRunner::setShared(runner);
  npc::platform::AlertSink::setShared(nullptr);  // the real message box
  QTest::mouseClick(forgot->queryMail, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return shown.size() == 1; }, kLong));
  EXPECT_EQ(shown[0], QStringLiteral("Email:n***@example.org"));
  ASSERT_FALSE(boxShot.isNull());
  EXPECT_GT(CountColour(boxShot, forgot->frameGeometry(), QColor(255, 255, 255)), 2000);
  QTest::mouseClick(forgot->getbackPwd, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return shown.size() == 2; }, kLong));
  EXPECT_EQ(shown[1], QStringLiteral("Please Check Mail"));
  EXPECT_TRUE(server->WaitForLine("ACCT RESET_MAIL_SENT user=newcomer to=n***@example.org", kLong));
  // The address is the registration's own; nothing after it shows it whole.
  for (const std::string& l : server->Lines())
    if (l.find("REGISTER_NO_ACTIVE") == std::string::npos) {
      EXPECT_EQ(l.find("newcomer@example.org"), std::string::npos) << l;
    }
  // Brings back the recording sink, which logIn() and the checks after it read.
  npc::platform::AlertSink::setShared(sandbox.alerts);
  npc::platform::DialogRunner::setShared(nullptr);
  forgot->close();

  // ---- the new account signs in; its password is changed in the user tab
  ASSERT_TRUE(logIn(login, "newcomer", "first-pw1")) << sandbox.alerts->messages.join('|').toStdString();
  ZV2MainWindowController* main = delegate->mainWindowController();
  ASSERT_TRUE(Shows(main));
  QTest::mouseClick(main->startButton(5), Qt::LeftButton);
  // The cast proves that start button 5 led to the user tab and not to some other view.
  auto* tab = dynamic_cast<ZVUserViewController*>(main->currentViewController());
  ASSERT_NE(tab, nullptr);
  tab->oldPwdTextField->setText(QStringLiteral("first-pw1"));
  tab->pwdTextField->setText(QStringLiteral("second-pw2"));
  tab->fixedPwdTextField->setText(QStringLiteral("second-pw2"));
  const QImage userShot = Screen("user-tab.png");
  // Here the same red must fill an area, so the narrow default tolerance goes with a much higher
  // count than for the link.
  EXPECT_GT(CountColour(userShot, main->frameGeometry(), QColor(221, 28, 41)), 1000)
      << "the selected tab";
  // The sign-in may have left messages; the next wait must end on the answer to the password
  // change.
  sandbox.alerts->messages.clear();
  QTest::mouseClick(tagged(tab, 4), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }, kLong));
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Modify Password Success"));
  EXPECT_TRUE(server->WaitForLine("ACCT MODIFY_USER_PWD password=ok", kLong));

  // The settings tab, for the record.
  ASSERT_NE(main->startButton(4), nullptr);
  QTest::mouseClick(main->startButton(4), Qt::LeftButton);
  ASSERT_NE(dynamic_cast<ZVSystemViewController*>(main->currentViewController()), nullptr);
  const QImage settingsShot = Screen("system-settings-tab.png");
  EXPECT_GT(CountColour(settingsShot, main->frameGeometry(), QColor(237, 237, 237)), 100000);

  // ---- the next start: the old password is refused, the new one signs in
  delegate->closeMainWindow();
  // Dropping the delegate and launching again acts as a restart within one process: settings,
  // client and server stay. The login pointer came from the old delegate and is replaced by the
  // next launch.
  delegate.reset();
  sandbox.alerts->messages.clear();
  login = launch();
  // logIn() is also false after a timeout, so the message check that follows proves that the
  // server's answer was the reason.
  EXPECT_FALSE(logIn(login, "newcomer", "first-pw1"));
  EXPECT_TRUE(sandbox.alerts->messages.join('|').contains(QStringLiteral("Wrong password")))
      << sandbox.alerts->messages.join('|').toStdString();
  sandbox.alerts->messages.clear();
  // The first sign-in already left such a line, so finding one proves nothing by itself. If the
  // count is 1 here, it must be 2 after this login.
  const int before = lines("LOGIN user=newcomer result=0");
  ASSERT_TRUE(logIn(login, "newcomer", "second-pw2")) << sandbox.alerts->messages.join('|').toStdString();
  EXPECT_TRUE(server->WaitForLine("LOGIN user=newcomer result=0", kLong));
  EXPECT_EQ(lines("LOGIN user=newcomer result=0"), before + 1);

  for (const std::string& l : server->Lines())
    for (const char* secret : {"first-pw1", "second-pw2"})
      EXPECT_EQ(l.find(secret), std::string::npos) << "a password in the server's log: " << l;
  EXPECT_EQ(lines("BAD_INPUT"), 0);
}

// The password has six characters and both entries agree, so the registration window's own checks
// pass and the refusal comes from the server.
TEST_F(AccountE2ETest, TheServerRefusesATakenNameAndAnUnknownAccountShowsNothing) {
  LoginWindowController* login = launch();
  QTest::mouseClick(tagged(login, 3), Qt::LeftButton);
  QPointer<RegisterWindowController> reg = ChildWindow<RegisterWindowController>(login);
  ASSERT_FALSE(reg.isNull());
  reg->userTextField->setText(QStringLiteral("demo"));
  reg->passwordTextField->setText(QStringLiteral("123456"));
  reg->fixPasswordTextField->setText(QStringLiteral("123456"));
  reg->emailTextField->setText(QStringLiteral("other@example.org"));
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }, kLong));
  // Start and reason are checked separately, which leaves the words between them open.
  EXPECT_TRUE(sandbox.alerts->messages.last().startsWith(QStringLiteral("Register Failed")))
      << sandbox.alerts->messages.last().toStdString();
  EXPECT_TRUE(sandbox.alerts->messages.last().contains(QStringLiteral("Users registered")));
  EXPECT_TRUE(server->WaitForLine("ACCT REGISTER_REFUSED user=demo reason=exists", kLong));
  // A null pointer would mean that the window closed itself as it does after a success; a refusal
  // must leave it open.
  ASSERT_FALSE(reg.isNull());
  EXPECT_TRUE(reg->isVisible());
  reg->close();

  QTest::mouseClick(tagged(login, 4), Qt::LeftButton);
  ForgetPwdWindowController* forgot = ChildWindow<ForgetPwdWindowController>(login);
  ASSERT_NE(forgot, nullptr);
  // Removes the registration's refusal, so that the last check sees only alerts from the queries.
  sandbox.alerts->messages.clear();
  forgot->userTextField->setText(QStringLiteral("nobody-here"));
  QTest::mouseClick(forgot->queryMail, Qt::LeftButton);
  EXPECT_TRUE(server->WaitForLine("ACCT QUERY_REG_EMAIL unknown user", kLong));
  // A failed query shows no alert, so the re-enabled button is the sign that it has ended.
  // Clicking earlier would hit a disabled button and lose the second query.
  ASSERT_TRUE(WaitFor([&] { return forgot->queryMail->isEnabled(); }, kLong));
  // A known account afterwards: its answer is the only alert.
  forgot->userTextField->setText(QStringLiteral("demo"));
  QTest::mouseClick(forgot->queryMail, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }, kLong));
  // Compares the whole list, so an alert caused by the unknown account would fail here too.
  EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("Email:d***@example.com")});
}

}  // namespace

// A main of its own is needed because the X server has to exist before Qt connects to it.
int main(int argc, char** argv) {
  return vigil::test::RunOnOwnXServer(argc, argv, "account_e2e", &g_scratch);
}
