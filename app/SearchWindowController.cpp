/*
 * Lists the devices a LAN search finds and carries out changes to the selected one. The poller
 * hands each result to showTable, which replaces _searchDevices and reloads the model; the model
 * then reads rows back through callbacks into that vector. A change copies the selected item and
 * the typed input first and gives only copies to a background task, so neither a refresh nor the
 * end of the window can pull the data from under it. Closing sets _closed, which stops the polling
 * and blocks further searches.
 */
#include "app/SearchWindowController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/BusyIndicator.h"
#include "app/DataSourceTableModel.h"
#include "app/LanSearchSource.h"
#include "app/SearchModifyPwdWindowController.h"
#include "app/SearchNameWindowController.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {

// One table column: identifier is the key that tableViewObjectValue compares with, title the text
// key looked up when the window is built.
struct ColumnRow {
  const char* identifier;
  const char* title;
};
// The order here is the order of the columns. A new identifier also needs its branch in
// tableViewObjectValue, or its cells stay empty.
constexpr ColumnRow kColumns[] = {
    {"name", "Device Name"}, {"zvid", "Device ID"},  {"devicemode", "Device Model"},
    {"channel", "Channel"},  {"ip", "IP Address"},   {"netgate", "Gateway"},
    {"netmask", "Netmask"},
};

// The result message: the failure text with the code, or the success text.
QString ResultText(int code, const char* failedKey, const char* doneKey) {
  // Only 0 counts as success. Any other code takes the place of "%d" in the looked-up text, so -1
  // makes a text ending in ":%d" end in ":-1".
  if (code == 0) return text(doneKey);
  return text(failedKey).replace(QLatin1String("%d"), QString::number(code));
}

// The same device in two tables (by vendor and id; the first MAC when the
// id is empty).
bool SameDevice(const VXSDeviceSearchItem& a, const VXSDeviceSearchItem& b) {
  if (a.dwVendorId != b.dwVendorId || a.sDevId != b.sDevId) return false;
  // Equal ids settle it here, so a device with an id stays the same one even when its first
  // adapter differs between two results.
  if (!a.sDevId.empty()) return true;
  const std::string ma = a.tAdapterTable.empty() ? "" : a.tAdapterTable.front().sAdapterMac;
  const std::string mb = b.tAdapterTable.empty() ? "" : b.tAdapterTable.front().sAdapterMac;
  return ma == mb;
}

}  // namespace

// Qt::Window makes this a window of its own even when a parent is given; the parent then only owns
// it.
SearchWindowController::SearchWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("SearchWindowController"));
  setWindowTitle(text("LAN Device Search"));
  auto* root = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  auto* search = new QPushButton(text("Search"), this);
  search->setObjectName(QStringLiteral("searchButton"));
  _searchingIndicator = new BusyIndicator(this);
  top->addWidget(search);
  top->addWidget(_searchingIndicator, 1);
  top->addStretch(1);
  root->addLayout(top);

  _tableView = new QTableView(this);
  _tableView->setObjectName(QStringLiteral("tableView"));
  _tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _tableView->setSelectionMode(QAbstractItemView::SingleSelection);
  _tableView->setEditTriggers(QAbstractItemView::EditKeyPressed);
  _tableView->verticalHeader()->hide();
  _tableView->horizontalHeader()->setStretchLastSection(true);
  std::vector<DataSourceTableModel::Column> columns;
  for (const ColumnRow& c : kColumns)
    columns.push_back({QString::fromLatin1(c.identifier), text(c.title)});
  // The model gets its row count and cell texts by calling back into this window, so the answers
  // follow whatever _searchDevices holds at the time of the call.
  _model = new DataSourceTableModel(
      std::move(columns), [this] { return numberOfRowsInTableView(); },
      [this](const QString& id, int row) { return tableViewObjectValue(id, row); }, this);
  _model->setEditor([this](const QString& v, int column, int row) {
    tableViewSetObjectValue(v, column, row);
  });
  _tableView->setModel(_model);
  root->addWidget(_tableView, 1);

  auto* change = new QHBoxLayout;
  auto* ipLabel = new QLabel(text("IP Address"), this);
  _ipTextField = new QLineEdit(this);
  _ipTextField->setObjectName(QStringLiteral("ipTextField"));
  auto* modifyIp = new QPushButton(text("Modify Ip Address"), this);
  modifyIp->setObjectName(QStringLiteral("modifyIpButton"));
  auto* modifyName = new QPushButton(text("Modify Name"), this);
  modifyName->setObjectName(QStringLiteral("modifyNameButton"));
  auto* modifyPwd = new QPushButton(text("Modify Password"), this);
  modifyPwd->setObjectName(QStringLiteral("modifyPwdButton"));
  auto* add = new QPushButton(text("Add Device"), this);
  add->setObjectName(QStringLiteral("addToListButton"));
  change->addWidget(ipLabel);
  change->addWidget(_ipTextField, 1);
  change->addWidget(modifyIp);
  change->addWidget(modifyName);
  change->addWidget(modifyPwd);
  change->addWidget(add);
  root->addLayout(change);

  connect(search, &QPushButton::clicked, this, [this] { onSearch(); });
  connect(modifyIp, &QPushButton::clicked, this, [this] { onModifyIP(); });
  connect(modifyName, &QPushButton::clicked, this, [this] { onModifyName(); });
  connect(modifyPwd, &QPushButton::clicked, this, [this] { onModifyPwd(); });
  connect(add, &QPushButton::clicked, this, [this] { addToList(); });
  resize(860, 480);
  windowDidLoad();
}

