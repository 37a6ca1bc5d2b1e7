/*
 * Shows and edits the alarm settings of the device selected in a tree. A selection change starts a
 * query; its answer is kept in _alarmItem, from which the check boxes, the push choice and the
 * phone table are filled. The button handlers read the controls on the main thread, copy what they
 * need into a closure and hand it to run, which reports the result back to a second closure. Two
 * values guard late answers: _queryGeneration for queries, and _alarmDevId for changes made after
 * a server call.
 */
#include "app/ZV2AlertSetViewController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/BusyIndicator.h"
#include "app/DataSourceTableModel.h"
#include "app/DeviceViewController.h"
#include "app/ViewTags.h"
#include "bridge/VXSAlarm.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Identity.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {

// Null until the first use of shared() or setShared(), so the bridge source is built only when
// needed.
std::unique_ptr<AlarmSource>& SharedSource() {
  static std::unique_ptr<AlarmSource> s;
  return s;
}

void Say(const char* key) { npc::platform::showAlert(text(key)); }

// These numbers are both the kind sent with a notify call and the type of the entries read back in
// notifyArray, so the two uses must stay in step.
constexpr int kNotifyPush = 1;
constexpr int kNotifySms = 2;

}  // namespace

// Each call makes its own VXSAlarm on the shared client, so the returned functions hold no state
// and can be copied freely. The types and token strings are passed by address and belong to the
// caller, who keeps them alive until the call returns.
AlarmSource AlarmSource::bridge() {
  AlarmSource s;
  s.armQueryArmInfo = [](const std::string& d, VXSDeviceAlarmItem& item) {
    return VXSAlarm(VXSClient::shareClient()).armQueryArmInfo(d, item);
  };
  s.armSetAlarm = [](const std::string& d, const std::string& types) {
    return VXSAlarm(VXSClient::shareClient()).armSetAlarm(d, &types);
  };
  s.armSetAlarmWithToken = [](const std::string& d, const std::string& types,
                              const std::string& token) {
    return VXSAlarm(VXSClient::shareClient()).armSetAlarm(d, &types, &token);
  };
  s.armCancelAlarm = [](const std::string& d) {
    return VXSAlarm(VXSClient::shareClient()).armCancelAlarm(d);
  };
  s.armSetNotifyParam = [](const std::string& d, int kind, const std::string& param) {
    return VXSAlarm(VXSClient::shareClient()).armSetNotifyParam(d, kind, param);
  };
  s.armCancelNotifyParam = [](const std::string& d, int kind, const std::string& param) {
    return VXSAlarm(VXSClient::shareClient()).armCancelNotifyParam(d, kind, param);
  };
  return s;
}

AlarmSource& AlarmSource::shared() {
  auto& s = SharedSource();
  if (!s) s = std::make_unique<AlarmSource>(bridge());
  return *s;
}

// Only armQueryArmInfo decides whether a source counts as empty. A source that has it but lacks
// another function is accepted, and the handlers then treat the lacking call as failed with -1.
// Replacing the source destroys the old object, so a reference from shared() must not be kept
// across this call.
void AlarmSource::setShared(AlarmSource source) {
  SharedSource() =
      std::make_unique<AlarmSource>(source.armQueryArmInfo ? std::move(source) : bridge());
}

