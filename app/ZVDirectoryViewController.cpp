/*
 * Takes a directory name and, on OK or Return, either hands over to the touch block or adds the
 * directory itself. onOk checks the name first, then the block, then the selected item, and stops
 * at the first that settles the matter. The adding itself is a job given to Dispatch::global.
 * setItem changes no widget, so awakeFromNib has to follow it when the field and button should
 * show the new item.
 */
#include "app/ZVDirectoryViewController.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DeviceViewController.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

ZVDirectoryViewController::ZVDirectoryViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVDirectoryViewController"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(20);
  _nameTextField = new QLineEdit(this);
  _nameTextField->setObjectName(QStringLiteral("nameTextField"));
  _nameTextField->setMaxLength(127);
  _nameTextField->setMinimumHeight(30);
  _okButton = new QPushButton(this);
  _okButton->setObjectName(QStringLiteral("okButton"));
  _okButton->setMinimumHeight(40);
  _okButton->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgb(190, 40, 45); color: white; border: none; border-radius: 5px; }"
      "QPushButton:pressed { background: rgb(150, 30, 35); }"));
  column->addWidget(_nameTextField);
  column->addWidget(_okButton);
  column->addStretch(1);
  connect(_okButton, &QPushButton::clicked, this, [this] { onOk(); });
  connect(_nameTextField, &QLineEdit::returnPressed, this, [this] { onOk(); });
  awakeFromNib();
}

// The constructor runs this while _item is still null, so a new page reads "Add Directory".
void ZVDirectoryViewController::awakeFromNib() {
  _nameTextField->setPlaceholderText(text("Directory Name"));
  if (_item && !_item->nodeName.empty()) {
    _nameTextField->setText(QString::fromStdString(_item->nodeName));
    _okButton->setText(text("Modify The Name"));
  } else {
    _okButton->setText(text("Add Directory"));
  }
}

QString ZVDirectoryViewController::nodeNameString() const { return _nameTextField->text().trimmed(); }

void ZVDirectoryViewController::showNoSelectDirectAlert() {
  npc::platform::AlertSink::shared().show(text("Note"), text("Please Choose a Directory"), false);
}

void ZVDirectoryViewController::onOk() {
  const QString name = nodeNameString();
  if (name.isEmpty()) {
    npc::platform::showAlert(text("The Name Of Directory Can Not Be Empty"));
    return;
  }
  // The block comes before the device check below, so a device can be renamed too.
  if (_item && _touchBlock) {
    _touchBlock(1);
    return;
  }
  if (!_item || _item->isDevice()) {
    showNoSelectDirectAlert();
    return;
  }
  DeviceTreeSource& src = DeviceTreeSource::shared();
  // The functions, the parent id and the name are copied here, so the job needs neither this page
  // nor its item to be alive.
  auto add = src.addDeviceNodeEx;
  auto lastError = src.showLastErrorInfo;
  auto reload = src.reloadTree;
  const uint32_t parent = _item->nodeId;
  npc::platform::Dispatch::global([add, lastError, reload, parent, name] {
    VXSDevNodeItem n;
    n.nodeType = kVXSNodeDirectory;
    n.nodeName = name.toStdString();
    n.parentNodeId = parent;
    // A missing add function counts as failure -1: no reload, and "Add Failed" is shown.
    const int r = add ? add(n) : -1;
    if (r != 0 && lastError) lastError();
    if (r == 0 && reload) reload();
    npc::platform::showAlert(text(r != 0 ? "Add Failed" : "Add Success"));
  });
}

}  // namespace vigil
