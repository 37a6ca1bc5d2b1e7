/*
 * Runs a password change from form to result: the constructor builds the form, onModify checks the
 * input and starts a background call, and modified receives the outcome. The busy indicator
 * doubles as the lock against a second request, set in onModify and released in modified. Views
 * are found again by tag, so the numbers given in the constructor must agree with those used
 * later.
 */
#include "app/ZVUserViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/BackgroundCall.h"
#include "app/ClientFacade.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
using npc::platform::ZVServerInfo;

namespace {
// An alert with the message alone.
void Tell(const QString& message) { npc::platform::AlertSink::shared().show({}, message, false); }
}  // namespace

ZVUserViewController::ZVUserViewController(ClientFacade& client, QWidget* parent)
    : ZVBaseViewController(parent), _client(client) {
  setObjectName(QStringLiteral("ZVUserViewController"));
  setAutoFillBackground(true);
  QPalette bg = palette();
  bg.setColor(QPalette::Window, QColor(237, 237, 237));
  setPalette(bg);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(40, 40, 40, 40);
  pwdBox = new QGroupBox(this);
  pwdBox->setMaximumWidth(520);
  auto* form = new QGridLayout(pwdBox);
  form->setContentsMargins(24, 24, 24, 16);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(12);
  // Adds one row and returns its password field. The label gets no text here, only the tag by
  // which awakeFromNib fills it in.
  auto secret = [&](int tag, int row) {
    auto* label = new FWLabel(pwdBox);
    setViewTag(label, tag);
    auto* f = new QLineEdit(pwdBox);
    f->setEchoMode(QLineEdit::Password);
    f->setMaxLength(31);  // the library's password buffer less one
    f->setMinimumWidth(260);
    form->addWidget(label, row, 0, Qt::AlignRight);
    form->addWidget(f, row, 1);
    return f;
  };
  oldPwdTextField = secret(1, 0);
  pwdTextField = secret(2, 1);
  fixedPwdTextField = secret(3, 2);
  progressIndicator = makeBusyIndicator(pwdBox);
  form->addWidget(progressIndicator, 3, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  auto* modify = new QPushButton(pwdBox);
  setViewTag(modify, 4);
  modify->setDefault(true);
  auto* cancel = new QPushButton(pwdBox);
  setViewTag(cancel, 5);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(modify);
  form->addLayout(buttons, 4, 0, 1, 2);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(pwdBox);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  connect(modify, &QPushButton::clicked, this, [this] { onModify(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
  connect(fixedPwdTextField, &QLineEdit::returnPressed, this, [this] { onModify(); });
  // Must come last: it uses pwdBox and looks up the tagged views created above.
  awakeFromNib();
}

void ZVUserViewController::awakeFromNib() {
  pwdBox->setTitle(text("Modify Password"));
  applyTexts(this, {{1, "Old Password"},
                    {2, "New Password"},
                    {3, "Confirm Password"},
                    {4, "Modify"},
                    {5, "Cancel"}});
}

void ZVUserViewController::onCancel() {
  for (QLineEdit* f : {oldPwdTextField, pwdTextField, fixedPwdTextField}) f->clear();
}

void ZVUserViewController::onModify() {
  // Disabling the button is not enough, because Return in the last field also leads here.
  if (isBusy(progressIndicator)) return;
  const QString oldPwd = oldPwdTextField->text();
  const QString newPwd = pwdTextField->text();
  if (oldPwd.isEmpty() || newPwd.isEmpty()) return Tell(text("The Password Can Not Be Empty"));
  // An empty confirmation needs no check of its own: the new password is not empty here, so the
  // two differ.
  if (newPwd != fixedPwdTextField->text()) return Tell(text("Two Password differ"));
  auto* modify = qobject_cast<QPushButton*>(viewWithTag(this, 4));
  setBusy(progressIndicator, true);
  if (modify != nullptr) modify->setEnabled(false);
  // The background job gets the client pointer and copies of the texts, so it touches no widget.
  // The client must outlive the call.
  ClientFacade* client = &_client;
  // Both lambdas share these strings: the job writes them and the completion reads them
  // afterwards.
  auto user = std::make_shared<QString>();
  auto why = std::make_shared<QString>();
  runServerCall<ZVUserViewController>(
      this,
      [client, oldPwd, newPwd, user, why] {
        *user = client->user();
        const int code = client->modifyUserPwd(*user, oldPwd, newPwd);
        // Fetched in the same job, right after the failed call; on success it stays empty.
        if (code != 0) *why = client->lastErrorText();
        return code;
      },
      [this, user, newPwd, why](int code) { modified(code, *user, newPwd, *why); });
}

// Takes the account name that the request was sent for, so the comparison with the stored account
// below doesn't depend on who is signed in by now.
void ZVUserViewController::modified(int code, const QString& user, const QString& newPwd,
                                    const QString& why) {
  // Released before the result is examined, so that a failure also leaves the form usable.
  setBusy(progressIndicator, false);
  if (auto* modify = qobject_cast<QPushButton*>(viewWithTag(this, 4))) modify->setEnabled(true);
  if (code != 0) {
    QString s = text("Modify Password Failed");
    if (!why.isEmpty()) s += QStringLiteral(" (%1)").arg(why);
    Tell(s);
    return;
  }
  // A password kept for this account would fail the next automatic login:
  // the new one takes its place.
  if (ZVServerInfo::isSavePassword() && !user.isEmpty() && ZVServerInfo::user() == user)
    ZVServerInfo::setPassword(newPwd);
  // Reached only on success. After a failure the entries stay, so the user can correct them and
  // try again.
  onCancel();
  Tell(text("Modify Password Success"));
}

}  // namespace vigil
