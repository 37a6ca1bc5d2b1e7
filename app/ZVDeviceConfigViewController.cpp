/*
 * Runs the menu of node actions beside an area that shows one page at a time. Each action first
 * moves the marker to its entry and empties the area, then reads the node selected in the tree and
 * either shows a page or asks for confirmation. Calls that may take long run on a background queue
 * and come back to the main queue before widgets are touched. Emptying the area raises a
 * generation counter, and the parameter and log queries compare it on return, so an answer that
 * belongs to an earlier choice is dropped. The callbacks are copied out of the shared
 * DeviceTreeSource before the background work starts.
 */
#include "app/ZVDeviceConfigViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DeviceConfigPages.h"
#include "app/DeviceViewController.h"
#include "app/PageHost.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "app/ZVDeviceViewController.h"
#include "app/ZVDirectoryViewController.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {
// The entry markers: "d9.png" marks the chosen entry, "d10.png" the others.
QPixmap Marker(bool chosen) {
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(chosen ? QColor(190, 40, 45) : QColor(190, 190, 190));
  // An 8 pixel dot inside the 12 pixel square leaves a margin of 2 on each side.
  p.drawEllipse(2, 2, 8, 8);
  return pm;
}

void SetMarker(QLabel* l, bool chosen) {
  l->setPixmap(Marker(chosen));
  // The pixmap is drawn in code, so the image name is kept as a property from which the marker's
  // state can be read back.
  l->setProperty("image", chosen ? QStringLiteral("d9.png") : QStringLiteral("d10.png"));
}

void NoteWithOk(const QString& informative) {
  npc::platform::AlertSink::shared().show(text("Note"), informative, false);
}
}  // namespace

ZVDeviceConfigViewController::ZVDeviceConfigViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVDeviceConfigViewController"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* column = new ColorWhiteView(this);
  column->setFixedWidth(220);
  auto* entries = new QVBoxLayout(column);
  entries->setContentsMargins(10, 20, 10, 20);
  entries->setSpacing(6);
  // This array, the actions below and the texts at the end of the constructor share one order:
  // index i belongs to tag 10 + i. Moving an entry means moving it in all three.
  QLabel** markers[] = {&_paramIconImageView, &_nameIconImageView, &_alertIconImageView,
                        &_alertInfoIconImageView, &_deleteIconImageView};
  void (ZVDeviceConfigViewController::*actions[])() = {
      &ZVDeviceConfigViewController::onModifyParams, &ZVDeviceConfigViewController::onModifyName,
      &ZVDeviceConfigViewController::onConfigAlert, &ZVDeviceConfigViewController::onShowAlertInfo,
      &ZVDeviceConfigViewController::onDeleteNode};
  QFont font;
  font.setPixelSize(12);
  for (int i = 0; i < 5; ++i) {
    auto* line = new QHBoxLayout;
    auto* marker = new QLabel(column);
    marker->setFixedSize(12, 12);
    SetMarker(marker, false);
    *markers[i] = marker;
    auto* b = new QPushButton(column);
    b->setFlat(true);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 6px; }"));
    setViewTag(b, 10 + i);
    connect(b, &QPushButton::clicked, this, actions[i]);
    _entries.push_back(b);
    line->addWidget(marker);
    line->addWidget(b, 1);
    entries->addLayout(line);
  }
  entries->addStretch(1);
  row->addWidget(column);
  _rightLayoutView = new PageHost(this);
  _rightLayoutView->setObjectName(QStringLiteral("configRightLayoutView"));
  row->addWidget(_rightLayoutView, 1);
  // The bar is a child of the page but in no layout, so onShowAlertInfo has to place it by hand.
  _waitProcess = new QProgressBar(this);
  _waitProcess->setRange(0, 0);  // busy
  _waitProcess->setFixedSize(160, 16);
  _waitProcess->hide();
  applyTexts(this, {{10, "Modify Connect Param"},
                    {11, "Modify The Name"},
                    {12, "Set Alarm and Defence"},
                    {13, "Alarm Logging"},
                    {14, "Delete"}});
}

ZVDeviceConfigViewController::~ZVDeviceConfigViewController() = default;

// Turns a tag into an index: 12 gives the third button, while 9 or 15 falls outside the list and
// gives null.
QPushButton* ZVDeviceConfigViewController::entry(int tag) const {
  const int i = tag - 10;
  return i >= 0 && i < static_cast<int>(_entries.size()) ? _entries[static_cast<size_t>(i)] : nullptr;
}

// Null when no tree has been set, as well as when the tree has no current item; callers treat both
// as nothing selected.
VXSDevNodeRef ZVDeviceConfigViewController::currentNodeItem() const {
  return _deviceViewController != nullptr ? _deviceViewController->currentItem() : nullptr;
}

