/*
 * Builds and runs a form for a device's connection, with one page for an IP address and one for a
 * cloud id, and turns the entries into a node item. The constructor only lays out widgets.
 * windowDidLoad() then fills in texts, protocols and values, so the add flag and the device type
 * must be set before it. The radio handlers choose the page and the channel wording, onOK() checks
 * the visible page, and outputItem() builds the result from that same page.
 */
#include "app/DevInfoWindowController.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::nsIntValue;
using npc::platform::text;

// The order matters, because windowDidLoad() adds these rows to the combo box in turn, so a table
// index is also a combo row.
const std::vector<ProtocolRow>& ProtocolList() {
  static const std::vector<ProtocolRow> rows = {
      {"xiongmaitech", 2060},      {"guang zhou qi huang", 2140}, {"rayssharp", 2150},
      {"hbecctv", 2050},           {"ZV Stream Protocol", 1009},  {"qihan", 2170},
      {"rodakin", 1004},           {"HZDH", 2020},                {"HZZL", 2190},
      {"GZJK", 2160},              {"TBQS", 1007},
  };
  return rows;
}

namespace {
// Makes a label without text. The tag is what initName() later uses to find it, so the tags here
// and there must agree.
QLabel* TaggedLabel(int tag, QWidget* parent) {
  auto* l = new FWLabel(parent);
  setViewTag(l, tag);
  return l;
}

QLineEdit* Field(const char* name, QWidget* parent, bool secret = false) {
  auto* f = new QLineEdit(parent);
  f->setObjectName(QString::fromUtf8(name));
  f->setMinimumWidth(220);
  if (secret) f->setEchoMode(QLineEdit::Password);
  return f;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Leaves the labels and buttons without their texts and the fields empty until windowDidLoad()
// runs. The item is shared with the opener, and the form reads from it without writing its fields.
DevInfoWindowController::DevInfoWindowController(VXSDevNodeRef item, QWidget* parent)
    : QDialog(parent), _item(std::move(item)) {
  setObjectName(QStringLiteral("DevInfoWindowController"));
  setModal(true);
  auto* root = new QVBoxLayout(this);
  auto* top = new QGridLayout;
  int row = 0;
  // Puts a tagged label and its control on the next grid row. It captures the local row counter by
  // reference, so it is only usable inside this constructor.
  auto addRow = [&](int tag, QWidget* control) {
    top->addWidget(TaggedLabel(tag, this), row, 0);
    top->addWidget(control, row, 1);
    ++row;
  };
  _devNameTextField = Field("devNameTextField", this);
  addRow(1, _devNameTextField);
  _devType = new QWidget(this);
  // The same order as the tab's form: the whole device first.
  QButtonGroup* typeGroup = makeRadioPair(_devType, {}, {}, &_deviceButton, &_lensButton);
  // buttonClicked fires for user clicks and not for setChecked(), which is why windowDidLoad()
  // calls both handlers itself after setting the buttons.
  connect(typeGroup, &QButtonGroup::buttonClicked, this, [this] { onTapDevType(); });
  addRow(2, _devType);
  _connType = new QWidget(this);
  QButtonGroup* connGroup = makeRadioPair(_connType, {}, {}, &_ipButton, &_cloudButton);
  connect(connGroup, &QButtonGroup::buttonClicked, this, [this] { onTapConnType(); });
  addRow(3, _connType);
  _protocolComboBox = new QComboBox(this);
  _protocolComboBox->setObjectName(QStringLiteral("protocolComboBox"));
  addRow(4, _protocolComboBox);
  // Holds devId between windowDidLoad() and outputItem(). The add form without an item never fills
  // it, so the id then comes out empty.
  _devIdTextField = Field("devIdTextField", this);
  _devIdTextField->hide();  // carried through, not edited
  root->addLayout(top);

  // The IP page.
  _deviceView = new QWidget(this);
  auto* ip = new QGridLayout(_deviceView);
  ip->setContentsMargins(0, 0, 0, 0);
  _deviceIPTextField = Field("deviceIPTextField", _deviceView);
  _devicePortTextField = Field("devicePortTextField", _deviceView);
  _deviceUserTextField = Field("deviceUserTextField", _deviceView);
  _devicePwdTextField = Field("devicePwdTextField", _deviceView, true);
  _deviceChannelTextField = Field("deviceChannelTextField", _deviceView);
  _deviceBitrateTextField = Field("deviceBitrateTextField", _deviceView);
  // Made ahead of the loop and kept as a member because onTapDevType() rewords it. The loop places
  // this label at row 4 in place of a new one.
  _deviceChannelLabel = TaggedLabel(9, _deviceView);
  QWidget* ipFields[] = {_deviceIPTextField,      _devicePortTextField,   _deviceUserTextField,
                         _devicePwdTextField,     _deviceChannelTextField, _deviceBitrateTextField};
  // Runs parallel to ipFields: entry i labels field i, so both arrays and the loop bound must
  // change together.
  const int ipTags[] = {5, 6, 7, 8, 9, 10};
  for (int i = 0; i < 6; ++i) {
    ip->addWidget(i == 4 ? _deviceChannelLabel : TaggedLabel(ipTags[i], _deviceView), i, 0);
    ip->addWidget(ipFields[i], i, 1);
  }
  // The cloud page.
  _p2pView = new QWidget(this);
  auto* p2p = new QGridLayout(_p2pView);
  p2p->setContentsMargins(0, 0, 0, 0);
  _p2pzvidTextField = Field("p2pzvidTextField", _p2pView);
  _p2pUserTextFiled = Field("p2pUserTextFiled", _p2pView);
  _p2pPwdTextField = Field("p2pPwdTextField", _p2pView, true);
  _p2pChannelTextField = Field("p2pChannelTextField", _p2pView);
  _p2pBitrateTextField = Field("p2pBitrateTextField", _p2pView);
  // The cloud page's counterpart of the channel label, placed by the loop below at row 3.
  _p2pChannelLabel = TaggedLabel(23, _p2pView);
  QWidget* p2pFields[] = {_p2pzvidTextField, _p2pUserTextFiled, _p2pPwdTextField,
                          _p2pChannelTextField, _p2pBitrateTextField};
  const int p2pTags[] = {20, 21, 22, 23, 24};
  for (int i = 0; i < 5; ++i) {
    p2p->addWidget(i == 3 ? _p2pChannelLabel : TaggedLabel(p2pTags[i], _p2pView), i, 0);
    p2p->addWidget(p2pFields[i], i, 1);
  }
  // One page shows at a time, but the hidden one keeps its entries, so switching the connect mode
  // back and forth loses nothing typed.
  _pages = new QStackedWidget(this);
  _pages->addWidget(_deviceView);
  _pages->addWidget(_p2pView);
  root->addWidget(_pages);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _cancel = new QPushButton(this);
  _cancel->setObjectName(QStringLiteral("cancelButton"));
  _okButton = new QPushButton(this);
  _okButton->setObjectName(QStringLiteral("okButton"));
  _okButton->setDefault(true);
  buttons->addWidget(_cancel);
  buttons->addWidget(_okButton);
  root->addLayout(buttons);
  connect(_okButton, &QPushButton::clicked, this, [this] { onOK(); });
  connect(_cancel, &QPushButton::clicked, this, [this] { onCancel(); });
}

DevInfoWindowController::~DevInfoWindowController() = default;

// Sets the texts that stay the same in all modes. Tags 9 and 23 get a first wording here which
// onTapDevType() replaces, so this must run before that handler.
void DevInfoWindowController::initName() {
  _cancel->setText(text("Cancel"));
  applyTexts(this, {{1, "Device Name"},
                    {2, "Device Type"},
                    {3, "Connect Mode"},
                    {4, "Protocol"},
                    {5, "IP Address"},
                    {6, "Port"},
                    {7, "UserName"},
                    {8, "Password"},
                    {9, "Channel Number"},
                    {10, "Stream Type"},
                    {20, "ZVID"},
                    {21, "UserName"},
                    {22, "Password"},
                    {23, "Number Of Channels"},
                    {24, "Stream Type"}});
  _lensButton->setText(text("Camera Lens"));
  _deviceButton->setText(text("Device"));
  _ipButton->setText(text("IP"));
  _cloudButton->setText(text("Cloud"));
}

int32_t DevInfoWindowController::vendorIdForIndex(int index) {
  const auto& rows = ProtocolList();
  return index >= 0 && static_cast<size_t>(index) < rows.size() ? rows[static_cast<size_t>(index)].vendorId
                                                                : 0;
}

// Searches the table from the top and returns the first match: 2050 gives row 3, and an id not in
// the table gives -1.
int DevInfoWindowController::indexForVendorId(int32_t vendorId) {
  const auto& rows = ProtocolList();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].vendorId == vendorId) return static_cast<int>(i);
  return -1;
}