// Covers a window destroyed without a close event, for instance along with its parent. The poller
// is stopped here while the members its callback uses still exist; after a normal close this call
// returns at once.
SearchWindowController::~SearchWindowController() { windowWillClose(); }

// Finds a button by the object name given in the constructor, such as "modifyIpButton"; an unknown
// name gives nullptr.
QPushButton* SearchWindowController::button(const char* objectName) const {
  return findChild<QPushButton*>(QString::fromLatin1(objectName));
}

void SearchWindowController::windowDidLoad() { _searchDevices.clear(); }

void SearchWindowController::closeEvent(QCloseEvent* event) {
  windowWillClose();
  QWidget::closeEvent(event);
}

// Runs its work once, whether closeEvent or the destructor comes first. Nothing sets _closed back,
// so a window that is shown again after closing does not search.
void SearchWindowController::windowWillClose() {
  if (_closed) return;
  _closed = true;
  // The polling ends at once and stops this window's search on its way out.
  _poller.stop();
  _searchingIndicator->stopAnimation();
}

void SearchWindowController::onSearch() {
  // One search at a time: clicks while the poller runs are ignored.
  if (_poller.isSearch() || _closed) return;
  _searchingIndicator->startAnimation();
  // The callback holds a bare this, so the poller has to be stopped before the window goes;
  // windowWillClose sees to that on both ways out.
  _poller.start(this, LanSearchSource::shared().makeSearch(), false,
                [this](std::vector<VXSDeviceSearchItem> table) { showTable(std::move(table)); });
}

// Row numbers mean nothing across two results: a device in row 3 may come back in row 0. So the
// selected item is copied before the vector is replaced, and afterwards looked up by identity with
// SameDevice.
void SearchWindowController::showTable(std::vector<VXSDeviceSearchItem> table) {
  // The selected device stays selected across the refresh.
  const std::optional<VXSDeviceSearchItem> selected = currentSearchItem();
  _searchDevices = std::move(table);
  _model->reloadData();
  if (!selected) return;
  for (size_t i = 0; i < _searchDevices.size(); ++i) {
    // The first match wins; a device missing from the new table is simply not selected again.
    if (SameDevice(_searchDevices[i], *selected)) {
      _tableView->selectRow(static_cast<int>(i));
      break;
    }
  }
}

// Returns a copy, which stays valid when the next refresh replaces the vector. The range check
// covers a selection that is out of step with _searchDevices.
std::optional<VXSDeviceSearchItem> SearchWindowController::currentSearchItem() const {
  const QModelIndexList rows = _tableView->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const int row = rows.first().row();
  if (row < 0 || static_cast<size_t>(row) >= _searchDevices.size()) return std::nullopt;
  return _searchDevices[static_cast<size_t>(row)];
}

int SearchWindowController::numberOfRowsInTableView() const {
  return static_cast<int>(_searchDevices.size());
}

