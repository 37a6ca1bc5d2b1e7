/*
 * Lays out the device form, fills it from a template item and turns the input back into a new
 * item. Whether a touch block is set decides the outcome of OK: with a block the checked item goes
 * to the owner, without one the form sends it to the server itself. The item should be set before
 * updateViews, and for modify mode the block too, because both steer which fields are shown or
 * locked. onOK checks the fields before buildItem reads them, and the template is left unchanged
 * by that.
 */
#include "app/ZVDeviceViewController.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>

#include "app/DeviceViewController.h"
#include "app/SmallViews.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {
constexpr int kRowStep = 45;
constexpr int kLabelHeight = 20;

}  // namespace

// Both ranges include their ends: 34569 gives 2060, while 34570 falls through to 1009. onOK uses
// this only for a new device with connection mode 0; a changed device keeps the vendor copied from
// its item.
int32_t VendorIdForPort(int port, int32_t templateVendor) {
  if (port == 5800) return templateVendor;
  if (port >= 34561 && port <= 34569) return 2060;
  if (port >= 37771 && port <= 37779) return 2020;
  return 1009;
}

ZVDeviceViewController::ZVDeviceViewController(const QRect& frame, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("ZVDeviceViewController"));
  // The size has to be known before viewDidLoad, which ends by placing the rows from width().
  setGeometry(frame);
  viewDidLoad();
}

ZVDeviceViewController::~ZVDeviceViewController() = default;

void ZVDeviceViewController::viewDidLoad() {
  auto label = [this](const char* key) {
    auto* l = new FWLabel(text(key), this);
    return l;
  };
  auto field = [this](const char* name) {
    auto* f = new QLineEdit(this);
    f->setObjectName(QString::fromUtf8(name));
    return f;
  };
  _nameLabel = label("Device Name");
  _nameTextField = field("nameField");
  _typeLabel = label("Device Type");
  _devTypeMatrix = new QWidget(this);
  // The call fills in the two button pointers, which the tab order in placeRows relies on.
  QButtonGroup* typeGroup =
      makeRadioPair(_devTypeMatrix, text("Device"), text("Camera Lens"), &_deviceButton, &_lensButton);
  // idClicked reports user clicks, not setChecked(), so updateViews has to call onTapDevType
  // itself.
  connect(typeGroup, &QButtonGroup::idClicked, this, [this](int) { onTapDevType(); });
  _ipOrZVIDLabel = label("ZVID");
  _ipOrZVIDTextField = field("ipOrZVIDField");
  _portLabel = label("Port");
  _portTextField = field("portField");
  _userNameLabel = label("UserName");
  _userNameTextField = field("userField");
  _passwordLabel = label("Password");
  _passwordTextField = field("passwordField");
  _passwordTextField->setEchoMode(QLineEdit::Password);
  _channelNoOrNumLabel = label("Channel Number");
  _channelNoOrNumTextField = field("channelField");
  _streamLabel = label("Stream Type");
  _streamMatrix = new QWidget(this);
  makeRadioPair(_streamMatrix, text("Main"), text("Sub"), &_mainButton, &_subButton);

  _saveButton = new QPushButton(text("OK"), this);
  _saveButton->setObjectName(QStringLiteral("saveButton"));
  _saveButton->setFlat(true);
  _saveButton->setCursor(Qt::PointingHandCursor);
  _saveButton->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgb(190, 40, 45); border: none; border-radius: 5px; }"
      "QPushButton:pressed { background: rgb(150, 30, 35); }"
      "QPushButton:disabled { background: rgb(200, 160, 160); }"));
  setButtonColor(_saveButton, Qt::white);
  connect(_saveButton, &QPushButton::clicked, this, [this] { onOK(); });
  placeRows();
}

