// The account windows with a fake client: the registration's checks in
// their order, the agreement box, the record sent and the window closing
// after its notice, a refusal keeping the window; the privacy policy; the
// forgotten-password window (masked address, reset notice, a failure showing
// nothing); the password change of the user tab with its checks, its busy
// indicator and the kept password following the change.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "app/BackgroundCall.h"
#include "app/ForgetPwdWindowController.h"
#include "app/LoginWindowController.h"
#include "app/PrivacyWindowController.h"
#include "app/RegisterWindowController.h"
#include "app/ViewTags.h"
#include "app/ZVUserViewController.h"
#include "platform/Texts.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;
using npc::platform::ZVServerInfo;
using vigil::test::AppSandbox;
using vigil::test::ChildWindow;
using vigil::test::WaitFor;

namespace {

// The name under which the kept login password lies in the credential store. The tests read the
// store directly with it, so it must equal the name that ZVServerInfo::setPassword() writes to.
constexpr char kKeptAccount[] = "kept-login-password";


// Holds the registration window through a QPointer because the window deletes itself after a
// successful registration. The pointer is then null, and tests use that both as a signal and to
// avoid touching a dead window.
class AccountWindowsTest : public ::testing::Test {
 protected:
  // Overwrites reg without deleting the window it held, so a test that opens several must get rid
  // of the previous one first.
  RegisterWindowController* openRegister() {
    reg = new RegisterWindowController(*sandbox.client);
    reg->show();
    return reg;
  }
  void fill(const char* user, const char* pwd, const char* fix, const char* email) {
    reg->userTextField->setText(QString::fromUtf8(user));
    reg->passwordTextField->setText(QString::fromUtf8(pwd));
    reg->fixPasswordTextField->setText(QString::fromUtf8(fix));
    reg->emailTextField->setText(QString::fromUtf8(email));
  }
  // Deleting a null pointer does nothing, so this also fits tests whose window is already gone. It
  // runs before the sandbox is destroyed, while the client the window refers to still exists.
  void TearDown() override { delete reg.data(); }