// Searches the combo box, not the table, so it also finds the extra row that windowDidLoad() adds
// for an unlisted vendor. Without a match, as before the box is filled, it falls back to row 0.
int DevInfoWindowController::indexForDeviceItem(const VXSDevNodeItem& item) const {
  const int i = _protocolComboBox->findData(item.iVendorId);
  return i >= 0 ? i : 0;
}

void DevInfoWindowController::windowDidLoad() {
  // A second run would add every protocol again and overwrite what the user has typed.
  if (_loaded) return;
  _loaded = true;
  initName();
  // Name, type, connect mode and protocol are open when adding. When an existing device is changed
  // they are locked, and only the fields of its page can be edited.
  const bool free = !_item || _isAddAction;
  _devNameTextField->setReadOnly(!free);
  _devType->setEnabled(free);
  _connType->setEnabled(free);
  _protocolComboBox->setEnabled(free);
  for (const ProtocolRow& r : ProtocolList())
    _protocolComboBox->addItem(text(r.key), r.vendorId);
  // A device of a vendor outside the list keeps its vendor: a row of its own.
  if (_item && indexForVendorId(_item->iVendorId) < 0)
    _protocolComboBox->addItem(text("Vendor %1").arg(_item->iVendorId), _item->iVendorId);
  // With no item the form starts from defaults: IP unless the type asks for Cloud, a whole device,
  // and no protocol. It returns early because everything below reads the item.
  if (!_item) {
    setWindowTitle(text("Add Camera"));
    _okButton->setText(text("Add"));
    (_addDeviceType == 1 ? _cloudButton : _ipButton)->setChecked(true);
    // Replaces the state set above: types 1 and 2 have already fixed the mode, so the user may not
    // switch it.
    _connType->setEnabled(_addDeviceType != 1 && _addDeviceType != 2);
    _deviceButton->setChecked(true);
    // Must follow the addItem() calls, since a combo box selects its first row as soon as it gets
    // one. onOK() refuses the form while the index is still -1.
    _protocolComboBox->setCurrentIndex(-1);  // an add names its protocol
    _devicePortTextField->setText(QStringLiteral("5800"));
    _deviceBitrateTextField->setText(QStringLiteral("1"));
    _p2pBitrateTextField->setText(QStringLiteral("1"));
    _deviceUserTextField->setText(QStringLiteral("admin"));
    _p2pUserTextFiled->setText(QStringLiteral("admin"));
    onTapConnType();
    onTapDevType();
    return;
  }
  const VXSDevNodeItem& it = *_item;
  setWindowTitle(text("Modify Connect Param"));
  _okButton->setText(text("Modify"));
  _devIdTextField->setText(Text(it.devId));
  _devNameTextField->setText(Text(it.nodeName));
  (it.nodeType == kVXSNodeDvr ? _deviceButton : _lensButton)->setChecked(true);
  (it.iConnMode == 2 ? _cloudButton : _ipButton)->setChecked(true);
  // The checked buttons alone change neither the page nor _connTypeValue, so both handlers are run
  // by hand.
  onTapConnType();
  onTapDevType();
  _protocolComboBox->setCurrentIndex(indexForDeviceItem(it));
  // A camera's channel is numbered from 1 on screen and from 0 in the item.
  const QString channel = QString::number(it.nodeType == kVXSNodeDvr ? it.iChannel : it.iChannel + 1);
  const QString stream = QString::number(it.iStream);
  // Both pages receive the user, password, channel and stream, so a switch of connect mode shows
  // the same values on the other page.
  _p2pzvidTextField->setText(Text(it.sDeviceId));
  _p2pUserTextFiled->setText(Text(it.sUserId));
  _p2pPwdTextField->setText(Text(it.sUserPwd));
  _p2pChannelTextField->setText(channel);
  _p2pBitrateTextField->setText(stream);
  _deviceIPTextField->setText(Text(it.sAddress));
  _devicePortTextField->setText(QString::number(it.iPort));
  _deviceUserTextField->setText(Text(it.sUserId));
  _devicePwdTextField->setText(Text(it.sUserPwd));
  _deviceChannelTextField->setText(channel);
  _deviceBitrateTextField->setText(stream);
  (it.iConnMode == 2 ? _p2pzvidTextField : _deviceIPTextField)->setFocus();
}

