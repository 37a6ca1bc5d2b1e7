/*
 * Builds the login form and the small dialog for the server address, and carries out the login.
 * Both windows fill their fields from the stored settings and write them back there, so an address
 * entered in the dialog reaches a login through the settings. onLogin checks and stores the
 * fields, then hands copies to a block on the global queue, whose result comes back to
 * loginFinished on the main queue. The flag _isLogin spans the two, so a second login cannot start
 * in between. The login window's constructor does not call windowDidLoad; setLaunchTexts has to
 * come before that call to have its effect.
 */
#include "app/LoginWindowController.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdio>

#include "app/AppIcon.h"
#include "app/ClientFacade.h"
#include "app/ForgetPwdWindowController.h"
#include "app/RegisterWindowController.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Identity.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::ConfigParamTool;
using npc::platform::text;
using npc::platform::ZVServerInfo;

namespace {
// The disabled colour is what the user sees while a login runs, as onLogin disables the button
// until loginFinished.
const char kPrimaryButton[] =
    "QPushButton { background: rgb(221, 28, 41); color: white; border: none; border-radius: 5px;"
    " padding: 8px; font-weight: bold; }"
    "QPushButton:hover { background: rgb(236, 45, 58); }"
    "QPushButton:pressed { background: rgb(190, 20, 32); }"
    "QPushButton:disabled { background: rgb(214, 150, 154); }";
const char kLinkButton[] =
    "QPushButton { border: none; color: rgb(60, 60, 60); padding: 2px 4px; }"
    "QPushButton:hover { color: rgb(221, 28, 41); text-decoration: underline; }";

// The reason goes in brackets only when there is one: code 12 without a reason gives "Login
// Failed:12" where the text is not translated.
QString FailureText(int code, const QString& why) {
  QString s = QStringLiteral("%1:%2").arg(text("Login Failed")).arg(code);
  if (!why.isEmpty()) s += QStringLiteral(" (%1)").arg(why);
  return s;
}
}  // namespace

// ---- server window