  AppSandbox sandbox;
  QPointer<RegisterWindowController> reg;
};

// Rows with several mistakes fix the order of the checks. The first row is wrong in each field and
// must get the user name message; the fourth has differing passwords and no e-mail and must get
// the password message. "12345" against "123456" marks the length limit of six.
TEST_F(AccountWindowsTest, RegistrationChecksComeInOrderAndSendNothingUntilAllPass) {
  struct Case {
    const char* user;
    const char* pwd;
    const char* fix;
    const char* email;
    const char* refusal;  // null: the record is sent
  };
  const Case cases[] = {
      {"", "12", "34", "", "UserName Can Not Be Empty"},
      {"bob", "", "", "", "Password At Least six characters"},
      {"bob", "12345", "12345", "bob@example.com", "Password At Least six characters"},
      {"bob", "123456", "123457", "", "The Two Password Differ"},
      {"bob", "123456", "123456", "", "The Format Of Email is illegal"},
      {"bob", "123456", "123456", "bob@example", "The Format Of Email is illegal"},
      {"bob", "123456", "123456", "bob @example.com", "The Format Of Email is illegal"},
      {"bob", "123456", "123456", "bob@example.com", nullptr},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows run through the same lines.
    SCOPED_TRACE(std::string(c.user) + "/" + c.pwd + "/" + c.fix + "/" + c.email);
    openRegister();
    fill(c.user, c.pwd, c.fix, c.email);
    // Each row has a new window with an unticked box, so without this click Register would stay
    // disabled.
    QTest::mouseClick(reg->checkButton, Qt::LeftButton);
    sandbox.alerts->messages.clear();
    // The fake client's call list grows over the rows, so the check compares with the count before
    // the click.
    const int sentBefore = sandbox.client->callsStarting("register:");
    QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
    if (c.refusal != nullptr) {
      // Read straight after the click without waiting, so the refusal must come from the click
      // itself and not from a background call. Comparing the whole list also shows that a row with
      // several mistakes gets one message.
      ASSERT_EQ(sandbox.alerts->messages, QStringList{QString::fromUtf8(c.refusal)});
      EXPECT_EQ(sandbox.alerts->titles.last(), QStringLiteral("Note"));
      EXPECT_EQ(sandbox.client->callsStarting("register:"), sentBefore);
      // The fields keep what was typed.
      EXPECT_EQ(reg->emailTextField->text(), QString::fromUtf8(c.email));
      EXPECT_EQ(reg->passwordTextField->text(), QString::fromUtf8(c.pwd));
      // Clears the way for the next openRegister(); the QPointer turns null by itself.
      delete reg.data();
    } else {
      // A passing row goes through a background call, so its answer has to be waited for.
      ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
      EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Register Success"));
      EXPECT_EQ(sandbox.client->callsStarting("register:"), sentBefore + 1);
    }
  }
}

TEST_F(AccountWindowsTest, TheAgreementBoxEnablesRegister) {
  openRegister();
  EXPECT_EQ(reg->windowTitle(), QStringLiteral("Register"));
  EXPECT_EQ(reg->registerButton()->text(), QStringLiteral("Register"));
  EXPECT_EQ(reg->checkButton->text(), QStringLiteral("I have read and agree"));
  EXPECT_EQ(reg->passwordTextField->echoMode(), QLineEdit::Password);
  EXPECT_EQ(reg->fixPasswordTextField->echoMode(), QLineEdit::Password);
  EXPECT_EQ(reg->userTextField->placeholderText(), QStringLiteral("Required"));
  // The box starts unticked and each click flips it, so the button must go through off, on and off
  // again.
  EXPECT_FALSE(reg->registerButton()->isEnabled());
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  EXPECT_TRUE(reg->registerButton()->isEnabled());
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  EXPECT_FALSE(reg->registerButton()->isEnabled());
}

// Follows one successful registration from the click to the closed window: busy state, single
// call, notice, then the order of the client calls and the exact record.
TEST_F(AccountWindowsTest, ASuccessSendsTheRecordAndClosesTheWindowAfterItsNotice) {
  ZVServerInfo::setServerAddress(QStringLiteral("accounts.example"));
  // The blank and the trailing letter are deliberate: the client must be given 9300, as the
  // setPort check below shows.
  ZVServerInfo::setServerPort(QStringLiteral(" 9300x"));
  openRegister();
  fill("carol", "s3cret-pw", "s3cret-pw", "carol@example.org");
  reg->nameTextField->setText(QStringLiteral("Carol"));
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  bool openAtNotice = false;
  // Runs at the moment the notice is shown and notes whether the window is still open then;
  // afterwards it is too late to tell.
  sandbox.alerts->onShow = [&](const QString&) { openAtNotice = reg && reg->isVisible(); };
  // Keeps the fake's call from finishing, so that the busy state can be observed. Without the hold
  // the answer could arrive before the checks.
  sandbox.client->holdAccountCalls();
  QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
  // Off the main thread, behind the busy indicator, one at a time.
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->callsStarting("register:") == 1; }));
  EXPECT_TRUE(isBusy(reg->progressIndicator));
  EXPECT_FALSE(reg->registerButton()->isEnabled());
  // A second click during the call must be ignored; the count of 1 after the window has closed
  // proves it.
  QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
  sandbox.client->releaseAccountCalls();
  // The window's deletion comes after the notice, so alerts and calls can be read without further
  // waiting.
  ASSERT_TRUE(WaitFor([&] { return reg.isNull(); }));
  EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("Register Success")});
  EXPECT_TRUE(openAtNotice) << "the window closes once the notice is dismissed";
  EXPECT_EQ(sandbox.client->callsStarting("register:"), 1);

  const std::vector<std::string> calls = sandbox.client->calls();
  // Gives the position of the first matching call, or end() when there is none.
  const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c); };
  ASSERT_NE(at("setAddress:accounts.example"), calls.end());
  // Compares positions in the call list: address and port must be set before the record is sent. A
  // missing setPort yields end(), which is not less than any position, so that fails too.
  EXPECT_LT(at("setPort:9300"), at("register:carol"));
  EXPECT_LT(at("setAddress:accounts.example"), at("register:carol"));
  const auto records = sandbox.client->registrations();
  ASSERT_EQ(records.size(), 1u);
  // The phone number was never filled in, yet its key must be in the record. A null QString equals
  // an empty one, so either form passes.
  const ClientFacade::Registration want{
      {QStringLiteral("ClientID"), QStringLiteral("test-client-id")},
      {QStringLiteral("UserID"), QStringLiteral("carol")},
      {QStringLiteral("Password"), QStringLiteral("s3cret-pw")},
      {QStringLiteral("UserName"), QStringLiteral("Carol")},
      {QStringLiteral("Email"), QStringLiteral("carol@example.org")},
      {QStringLiteral("PhoneNumber"), QString()},
  };
  EXPECT_EQ(records[0], want);
  // Nothing of the password reached the settings file.
  QFile ini(sandbox.settings->fileName());
  // Searches the raw bytes of the file, so the password would be found under whatever key it was
  // stored.
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_FALSE(ini.readAll().contains("s3cret-pw"));
}