ZV2AlertSetViewController::ZV2AlertSetViewController(DeviceViewController* deviceView,
                                                     QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("ZV2AlertSetViewController"));
  auto* root = new QVBoxLayout(this);

  auto* typesBox = new QGroupBox(this);
  auto* typesGrid = new QGridLayout(typesBox);
  static const char* const kFields[] = {"deviceFailureButton", "videoMotionButton",
                                        "videoBlindButton", "videoLossButton", "probeButton"};
  // Box i, kFields[i] and kAlarmTypeTable[i] belong together, so their orders must match. The type
  // code doubles as the view tag, which is how awakeFromNib and onCancelAlarm find the boxes.
  for (size_t i = 0; i < _types.size(); ++i) {
    auto* b = new QCheckBox(typesBox);
    b->setObjectName(QString::fromLatin1(kFields[i]));
    setViewTag(b, kAlarmTypeTable[i].code);
    // Three boxes to a row: index 4 lands in row 1, column 1. Row 2 is left for the two buttons.
    typesGrid->addWidget(b, static_cast<int>(i / 3), static_cast<int>(i % 3));
    _types[i] = b;
  }
  auto* setAlarm = new QPushButton(typesBox);
  setAlarm->setObjectName(QStringLiteral("setAlarmButton"));
  // Tags from 6 up follow the type codes 1 to 5. They must stay unique in this view, since a
  // search by tag stops at the first match.
  setViewTag(setAlarm, 6);
  auto* cancelAlarm = new QPushButton(typesBox);
  cancelAlarm->setObjectName(QStringLiteral("cancelAlarmButton"));
  setViewTag(cancelAlarm, 7);
  auto* armRow = new QHBoxLayout;
  armRow->addStretch(1);
  armRow->addWidget(setAlarm);
  armRow->addWidget(cancelAlarm);
  typesGrid->addLayout(armRow, 2, 0, 1, 3);
  root->addWidget(typesBox);

  auto* pushRow = new QHBoxLayout;
  auto* pushLabel = new QLabel(this);
  setViewTag(pushLabel, 8);
  auto* matrix = new QWidget(this);
  matrix->setObjectName(QStringLiteral("pushMatrix"));
  setViewTag(matrix, 9);
  auto* matrixRow = new QHBoxLayout(matrix);
  matrixRow->setContentsMargins(0, 0, 0, 0);
  _pushMatrix = new QButtonGroup(this);
  for (int c = 0; c < 2; ++c) {
    auto* cell = new QRadioButton(matrix);
    cell->setObjectName(c == 0 ? QStringLiteral("pushStart") : QStringLiteral("pushStop"));
    // The button id is the column number, so checkedId() gives the column directly and also
    // indexes _pushCells.
    _pushMatrix->addButton(cell, c);
    matrixRow->addWidget(cell);
    _pushCells[static_cast<size_t>(c)] = cell;
  }
  auto* modifyPush = new QPushButton(this);
  modifyPush->setObjectName(QStringLiteral("modifyPushButton"));
  setViewTag(modifyPush, 10);
  pushRow->addWidget(pushLabel);
  pushRow->addWidget(matrix);
  pushRow->addWidget(modifyPush);
  pushRow->addStretch(1);
  root->addLayout(pushRow);

  _msgBox = new QGroupBox(this);
  _msgBox->setObjectName(QStringLiteral("msgBox"));
  auto* sms = new QVBoxLayout(_msgBox);
  auto* phoneRow = new QHBoxLayout;
  auto* phoneLabel = new QLabel(_msgBox);
  setViewTag(phoneLabel, 11);
  _phoneTextField = new QLineEdit(_msgBox);
  _phoneTextField->setObjectName(QStringLiteral("phoneTextField"));
  auto* addPhone = new QPushButton(_msgBox);
  addPhone->setObjectName(QStringLiteral("addPhoneButton"));
  setViewTag(addPhone, 12);
  auto* delPhone = new QPushButton(_msgBox);
  delPhone->setObjectName(QStringLiteral("delPhoneButton"));
  setViewTag(delPhone, 13);
  phoneRow->addWidget(phoneLabel);
  phoneRow->addWidget(_phoneTextField, 1);
  phoneRow->addWidget(addPhone);
  phoneRow->addWidget(delPhone);
  sms->addLayout(phoneRow);
  _smsPhoneTableView = new QTableView(_msgBox);
  _smsPhoneTableView->setObjectName(QStringLiteral("smsPhoneTableView"));
  _smsPhoneTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _smsPhoneTableView->setSelectionMode(QAbstractItemView::SingleSelection);
  _smsPhoneTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _smsPhoneTableView->verticalHeader()->hide();
  _smsPhoneTableView->horizontalHeader()->setStretchLastSection(true);
  // The model gets its row count and cells from this view, which reads them from _alarmItem. A
  // change to _alarmItem therefore needs a reloadData() to reach the table.
  _phoneModel = new DataSourceTableModel(
      {{text("Index"), QString()}, {text("Phone Number"), QString()}},
      [this] { return numberOfRowsInTableView(); },
      [this](const QString& id, int row) { return tableViewObjectValue(id, row); }, this);
  _smsPhoneTableView->setModel(_phoneModel);
  sms->addWidget(_smsPhoneTableView, 1);
  root->addWidget(_msgBox, 1);

  _busy = new BusyIndicator(this);
  root->addWidget(_busy);

  connect(setAlarm, &QPushButton::clicked, this, [this] { onSetAlarm(); });
  connect(cancelAlarm, &QPushButton::clicked, this, [this] { onCancelAlarm(); });
  connect(modifyPush, &QPushButton::clicked, this, [this] { onModifyPush(); });
  connect(addPhone, &QPushButton::clicked, this, [this] { onAddPhone(); });
  connect(delPhone, &QPushButton::clicked, this, [this] { onDelPhone(); });

  // Texts come first because they need the tagged controls above. The device view comes last,
  // since it may start a query at once and that uses the controls, the model and the busy
  // indicator.
  awakeFromNib();
  setDeviceView(deviceView);
}

