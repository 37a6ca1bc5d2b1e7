/*
 * Builds a small modal dialog that asks for one directory name and closes with 1 for Add or 0 for
 * Cancel. The caller runs it and then reads the text field, so the dialog object must outlive its
 * run.
 */
#include "app/DirNameWindowController.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/SmallViews.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

DirNameWindowController::DirNameWindowController(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("DirNameWindowController"));
  setWindowTitle(text("Add Directory"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new FWLabel(text("Directory Name"), this));
  _nameTextField = new QLineEdit(this);
  _nameTextField->setObjectName(QStringLiteral("nameTextField"));
  _nameTextField->setMaxLength(127);
  _nameTextField->setMinimumWidth(220);
  row->addWidget(_nameTextField, 1);
  column->addLayout(row);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(text("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* add = new QPushButton(text("Add"), this);
  add->setObjectName(QStringLiteral("addButton"));
  // Lets Enter in the text field act as a click on Add.
  add->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(add);
  column->addLayout(buttons);
  connect(add, &QPushButton::clicked, this, [this] { onAddDir(); });
  connect(cancel, &QPushButton::clicked, this, [this] { onCancel(); });
}

void DirNameWindowController::onAddDir() {
  // A blank name leaves the dialog open. The trimmed text serves only for this test; the field
  // keeps its outer spaces, so the reader has to trim again.
  if (_nameTextField->text().trimmed().isEmpty()) return;
  done(1);
}

void DirNameWindowController::onCancel() { done(0); }

}  // namespace vigil
