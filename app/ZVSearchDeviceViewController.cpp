/*
 * Searches the local network for devices, lists what was found, and adds the selected one, either
 * as it is or after sending it a new address, name and password. onSearchDevice starts the poller,
 * whose results replace _searchDevices, and at its end the table model is told to read that list
 * again. Selecting a row fills the form, and both ways of adding start from currentSearchItem. The
 * sending and adding run through BusyIndicator::run, while custormButton finds its widgets by the
 * numeric tags the constructor gave them.
 */
#include "app/ZVSearchDeviceViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

#include "app/BusyIndicator.h"
#include "app/DataSourceTableModel.h"
#include "app/LanSearchSource.h"
#include "app/ViewTags.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {

// Sizes given as the desktop's pixels (a desktop point is 4/3 of a pixel).
QFont FontOfPoints(double points, bool bold = false) {
  QFont f;
  // 16 becomes 12 points, and 18.8 becomes 14.1.
  f.setPointSizeF(points * 0.75);
  f.setBold(bold);
  return f;
}

// The selected row on grey (234) in bold, the others on white in the plain
// font of the same size, cut to whole points.
class RowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The view's option is const, so initStyleOption fills a copy with the text, font and state of
    // this cell.
    QStyleOptionViewItem o(option);
    initStyleOption(&o, index);
    const bool selected = o.state & QStyle::State_Selected;
    painter->fillRect(o.rect, selected ? QColor(234, 234, 234) : QColor(Qt::white));
    QFont f = o.font;
    f.setPointSizeF(std::floor(f.pointSizeF()));
    f.setBold(selected);
    // The view uses one painter for its cells, so the font and pen are put back afterwards.
    painter->save();
    painter->setFont(f);
    painter->setPen(QColor(Qt::black));
    // The 12 taken from the eliding width are the two margins of 6: a cell 100 wide leaves 88 for
    // the text.
    painter->drawText(o.rect.adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      o.fontMetrics.elidedText(o.text, Qt::ElideRight, o.rect.width() - 12));
    painter->restore();
  }
};

// The identifier is what tableViewObjectValue compares, the title a key for text().
struct ColumnRow {
  const char* identifier;
  const char* title;
};
// The order here is the order on screen. An identifier without a branch in tableViewObjectValue
// would give an empty column.
constexpr ColumnRow kColumns[] = {
    {"name", "Device Name"}, {"zvid", "Device ID"}, {"ip", "IP Address"},
    {"devicemode", "Device Model"}, {"channel", "Channel"},
};

// The code is shown with a failure: -1 reads as the failure text followed by ":-1".
QString AddResultText(int code) {
  if (code == 0) return text("Add Success");
  return QStringLiteral("%1:%2").arg(text("Add Failed")).arg(code);
}

}  // namespace

