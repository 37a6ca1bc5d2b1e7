/*
 * Shows a node's type and name and sends a changed name through the shared device tree source. The
 * request runs on a background queue and its result returns to the main queue, where the tree is
 * told and the window either closes or becomes usable again. The busy flag, touched only on the
 * main side, allows one request at a time.
 */
#include "app/DevNameWindowController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DeviceViewController.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

DevNameWindowController::DevNameWindowController(VXSDevNodeRef item, QWidget* parent)
    : QDialog(parent), _item(std::move(item)) {
  setObjectName(QStringLiteral("DevNameWindowController"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  auto* typeLabel = new FWLabel(this);
  setViewTag(typeLabel, 11);
  auto* nameLabel = new FWLabel(this);
  setViewTag(nameLabel, 12);
  _typeTextField = new QLineEdit(this);
  _typeTextField->setObjectName(QStringLiteral("typeTextField"));
  _typeTextField->setReadOnly(true);
  _nameTextField = new QLineEdit(this);
  _nameTextField->setObjectName(QStringLiteral("nameTextField"));
  _nameTextField->setMaxLength(127);
  _nameTextField->setMinimumWidth(220);
  grid->addWidget(typeLabel, 0, 0);
  grid->addWidget(_typeTextField, 0, 1);
  grid->addWidget(nameLabel, 1, 0);
  grid->addWidget(_nameTextField, 1, 1);
  column->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _cancel = new QPushButton(this);
  setViewTag(_cancel, 14);
  _modify = new QPushButton(this);
  setViewTag(_modify, 13);
  _modify->setObjectName(QStringLiteral("modifyButton"));
  _modify->setDefault(true);
  buttons->addWidget(_cancel);
  buttons->addWidget(_modify);
  column->addLayout(buttons);
  connect(_modify, &QPushButton::clicked, this, [this] { onModifyName(); });
  connect(_cancel, &QPushButton::clicked, this, [this] { onCancel(); });
  // Comes last because it looks up the tagged widgets and fills fields created above.
  windowDidLoad();
}

void DevNameWindowController::windowDidLoad() {
  setWindowTitle(text("Modify The Name"));
  applyTexts(this, {{11, "Type"}, {12, "Name"}, {13, "Modify"}, {14, "Cancel"}});
  // Without an item both fields stay empty, and onModifyName() does nothing.
  if (!_item) return;
  _typeTextField->setText(QString::fromStdString(_item->nodeTypeString()));
  _nameTextField->setText(QString::fromStdString(_item->nodeName));
}

void DevNameWindowController::onModifyName() {
  const QString name = _nameTextField->text().trimmed();
  // A name of spaces alone is empty after trimming and is ignored without a message.
  if (!_item || _busy || name.isEmpty()) return;
  _busy = true;
  _modify->setEnabled(false);
  DeviceTreeSource& src = DeviceTreeSource::shared();
  // The callbacks are copied here, so the background task does not reach into the shared source.
  auto modify = src.modifyName;
  auto renamed = src.renamed;
  VXSDevNodeRef item = _item;
  // The window may be gone before the answer arrives. The pointer then becomes null, and it is
  // tested only on the main queue, where widgets live.
  QPointer<DevNameWindowController> self(this);
  npc::platform::Dispatch::global([self, modify, renamed, item, name] {
    // With no rename function set, -1 takes the same path as a refusal.
    const int r = modify ? modify(*item, name.toStdString()) : -1;
    npc::platform::Dispatch::main([self, renamed, item, name, r] {
      // Comes before the window test, so a successful rename reaches the tree even if the window
      // no longer exists.
      if (r == 0 && renamed) renamed(item->nodeId, name.toStdString());
      if (!self) return;
      self->_busy = false;
      self->_modify->setEnabled(true);
      if (r != 0) return;  // refused: the window stays as it was
      npc::platform::AlertSink::shared().show(QString::fromUtf8("提示"), QString::fromUtf8("修改成功"),
                                              false);
      self->done(1);
    });
  });
}

void DevNameWindowController::onCancel() { done(0); }

}  // namespace vigil