void ZVDeviceConfigViewController::removeSubviews() {
  // Counting up here makes each query already under way outdated. A query must therefore take its
  // copy of the number after this call: if it took 3 and another entry is chosen, the number is 4
  // and the answer is dropped.
  ++_generation;
  static_cast<PageHost*>(_rightLayoutView)->removeAllPages();
}

QWidget* ZVDeviceConfigViewController::shownPage() const {
  return static_cast<PageHost*>(_rightLayoutView)->shownPage();
}

void ZVDeviceConfigViewController::showPage(QWidget* page) {
  static_cast<PageHost*>(_rightLayoutView)->showPage(page);
}

void ZVDeviceConfigViewController::resetSelectImageViewIcon(QLabel* marker) {
  // The old marker is cleared before the new one is set. In the other order, choosing the same
  // entry twice would leave it unmarked.
  if (_selectImageView != nullptr) SetMarker(_selectImageView, false);
  SetMarker(marker, true);
  _selectImageView = marker;
}

void ZVDeviceConfigViewController::showNoSelectDeviceOrDVRChildNodeAlert() {
  NoteWithOk(text("Please choose the device(except the channel of DVR)"));
}

void ZVDeviceConfigViewController::showNoSelectAlert() {
  NoteWithOk(text("Please First Choose One Directory or Device"));
}

void ZVDeviceConfigViewController::onModifyParams() {
  // The marker moves before the selection is checked, so the entry stays marked even when only the
  // alert appears.
  resetSelectImageViewIcon(_paramIconImageView);
  removeSubviews();
  VXSDevNodeRef current = currentNodeItem();
  if (!current || !current->isDevice()) {
    showNoSelectDeviceOrDVRChildNodeAlert();
    return;
  }
  // The query and the form work on a copy, so the item held by the tree is not handed to the
  // background queue.
  auto node = std::make_shared<VXSDevNodeItem>(*current);
  DeviceTreeSource& src = DeviceTreeSource::shared();
  auto query = src.queryDeviceNodeInfo;
  auto modify = src.modifyDeviceConnectParam;
  auto reload = src.reloadTree;
  // The page may be destroyed while the server answers. The guarded pointer then becomes null, and
  // it is tested only on the main queue, where widgets live.
  QPointer<ZVDeviceConfigViewController> self(this);
  const uint64_t generation = _generation;
  // The query asks the server: off the main thread; the form comes when it answered.
  npc::platform::Dispatch::global([self, query, modify, reload, node, generation] {
    // Without a query callback the result is -1 and is handled like a refusal.
    const int r = query ? query(*node) : -1;
    npc::platform::Dispatch::main([self, modify, reload, node, generation, r] {
      // The null test has to come first, since the generation is read through the pointer. A
      // failed query leaves the area empty.
      if (!self || r != 0 || self->_generation != generation) return;
      auto* form = new ZVDeviceViewController(self->_rightLayoutView->rect(), nullptr);
      PageHost::setOneUse(form);
      form->setItem(node);
      QPointer<ZVDeviceViewController> f(form);
      // The block must be set before updateViews, because its presence is what puts the form in
      // modify mode and locks the name and type. The form stores its output item before it calls
      // the block, so outputItem() is current here.
      form->setTouchBlock([f, modify, reload, node](int) {
        if (!f) return;
        VXSDevNodeRef changed = f->outputItem();
        npc::platform::Dispatch::global([modify, reload, node, changed] {
          const int code = modify ? modify(*node, *changed) : -1;
          // The tree is reloaded only after the change was accepted, and still on the background
          // queue.
          if (code == 0 && reload) reload();
          npc::platform::showAlert(text(code != 0 ? "Modify Failed" : "Modify Success"));
        });
      });
      form->updateViews();
      static_cast<PageHost*>(self->_rightLayoutView)->showPage(form, true);
    });
  });
}