// Rows from the top, 45 apart; without a port row (cloud) the rows below
// move up into its place.
void ZVDeviceViewController::placeRows() {
  const int w = width();
  // Without an item the form is laid out as for a device reached by address, with the port row.
  const bool port = _item == nullptr || _item->iConnMode == 0;
  int y = 45;
  // Controls start at x 150, or right of the widest label where a text is longer.
  int x = 150;
  // The texts of both label variants are measured, so switching between them does not shift the
  // controls. With the margin of 40 and the gap of 12, a text 110 wide moves the controls to 162,
  // while one 80 wide leaves them at 150.
  const QFontMetrics fm = _nameLabel->fontMetrics();
  for (const char* key : {"Device Name", "Device Type", "ZVID", "IP Address", "Port", "UserName",
                          "Password", "Channel Number", "Number Of Channels", "Stream Type"})
    x = std::max(x, 40 + fm.horizontalAdvance(text(key)) + 12);
  auto row = [&](QWidget* l, QWidget* control) {
    // The label spans almost the whole width and lies beneath its control, which was created later
    // and so stacks above it.
    l->setGeometry(40, y, std::max(0, w - 80), kLabelHeight);
    // Starting 2 higher and being 4 taller centres the control on its label. At width 700 and x
    // 150 it is 400 wide; in a narrow form it keeps at least 60.
    control->setGeometry(x, y - 2, std::max(60, w - 150 - x), kLabelHeight + 4);
    y += kRowStep;
  };
  row(_nameLabel, _nameTextField);
  row(_typeLabel, _devTypeMatrix);
  row(_ipOrZVIDLabel, _ipOrZVIDTextField);
  _portLabel->setVisible(port);
  _portTextField->setVisible(port);
  if (port) row(_portLabel, _portTextField);
  row(_userNameLabel, _userNameTextField);
  row(_passwordLabel, _passwordTextField);
  row(_channelNoOrNumLabel, _channelNoOrNumTextField);
  // Remembered before row() moves y on, because the button is placed relative to the stream row.
  // With a port row the stream is at 360 and the button at 415; without one they are at 315 and
  // 370.
  const int streamTop = y;
  row(_streamLabel, _streamMatrix);
  _saveButton->setGeometry(40, streamTop + 55, std::max(0, w - 80), 50);
  // The tab order follows the rows.
  QWidget::setTabOrder(_nameTextField, _deviceButton);
  QWidget::setTabOrder(_deviceButton, _lensButton);
  QWidget::setTabOrder(_lensButton, _ipOrZVIDTextField);
  // The hidden port field is left out of the chain, so the address field leads straight to the
  // user name.
  QWidget::setTabOrder(_ipOrZVIDTextField, port ? _portTextField : _userNameTextField);
  if (port) QWidget::setTabOrder(_portTextField, _userNameTextField);
  QWidget::setTabOrder(_userNameTextField, _passwordTextField);
  QWidget::setTabOrder(_passwordTextField, _channelNoOrNumTextField);
  QWidget::setTabOrder(_channelNoOrNumTextField, _mainButton);
  QWidget::setTabOrder(_mainButton, _subButton);
  QWidget::setTabOrder(_subButton, _saveButton);
}

// The same field holds a channel number for one camera and a channel count for a whole device;
// only its label tells the user which.
void ZVDeviceViewController::onTapDevType() {
  _channelNoOrNumLabel->setText(
      text(_lensButton->isChecked() ? "Channel Number" : "Number Of Channels"));
}

// Does nothing without an item, so setItem must come first. Calling it again discards what the
// user typed.
void ZVDeviceViewController::updateViews() {
  if (!_item) return;
  const VXSDevNodeItem& it = *_item;
  // As in the dialog: anything but a whole device is one camera (an IP camera too).
  const bool lens = it.nodeType != kVXSNodeDvr;
  (lens ? _lensButton : _deviceButton)->setChecked(true);
  onTapDevType();
  _nameTextField->setText(QString::fromStdString(it.nodeName));
  if (it.iConnMode == 2) {
    _ipOrZVIDLabel->setText(text("ZVID"));
    _ipOrZVIDTextField->setText(QString::fromStdString(it.sDeviceId));
    _portTextField->clear();
  } else {
    _ipOrZVIDLabel->setText(text("IP Address"));
    _ipOrZVIDTextField->setText(QString::fromStdString(it.sAddress));
    _portTextField->setText(QString::number(it.iPort));
  }
  _userNameTextField->setText(QString::fromStdString(it.sUserId));
  _passwordTextField->setText(QString::fromStdString(it.sUserPwd));
  // A camera's channel is numbered from 1 on screen and from 0 in the item.
  _channelNoOrNumTextField->setText(QString::number(lens ? it.iChannel + 1 : it.iChannel));
  (it.iStream != 0 ? _mainButton : _subButton)->setChecked(true);
  // A change may not alter the name or the type here, nor the channel count of a whole device. The
  // channel of a camera stays editable.
  const bool modify = inModifyMode();
  _nameTextField->setEnabled(!modify);
  _devTypeMatrix->setEnabled(!modify);
  _channelNoOrNumTextField->setEnabled(!(modify && it.nodeType == kVXSNodeDvr));
  _saveButton->setEnabled(true);
  _adding = false;
  // The item's connection mode decides whether the port row exists, so the rows are placed again.
  placeRows();
}

void ZVDeviceViewController::showNoSelectDirectAlert() {
  npc::platform::AlertSink::shared().show(text("Note"), text("Please Choose a Directory"), false);
}