ZVSearchDeviceViewController::ZVSearchDeviceViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVSearchDeviceViewController"));
  auto* root = new QVBoxLayout(this);

  auto* headingView = new QWidget(this);
  headingView->setObjectName(QStringLiteral("headingView"));
  headingView->setMinimumHeight(70);
  // custormButton looks for this tag and puts the heading label in the view.
  setViewTag(headingView, 100);
  root->addWidget(headingView);

  _searchDeviceView = new QWidget(this);
  _searchDeviceView->setObjectName(QStringLiteral("searchDeviceView"));
  auto* searchRow = new QHBoxLayout(_searchDeviceView);
  _searchButton = new QPushButton(text("Search"), _searchDeviceView);
  _searchButton->setObjectName(QStringLiteral("searchButton"));
  _searchButton->setMinimumSize(160, 40);
  _leftSearchButton = new QPushButton(text("Stop"), _searchDeviceView);
  _leftSearchButton->setObjectName(QStringLiteral("leftSearchButton"));
  _leftSearchButton->hide();
  _searchingIndicator = new BusyIndicator(_searchDeviceView);
  searchRow->addStretch(1);
  searchRow->addWidget(_searchButton);
  searchRow->addWidget(_searchingIndicator, 2);
  searchRow->addWidget(_leftSearchButton);
  searchRow->addStretch(1);
  root->addWidget(_searchDeviceView);

  _searchResultView = new QWidget(this);
  _searchResultView->setObjectName(QStringLiteral("searchResultView"));
  auto* result = new QVBoxLayout(_searchResultView);
  auto* resultHead = new QHBoxLayout;
  _searchResult = new QLabel(_searchResultView);
  _searchResult->setObjectName(QStringLiteral("searchResult"));
  _reSearch = new QPushButton(_searchResultView);
  _reSearch->setObjectName(QStringLiteral("reSearch"));
  _addSearchDev = new QPushButton(_searchResultView);
  _addSearchDev->setObjectName(QStringLiteral("addSearchDev"));
  resultHead->addWidget(_searchResult);
  resultHead->addStretch(1);
  resultHead->addWidget(_reSearch);
  resultHead->addWidget(_addSearchDev);
  result->addLayout(resultHead);
  _searchDeviceTableView = new QTableView(_searchResultView);
  _searchDeviceTableView->setObjectName(QStringLiteral("searchDeviceTableView"));
  _searchDeviceTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _searchDeviceTableView->setSelectionMode(QAbstractItemView::SingleSelection);
  _searchDeviceTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _searchDeviceTableView->verticalHeader()->hide();
  _searchDeviceTableView->horizontalHeader()->setStretchLastSection(true);
  _searchDeviceTableView->setItemDelegate(new RowDelegate(_searchDeviceTableView));
  std::vector<DataSourceTableModel::Column> columns;
  for (const ColumnRow& c : kColumns)
    columns.push_back({QString::fromLatin1(c.identifier), text(c.title)});
  // The model gets its row count and cell values through these callbacks, which read
  // _searchDevices, so a changed list needs a reloadData.
  _model = new DataSourceTableModel(
      std::move(columns), [this] { return numberOfRowsInTableView(); },
      [this](const QString& id, int row) { return tableViewObjectValue(id, row); }, this);
  _searchDeviceTableView->setModel(_model);
  result->addWidget(_searchDeviceTableView, 1);

  _configView = new QWidget(_searchResultView);
  _configView->setObjectName(QStringLiteral("configView"));
  auto* form = new QFormLayout(_configView);
  // Makes an empty label with a tag; custormButton later writes the texts for 41 to 43, and for
  // the save button, 44.
  auto label = [this](int tag) {
    auto* l = new QLabel(_configView);
    setViewTag(l, tag);
    return l;
  };
  _ipTextField = new QLineEdit(_configView);
  _ipTextField->setObjectName(QStringLiteral("ipTextField"));
  _nameTextField = new QLineEdit(_configView);
  _nameTextField->setObjectName(QStringLiteral("nameTextField"));
  _pwdTextField = new QLineEdit(_configView);
  _pwdTextField->setObjectName(QStringLiteral("pwdTextField"));
  _pwdTextField->setEchoMode(QLineEdit::Password);
  form->addRow(label(41), _ipTextField);
  form->addRow(label(42), _nameTextField);
  form->addRow(label(43), _pwdTextField);
  _saveButton = new QPushButton(_configView);
  _saveButton->setObjectName(QStringLiteral("saveButton"));
  setViewTag(_saveButton, 44);
  form->addRow(QString(), _saveButton);
  _configView->hide();
  result->addWidget(_configView);
  _searchResultView->hide();
  root->addWidget(_searchResultView, 1);
  root->addStretch(0);

  connect(_searchButton, &QPushButton::clicked, this, [this] { onSearchDevice(); });
  connect(_reSearch, &QPushButton::clicked, this, [this] { onSearchDevice(); });
  connect(_leftSearchButton, &QPushButton::clicked, this, [this] { onStopSearchDevice(); });
  connect(_saveButton, &QPushButton::clicked, this, [this] { onModifyParams(); });
  connect(_addSearchDev, &QPushButton::clicked, this, [this] { onAddSearchDevice(); });
  // Comes after setModel, since that call gives the view the selection model whose signal is
  // needed.
  connect(_searchDeviceTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { tableViewSelectionDidChange(); });
  awakeFromNib();
}