ZV2AlertSetViewController::~ZV2AlertSetViewController() = default;

DeviceViewController* ZV2AlertSetViewController::deviceView() const { return _deviceView; }

// Moves the view to another tree, dropping the old connection first so that only one tree drives
// it. With null it follows nothing, and what is on show stays. The connection is to the selection
// model the tree has at this moment, so the tree's model must be in place before this call.
void ZV2AlertSetViewController::setDeviceView(DeviceViewController* deviceView) {
  if (_follow) disconnect(_follow);
  _deviceView = deviceView;
  if (deviceView == nullptr) return;
  // The tree sets its current item in its own handler of the same signal,
  // which was connected first and so runs first.
  _follow = connect(deviceView->outlineView()->selectionModel(),
                    &QItemSelectionModel::selectionChanged, this,
                    [this] { observeValueForKeyPath(); });
  // An item that is already current sends no signal, so its settings are read here.
  if (deviceView->currentItem()) observeValueForKeyPath();
}

void ZV2AlertSetViewController::awakeFromNib() {
  _phoneModel->setHeaderTitle(0, text("Index"));
  _phoneModel->setHeaderTitle(1, text("phone number"));
  _msgBox->setTitle(text("SMS Notifications"));
  // The type codes serve as tags here, so each box gets the text of its own table row.
  for (const AlarmTypeRow& t : kAlarmTypeTable) applyTexts(this, {{t.code, t.key}});
  applyTexts(this, {{6, "Set Alarm"},
                    {7, "Cancel Alarm"},
                    {8, "Push"},
                    {10, "Modify"},
                    {11, "Phone Number"},
                    {12, "Add Phone Number"},
                    {13, "Delete Phone Number"}});
  // The matrix is a plain widget that applyTexts cannot label, so its two cells get their texts
  // directly.
  if (viewWithTag(this, 9) != nullptr) {
    _pushCells[0]->setText(text("Start"));
    _pushCells[1]->setText(text("Stop"));
  }
}

// Gives null when the tree is gone, nothing is current or the current item is not a device, so
// callers need one check only.
VXSDevNodeRef ZV2AlertSetViewController::selectedDevice() const {
  if (!_deviceView) return nullptr;
  VXSDevNodeRef n = _deviceView->currentItem();
  return n && n->isDevice() ? n : nullptr;
}

void ZV2AlertSetViewController::clearControls() {
  for (QCheckBox* b : _types) b->setChecked(false);
  // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
  // while both cells are cleared.
  _pushMatrix->setExclusive(false);
  for (QRadioButton* c : _pushCells) c->setChecked(false);
  _pushMatrix->setExclusive(true);
  _phoneModel->reloadData();
}

// work runs off the main thread, so it must capture copies and touch neither this view nor its
// widgets; done may use both.
void ZV2AlertSetViewController::run(std::function<int()> work, std::function<void(int)> done) {
  BusyIndicator::run(this, _busy, std::move(work), std::move(done));
}

// Starts a query for the selected device. When the selection is not a device, it returns before
// raising the generation, so the page stays as it is and a running query may still be applied.
void ZV2AlertSetViewController::observeValueForKeyPath() {
  VXSDevNodeRef node = selectedDevice();
  if (!node) return;
  // Only the newest query may fill the page. If A is selected (1) and then B (2), A's answer
  // arrives with 1, differs from 2 and is dropped, even when it comes after B's.
  const uint64_t generation = ++_queryGeneration;
  const std::string devId = node->devId;
  // Selecting the same device again keeps the present values on show until the new answer replaces
  // them.
  if (devId != _alarmDevId) {
    // Another device: nothing of the previous one stays on show.
    _alarmItem.reset();
    _alarmDevId = devId;
    // Must follow the reset of _alarmItem, because it reloads the phone table, whose rows come
    // from there.
    clearControls();
  }
  auto query = AlarmSource::shared().armQueryArmInfo;
  // Shared by both closures: the worker fills it and the answer moves it into _alarmItem, so the
  // member is touched on the main thread only.
  auto item = std::make_shared<VXSDeviceAlarmItem>();
  run([query, devId, item] { return query ? query(devId, *item) : -1; },
      [this, generation, devId, item](int r) {
        if (generation != _queryGeneration) return;  // the user has moved on
        // A failed read leaves the controls as they are: blank for a newly selected device, the
        // earlier values for one selected again.
        if (r != 0) {
          npc::LogF(2, "alarm settings: reading those of %s failed with %d", devId.c_str(), r);
          return;
        }
        _alarmItem = std::move(*item);
        updateArmInfo();
      });
}