ServerWindowController::ServerWindowController(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ServerWindowController"));
  // Blocks input to the parent window only, for as long as the dialog is open.
  setWindowModality(Qt::WindowModal);
  auto* form = new QGridLayout(this);
  form->setContentsMargins(20, 20, 20, 16);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(10);
  searverAddress = new FWLabel(this);
  searverPort = new FWLabel(this);
  addressTextField = new QLineEdit(this);
  portTextField = new QLineEdit(this);
  addressTextField->setMinimumWidth(240);
  form->addWidget(searverAddress, 0, 0);
  form->addWidget(addressTextField, 0, 1);
  form->addWidget(searverPort, 1, 0);
  form->addWidget(portTextField, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel = new QPushButton(this);
  ok = new QPushButton(this);
  // Makes Enter in either field act as a click on OK.
  ok->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  form->addLayout(buttons, 2, 0, 1, 2);
  connect(ok, &QPushButton::clicked, this, [this] { onOK(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
  // Comes last, since it writes into the widgets made above.
  windowDidLoad();
}

// Each new dialog starts from what the settings hold at that moment, so values dropped with Cancel
// do not come back.
void ServerWindowController::windowDidLoad() {
  setWindowTitle(text("Server Configuration"));
  ok->setText(text("OK"));
  cancel->setText(text("Cancel"));
  searverAddress->setText(text("Server Address"));
  searverPort->setText(text("Server Port"));
  addressTextField->setText(ZVServerInfo::serverAddress());
  portTextField->setText(ZVServerInfo::serverPort());
}

// The client is not told of the change here: the block in onLogin passes the stored address and
// port on.
void ServerWindowController::onOK() {
  // Stored as typed: a port that is not a number reaches the client as 0.
  ZVServerInfo::setServerAddress(addressTextField->text());
  ZVServerInfo::setServerPort(portTextField->text());
  accept();
}

// reject() would overwrite a result that is already Accepted, so it is skipped then. A new
// dialog's result is 0, which equals Rejected, so Cancel closes it normally.
void ServerWindowController::onCancel() {
  if (result() != QDialog::Accepted) reject();
}

// ---- login window

LoginWindowController::LoginWindowController(ClientFacade& client, Hooks hooks, QWidget* parent)
    : QWidget(parent), _client(client), _hooks(std::move(hooks)) {
  // Only the form is built here: the captions get their texts in initLanguage and the fields their
  // contents in windowDidLoad.
  setObjectName(QStringLiteral("LoginWindowController"));
  setWindowIcon(appIcon());
  setFixedSize(440, 470);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new ColorView(this);
  header->setFixedHeight(132);
  auto* hl = new QVBoxLayout(header);
  hl->setContentsMargins(0, 18, 0, 14);
  auto* logo = new QLabel(header);
  logo->setPixmap(appIcon().pixmap(64, 64));
  logo->setAlignment(Qt::AlignCenter);
  auto* name = new QLabel(ConfigParamTool::appName(), header);
  // Keeps QLabel from reading a name with markup characters as rich text.
  name->setTextFormat(Qt::PlainText);
  name->setAlignment(Qt::AlignCenter);
  name->setStyleSheet(QStringLiteral("color: white; font-size: 20px; font-weight: bold;"));
  hl->addWidget(logo);
  hl->addWidget(name);
  root->addWidget(header);

  auto* body = new ColorGrayView(this);
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(40, 22, 40, 16);
  bl->setSpacing(6);
  // Makes a caption that is still empty; initLanguage fills it by its tag, so tag 1 becomes
  // "UserName".
  auto makeLabel = [body](int tag) {
    auto* l = new FWLabel(body);
    setViewTag(l, tag);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, QColor(70, 70, 70));
    l->setPalette(pal);
    return l;
  };
  const QString fieldStyle = QStringLiteral(
      "QLineEdit { background: white; border: 1px solid rgb(200, 200, 200); border-radius: 4px;"
      " padding: 6px; } QLineEdit:focus { border: 1px solid rgb(221, 28, 41); }");
  bl->addWidget(makeLabel(1));
  userTextField = new QLineEdit(body);
  userTextField->setStyleSheet(fieldStyle);
  bl->addWidget(userTextField);
  bl->addSpacing(6);
  bl->addWidget(makeLabel(2));
  pwdTextField = new QLineEdit(body);
  pwdTextField->setEchoMode(QLineEdit::Password);
  pwdTextField->setStyleSheet(fieldStyle);
  bl->addWidget(pwdTextField);
  bl->addSpacing(6);

  auto* choices = new QHBoxLayout;
  savePwdButton = new QCheckBox(body);
  setViewTag(savePwdButton, 5);
  autoPlayButton = new QCheckBox(body);
  setViewTag(autoPlayButton, 6);
  choices->addWidget(savePwdButton);
  choices->addStretch(1);
  choices->addWidget(autoPlayButton);
  bl->addLayout(choices);
  bl->addSpacing(8);

  loginButton = new QPushButton(body);
  setViewTag(loginButton, 7);
  loginButton->setDefault(true);
  loginButton->setStyleSheet(QString::fromUtf8(kPrimaryButton));
  loginButton->setCursor(Qt::PointingHandCursor);
  bl->addWidget(loginButton);
  progressIndicator = new QProgressBar(body);
  // With the range 0 to 1 the bar stands still; onLogin sets 0 to 0, which Qt shows as a busy bar
  // without a known end.
  progressIndicator->setRange(0, 1);
  progressIndicator->setTextVisible(false);
  progressIndicator->setFixedHeight(4);
  progressIndicator->setStyleSheet(QStringLiteral(
      "QProgressBar { border: none; background: transparent; }"
      " QProgressBar::chunk { background: rgb(221, 28, 41); }"));
  bl->addWidget(progressIndicator);
  statusLabel = new FWLabel(body);
  statusLabel->setWordWrap(true);
  QPalette sp = statusLabel->palette();
  sp.setColor(QPalette::WindowText, QColor(150, 60, 20));
  statusLabel->setPalette(sp);
  // Takes no room in the form until setStatus has something to show.
  statusLabel->hide();
  bl->addWidget(statusLabel);
  bl->addStretch(1);

  auto* links = new QHBoxLayout;
  auto makeLink = [body](int tag) {
    auto* b = new QPushButton(body);
    setViewTag(b, tag);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QString::fromUtf8(kLinkButton));
    return b;
  };
  QPushButton* reg = makeLink(3);
  QPushButton* forgot = makeLink(4);
  QPushButton* settings = makeLink(9);
  QPushButton* exitButton = makeLink(8);
  links->addWidget(reg);
  links->addWidget(forgot);
  links->addStretch(1);
  links->addWidget(settings);
  links->addWidget(exitButton);
  bl->addLayout(links);
  root->addWidget(body, 1);

  connect(loginButton, &QPushButton::clicked, this, [this] { onLogin(); });
  connect(pwdTextField, &QLineEdit::returnPressed, this, [this] { onLogin(); });
  connect(userTextField, &QLineEdit::returnPressed, this, [this] { pwdTextField->setFocus(); });
  // clicked, unlike toggled, is not emitted by setChecked, so filling the two boxes in
  // windowDidLoad writes nothing back to the settings.
  connect(savePwdButton, &QCheckBox::clicked, this, [this] { onSavePwd(); });
  connect(autoPlayButton, &QCheckBox::clicked, this, [this] { onAutoLogin(); });
  connect(reg, &QPushButton::clicked, this, [this] { onRegister(); });
  connect(forgot, &QPushButton::clicked, this, [this] { onForgetPwd(); });
  connect(settings, &QPushButton::clicked, this, [this] { onSetting(); });
  connect(exitButton, &QPushButton::clicked, this, [this] { onExit(); });
}

LoginWindowController::~LoginWindowController() = default;

// The numbers are the tags given in the constructor; a control with a new tag needs a row here to
// get its text.
void LoginWindowController::initLanguage() {
  applyTexts(this, {{1, "UserName"},
                    {2, "Password"},
                    {3, "Register"},
                    {4, "Forgot Password"},
                    {5, "Keep Password"},
                    {6, "Auto Login"},
                    {7, "Login"},
                    {8, "Exit"},
                    {9, "Settings"}});
}

// The stored values go in first so that the launch texts can replace them, and the automatic login
// comes last because onLogin reads the fields, not the settings.
void LoginWindowController::windowDidLoad() {
  initLanguage();
  userTextField->setText(ZVServerInfo::user());
  pwdTextField->setText(ZVServerInfo::password());
  savePwdButton->setChecked(ZVServerInfo::isSavePassword());
  autoPlayButton->setChecked(ZVServerInfo::isAutoPlay());
  // An optional that holds an empty text still replaces the stored one; only a missing one leaves
  // it in place.
  if (_launchUser) userTextField->setText(*_launchUser);
  if (_launchPassword) pwdTextField->setText(*_launchPassword);
  setWindowTitle(ConfigParamTool::appName());
  if (ZVServerInfo::isAutoPlay()) onLogin();
}

// The texts are only kept here. They reach the fields when windowDidLoad runs, so a later call
// does not change what is shown.
void LoginWindowController::setLaunchTexts(std::optional<QString> user,
                                           std::optional<QString> password) {
  _launchUser = std::move(user);
  _launchPassword = std::move(password);
}

// An empty text hides the line, which is how onLogin drops the message of an earlier try.
void LoginWindowController::setStatus(const QString& s) {
  statusLabel->setText(s);
  statusLabel->setVisible(!s.isEmpty());
}

// Returns as soon as the work is queued; the outcome is known only in loginFinished.
void LoginWindowController::onLogin() {
  if (_isLogin) return;  // one login at a time
  userTextField->clearFocus();
  pwdTextField->clearFocus();
  const QString user = userTextField->text();
  const QString password = pwdTextField->text();
  // Ends before anything is stored or _isLogin is set, so the form stays usable after the alert.
  if (user.isEmpty() || password.isEmpty()) {
    npc::platform::showAlertOnlyMessage(FailureText(12, {}));
    return;
  }
  // Stored before the outcome is known, so the name is kept after a failed login too.
  ZVServerInfo::setUser(user);
  setStatus({});
  if (ZVServerInfo::isSavePassword()) {
    // A password that could not be stored does not stop the login, which goes on with the typed
    // one.
    if (!ZVServerInfo::setPassword(password))
      setStatus(text("No keyring is available: the password is not kept."));
  } else {
    // With "Keep Password" off nothing stays kept.
    ZVServerInfo::setPassword(QString());
  }
  progressIndicator->setRange(0, 0);
  // The flag is needed beside the disabled button, because Enter in the password field calls
  // onLogin without going through the button.
  _isLogin = true;
  loginButton->setEnabled(false);

  // The window may be deleted while the block runs, so the block holds a QPointer, which turns
  // null then, and not this. The hook is copied for the same reason, as _hooks goes away with the
  // window. The client is a plain pointer and has to outlive the block.
  QPointer<LoginWindowController> self(this);
  ClientFacade* client = &_client;
  std::function<void()> before = _hooks.beforeLogin;
  npc::platform::Dispatch::global([self, client, before, user, password] {
    if (before) before();
    // Read here, so an edit in the server window counts from the next login.
    client->setAddress(ZVServerInfo::serverAddress());
    client->setPort(npc::platform::nsIntValue(ZVServerInfo::serverPort()));
    client->setDeviceFlag(QString::fromStdString(npc::platform::PlatformIdentity::clientId()));
    int code = client->loginWithUser(user, password);
    // The device list counts as part of the login: when the login gives 0 but the list fails, the
    // list's code is reported as the login's failure.
    if (code == 0) code = client->fetchDeviceList();
    const QString why = code != 0 ? client->lastErrorText() : QString();
    // The pointer is tested on the main thread, where widgets are deleted, so the window cannot
    // vanish between the test and the call.
    npc::platform::Dispatch::main([self, code, why] {
      if (self) self->loginFinished(code, why);
    });
  });
}

// Puts the form back to idle for both outcomes before anything else, so the user can try again
// after a failure.
void LoginWindowController::loginFinished(int code, const QString& why) {
  progressIndicator->setRange(0, 1);
  progressIndicator->setValue(0);
  _isLogin = false;
  loginButton->setEnabled(true);
  if (code != 0) {
    npc::platform::showAlertOnlyMessage(FailureText(code, why));
    return;
  }
  // Reached only when both the login and the device list succeeded.
  _client.startPushMessage();
  // May close and delete this window: nothing of it is used afterwards.
  if (_hooks.loggedIn) _hooks.loggedIn();
}

// The hook may be unset, and then the button does nothing.
void LoginWindowController::onExit() {
  if (_hooks.exit) _hooks.exit();
}

// Each opens a window of its own, made anew every time, that closes itself.
// Their server calls, too, wait until the client has started.
void LoginWindowController::onRegister() {
  (new RegisterWindowController(_client, this, _hooks.beforeLogin))->show();
}

void LoginWindowController::onForgetPwd() {
  (new ForgetPwdWindowController(_client, this, _hooks.beforeLogin))->show();
}

// The dialog is a local and ends with this call. The result of run is not needed, since onOK has
// stored the values by then.
void LoginWindowController::onSetting() {
  ServerWindowController sheet(this);
  npc::platform::DialogRunner::shared().run(sheet);
}

// Switching off erases the stored password at once, while the typed one stays in its field.
// Switching on stores only the choice; the password follows at the next login.
void LoginWindowController::onSavePwd() {
  const bool on = savePwdButton->isChecked();
  ZVServerInfo::setIsSavePassword(on);
  if (!on) ZVServerInfo::setPassword(QString());
}

// Starts no login by itself; the stored choice is read when windowDidLoad runs.
void LoginWindowController::onAutoLogin() { ZVServerInfo::setIsAutoPlay(autoPlayButton->isChecked()); }

}  // namespace vigil
