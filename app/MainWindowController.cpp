/*
 * Builds the main window: a header, a tab bar, an area shared by the start page and one feature
 * view, and a bottom line. A tile adds a tab, the bar's change of selection arrives in
 * tabViewDidSelectTabViewItem, and that replaces the view on show by the one kFeatureTable names
 * for the tab's tag. The window holds at most one feature view, in _current: it is made when its
 * tab is selected and deleted when the selection moves on, so a tab in the background is just a
 * title and a tag. _shownItem remembers whose view is on show, and _closing keeps the destructor
 * from building new ones.
 */
#include "app/MainWindowController.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShortcut>
#include <QVBoxLayout>

#include <cstdio>

#include "app/AppIcon.h"
#include "app/ClientFacade.h"
#include "app/LiveLayoutMemory.h"
#include "app/SmallViews.h"
#include "app/ZVRecordViewController.h"
#include "app/ZVManagerViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {
// Holds the start page and the current feature view, each over the whole area.
class HostView : public QWidget {
 public:
  explicit HostView(QWidget* parent) : QWidget(parent) {}

 protected:
  // Hidden children are sized too, so the start page fits as soon as it is shown again. A child
  // added later gets no size until the next resize; whoever adds it has to set one.
  void resizeEvent(QResizeEvent*) override {
    for (QObject* o : children())
      if (auto* w = qobject_cast<QWidget*>(o)) w->setGeometry(rect());
  }
};

// A feature's picture on the start page, in the tile's left part.
void PaintFeatureGlyph(QPainter& p, int tag, const QRectF& box) {
  // The shapes are measured in fractions of the radius r, so they grow with the box. A box of 64
  // by 64 gives r = 32 and a camera body 24 wide and 20.48 high. The painter's state is saved here
  // and restored at the end, so the caller's pen and brush survive.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(KXTabBarStyle::selectedFill());
  p.drawEllipse(box);
  const QPointF c = box.center();
  const double r = box.width() / 2;
  p.setBrush(Qt::white);
  // Used by the gear alone, which is drawn in lines; the other pictures are filled shapes without
  // a pen. At r = 32 the line is 3.84 wide.
  QPen pen(Qt::white, r * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (tag) {
    case 0: {  // a camera
      p.drawRoundedRect(QRectF(c.x() - r * 0.55, c.y() - r * 0.32, r * 0.75, r * 0.64), 3, 3);
      QPolygonF lens;
      lens << QPointF(c.x() + r * 0.22, c.y() - r * 0.12) << QPointF(c.x() + r * 0.55, c.y() - r * 0.32)
           << QPointF(c.x() + r * 0.55, c.y() + r * 0.32) << QPointF(c.x() + r * 0.22, c.y() + r * 0.12);
      p.drawPolygon(lens);
      break;
    }
    case 1: {  // a list of devices
      // The three rows lie at -0.32 r, 0 and 0.32 r from the centre, so 10.24 apart at r = 32.
      for (int i = -1; i <= 1; ++i) {
        const double y = c.y() + i * r * 0.32;
        p.drawEllipse(QPointF(c.x() - r * 0.42, y), r * 0.08, r * 0.08);
        p.drawRoundedRect(QRectF(c.x() - r * 0.25, y - r * 0.07, r * 0.7, r * 0.14), 2, 2);
      }
      break;
    }
    case 2: {  // play
      QPolygonF tri;
      tri << QPointF(c.x() - r * 0.25, c.y() - r * 0.38) << QPointF(c.x() + r * 0.42, c.y())
          << QPointF(c.x() - r * 0.25, c.y() + r * 0.38);
      p.drawPolygon(tri);
      break;
    }
    case 4: {  // a gear
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(c, r * 0.3, r * 0.3);
      // Each tooth is the same short line turned by a further 45 degrees about the centre. Saving
      // and restoring within the loop keeps the turns from adding up. The teeth start at 0.36 r,
      // just outside the ring of 0.3 r.
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(c);
        p.rotate(i * 45.0);
        p.drawLine(QPointF(0, -r * 0.36), QPointF(0, -r * 0.52));
        p.restore();
      }
      break;
    }
    // Tags without a picture of their own land here, among them 3 and 5, which initMainButton
    // uses.
    default: {  // a person
      p.drawEllipse(QPointF(c.x(), c.y() - r * 0.2), r * 0.2, r * 0.2);
      QPainterPath body;
      body.moveTo(c.x() - r * 0.42, c.y() + r * 0.45);
      // The curve's top lies halfway between its ends at 0.45 r and its control point at -0.15 r,
      // so 0.15 r below the centre. The head's lower edge is at the centre, which leaves a small
      // gap above the shoulders.
      body.quadTo(c.x(), c.y() - r * 0.15, c.x() + r * 0.42, c.y() + r * 0.45);
      body.closeSubpath();
      p.drawPath(body);
      break;
    }
  }
  p.restore();
}