void ZV2AlertSetViewController::updateArmInfo() {
  if (!_alarmItem) return;
  // Codes are compared as whole entries: "1,3" ticks the first and third boxes, and "12" would
  // tick neither 1 nor 2. An empty list gives one empty entry, which matches no box, so all five
  // are unticked.
  const QStringList codes = QString::fromStdString(_alarmItem->sAlarmType).split(QLatin1Char(','));
  for (size_t i = 0; i < _types.size(); ++i)
    _types[i]->setChecked(codes.contains(QString::number(kAlarmTypeTable[i].code)));
  bool push = false;
  for (const VXSDeviceNotifyOrActioItem& n : _alarmItem->notifyArray)
    if (n.type == kNotifyPush) push = true;
  // One push entry is enough for "Start"; without one "Stop" is chosen. The pair is thus blank
  // only until settings have been read.
  selectPushColumn(push ? 0 : 1);
  _phoneModel->reloadData();
}

int ZV2AlertSetViewController::pushSelectedColumn() const { return _pushMatrix->checkedId(); }

// Other columns are ignored, so -1 does not clear the choice; clearControls does that.
void ZV2AlertSetViewController::selectPushColumn(int column) {
  if (column == 0 || column == 1) _pushCells[static_cast<size_t>(column)]->setChecked(true);
}

QCheckBox* ZV2AlertSetViewController::typeButton(int code) const {
  for (size_t i = 0; i < _types.size(); ++i)
    if (kAlarmTypeTable[i].code == code) return _types[i];
  return nullptr;
}

// Joins the ticked codes in table order, in the form updateArmInfo splits: boxes 2 and 5 give
// "2,5", and no tick gives an empty string, which callers take as nothing chosen.
std::string ZV2AlertSetViewController::tickedTypes() const {
  std::string out;
  for (size_t i = 0; i < _types.size(); ++i) {
    if (!_types[i]->isChecked()) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(kAlarmTypeTable[i].code);
  }
  return out;
}

// Arms the device for the ticked types. An item that is already arming is refused before anything
// else is checked, going by the flag on the tree's node and not by the settings read into
// _alarmItem.
void ZV2AlertSetViewController::onSetAlarm() {
  VXSDevNodeRef node = _deviceView ? _deviceView->currentItem() : nullptr;
  if (node && node->ifArming) {
    Say("Please first Lift The Defence");
    return;
  }
  if (!node || !node->isDevice()) return;
  const std::string types = tickedTypes();
  if (types.empty()) {
    Say("at least choose one alarm type");
    return;
  }
  // The function is copied, so the worker does not depend on the shared source, which setShared
  // may replace meanwhile.
  auto set = AlarmSource::shared().armSetAlarm;
  const std::string devId = node->devId;
  run([set, devId, types] { return set ? set(devId, types) : -1; },
      [](int r) { Say(r == 0 ? "Modify Success" : "Modify Failed"); });
}

void ZV2AlertSetViewController::onCancelAlarm() {
  VXSDevNodeRef node = selectedDevice();
  if (!node) return;
  auto cancel = AlarmSource::shared().armCancelAlarm;
  const std::string devId = node->devId;
  run([cancel, devId] { return cancel ? cancel(devId) : -1; },
      [this, devId](int r) {
        if (r != 0) {
          npc::LogF(2, "alarm settings: disarming %s failed with %d", devId.c_str(), r);
          return;
        }
        Say("Modify Success");
        // The user is told the result in either case, but the ticks are cleared only if the
        // disarmed device is still the one on show.
        if (devId != _alarmDevId) return;  // the boxes show another device now
        // Tags 1 to 5 are the codes of kAlarmTypeTable; a new alarm type would need this range
        // widened.
        for (int tag = 1; tag <= 5; ++tag)
          if (auto* b = qobject_cast<QCheckBox*>(viewWithTag(this, tag))) b->setChecked(false);
      });
}