// The poller's callbacks use this page, so the search is stopped before the members go.
ZVSearchDeviceViewController::~ZVSearchDeviceViewController() { _poller.stop(); }

void ZVSearchDeviceViewController::awakeFromNib() {
  custormButton();
  _addSearchDev->setText(text("Add Device"));
  _reSearch->setText(text("Search"));
  _searchResult->setText(text("Search Result"));
}

// Texts and fonts go to widgets found by tag, so a changed tag here needs the same change in the
// constructor. A second call sets the texts again but adds no second heading, as _heading is then
// set.
void ZVSearchDeviceViewController::custormButton() {
  applyTexts(this, {{41, "Modify Ip Address"}, {42, "Modify Name"}, {43, "Modify Password"},
                    {44, "Save"}});
  if (auto* save = qobject_cast<QPushButton*>(viewWithTag(this, 44)))
    save->setFont(FontOfPoints(16));
  if (QWidget* holder = viewWithTag(this, 100); holder != nullptr && _heading == nullptr) {
    _heading = new QLabel(holder);
    _heading->setObjectName(QStringLiteral("searchHeading"));
    // The position stays; the size of 200 by 30 gives way to adjustSize, which needs the font and
    // text set first.
    _heading->setGeometry(150, 35, 200, 30);
    _heading->setFrameShape(QFrame::NoFrame);
    _heading->setAutoFillBackground(false);
    _heading->setTextInteractionFlags(Qt::NoTextInteraction);
    _heading->setFont(FontOfPoints(18.8));
    _heading->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _heading->setText(text("Search Devices"));
    _heading->adjustSize();
  }
}

void ZVSearchDeviceViewController::onSearchDevice() {
  // A second request during a search is ignored, so one loop runs at a time.
  if (_poller.isSearch()) return;
  _searchDeviceView->show();
  _searchingIndicator->startAnimation();
  // Stays hidden afterwards; further searches start from _reSearch beside the result.
  _searchButton->hide();
  _leftSearchButton->show();
  _poller.start(
      this, LanSearchSource::shared().makeSearch(), true,
      [this](std::vector<VXSDeviceSearchItem> table) {
        if (!table.empty()) _searchDevices = std::move(table);  // none found: the list stays
      },
      [this] {
        _model->reloadData();
        _searchResultView->show();
        _searchingIndicator->stopAnimation();
        _leftSearchButton->hide();
      });
}

void ZVSearchDeviceViewController::onStopSearchDevice() {
  _searchDeviceView->show();
  // The loop wakes at once and ends as after a search (its end stops the
  // indicator and shows the list as it is).
  _poller.stop();
}

// Gives a copy, so the caller can go on with it while a later search replaces the list. Without a
// selection, or with a row beyond the list, the result is empty.
std::optional<VXSDeviceSearchItem> ZVSearchDeviceViewController::currentSearchItem() const {
  const QModelIndexList rows = _searchDeviceTableView->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const int row = rows.first().row();
  if (row < 0 || static_cast<size_t>(row) >= _searchDevices.size()) return std::nullopt;
  return _searchDevices[static_cast<size_t>(row)];
}

int ZVSearchDeviceViewController::numberOfRowsInTableView() const {
  return static_cast<int>(_searchDevices.size());
}

QString ZVSearchDeviceViewController::tableViewObjectValue(const QString& identifier,
                                                           int row) const {
  // The list can change before the model reloads, so a row past its end gives an empty value: with
  // 3 devices, row 3 is refused.
  if (row < 0 || static_cast<size_t>(row) >= _searchDevices.size()) return {};
  const VXSDeviceSearchItem& d = _searchDevices[static_cast<size_t>(row)];
  if (identifier == QLatin1String("name")) return QString::fromStdString(d.sDevName);
  if (identifier == QLatin1String("zvid")) return QString::fromStdString(d.sDevId);
  if (identifier == QLatin1String("ip")) return QString::fromStdString(FirstAdapterIp(d));
  if (identifier == QLatin1String("devicemode")) return QString::fromStdString(d.sDevModel);
  if (identifier == QLatin1String("channel")) return QString::number(d.usChNum);
  return {};
}