TEST_F(AccountWindowsTest, ARefusedRegistrationSaysSoAndKeepsTheWindow) {
  // A nonzero code makes the fake refuse the registration; errorText is the reason that the window
  // must add in brackets after "Register Failed".
  sandbox.client->registerCode = 117;
  sandbox.client->errorText = QStringLiteral("Registered account failed because: Users registered.");
  openRegister();
  fill("demo", "123456", "123456", "demo@example.com");
  QTest::mouseClick(reg->checkButton, Qt::LeftButton);
  QTest::mouseClick(reg->registerButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages.last(),
            QStringLiteral("Register Failed (Registered account failed because: Users registered.)"));
  ASSERT_FALSE(reg.isNull());
  EXPECT_TRUE(reg->isVisible());
  EXPECT_FALSE(isBusy(reg->progressIndicator));
  // The box is still ticked and the input kept, so the user can correct a field and try again.
  EXPECT_TRUE(reg->registerButton()->isEnabled());
  EXPECT_EQ(reg->userTextField->text(), QStringLiteral("demo"));
}

TEST_F(AccountWindowsTest, ThePrivacyPolicyOpensFromTheRegistrationWindow) {
  openRegister();
  QTest::mouseClick(reg->privacyButton, Qt::LeftButton);
  auto* p = ChildWindow<PrivacyWindowController>(reg);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->isVisible());
  EXPECT_EQ(p->windowTitle(), QStringLiteral("Privacy Policy"));
  auto* body = qobject_cast<QPlainTextEdit*>(viewWithTag(p, 1));
  ASSERT_NE(body, nullptr);
  // Compared through the text table, so rewording the policy there needs no change here.
  EXPECT_EQ(body->toPlainText(), npc::platform::text("Privacy Info"));
  EXPECT_TRUE(body->isReadOnly());
}

TEST_F(AccountWindowsTest, TheLoginWindowOpensRegistrationAndForgottenPassword) {
  LoginWindowController login(*sandbox.client, {});
  login.show();
  // Called by hand, because this test drives the login window without the application delegate.
  login.windowDidLoad();
  QTest::mouseClick(qobject_cast<QPushButton*>(viewWithTag(&login, 3)), Qt::LeftButton);
  QTest::mouseClick(qobject_cast<QPushButton*>(viewWithTag(&login, 4)), Qt::LeftButton);
  auto* r = ChildWindow<RegisterWindowController>(&login);
  auto* f = ChildWindow<ForgetPwdWindowController>(&login);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(f, nullptr);
  // isWindow() tells a top-level window from a widget embedded in the login window; both must be
  // windows of their own.
  EXPECT_TRUE(r->isVisible() && r->isWindow());
  EXPECT_TRUE(f->isVisible() && f->isWindow());
  // The title goes through the table, which turns this key into "Forgot password?".
  EXPECT_EQ(f->windowTitle(), npc::platform::text("Forgot Password"));
}