// Gives the text of one cell; a row out of range or an unknown identifier gives an empty string.
// Address, gateway and netmask come from the first adapter alone, and a device without adapters
// leaves those three blank.
QString SearchWindowController::tableViewObjectValue(const QString& identifier, int row) const {
  if (row < 0 || static_cast<size_t>(row) >= _searchDevices.size()) return {};
  const VXSDeviceSearchItem& d = _searchDevices[static_cast<size_t>(row)];
  const VXSDeviceSearchAdapterItem* a = d.tAdapterTable.empty() ? nullptr : &d.tAdapterTable[0];
  if (identifier == QLatin1String("name")) return QString::fromStdString(d.sDevName);
  if (identifier == QLatin1String("zvid")) return QString::fromStdString(d.sDevId);
  if (identifier == QLatin1String("devicemode")) return QString::fromStdString(d.sDevModel);
  if (identifier == QLatin1String("channel")) return QString::number(d.usChNum);
  if (identifier == QLatin1String("ip")) return a ? QString::fromStdString(a->sIpaddr) : QString();
  if (identifier == QLatin1String("netgate"))
    return a ? QString::fromStdString(a->sGateway) : QString();
  if (identifier == QLatin1String("netmask"))
    return a ? QString::fromStdString(a->sNetmask) : QString();
  return {};
}

void SearchWindowController::tableViewSetObjectValue(const QString& value, int column, int) {
  _model->setHeaderTitle(column, value);
}

// Runs the work and then the alert in one background task. The lambda keeps the two keys as bare
// pointers, so callers must pass strings that outlive the task, such as literals. It does not
// capture this, so the task may finish after the window is gone.
void SearchWindowController::runChange(std::function<int()> work, const char* failedKey,
                                       const char* doneKey) {
  npc::platform::Dispatch::global([work = std::move(work), failedKey, doneKey] {
    npc::platform::showAlert(ResultText(work(), failedKey, doneKey));
  });
}

void SearchWindowController::onModifyIP() {
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  // The function is copied now, so the task uses the one that was set at the click.
  auto modify = LanSearchSource::shared().modifyDevIpaddr;
  // Read before the task starts, because widgets may be touched only on the main thread. Trimming
  // drops blanks around a pasted address.
  const std::string ip = _ipTextField->text().trimmed().toStdString();
  // Off the main thread; the window shows no result for the address.
  npc::platform::Dispatch::global([modify, found = *item, ip] {
    // Without a function set, -1 makes it a failure, which ends up in the log.
    const int r = modify ? modify(found, ip) : -1;
    if (r != 0)
      npc::LogF(2, "LAN search: the address change of %s to %s failed with %d",
                found.sDevId.c_str(), ip.c_str(), r);
  });
}

// The dialog needs its item and windowDidLoad before it runs, or the old name stays blank. Without
// a selected row nothing opens.
void SearchWindowController::onModifyName() {
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  SearchNameWindowController dialog(this);
  dialog.setItem(*item);
  dialog.windowDidLoad();
  // Only 1, the code of Modify, goes on to the change.
  if (npc::platform::DialogRunner::shared().run(dialog) != 1) return;
  auto modify = LanSearchSource::shared().modifyDevName;
  // The dialog lives on the stack, so its text is copied out here; the task runs beyond the end of
  // this method.
  const std::string name = dialog.nameTextField()->text().toStdString();
  runChange([modify, found = *item, name] { return modify ? modify(found, name) : -1; },
            "修改失败:%d", "修改成功");
}

// Works like onModifyName: the dialog first, then string copies of its fields, then runChange. The
// item was copied before the dialog opened, so a refresh meanwhile does not change which device is
// meant.
void SearchWindowController::onModifyPwd() {
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  SearchModifyPwdWindowController dialog(this);
  if (npc::platform::DialogRunner::shared().run(dialog) != 1) return;
  auto modify = LanSearchSource::shared().modifyDevPassword;
  const std::string oldPwd = dialog.oldPwdTextField()->text().toStdString();
  const std::string newPwd = dialog.fixedPwdTextField()->text().toStdString();
  runChange([modify, found = *item, oldPwd, newPwd] {
    return modify ? modify(found, oldPwd, newPwd) : -1;
  }, "修改失败:%d", "修改成功");
}

void SearchWindowController::addToList() {
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  LanSearchSource& src = LanSearchSource::shared();
  VXSDevNodeRef node = NodeItemFromSearchItem(*item, 0);
  // An optional step in between: when devInfoWindow is set, its node replaces the one built from
  // the search item, and a result of 0 or an empty out gives up the adding. When it is not set,
  // the built node is added as it is.
  if (src.devInfoWindow) {
    VXSDevNodeRef out;
    if (src.devInfoWindow(this, node, &out) == 0 || !out) return;
    node = out;
  }
  auto add = src.addDeviceNodeEx;
  runChange([add, node] {
    // The parent is looked up inside the task, just before the adding, and overrides whatever
    // parent the node had.
    node->parentNodeId = static_cast<uint32_t>(npc::platform::ZVServerInfo::parentNodeId());
    return add ? add(*node) : -1;
  }, "添加失败:%d", "添加成功");
}

}  // namespace vigil