void ZVSearchDeviceViewController::tableViewSelectionDidChange() {
  _searchDeviceTableView->viewport()->update();
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  // With nothing selected the form keeps what it shows.
  if (!item) return;
  _configView->show();
  _nameTextField->setText(QString::fromStdString(item->sDevName));
  // A device without adapters has no address to show, so its device id stands in the field.
  _ipTextField->setText(QString::fromStdString(
      item->tAdapterTable.empty() ? item->sDevId : item->tAdapterTable.front().sIpaddr));
}

void ZVSearchDeviceViewController::onModifyParams() {
  const QString ip = _ipTextField->text().trimmed();
  const QString name = _nameTextField->text();
  if (ip.isEmpty()) {
    npc::platform::showAlert(text("IP Address Can Not Be Empty"));
    return;
  }
  if (name.isEmpty()) {
    npc::platform::showAlert(text("The Name Can Not Be Empty"));
    return;
  }
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  const LanSearchSource& src = LanSearchSource::shared();
  // Without adapters the address field was filled with the device id, so sAddress is then left as
  // NodeItemFromSearchItem made it.
  VXSDevNodeRef node = NodeItemFromSearchItem(*item, 0);
  node->nodeName = name.toStdString();
  // The device is added where it now is, with the password it now has.
  if (!item->tAdapterTable.empty()) node->sAddress = ip.toStdString();
  node->sUserPwd = _pwdTextField->text().toStdString();
  const std::string pwd = node->sUserPwd;
  // The job gets copies of the source, the item and the texts, so edits in the form or a new
  // search during the run do not reach it. Afterwards the form is hidden whatever the result.
  BusyIndicator::run(
      this, _searchingIndicator,
      [src, found = *item, ip = ip.toStdString(), name = name.toStdString(), pwd, node] {
        // The three changes are sent whatever each gives; only the adding
        // is reported.
        if (src.modifyDevIpaddr) src.modifyDevIpaddr(found, ip);
        if (src.modifyDevName) src.modifyDevName(found, name);
        if (src.modifyDevPassword) src.modifyDevPassword(found, pwd, pwd);
        // The parent is read when the job runs, not at the click.
        node->parentNodeId = static_cast<uint32_t>(npc::platform::ZVServerInfo::parentNodeId());
        // A missing add function gives -1, which is reported as a failure.
        const int r = src.addDeviceNodeEx ? src.addDeviceNodeEx(*node) : -1;
        npc::platform::showAlert(AddResultText(r));
        if (r == 0 && src.manualUpdateAddDeviceUI) src.manualUpdateAddDeviceUI(node);
        return r;
      },
      [this](int) { _configView->hide(); });
}

// Adds the selected device without sending it changes; the fields of the form play no part.
void ZVSearchDeviceViewController::onAddSearchDevice() {
  const std::optional<VXSDeviceSearchItem> item = currentSearchItem();
  if (!item) return;
  LanSearchSource& src = LanSearchSource::shared();
  VXSDevNodeRef node = NodeItemFromSearchItem(*item, 2);
  // The window is optional. A result of 0 or an empty node ends the adding; otherwise the node it
  // returns replaces the one made from the search.
  if (src.devInfoWindow) {
    VXSDevNodeRef out;
    if (src.devInfoWindow(this, node, &out) == 0 || !out) return;
    node = out;
  }
  // Copied, so the job does not depend on the shared source; it may be empty, which the job
  // reports as -1.
  auto add = src.addDeviceNodeEx;
  BusyIndicator::run(
      this, _searchingIndicator,
      [add, node] {
        node->parentNodeId = static_cast<uint32_t>(npc::platform::ZVServerInfo::parentNodeId());
        const int r = add ? add(*node) : -1;
        npc::platform::showAlert(AddResultText(r));
        return r;
      },
      {});
}

}  // namespace vigil