TEST_F(AccountWindowsTest, ForgottenPasswordShowsTheMaskedAddressAndTheResetNotice) {
  ForgetPwdWindowController w(*sandbox.client);
  w.show();
  EXPECT_EQ(w.queryMail->text(), QStringLiteral("Query Email"));
  EXPECT_EQ(w.getbackPwd->text(), QStringLiteral("Get Back Password"));
  w.userTextField->setText(QStringLiteral("demo"));
  // Holds the answer back so that the indicator and the disabled buttons can be seen while the
  // query runs.
  sandbox.client->holdAccountCalls();
  QTest::mouseClick(w.queryMail, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->called("queryEmail:demo"); }));
  EXPECT_TRUE(isBusy(w.progressIndicator));
  // The query was started with the other button, so this shows that one running request blocks
  // both.
  EXPECT_FALSE(w.getbackPwd->isEnabled());
  sandbox.client->releaseAccountCalls();
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->titles.last(), QStringLiteral("Note"));
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Email:d***@example.com"));
  EXPECT_FALSE(isBusy(w.progressIndicator));

  QTest::mouseClick(w.getbackPwd, Qt::LeftButton);
  // The address alert is still in the list, so the reset notice is the second message.
  ASSERT_TRUE(WaitFor([&] { return sandbox.alerts->messages.size() == 2; }));
  EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Please Check Mail"));
  EXPECT_TRUE(sandbox.client->called("resetMail:demo"));
}

// Silence cannot be waited for. The test therefore lets two calls fail and then one succeed, and
// expects the list to hold the last one's notice alone.
TEST_F(AccountWindowsTest, AFailedQueryOrResetShowsNothing) {
  ForgetPwdWindowController w(*sandbox.client);
  w.show();
  w.userTextField->setText(QStringLiteral("ghost"));
  sandbox.client->emailCode = 101;
  sandbox.client->resetCode = 101;
  QTest::mouseClick(w.queryMail, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w.queryMail->isEnabled(); }));
  QTest::mouseClick(w.getbackPwd, Qt::LeftButton);
  // Waits for both the recorded call and the enabled button: the first shows that the reset was
  // sent, the second that its answer was handled.
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->called("resetMail:ghost") && w.queryMail->isEnabled(); }));
  // A later call that succeeds: its notice is the only one.
  sandbox.client->resetCode = 0;
  QTest::mouseClick(w.getbackPwd, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("Please Check Mail")});
}

// The sandbox is declared before the tab because the tab is built from the sandbox's client, and
// it is destroyed after it for the same reason.
class UserTabTest : public ::testing::Test {
 protected:
  UserTabTest() : tab(*sandbox.client) {
    // This is the account signed in at the client. ZVServerInfo::setUser() in the tests sets a
    // different thing, the account whose password is kept; the two have to agree before the kept
    // password follows a change.
    sandbox.client->setUser(QStringLiteral("demo"));
    tab.resize(900, 600);
    tab.show();
  }
  void type(const char* old, const char* pwd, const char* fix) {
    tab.oldPwdTextField->setText(QString::fromUtf8(old));
    tab.pwdTextField->setText(QString::fromUtf8(pwd));
    tab.fixedPwdTextField->setText(QString::fromUtf8(fix));
  }
  QPushButton* modify() { return qobject_cast<QPushButton*>(viewWithTag(&tab, 4)); }
  AppSandbox sandbox;
  ZVUserViewController tab;
};