// "Start" arms the device for the ticked types together with this client's token; otherwise the
// push entry for that token is cancelled. The types are checked before the device, so with both
// lacking the user is told about the types.
void ZV2AlertSetViewController::onModifyPush() {
  VXSDevNodeRef node = selectedDevice();
  const bool start = pushSelectedColumn() == 0;
  std::string types;
  if (start) {
    types = tickedTypes();
    if (types.empty()) {
      Say("at least choose one alarm type!");
      return;
    }
  }
  if (!node) {
    Say("Change Failed!");
    return;
  }
  const std::string devId = node->devId;
  const std::string token = npc::platform::PlatformIdentity::clientId();
  const AlarmSource& src = AlarmSource::shared();
  std::function<int()> work;
  if (start) {
    // The closures copy the function they need from src, as the reference itself must not be used
    // on the worker.
    work = [set = src.armSetAlarmWithToken, devId, types, token] {
      return set ? set(devId, types, token) : -1;
    };
  } else {
    work = [cancel = src.armCancelNotifyParam, devId, token] {
      return cancel ? cancel(devId, kNotifyPush, token) : -1;
    };
  }
  run(std::move(work), [](int r) { Say(r == 0 ? "Change Successful!" : "Change Failed!"); });
}

void ZV2AlertSetViewController::onAddPhone() {
  const QString phone = _phoneTextField->text();
  // Eleven characters of any kind, counted as characters, not bytes.
  if (phone.toUcs4().size() != 11) {
    Say("the phone number is illegal");
    return;
  }
  VXSDevNodeRef node = selectedDevice();
  if (!node) {
    Say("Add Phone Number Failed!");
    return;
  }
  auto add = AlarmSource::shared().armSetNotifyParam;
  const std::string devId = node->devId;
  const std::string number = phone.toStdString();
  run([add, devId, number] { return add ? add(devId, kNotifySms, number) : -1; },
      [this, phone](int r) {
        if (r != 0) {
          Say("Add Phone Number Failed!");
          return;
        }
        Say("Add Phone Number Success!");
        // The field is cleared only if it still holds the number that was sent, so one typed
        // during the call is kept.
        if (_phoneTextField->text() == phone) _phoneTextField->clear();
      });
}

// Deletes the selected number at the server first and takes it out of the local list only after
// success, so a failure leaves the table unchanged.
void ZV2AlertSetViewController::onDelPhone() {
  const QModelIndexList rows = _smsPhoneTableView->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const int row = rows.first().row();
  if (row < 0 || row >= numberOfRowsInTableView()) return;
  VXSDevNodeRef node = selectedDevice();
  if (!node) {
    Say("Delete Phone Number Failed");
    return;
  }
  // The entry's own number goes to the server, never the row's position.
  const std::string number = smsEntries()[static_cast<size_t>(row)]->typeParam;
  auto cancel = AlarmSource::shared().armCancelNotifyParam;
  const std::string devId = node->devId;
  run([cancel, devId, number] { return cancel ? cancel(devId, kNotifySms, number) : -1; },
      [this, devId, number](int r) {
        if (r != 0) {
          Say("Delete Phone Number Failed");
          return;
        }
        Say("Delete Phone Number Success");
        // The list may have been read again, or belong to another device, by the time the answer
        // comes. The entry is therefore looked up by its number and not by the earlier row.
        if (!_alarmItem || devId != _alarmDevId) return;
        auto& list = _alarmItem->notifyArray;
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->type == kNotifySms && it->typeParam == number) {
            // erase invalidates the iterator, so the loop must end here; one matching entry is
            // removed.
            list.erase(it);
            break;
          }
        }
        // The count covers the whole list, push entries included, not just the phone numbers.
        _alarmItem->iNotifyNum = static_cast<int32_t>(list.size());
        _phoneModel->reloadData();
      });
}

// The pointers lead into _alarmItem's own list and are valid only until that list or _alarmItem
// changes, so fetch them afresh and do not store them.
std::vector<const VXSDeviceNotifyOrActioItem*> ZV2AlertSetViewController::smsEntries() const {
  std::vector<const VXSDeviceNotifyOrActioItem*> out;
  if (!_alarmItem) return out;
  for (const VXSDeviceNotifyOrActioItem& n : _alarmItem->notifyArray)
    if (n.type == kNotifySms) out.push_back(&n);
  return out;
}

int ZV2AlertSetViewController::numberOfRowsInTableView() const {
  return static_cast<int>(smsEntries().size());
}

// Rows start at 0 but the index column shows them from 1. The identifiers are translated texts and
// must come from the same keys as the columns in the constructor; an unknown identifier or a row
// out of range gives an empty string.
QString ZV2AlertSetViewController::tableViewObjectValue(const QString& identifier, int row) const {
  const auto entries = smsEntries();
  if (row < 0 || static_cast<size_t>(row) >= entries.size()) return {};
  if (identifier == text("Index")) return QString::number(row + 1);
  if (identifier == text("Phone Number"))
    return QString::fromStdString(entries[static_cast<size_t>(row)]->typeParam);
  return {};
}

}  // namespace vigil
