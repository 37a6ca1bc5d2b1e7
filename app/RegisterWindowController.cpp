/*
 * Collects the details of a new account, checks them and sends them to the server in the
 * background. The constructor builds the rows and buttons without captions; windowDidLoad then
 * sets the captions by view tag, so it has to run last. A press on the register button goes to
 * onRegister, which copies the input and hands the call to runServerCall, and the outcome arrives
 * in registered. The busy indicator doubles as the flag of a running call and, together with the
 * check box, decides whether the button is enabled.
 */
#include "app/RegisterWindowController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "app/AppIcon.h"
#include "app/BackgroundCall.h"
#include "app/ClientFacade.h"
#include "app/PrivacyWindowController.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Identity.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
using npc::platform::ZVServerInfo;

namespace {
// The longest texts the library takes for each field (its buffers less one).
constexpr int kUserMax = 31;
constexpr int kPasswordMax = 31;
constexpr int kEmailMax = 63;
constexpr int kNameMax = 19;
constexpr int kPhoneMax = 19;
// Counted in code points, while the maximum lengths go to QLineEdit, which counts UTF-16 units.
constexpr int kMinPassword = 6;
}  // namespace

RegisterWindowController::RegisterWindowController(ClientFacade& client, QWidget* parent,
                     std::function<void()> beforeCall)
    : QWidget(parent, Qt::Window), _client(client), _beforeCall(std::move(beforeCall)) {
  setObjectName(QStringLiteral("RegisterWindowController"));
  // Closing destroys the window, so nothing may touch its members once the close has been
  // processed.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(appIcon());
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 20, 24, 16);
  auto* form = new QGridLayout;
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(10);
  // Adds one row to the form. The label stays blank here and gets its text in windowDidLoad
  // through its tag, so a tag must match its entry there.
  auto field = [&](int tag, int row, int maxLength, bool secret) {
    auto* label = new FWLabel(this);
    setViewTag(label, tag);
    auto* f = new QLineEdit(this);
    f->setMaxLength(maxLength);
    f->setMinimumWidth(260);
    if (secret) f->setEchoMode(QLineEdit::Password);
    form->addWidget(label, row, 0, Qt::AlignRight);
    form->addWidget(f, row, 1);
    return f;
  };
  userTextField = field(1, 0, kUserMax, false);
  passwordTextField = field(2, 1, kPasswordMax, true);
  fixPasswordTextField = field(3, 2, kPasswordMax, true);
  emailTextField = field(4, 3, kEmailMax, false);
  nameTextField = field(5, 4, kNameMax, false);
  phoneTextField = field(6, 5, kPhoneMax, false);
  root->addLayout(form);

  auto* agree = new QHBoxLayout;
  checkButton = new QCheckBox(this);
  setViewTag(checkButton, 9);
  privacyButton = new QPushButton(this);
  setViewTag(privacyButton, 10);
  privacyButton->setFlat(true);
  privacyButton->setCursor(Qt::PointingHandCursor);
  privacyButton->setStyleSheet(QStringLiteral(
      "QPushButton { border: none; color: rgb(221, 28, 41); padding: 2px; }"
      " QPushButton:hover { text-decoration: underline; }"));
  agree->addWidget(checkButton);
  agree->addWidget(privacyButton);
  agree->addStretch(1);
  root->addSpacing(6);
  root->addLayout(agree);
  progressIndicator = makeBusyIndicator(this);
  root->addWidget(progressIndicator);

  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(this);
  setViewTag(cancel, 8);
  auto* reg = new QPushButton(this);
  setViewTag(reg, 7);
  reg->setDefault(true);
  // Enabled once the policy is agreed to.
  reg->setEnabled(false);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(reg);
  root->addLayout(buttons);

  connect(reg, &QPushButton::clicked, this, [this] { onRegister(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onClose(); });
  connect(checkButton, &QCheckBox::clicked, this, [this] { onCheckPrivacy(); });
  connect(privacyButton, &QPushButton::clicked, this, [this] { onPrivacy(); });
  windowDidLoad();
}

// Looks the button up by its tag on each call, as no member holds it. The cast is there because
// viewWithTag is given a non-const widget.
QPushButton* RegisterWindowController::registerButton() const {
  return qobject_cast<QPushButton*>(viewWithTag(const_cast<RegisterWindowController*>(this), 7));
}