// For example 16.8 becomes 12.6 points, which is 16.8 pixels again at 96 dots per inch.
QFont FontOfPoints(double points, bool bold = false) {
  QFont f;
  // The desktop's point is 4/3 of a pixel; these sizes are meant as pixels.
  f.setPointSizeF(points * 0.75);
  f.setBold(bold);
  return f;
}
}  // namespace

// Tells how the focus last came, not whether the tile has it now: the flag is not cleared when the
// focus leaves, so paintEvent tests hasFocus() as well.
bool StartPageButton::hasFocusRing() const { return _keyboardFocus; }

void StartPageButton::focusInEvent(QFocusEvent* event) {
  // Focus that comes in another way, such as the window being activated again, clears the flag,
  // and no ring is drawn.
  _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QPushButton::focusInEvent(event);
}

StartPageButton::StartPageButton(int tag, QWidget* parent) : QPushButton(parent), _tag(tag) {
  setFixedSize(360, 120);
  setCursor(Qt::PointingHandCursor);
  // The tile takes the focus by Tab but not by a click.
  setFocusPolicy(Qt::TabFocus);
  // Makes Qt repaint the tile when the pointer enters or leaves; paintEvent depends on this to
  // show the highlight in time.
  setAttribute(Qt::WA_Hover);
  // The tile's layout is top-left: title at (127, 30), description at (127, 60).
  _title = new FWLabel(this);
  _title->setGeometry(127, 30, 200, 25);
  _title->setFont(FontOfPoints(16.8));
  _description = new FWLabel(this);
  _description->setGeometry(127, 60, 200, 45);
  QFont d;
  d.setFamilies({QStringLiteral("Heiti SC"), QStringLiteral("Noto Sans CJK SC"),
                 QStringLiteral("DejaVu Sans")});
  d.setPointSizeF(12.5 * 0.75);
  d.setWeight(QFont::Light);
  _description->setFont(d);
  _description->setWordWrap(true);
  _description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette pal = _description->palette();
  pal.setColor(QPalette::WindowText, QColor(96, 96, 96));
  _description->setPalette(pal);
  // The labels lie over the tile, so the mouse has to pass through them for clicks and hovering to
  // reach the button.
  for (QLabel* l : {_title, _description}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Replaces the button's own painting completely, so a text set on the button itself would not
// appear. The two labels are child widgets and are drawn on top afterwards.
void StartPageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool hot = underMouse() || isDown() || (hasFocus() && hasFocusRing());
  // The inset of half a pixel centres a border of width 1 on the pixel row, which keeps it sharp
  // and inside the widget: a tile 360 wide gets a card from 0.5 to 359.5.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(hot ? KXTabBarStyle::selectedFill() : QColor(214, 214, 214), hot ? 1.5 : 1.0));
  p.setBrush(isDown() ? QColor(250, 244, 244) : QColor(255, 255, 255));
  p.drawRoundedRect(card, 8, 8);
  // The picture ends at x = 98, left of the labels that start at 127, and is centred in the
  // height: 28 above and 28 below its 64.
  PaintFeatureGlyph(p, _tag, QRectF(34, 28, 64, 64));
}

ZV2MainWindowController::ZV2MainWindowController(ClientFacade& client, QWidget* parent)
    : QWidget(parent), _client(client) {
  setObjectName(QStringLiteral("ZV2MainWindowController"));
  // The registry is shared, so a main window made later finds the class there and does not
  // register it again.
  if (!FeatureRegistry::shared().knows(QStringLiteral("ZVRecordViewController")))
    FeatureRegistry::shared().registerClass(QStringLiteral("ZVRecordViewController"), [](QWidget* p) {
      return static_cast<ZVBaseViewController*>(new ZVRecordViewController(p));
    });
  // Closing only hides the window, so closeTab can return normally after it has closed the window
  // with the last tab.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowIcon(appIcon());
  resize(1180, 740);
  setMinimumSize(980, 620);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new ColorView(this);
  header->setFixedHeight(52);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(16, 0, 20, 0);
  auto* logo = new QLabel(header);
  logo->setPixmap(appIcon().pixmap(30, 30));
  auto* name = new QLabel(npc::platform::ConfigParamTool::appName(), header);
  name->setTextFormat(Qt::PlainText);
  QFont nf = FontOfPoints(20, true);
  name->setFont(nf);
  name->setStyleSheet(QStringLiteral("color: white;"));
  _userName = new QLabel(header);
  _userName->setTextFormat(Qt::PlainText);
  _userName->setFont(FontOfPoints(14));
  _userName->setStyleSheet(QStringLiteral("color: rgb(220, 220, 220);"));
  headerRow->addWidget(logo);
  headerRow->addSpacing(8);
  headerRow->addWidget(name);
  headerRow->addStretch(1);
  headerRow->addWidget(_userName);
  root->addWidget(header);

  auto* barRow = new ColorView(this);
  barRow->setFixedHeight(KXTabBar::kBarHeight);
  auto* barLayout = new QHBoxLayout(barRow);
  barLayout->setContentsMargins(0, 0, 0, 0);
  _tabBar = new KXTabBar(barRow);
  barLayout->addWidget(_tabBar, 1);
  root->addWidget(barRow);

  _mainView = new HostView(this);
  root->addWidget(_mainView, 1);

  // A child of the host and not of a layout: HostView gives it its size, and feature views take
  // its place there.
  _mainLayoutView = new ColorGrayView(_mainView);
  _mainLayoutView->setObjectName(QStringLiteral("startPage"));

  _bottomLayoutView = new ColorBorldView(this);
  _bottomLayoutView->setFixedHeight(24);
  auto* bottomRow = new QHBoxLayout(_bottomLayoutView);
  bottomRow->setContentsMargins(12, 0, 12, 0);
  auto* version = new FWLabel(QStringLiteral("%1 %2").arg(npc::platform::ConfigParamTool::appName(),
                                                          npc::platform::ConfigParamTool::version()),
                              _bottomLayoutView);
  QPalette vp = version->palette();
  vp.setColor(QPalette::WindowText, QColor(100, 100, 100));
  version->setPalette(vp);
  bottomRow->addStretch(1);
  bottomRow->addWidget(version);
  root->addWidget(_bottomLayoutView);

  // Connected before windowDidLoad adds the first tab, so selection changes are heard from the
  // start.
  connect(_tabBar, &QTabBar::currentChanged, this,
          [this](int index) { tabViewDidSelectTabViewItem(index); });
  connect(_tabBar, &QTabBar::tabCloseRequested, this, [this](int index) { closeTab(index); });
  auto* closeKey = new QShortcut(QKeySequence::Close, this);
  connect(closeKey, &QShortcut::activated, this, [this] {
    const int i = _tabBar->currentIndex();
    const KXTabBarItem* it = _tabBar->item(i);
    // The start page closes only as the last tab, and then the window with it.
    if (it != nullptr && (it->hasCloseButton || _tabBar->count() == 1)) closeTab(i);
  });

  FeatureRegistry& features = FeatureRegistry::shared();
  if (!features.knows(QStringLiteral("ZVManagerViewController")))
    features.registerClass(QStringLiteral("ZVManagerViewController"), [](QWidget* parent) {
      return static_cast<ZVBaseViewController*>(new ZVManagerViewController(parent));
    });

  // Has to come last, as it fills the widgets made above and may open a feature at once.
  windowDidLoad();
}

// The flag goes first, so a change of selection from here on builds no new view. The view on show
// is removed explicitly because deleting it as a mere child would skip stopBeforeRemoval.
ZV2MainWindowController::~ZV2MainWindowController() {
  _closing = true;
  removeChildViewController();
}

// The start tab is added first and so stands in front. A live tab opened at once comes last, when
// the bar and the start page are complete.
void ZV2MainWindowController::windowDidLoad() {
  setWindowTitle(npc::platform::ConfigParamTool::appName());
  _userName->setText(QStringLiteral("%1,%2").arg(text("Welcome"), _client.user()));
  addDefaultTabItem();
  setupTabBarView();
  initMainButton();
  // Signed in with "Auto play" on: the live view opens on the cameras kept from the last run.
  if (npc::platform::ConfigParamTool::isAutoPlay() && !LiveLayoutMemory::panes().empty())
    onMenuAction(0);  // "Live Play"
}

void ZV2MainWindowController::addDefaultTabItem() {
  auto item = std::make_unique<KXTabBarItem>();
  item->title = text("Control Panel");
  // Lies outside the feature table, which didSelectedTagWithTag answers with the start page.
  item->tag = -1;
  item->hasCloseButton = false;
  const int i = _tabBar->addItem(std::move(item));
  _tabBar->setTabToolTip(i, tabViewToolTipForTabViewItem(i));
  _tabBar->setCurrentIndex(i);  // the first tab is selected as it is added
  // Done by hand, because selecting the tab that is already current gives no selection notice.
  _shownItem = _tabBar->item(i);
  didSelectedTagWithTag(-1);
}

void ZV2MainWindowController::setupTabBarView() {
  _tabBar->setStyleNamed(KXTabBarStyle::className());
  _tabBar->setShape(QTabBar::RoundedNorth);
  _tabBar->setButtonWidths(200, 200, 240);
}

// Creates one tile for each row of the table below and stores it through the row's field pointer,
// so that startButton can find it later. A new tile needs a row here, a member, and its place in
// startButton's list.
void ZV2MainWindowController::initMainButton() {
  auto* grid = new QGridLayout(_mainLayoutView);
  grid->setContentsMargins(40, 40, 40, 40);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(24);
  struct Tile {
    StartPageButton** field;
    int tag;
    const char* title;
    const char* description;
  };
  const Tile tiles[] = {
      {&_realPlay, 0, "Live Play",
       "display living play of network cameras and other functions they include"},
      {&_deviceManagerBt, 1, "Device Manager",
       "grouping management devices,include functions of add,delete,modify and configure devices"},
      {&_remotePlaybackbt, 2, "Remote Playback",
       "search and play the remote record files of specifies device , include some other operation "
       "functions related to playback"},
      {&_logBt, 5, "User Management", "add,delete,modify the user of client"},
      {&_systermConfigeBt, 4, "System Configuration", "set the common parameters of client"},
  };
  // The empty columns 0 and 4 share the spare width, which centres the tiles. The spare height
  // goes one part to row 0 and two parts to row 3, so the tiles sit above the middle.
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(4, 1);
  int n = 0;
  for (const Tile& t : tiles) {
    auto* b = new StartPageButton(t.tag, _mainLayoutView);
    b->setObjectName(QString::fromUtf8(t.title));
    b->_title->setText(text(t.title));
    b->_description->setText(text(t.description));
    b->setAccessibleName(text(t.title));
    // The tag is copied into the handler, since the table is a local and gone by the time of a
    // click.
    connect(b, &QPushButton::clicked, this, [this, tag = t.tag] { onMenuAction(tag); });
    *t.field = b;
    // Three tiles to a row, starting at row 1 and column 1: the fourth (n = 3) goes to row 2,
    // column 1.
    grid->addWidget(b, 1 + n / 3, 1 + n % 3);
    ++n;
  }
  grid->setRowStretch(3, 2);
  // The search of the local network for devices, in a window of its own.
  auto* lanSearch = new QPushButton(text("LAN Device Search"), _mainLayoutView);
  lanSearch->setObjectName(QStringLiteral("lanSearchEntry"));
  lanSearch->setCursor(Qt::PointingHandCursor);
  grid->addWidget(lanSearch, 3, 1, 1, 3, Qt::AlignHCenter | Qt::AlignTop);
  // Only posts a notification; opening the window is left to whoever observes it.
  connect(lanSearch, &QPushButton::clicked, this, [] {
    npc::platform::NotificationCenter::defaultCenter().post(
        npc::platform::Notifications::kShowSearchDeviceWindow);
  });
  // The log page has a button of its own only in layouts that show it.
  _userManagerBt = new StartPageButton(3, _mainLayoutView);
  // Hidden and outside the grid, yet startButton(3) returns it.
  _userManagerBt->hide();
}

// Gives null for a tag without a tile, such as -1.
StartPageButton* ZV2MainWindowController::startButton(int tag) const {
  for (StartPageButton* b : {_realPlay, _deviceManagerBt, _remotePlaybackbt, _userManagerBt,
                             _systermConfigeBt, _logBt})
    if (b != nullptr && b->_tag == tag) return b;
  return nullptr;
}

void ZV2MainWindowController::onMenuAction(int tag) {
  // The zoom button is a window-manager decoration here: nothing to show or enable.
  addNewTabWithTag(tag);
}

// The tag doubles as the index into kFeatureTable, so one out of range adds nothing. Open tabs are
// not searched: two clicks on "Live Play" give two tabs.
void ZV2MainWindowController::addNewTabWithTag(int tag) {
  if (tag < 0 || tag >= static_cast<int>(kFeatureTable.size())) return;
  auto item = std::make_unique<KXTabBarItem>();
  item->title = text(kFeatureTable[static_cast<size_t>(tag)].title);
  item->hasCloseButton = true;
  item->tag = tag;
  // The item is handed over here and must not be used through this pointer again; the tooltip
  // reads its title back from the bar.
  const int i = _tabBar->addItem(std::move(item));
  _tabBar->setTabToolTip(i, tabViewToolTipForTabViewItem(i));
  // Selecting the new tab shows its feature (through the selection notice).
  _tabBar->setCurrentIndex(i);
}

// The old view is stopped and deleted before the next one is made, so two features do not run side
// by side in this window.
void ZV2MainWindowController::didSelectedTagWithTag(int tag) {
  removeChildViewController();
  if (tag < 0 || tag >= static_cast<int>(kFeatureTable.size())) {
    _mainLayoutView->show();
    _mainLayoutView->raise();
    return;
  }
  _mainLayoutView->hide();
  addChildViewControllerWithClassName(
      QString::fromUtf8(kFeatureTable[static_cast<size_t>(tag)].viewController));
}

// The view is deleted at once, not later, so this must not be reached from inside one of its own
// handlers.
void ZV2MainWindowController::removeChildViewController() {
  if (_current == nullptr) return;
  ZVBaseViewController* c = _current;
  // Cleared before the view is stopped, so a call that comes back here meanwhile finds nothing and
  // cannot delete it twice.
  _current = nullptr;
  c->stopBeforeRemoval();
  c->hide();
  c->setParent(nullptr);
  delete c;
}

// A name the registry cannot create gets a placeholder instead, titled after the table row with
// that class, or with the class name itself when no row has it.
void ZV2MainWindowController::addChildViewControllerWithClassName(const QString& className) {
  ZVBaseViewController* c = FeatureRegistry::shared().create(className, _mainView);
  if (c == nullptr) {
    QString title = className;
    for (const FeatureRow& row : kFeatureTable)
      if (className == QString::fromUtf8(row.viewController)) title = text(row.title);
    c = new PlaceholderViewController(title, _mainView);
  }
  c->setParent(_mainView);
  _current = c;
  // The host resizes its children only when its own size changes, and a child added to a visible
  // parent stays hidden until show().
  c->setGeometry(_mainView->rect());
  c->show();
}

// Items are compared, not indexes. With tab 2 of 0 to 2 selected, closing tab 1 moves it to index
// 1, but its item is still _shownItem and the running view stays untouched.
void ZV2MainWindowController::tabViewDidSelectTabViewItem(int index) {
  if (_closing) return;
  const KXTabBarItem* it = _tabBar->item(index);
  // Closing a tab in front of the selected one renumbers it: same tab, nothing to do.
  if (it == nullptr || it == _shownItem) return;
  _shownItem = it;
  didSelectedTagWithTag(it->tag);
}

// closeTab asks here before it changes anything, so returning false for an index would leave that
// tab as it is.
bool ZV2MainWindowController::tabViewShouldCloseTabViewItem(int) const { return true; }

// Called while the tab is still in the bar, as the comparison with the current index holds only
// until the removal.
void ZV2MainWindowController::tabViewWillCloseTabViewItem(int index) {
  // Only the selected tab has a feature on show; a tab in the background
  // closes without touching it.
  if (index == _tabBar->currentIndex()) {
    removeChildViewController();
    // The item is about to leave the bar, so the pointer must not be kept: a later item at the
    // same address would pass for the one on show. With null, the neighbour selected next gets its
    // view built.
    _shownItem = nullptr;
  }
}

void ZV2MainWindowController::tabViewDidCloseTabViewItem() {}

void ZV2MainWindowController::tabViewCloseWindowForLastTabViewItem() { close(); }

QString ZV2MainWindowController::tabViewToolTipForTabViewItem(int index) const {
  const KXTabBarItem* it = _tabBar->item(index);
  return it != nullptr ? it->title : QString();
}

// Only exactly 1 takes the singular, so 0 gives "items".
QString ZV2MainWindowController::accessibilityStringForTabView(int objectCount) {
  return objectCount == 1 ? QStringLiteral("item") : QStringLiteral("items");
}

// The order matters: removing the selected tab makes the bar select another, whose view may be
// built during removeItem, so the old view has to be gone by then. The window closes once no tab
// is left.
void ZV2MainWindowController::closeTab(int index) {
  if (_tabBar->item(index) == nullptr || !tabViewShouldCloseTabViewItem(index)) return;
  tabViewWillCloseTabViewItem(index);
  _tabBar->removeItem(index);
  tabViewDidCloseTabViewItem();
  if (_tabBar->count() == 0) tabViewCloseWindowForLastTabViewItem();
}

void ZV2MainWindowController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  windowDidResize();
}

// Posted for each resize event, so many times while a border is dragged; an observer with costly
// work has to limit itself.
void ZV2MainWindowController::windowDidResize() {
  npc::platform::NotificationCenter::defaultCenter().post(
      npc::platform::Notifications::kWindowDidResize, nullptr,
      {{"resizeType", std::string("one")}});
}

}  // namespace vigil