// The same field means a count for a whole device and a single channel's number for a camera, so
// both pages' labels follow the type button.
void DevInfoWindowController::onTapDevType() {
  _devTypeValue = text(_deviceButton->isChecked() ? "Number Of Channels" : "Channel Number");
  _p2pChannelLabel->setText(_devTypeValue);
  _deviceChannelLabel->setText(_devTypeValue);
}

// Stores the mode as well as showing its page. onOK() and outputItem() read the stored flag, not
// the buttons, so code that checks a button must call this too.
void DevInfoWindowController::onTapConnType() {
  _connTypeValue = _cloudButton->isChecked();
  _pages->setCurrentWidget(_connTypeValue ? _p2pView : _deviceView);
}

// Reads the id stored with the row rather than the table, so the extra row of an unlisted vendor
// works as well. With nothing selected the item's own vendor is kept, or 0 without an item.
int32_t DevInfoWindowController::selectedVendorId() const {
  const int i = _protocolComboBox->currentIndex();
  if (i < 0) return _item ? _item->iVendorId : 0;
  return _protocolComboBox->itemData(i).toInt();
}

// Checks run in order and the first failure shows its message and leaves the dialog open, so one
// message appears per click. Only the page in use is checked. When all pass, the dialog ends with
// 1.
void DevInfoWindowController::onOK() {
  auto fail = [](const char* key) { npc::platform::showAlert(text(key)); };
  const bool cloud = _connTypeValue;
  QLineEdit* user = cloud ? _p2pUserTextFiled : _deviceUserTextField;
  QLineEdit* channel = cloud ? _p2pChannelTextField : _deviceChannelTextField;
  if (_devNameTextField->text().trimmed().isEmpty()) return fail("The Device Name Can Not Be Empty");
  if (cloud && _p2pzvidTextField->text().trimmed().isEmpty()) return fail("The ZVID Can Not Be Empty");
  if (!cloud && _deviceIPTextField->text().trimmed().isEmpty()) return fail("The IP Can Not Be Empty");
  if (user->text().isEmpty()) return fail("The UserName Can Not Be Empty");
  // The user counts from 1 in both meanings of the field, so 0 is refused. This also keeps a
  // camera's stored channel, which is one lower, from going negative.
  if (channel->text().trimmed().isEmpty() || nsIntValue(channel->text()) < 1)
    return fail("The Channel Number Can Not Be Empty");
  // For a found device, iChannel is its channel count: with 4 channels, an entry of 4 passes and 5
  // is refused.
  if (_isAddAction && _item && nsIntValue(channel->text()) > _item->iChannel)
    return fail("The Channel Number Can Not Be Greater Than The Channels of Device");
  if (_protocolComboBox->currentIndex() < 0) return fail("Please Choose the Protocol");
  done(1);
}