// Reads the form into a fresh item and leaves the template untouched. It dereferences the template
// without a test, so callers must have ruled out null, as onOK does.
VXSDevNodeRef ZVDeviceViewController::buildItem() const {
  const VXSDevNodeItem& in = *_item;
  auto out = std::make_shared<VXSDevNodeItem>();
  // A new item starts with an empty list of children rather than a null one.
  out->childNodes = std::make_shared<VXSDevNodeArray>();
  out->iConnMode = in.iConnMode;
  out->iVendorId = in.iVendorId;
  out->parentNodeId = in.nodeId;
  out->nodeName = _nameTextField->text().toStdString();
  if (in.iConnMode != 0) {
    // Spaces around the id or address are dropped; the user name and password further down are
    // taken exactly as typed.
    out->sDeviceId = _ipOrZVIDTextField->text().trimmed().toStdString();
  } else {
    out->sAddress = _ipOrZVIDTextField->text().trimmed().toStdString();
    out->iPort = npc::platform::nsIntValue(_portTextField->text());
  }
  out->sUserId = _userNameTextField->text().toStdString();
  out->sUserPwd = _passwordTextField->text().toStdString();
  const bool lens = _lensButton->isChecked();
  const int channel = npc::platform::nsIntValue(_channelNoOrNumTextField->text());
  // Reverses the shift made in updateViews: "3" for a camera is stored as 2, while "8" for a whole
  // device stays 8.
  out->iChannel = lens ? channel - 1 : channel;
  // A change keeps what the node is (the type buttons are locked then).
  out->nodeType = inModifyMode() ? in.nodeType : lens ? kVXSNodeCamera : kVXSNodeDvr;
  out->iStream = _mainButton->isChecked() ? 1 : 0;
  // Set for each new device, and for a change only when the chosen stream differs from the item's.
  out->bIfStream = out->iStream != in.iStream || !inModifyMode();
  npc::LogF(3, "tempItem.bIfStream %d,tempItem.iStream %d _item.iStream %d", out->bIfStream ? 1 : 0,
            out->iStream, in.iStream);
  return out;
}

// Checks the fields and stops at the first that fails, so one alert appears at a time. An empty
// password is accepted.
void ZVDeviceViewController::onOK() {
  auto fail = [](const char* key) { npc::platform::showAlert(text(key)); };
  const bool byAddress = !_item || _item->iConnMode == 0;
  if (_nameTextField->text().trimmed().isEmpty()) return fail("The Device Name Can Not Be Empty");
  if (_ipOrZVIDTextField->text().trimmed().isEmpty())
    return fail(byAddress ? "The IP Can Not Be Empty" : "The ZVID Can Not Be Empty");
  // The port is checked only when the device is reached by address, since its field is hidden
  // otherwise.
  if (byAddress && npc::platform::nsIntValue(_portTextField->text()) <= 0)
    return fail("The Port Can Not Be Empty");
  if (_userNameTextField->text().isEmpty()) return fail("The UserName Can Not Be Empty");
  // Channel counts and camera channels (shown from 1) both start at 1.
  if (_channelNoOrNumTextField->text().trimmed().isEmpty() ||
      npc::platform::nsIntValue(_channelNoOrNumTextField->text()) < 1)
    return fail("The Channel Can Not Be Empty");
  // This has to precede buildItem, which needs the template.
  if (!_item) {
    showNoSelectDirectAlert();
    return;
  }
  // Stored before the block is called, because the owner fetches the result through outputItem()
  // from inside it.
  _outputItem = buildItem();
  if (inModifyMode()) {
    _touchBlock(1);
    return;
  }
  VXSDevNodeRef item = _outputItem;
  // The port picks the vendor only for address connections: a new device on port 37777 gets 2020
  // whatever the template held. The pointer is shared with _outputItem, so the new vendor is
  // visible there too.
  if (item->iConnMode == 0) item->iVendorId = VendorIdForPort(item->iPort, item->iVendorId);
  add(item);
}

// Sends a new device from the background queue. The flag and the disabled button stay in place
// until the answer is back on the main queue.
void ZVDeviceViewController::add(VXSDevNodeRef item) {
  if (_adding) return;  // one add at a time
  _adding = true;
  _saveButton->setEnabled(false);
  DeviceTreeSource& src = DeviceTreeSource::shared();
  auto addNode = src.addDeviceNodeEx;
  auto lastError = src.showLastErrorInfo;
  auto reload = src.reloadTree;
  QPointer<ZVDeviceViewController> self(this);
  npc::platform::Dispatch::global([self, addNode, lastError, reload, item] {
    // With no add callback the result is -1, which takes the failure path.
    const int r = addNode ? addNode(*item) : -1;
    // The error details are asked for directly after the failed call, before the general failure
    // alert is queued.
    if (r != 0 && lastError) lastError();
    if (r == 0 && reload) reload();
    npc::platform::Dispatch::main([self, r] {
      // Shown before the form is tested, so the user learns the result even if the form has been
      // destroyed meanwhile.
      npc::platform::AlertSink::shared().show(text("Note"), text(r != 0 ? "Addd Failed" : "Add Success"),
                                              false);
      if (!self) return;
      // Reset after failure as well, so the user can correct the input and try again.
      self->_adding = false;
      self->_saveButton->setEnabled(true);
      if (r == 0) self->hide();  // off the page; the tab keeps the form
    });
  });
}

}  // namespace vigil
