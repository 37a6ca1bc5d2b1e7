/*
 * Asks the server, for the typed account name, either for the registered address or for a reset
 * mail. Both requests follow one path: a busy check, a copy of the name taken from the field, then
 * runServerCall with one function that does the waiting and one that receives the result code.
 * Code 0 leads to a note for the user; other codes go only to stderr. The progress indicator
 * doubles as the state that keeps the two requests from overlapping.
 */
#include "app/ForgetPwdWindowController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <utility>

#include "app/AppIcon.h"
#include "app/BackgroundCall.h"
#include "app/ClientFacade.h"
#include "app/SmallViews.h"
#include "platform/Alerts.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

ForgetPwdWindowController::ForgetPwdWindowController(ClientFacade& client, QWidget* parent,
                     std::function<void()> beforeCall)
    : QWidget(parent, Qt::Window), _client(client), _beforeCall(std::move(beforeCall)) {
  setObjectName(QStringLiteral("ForgetPwdWindowController"));
  // Closing deletes the window, so it must be created with new. A request may still be under way
  // then, so the functions that do the waiting capture the client and copies, not the window.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(appIcon());
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 20, 24, 16);
  auto* row = new QHBoxLayout;
  username = new FWLabel(this);
  userTextField = new QLineEdit(this);
  userTextField->setMaxLength(31);  // the library's account-name buffer less one
  userTextField->setMinimumWidth(240);
  row->addWidget(username);
  row->addWidget(userTextField, 1);
  root->addLayout(row);
  progressIndicator = makeBusyIndicator(this);
  root->addWidget(progressIndicator);
  auto* buttons = new QHBoxLayout;
  queryMail = new QPushButton(this);
  getbackPwd = new QPushButton(this);
  getbackPwd->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(queryMail);
  buttons->addWidget(getbackPwd);
  root->addLayout(buttons);
  connect(queryMail, &QPushButton::clicked, this, [this] { onQueryEmail(); });
  connect(getbackPwd, &QPushButton::clicked, this, [this] { findPassword(); });
  windowDidLoad();
}

void ForgetPwdWindowController::windowDidLoad() {
  setWindowTitle(text("Forgot Password"));
  username->setText(text("UserName"));
  queryMail->setText(text("Query Email"));
  getbackPwd->setText(text("Get Back Password"));
}

// Needs true before a request starts and false first thing in its result, on failure too;
// otherwise both buttons stay disabled and isBusy turns later requests away.
void ForgetPwdWindowController::setRunning(bool on) {
  setBusy(progressIndicator, on);
  queryMail->setEnabled(!on);
  getbackPwd->setEnabled(!on);
}

void ForgetPwdWindowController::onQueryEmail() {
  if (isBusy(progressIndicator)) return;
  const QString user = userTextField->text();
  ClientFacade* client = &_client;
  // Filled by the request and read by the result function; shared ownership keeps the string alive
  // until both are done with it.
  auto email = std::make_shared<QString>();
  setRunning(true);
  runServerCall<ForgetPwdWindowController>(
      this,
      [client, user, email, before = _beforeCall] {
        if (before) before();
        return client->forgetEMailAtUser(user, *email);
      },
      [this, email](int code) {
        setRunning(false);
        if (code != 0) {
          // Nothing is shown: whether an account exists is not told here.
          std::fprintf(stderr, "forgot password: the e-mail query failed with code %d\n", code);
          return;
        }
        // The two-argument arg() fills both places in one pass, so a percent sign in the address
        // is not taken for a placeholder.
        npc::platform::AlertSink::shared().show(
            text("Note"), QStringLiteral("%1:%2").arg(text("Email"), *email), false);
      });
}

void ForgetPwdWindowController::findPassword() {
  if (isBusy(progressIndicator)) return;
  const QString user = userTextField->text();
  ClientFacade* client = &_client;
  setRunning(true);
  runServerCall<ForgetPwdWindowController>(
      this,
      [client, user, before = _beforeCall] {
        if (before) before();
        return client->forgetPasswordToEMailAtUser(user);
      },
      [this](int code) {
        setRunning(false);
        if (code != 0) {
          std::fprintf(stderr, "forgot password: the reset mail could not be sent (code %d)\n",
                       code);
          return;
        }
        npc::platform::AlertSink::shared().show(text("Note"), text("Please Check Mail"), false);
      });
}

}  // namespace vigil