void DevInfoWindowController::onCancel() { done(0); }

// Starts from a copy of the item, or a new one, and lays the form's values over it. Fields the
// form does not show keep what the copy holds, and on the unused page's side the old address or
// cloud id stays. It does no checks, so it is meant to be read after onOK() has accepted the form.
VXSDevNodeRef DevInfoWindowController::outputItem() const {
  VXSDevNodeRef out = _item ? _item->copy() : std::make_shared<VXSDevNodeItem>();
  // Assigns the whole connection part from the item, so those fields match it whatever copy()
  // carries over. It must come before the form's values, which it would otherwise overwrite.
  if (_item) static_cast<VXSDeviceConnItem&>(*out) = static_cast<const VXSDeviceConnItem&>(*_item);
  // Gives the result an empty child list in place of null.
  if (!out->childNodes) out->childNodes = std::make_shared<VXSDevNodeArray>();
  const bool lens = _lensButton->isChecked();
  // A change keeps what the node is (the type buttons are locked then).
  out->nodeType = _item && !_isAddAction ? _item->nodeType : lens ? kVXSNodeCamera : kVXSNodeDvr;
  QLineEdit* channel = nullptr;
  QLineEdit* stream = nullptr;
  if (_connTypeValue) {
    // 2 marks a cloud connection and is the value windowDidLoad() tests for. The other branch
    // stores 0, so an item with any other mode leaves an IP form as 0.
    out->iConnMode = 2;
    out->sDeviceId = _p2pzvidTextField->text().trimmed().toStdString();
    out->sUserId = _p2pUserTextFiled->text().toStdString();
    out->sUserPwd = _p2pPwdTextField->text().toStdString();
    channel = _p2pChannelTextField;
    stream = _p2pBitrateTextField;
  } else {
    out->iConnMode = 0;
    out->sAddress = _deviceIPTextField->text().trimmed().toStdString();
    out->iPort = nsIntValue(_devicePortTextField->text());
    out->sUserId = _deviceUserTextField->text().toStdString();
    out->sUserPwd = _devicePwdTextField->text().toStdString();
    channel = _deviceChannelTextField;
    stream = _deviceBitrateTextField;
  }
  const int ch = nsIntValue(channel->text());
  // Reverses the shift made in windowDidLoad(): a camera entered as channel 1 is stored as 0,
  // while a device with 8 channels stays 8.
  out->iChannel = lens ? ch - 1 : ch;
  out->iStream = nsIntValue(stream->text());
  out->bIfStream = true;
  out->devId = _devIdTextField->text().toStdString();
  out->nodeName = _devNameTextField->text().toStdString();
  out->iVendorId = selectedVendorId();
  return out;
}

}  // namespace vigil