// The rows separate the two messages. An empty old or new password counts as empty, even when new
// password and confirmation agree as in the second row; an empty confirmation beside a filled new
// password counts as a difference.
TEST_F(UserTabTest, InputErrorsAreToldBeforeAnythingIsSent) {
  struct Case {
    const char* old;
    const char* pwd;
    const char* fix;
    const char* told;
  };
  const Case cases[] = {
      {"", "new-pw1", "new-pw1", "The Password Can Not Be Empty"},
      {"old-pw1", "", "", "The Password Can Not Be Empty"},
      {"old-pw1", "new-pw1", "", "Two Password differ"},
      {"old-pw1", "new-pw1", "new-pw2", "Two Password differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    sandbox.alerts->messages.clear();
    type(c.old, c.pwd, c.fix);
    QTest::mouseClick(modify(), Qt::LeftButton);
    EXPECT_EQ(sandbox.alerts->messages, QStringList{QString::fromUtf8(c.told)});
    // Unlike the registration window, whose alerts carry the title "Note", this tab shows none.
    EXPECT_TRUE(sandbox.alerts->titles.last().isEmpty()) << "the message alone";
    EXPECT_EQ(tab.pwdTextField->text(), QString::fromUtf8(c.pwd));
  }
  // Checked once after the loop: none of the rows may have reached the client.
  EXPECT_EQ(sandbox.client->callsStarting("modifyPwd:"), 0);
  for (QLineEdit* f : {tab.oldPwdTextField, tab.pwdTextField, tab.fixedPwdTextField})
    EXPECT_EQ(f->echoMode(), QLineEdit::Password);
}

TEST_F(UserTabTest, AChangeRunsBehindTheIndicatorAndTheKeptPasswordFollowsIt) {
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ZVServerInfo::setIsSavePassword(true);
  // Puts a known old password into the store, so that the new value found there later can only
  // come from the change.
  ASSERT_TRUE(ZVServerInfo::setPassword(QStringLiteral("old-pw1")));
  type("old-pw1", "new-pw1", "new-pw1");
  sandbox.client->holdAccountCalls();
  QTest::mouseClick(modify(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return sandbox.client->called("modifyPwd:demo"); }));
  EXPECT_TRUE(isBusy(tab.progressIndicator));
  EXPECT_FALSE(modify()->isEnabled());
  sandbox.client->releaseAccountCalls();
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("Modify Password Success")});
  const auto changes = sandbox.client->passwordChanges();
  ASSERT_EQ(changes.size(), 1u);
  // The pair holds the old password first; swapped arguments would fail here.
  EXPECT_EQ(changes[0], std::make_pair(QStringLiteral("old-pw1"), QStringLiteral("new-pw1")));
  // Read directly from the store and not through ZVServerInfo, so it shows what was really kept.
  EXPECT_EQ(sandbox.credentials->get(kKeptAccount), std::optional<std::string>("new-pw1"));
  // A success empties the field, while the refused change in the next test leaves the input in
  // place.
  EXPECT_TRUE(tab.pwdTextField->text().isEmpty());
  EXPECT_FALSE(isBusy(tab.progressIndicator));
}

TEST_F(UserTabTest, AFailedChangeSaysSoAndKeepsEverything) {
  struct Case {
    bool keep;
    const char* keptUser;
  };
  // A refused change never touches the kept password; a good one touches it
  // only for the signed-in account kept with "Keep Password".
  sandbox.client->modifyCode = 102;
  sandbox.client->errorText = QStringLiteral("Modify user pwd failed because: Wrong password.");
  ZVServerInfo::setUser(QStringLiteral("demo"));
  ZVServerInfo::setIsSavePassword(true);
  // Differs from the passwords typed below, so a wrong write to the store would show up by its
  // value.
  ASSERT_TRUE(ZVServerInfo::setPassword(QStringLiteral("kept-pw1")));
  type("wrong-pw", "new-pw1", "new-pw1");
  QTest::mouseClick(modify(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages.last(),
            QStringLiteral("Modify Password Failed (Modify user pwd failed because: Wrong password.)"));
  EXPECT_EQ(sandbox.credentials->get(kKeptAccount), std::optional<std::string>("kept-pw1"));
  EXPECT_EQ(tab.oldPwdTextField->text(), QStringLiteral("wrong-pw"));

  // Each case breaks one condition for updating the kept password. The first has the right account
  // but keeping switched off; the second keeps a password, but for an account other than the
  // signed-in demo.
  for (const Case& c : {Case{false, "demo"}, Case{true, "someone-else"}}) {
    sandbox.alerts->messages.clear();
    // From here on the change succeeds at the client, so only the keep setting and the user decide
    // what happens to the store.
    sandbox.client->modifyCode = 0;
    ZVServerInfo::setIsSavePassword(c.keep);
    ZVServerInfo::setUser(QString::fromUtf8(c.keptUser));
    // A successful change clears input and the second round needs it again, so the fields are
    // filled in each round.
    type("kept-pw1", "new-pw2", "new-pw2");
    QTest::mouseClick(modify(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !sandbox.alerts->messages.isEmpty(); }));
    EXPECT_EQ(sandbox.alerts->messages.last(), QStringLiteral("Modify Password Success"));
    // The change went through, yet the old value stays; this also shows that switching keeping off
    // does not remove what is stored.
    EXPECT_EQ(sandbox.credentials->get(kKeptAccount), std::optional<std::string>("kept-pw1"))
        << c.keptUser;
  }
}

}  // namespace
