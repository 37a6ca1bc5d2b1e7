/*
 * Asks for the old password and, twice, for a new one, and ends with a result code for whoever
 * opened the dialog. It sends nothing itself: onModify compares the two new entries and closes
 * with 1, while onCancel closes with 0.
 */
#include "app/SearchModifyPwdWindowController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Alerts.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

SearchModifyPwdWindowController::SearchModifyPwdWindowController(QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("SearchModifyPwdWindowController"));
  setWindowTitle(text("Modify Password"));
  auto* root = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // The object name lets code outside the class find a field with findChild.
  auto field = [this](const char* name) {
    auto* f = new QLineEdit(this);
    f->setObjectName(QString::fromLatin1(name));
    f->setEchoMode(QLineEdit::Password);
    return f;
  };
  _oldPwdTextField = field("oldPwdTextField");
  _nowPwdTextField = field("nowPwdTextField");
  _fixedPwdTextField = field("fixedPwdTextField");
  form->addRow(text("Old Password"), _oldPwdTextField);
  form->addRow(text("New Password"), _nowPwdTextField);
  form->addRow(text("Confirm Password"), _fixedPwdTextField);
  root->addLayout(form);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(text("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* modify = new QPushButton(text("Modify"), this);
  modify->setObjectName(QStringLiteral("modifyButton"));
  // Enter in a field then presses this button.
  modify->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(modify);
  root->addLayout(buttons);
  connect(modify, &QPushButton::clicked, this, [this] { onModify(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
}

void SearchModifyPwdWindowController::onModify() {
  // The comparison is exact, including case. On a mismatch the dialog stays open with its input
  // kept.
  if (_nowPwdTextField->text() != _fixedPwdTextField->text()) {
    npc::platform::showAlert(text("密码和确认密码不一致"));
    return;
  }
  // 1 equals QDialog::Accepted and 0 equals Rejected, so Escape gives the same result as the
  // cancel button.
  done(1);
}

void SearchModifyPwdWindowController::onCancel() { done(0); }

}  // namespace vigil