// Renames the node that was selected when the page opened: the block keeps that node, so a later
// selection in the tree does not redirect the change. Directories are accepted here as well as
// devices.
void ZVDeviceConfigViewController::onModifyName() {
  resetSelectImageViewIcon(_nameIconImageView);
  removeSubviews();
  VXSDevNodeRef current = currentNodeItem();
  if (!current) {
    showNoSelectAlert();
    return;
  }
  auto* page = new ZVDirectoryViewController(nullptr);
  PageHost::setOneUse(page);
  page->setItem(current);
  page->awakeFromNib();
  QPointer<ZVDirectoryViewController> p(page);
  page->setTouchBlock([p, current](int) {
    if (!p) return;
    const std::string name = p->nodeNameString().toStdString();
    // The button stays disabled until the answer arrives, so one page cannot send two renames at
    // once.
    p->okButton()->setEnabled(false);
    DeviceTreeSource& src = DeviceTreeSource::shared();
    auto modify = src.modifyName;
    auto renamed = src.renamed;
    npc::platform::Dispatch::global([p, modify, renamed, current, name] {
      const int r = modify ? modify(*current, name) : -1;
      npc::platform::Dispatch::main([p, renamed, current, name, r] {
        // Only the button depends on the page still being there. The result is applied to the node
        // even if the user has moved on, and the name changes only after success.
        if (p) p->okButton()->setEnabled(true);
        if (r != 0) return;  // refused: nothing changes
        NoteWithOk(text("Modify Success"));
        current->nodeName = name;
        if (renamed) renamed(current->nodeId, name);
      });
    });
  });
  showPage(page);
}

void ZVDeviceConfigViewController::onConfigAlert() {
  resetSelectImageViewIcon(_alertIconImageView);
  removeSubviews();
  // The page is built once, with the tree known at that moment, and the same widget is shown again
  // on later visits. Unlike the other pages it is not marked for one use.
  if (_vc == nullptr) _vc = MakeAlarmSettingsPage(_deviceViewController, _rightLayoutView);
  showPage(_vc);
}

void ZVDeviceConfigViewController::onShowAlertInfo() {
  resetSelectImageViewIcon(_alertInfoIconImageView);
  removeSubviews();
  // Centred across the page: at a width of 1000 the 160 wide bar starts at x 420.
  _waitProcess->move((width() - _waitProcess->width()) / 2, height() / 2);
  _waitProcess->show();
  _waitProcess->raise();
  QPointer<ZVDeviceConfigViewController> self(this);
  const uint64_t generation = _generation;
  auto query = DeviceTreeSource::shared().armQueryArmLog;
  npc::platform::Dispatch::global([self, query, generation] {
    // The list is shared so that the background query can fill it and the main queue can read it
    // afterwards. Without a query callback it stays empty and the log page appears with no rows.
    auto entries = std::make_shared<std::vector<VXSDeviceAlarmRecordItem>>();
    if (query) query(*entries);
    npc::platform::Dispatch::main([self, entries, generation] {
      if (!self) return;
      // Hidden before the generation test, so that an outdated answer still takes the bar away.
      self->_waitProcess->hide();
      if (self->_generation != generation) return;  // another entry was chosen meanwhile
      QWidget* page = MakeAlarmLogPage(*entries, nullptr);
      PageHost::setOneUse(page);
      self->showPage(page);
    });
  });
}

// Deletes the selected node after a confirmation. The node reference is captured by the queued
// work, which keeps the item alive until its id has been reported.
void ZVDeviceConfigViewController::onDeleteNode() {
  resetSelectImageViewIcon(_deleteIconImageView);
  removeSubviews();
  VXSDevNodeRef node = currentNodeItem();
  if (!node) {
    showNoSelectAlert();
    return;
  }
  QMessageBox box(this);
  // Node names are free text; as plain text, a name containing markup is shown literally.
  box.setTextFormat(Qt::PlainText);
  box.setText(text("Note"));
  // The three values go in with one arg() call, so a name that itself contains "%3" is not taken
  // for a placeholder. A node called Gate gives "Device:Gate," followed by the question, in the
  // texts of the current language.
  box.setInformativeText(QStringLiteral("%1:%2,%3")
                             .arg(text("Device"), QString::fromStdString(node->nodeName),
                                  text("Are You Sure Delete the Node")));
  QPushButton* cancel = box.addButton(text("Cancel"), QMessageBox::RejectRole);
  QPushButton* del = box.addButton(text("Delete"), QMessageBox::AcceptRole);
  del->setObjectName(QStringLiteral("deleteButton"));
  // Pressing Enter at once cancels instead of deleting.
  box.setDefaultButton(cancel);
  npc::platform::DialogRunner::shared().run(box);
  // Compared with the delete button itself, so closing the box in another way counts as a cancel.
  if (box.clickedButton() != del) return;
  DeviceTreeSource& src = DeviceTreeSource::shared();
  auto remove = src.deleteDeviceNode;
  auto deleted = src.deleted;
  npc::platform::Dispatch::global([remove, deleted, node] {
    const int r = remove ? remove(*node) : -1;
    npc::platform::showAlert(text(r != 0 ? "Delete Failed" : "Delete Success"));
    // The listener is told on the main queue, and only when the server side removal succeeded.
    if (r == 0 && deleted) npc::platform::Dispatch::main([deleted, node] { deleted(node->nodeId); });
  });
}

}  // namespace vigil