void RegisterWindowController::windowDidLoad() {
  setWindowTitle(text("Register"));
  for (QLineEdit* f : {userTextField, passwordTextField, fixPasswordTextField})
    f->setPlaceholderText(text("Required"));
  emailTextField->setPlaceholderText(text("Use for get back password"));
  QFont small = emailTextField->font();
  small.setPointSizeF(11 * 0.75);  // the window's 11-pixel system font
  emailTextField->setFont(small);
  applyTexts(this, {{1, "UserName"},
                    {2, "Password"},
                    {3, "Confirm Password"},
                    {4, "Email"},
                    {5, "Name"},
                    {6, "Phone"},
                    {7, "Register"},
                    {8, "Cancel"},
                    {9, "I have read and agree"},
                    {10, "Privacy Policy"}});
}

void RegisterWindowController::MyAlert(const QString& message) {
  npc::platform::AlertSink::shared().show(text("Note"), message, false);
}

// The checks run in order and the first one that fails shows its note and ends the attempt, so the
// user sees one message at a time and no call is started.
void RegisterWindowController::onRegister() {
  // A second request must not start while one is running.
  if (isBusy(progressIndicator)) return;
  const QString user = userTextField->text();
  const QString password = passwordTextField->text();
  const QString email = emailTextField->text();
  if (user.isEmpty()) return MyAlert(text("UserName Can Not Be Empty"));
  // toUcs4 makes a character outside the basic plane count once: six emoji are 12 units in the
  // QString but 6 here, which is enough.
  if (password.toUcs4().size() < kMinPassword)
    return MyAlert(text("Password At Least six characters"));
  if (password != fixPasswordTextField->text()) return MyAlert(text("The Two Password Differ"));
  if (!npc::platform::isValidEmail(email)) return MyAlert(text("The Format Of Email is illegal"));

  ClientFacade::Registration record{
      {QStringLiteral("ClientID"), QString::fromStdString(npc::platform::PlatformIdentity::clientId())},
      {QStringLiteral("UserID"), user},
      {QStringLiteral("Password"), password},
      {QStringLiteral("UserName"), nameTextField->text()},
      {QStringLiteral("Email"), email},
      {QStringLiteral("PhoneNumber"), phoneTextField->text()},
  };
  // The address and port are read before the call starts and travel with it by value, so the job
  // works with the values of this moment.
  const QString address = ZVServerInfo::serverAddress();
  const int port = npc::platform::nsIntValue(ZVServerInfo::serverPort());
  setBusy(progressIndicator, true);
  registerButton()->setEnabled(false);
  // The job captures this pointer instead of the window, so it touches no widget. The client has
  // to outlive the call.
  ClientFacade* client = &_client;
  // Shared by both lambdas: the job writes the error text before it returns its code, and the
  // completion reads it afterwards.
  auto why = std::make_shared<QString>();
  runServerCall<RegisterWindowController>(
      this,
      [client, record, address, port, why, before = _beforeCall] {
        // Runs before the client is touched, since it may have to wait until the client is ready;
        // the address and port must then be set before the registration uses them.
        if (before) before();
        client->setAddress(address);
        client->setPort(port);
        const int code = client->registerAtDictionary(record);
        // Fetched right after the failure, in the same job, before a later call can replace the
        // text.
        if (code != 0) *why = client->lastErrorText();
        return code;
      },
      [this, why](int code) { registered(code, *why); });
}

void RegisterWindowController::registered(int code, const QString& why) {
  setBusy(progressIndicator, false);
  // The box can be ticked or cleared during the call, so its present state decides, not the one at
  // the start.
  registerButton()->setEnabled(checkButton->isChecked());
  if (code != 0) {
    QString s = text("Register Failed");
    // With the reason "timeout" the note ends in " (timeout)"; without one the brackets are left
    // out. The window stays open with its input for another try.
    if (!why.isEmpty()) s += QStringLiteral(" (%1)").arg(why);
    MyAlert(s);
    return;
  }
  MyAlert(text("Register Success"));
  close();
}

void RegisterWindowController::onPrivacy() {
  auto* w = new PrivacyWindowController(this);
  w->show();
}

void RegisterWindowController::onCheckPrivacy() {
  // Ticking the box during a call must not enable the button; registered looks at the box again
  // when the call ends.
  registerButton()->setEnabled(checkButton->isChecked() && !isBusy(progressIndicator));
}

void RegisterWindowController::onClose() { close(); }

}  // namespace vigil
