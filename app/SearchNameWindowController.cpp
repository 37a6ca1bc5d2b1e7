/*
 * Builds a small form with the old name, read only, above a field for the new one, and turns its
 * two buttons into the result code of the dialog. The caller sets the item first, then calls
 * windowDidLoad to fill in the old name, then runs the dialog and reads the new name from
 * nameTextField.
 */
#include "app/SearchNameWindowController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

SearchNameWindowController::SearchNameWindowController(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("SearchNameWindowController"));
  setWindowTitle(text("Modify Name"));
  auto* root = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  _oldNameTextField = new QLineEdit(this);
  _oldNameTextField->setObjectName(QStringLiteral("oldNameTextField"));
  _oldNameTextField->setReadOnly(true);
  _nameTextField = new QLineEdit(this);
  _nameTextField->setObjectName(QStringLiteral("nameTextField"));
  form->addRow(text("Old Name"), _oldNameTextField);
  form->addRow(text("New Name"), _nameTextField);
  root->addLayout(form);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(text("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* modify = new QPushButton(text("Modify"), this);
  modify->setObjectName(QStringLiteral("modifyButton"));
  // Return in a field presses Modify, so the keyboard alone can finish the dialog.
  modify->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(modify);
  root->addLayout(buttons);
  connect(modify, &QPushButton::clicked, this, [this] { onModify(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
}

// Reads _item, so setItem has to come first; an item set later stays unseen until this runs again.
void SearchNameWindowController::windowDidLoad() {
  _oldNameTextField->setText(QString::fromStdString(_item.sDevName));
}

void SearchNameWindowController::onModify() { done(1); }
void SearchNameWindowController::onCancel() { done(0); }

}  // namespace vigil
