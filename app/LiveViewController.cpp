/*
 * Builds the live tab: a left column with device tree and PTZ buttons, a video grid beside it, and
 * a control bar below the grid. Buttons on the bar call straight into the player controller or the
 * grid, while PTZ presses and auto play starts go out as notifications. The grid and the players
 * point at each other, so the constructor links them and the destructor unlinks them in a fixed
 * order. All geometry comes from one layout pass, run once the widgets exist and again after each
 * resize. The chosen layout and the remembered panes live in LiveLayoutMemory, which auto play
 * reads at construction.
 */
#include "app/LiveViewController.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>

#include <cstdio>

#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/ImageWindowController.h"
#include "app/LiveLayoutMemory.h"
#include "app/PlayerController.h"
#include "app/RecordWindowController.h"
#include "app/SmallViews.h"
#include "app/ViewTags.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
namespace N = npc::platform::Notifications;

namespace {
bool g_fullScreen = false;  // shared by every live view, never reset

constexpr int kLeftWidth = 230;
constexpr int kHeadingHeight = 28;
constexpr int kPtzHeaderHeight = 30;
constexpr int kPtzHeight = 170;
constexpr int kBarHeight = 40;
constexpr int kLayoutButtonWidth = 36;

const QColor kPtzGrey(123, 123, 123);
}  // namespace

// ---- header of the PTZ panel

HeadBackgroundView::HeadBackgroundView(QWidget* parent) : QWidget(parent) {
  _caption = new QLabel(text("PTZ Control"), this);
  _caption->setGeometry(10, 5, 131, 20);
  QFont f = _caption->font();
  f.setPixelSize(16);
  _caption->setFont(f);
  // The label paints its own background, so it gets the same grey that paintEvent uses and does
  // not stand out from the bar.
  _caption->setAutoFillBackground(true);
  QPalette pal = _caption->palette();
  pal.setColor(QPalette::Window, kPtzGrey);
  _caption->setPalette(pal);
}

void HeadBackgroundView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kPtzGrey);
}

// ---- PTZ panel

namespace {
// One arrow button: tag is the code posted on a press, row and col are its cell in a 3 by 3 block.
struct Direction {
  int tag;
  const char* label;
  int row, col;
};
// The middle cell (1, 1) has no entry, so the centre of the block stays empty.
constexpr Direction kDirections[] = {
    {25, "\u2196", 0, 0}, {21, "\u2191", 0, 1}, {26, "\u2197", 0, 2},
    {23, "\u2190", 1, 0}, {24, "\u2192", 1, 2},
    {27, "\u2199", 2, 0}, {22, "\u2193", 2, 1}, {28, "\u2198", 2, 2},
};
}  // namespace

ZVPtzViewController::ZVPtzViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVPtzViewController"));
  // Gives a button its code both as view tag, by which directionButton finds it, and as the value
  // its press posts. Each release posts the same stop, so the release handler needs no tag.
  auto wire = [this](VXButton* b, int tag) {
    setViewTag(b, tag);
    b->setTouchDownAction([this, tag](VXButton*) { onPtzControl(tag); });
    b->setTouchUpAction([this](VXButton*) { onPTZUpAction(); });
  };
  for (const Direction& d : kDirections) {
    auto* b = new VXButton(this);
    b->setText(QString::fromUtf8(d.label));
    // Cells are 44 apart and buttons 40 wide, which leaves gaps of 4. The last one, row 2 and
    // column 2, sits at x = 8 + 88 = 96 and y = 10 + 88 = 98.
    b->setGeometry(8 + d.col * 44, 10 + d.row * 44, 40, 40);
    wire(b, d.tag);
  }
  // Zoom tele/wide, iris large/small and focus far/near beside their labels.
  const char* labels[] = {"Zoom", "Iris", "Focus", "Step"};
  // Rows follow the labels, not the numbers: iris (15, 16) comes before focus (13, 14). Within a
  // pair the first code goes to "+" and the second to the minus sign.
  const int pairs[3][2] = {{11, 12}, {15, 16}, {13, 14}};
  for (int i = 0; i < 4; ++i) {
    auto* l = new QLabel(text(labels[i]), this);
    setViewTag(l, 30 + i);
    l->adjustSize();
    l->move(146, 14 + i * 34);
    // The fourth label, "Step", gets no buttons; the combo box made after the loop takes that
    // place in its row.
    if (i < 3) {
      for (int k = 0; k < 2; ++k) {
        auto* b = new VXButton(this);
        b->setText(k == 0 ? QStringLiteral("+") : QStringLiteral("\u2212"));
        b->setGeometry(184 + k * 22, 10 + i * 34, 20, 24);
        wire(b, pairs[i][k]);
      }
    }
  }
  // The step box: its choice changes nothing (the speed sent is the stored setting).
  _step = new QComboBox(this);
  for (int v = 1; v <= 10; ++v) _step->addItem(QString::number(v));
  _step->setGeometry(184, 10 + 3 * 34, 42, 24);
}

// The cast also turns a tag that belongs to something else into null: 30 to 33 are labels, not
// VXButtons.
VXButton* ZVPtzViewController::directionButton(int tag) const {
  return dynamic_cast<VXButton*>(viewWithTag(const_cast<ZVPtzViewController*>(this), tag));
}

// The code travels as an int and the speed as a std::string, so a receiver must cast each value to
// exactly that type. The speed is read from the settings at each press, so a changed setting
// counts from the next press on.
void ZVPtzViewController::onPtzControl(int tag) {
  npc::platform::NotificationCenter::defaultCenter().post(
      N::kPtzController, nullptr,
      {{"ptzcmd", tag},
       {"ptzspeed", QString::asprintf("%d", npc::platform::ZVServerInfo::ptzSpeed()).toStdString()}});
}

void ZVPtzViewController::onPTZUpAction() {
  npc::platform::NotificationCenter::defaultCenter().post(
      N::kPtzController, nullptr,
      {{"ptzcmd", 0},
       {"ptzspeed", QString::asprintf("%d", npc::platform::ZVServerInfo::ptzSpeed()).toStdString()}});
}

// ---- the tab

bool ZVLiveViewController::sharedFullScreenFlag() { return g_fullScreen; }

ZVLiveViewController::ZVLiveViewController(QWidget* parent, PlayerController::Factory factory)
    : ZVBaseViewController(parent) {
  setObjectName(QStringLiteral("ZVLiveViewController"));
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  _resize = npc::platform::ObserverToken(
      nc, nc.addObserver(N::kWindowDidResize,
                         [this](const npc::platform::Notification& n) { Q_windowDidResizeNotify(n); }));

  _leftSlider = new QWidget(this);
  _leftSlider->setAutoFillBackground(true);
  {
    QPalette pal = _leftSlider->palette();
    pal.setColor(QPalette::Window, QColor(237, 237, 237));
    _leftSlider->setPalette(pal);
  }
  _deviceList = new QLabel(text("Device List"), _leftSlider);
  _deviceList->setContentsMargins(8, 0, 0, 0);
  _deviceView = new QWidget(_leftSlider);
  _headView = new HeadBackgroundView(_leftSlider);
  // Hides the caption, so that in this tab the header is a plain grey bar.
  _headView->_title()->setHidden(true);
  _ptzView = new QWidget(_leftSlider);

  _devices = new DeviceViewController(_deviceView);
  _devices->setBLiveDevice(true);
  _ptz = new ZVPtzViewController(_ptzView);

  _grid = new VXDisplayManager(this);
  _players = PlayerController::create(std::move(factory));
  _players->setDisplayManager(_grid);
  // The grid gets a plain pointer and does not share ownership through it, which is why the
  // destructor clears the delegate before it lets the players go.
  _grid->setDelegate(_players.get());

  _controview = new QWidget(this);
  _controview->setObjectName(QStringLiteral("controlBar"));
  // Tag 0 means "not a layout button": such a button gets no view tag and joins _actionButtons.
  // The order of the calls below is therefore the order of the buttons in the bar.
  auto button = [this](const QString& title, int tag) {
    auto* b = new QPushButton(title, _controview);
    if (tag != 0) setViewTag(b, tag);
    if (tag == 0) _actionButtons.push_back(b);
    return b;
  };
  for (int n : {1, 4, 6, 8, 9, 16}) {
    QPushButton* b = button(QString::number(n), n);
    b->setToolTip(text("Layout"));
    connect(b, &QPushButton::clicked, this, [this, n] { onScreem(n); });
    _layoutButtons.push_back(b);
  }
  _talkBt = button(text("Talk"), 0);
  _talkBt->setCheckable(true);
  _talkBt->setChecked(false);
  connect(_talkBt, &QPushButton::clicked, this, [this] { onTalk(); });
  _viewPhotoBt = button(text("Snapshot"), 0);
  connect(_viewPhotoBt, &QPushButton::clicked, this, [this] { onCapImage(); });
  _recordBt = button(text("Record"), 0);
  connect(_recordBt, &QPushButton::clicked, this, [this] { onLocalRecord(); });
  _viewImageBt = button(text("Images"), 0);
  connect(_viewImageBt, &QPushButton::clicked, this, [this] { onViewImage(); });
  _viewRecordBt = button(text("Records"), 0);
  connect(_viewRecordBt, &QPushButton::clicked, this, [this] { onViewRecord(); });
  _startAllBt = button(text("Start All"), 0);
  connect(_startAllBt, &QPushButton::clicked, this, [this] { onStartAll(); });
  _stopAllBt = button(text("Stop All"), 0);
  connect(_stopAllBt, &QPushButton::clicked, this, [this] { onStopAll(); });
  _fullBt = button(text("Full Screen"), 0);
  _actionButtons.pop_back();  // flush right, on its own
  connect(_fullBt, &QPushButton::clicked, this, [this] { onFullScreen(); });
  // Has to come after the last button is made, because the layout pass reads each of them, _fullBt
  // included.
  layoutViews();

  // Auto play: the last layout at once, the last cameras once the tree holds devices.
  if (npc::platform::ConfigParamTool::isAutoPlay()) {
    // A stored 0 means that no layout was kept, and the grid then keeps its own default. The grid
    // is set directly here, not through onScreem, so restoring a layout does not save it again.
    if (const int layout = LiveLayoutMemory::layout(); layout != 0) {
      _grid->setCurLayout(layout);
      _grid->reshape();
    }
    _autoPlayPending = true;
    // The callback is set before the direct call below: if the tree is still empty now, a later
    // reload gets another try. Once one call has found devices, _autoPlayPending turns the later
    // ones away.
    _devices->setReloaded([this] { startAutoPlay(); });
    startAutoPlay();
  }
}

ZVLiveViewController::~ZVLiveViewController() {
  // Goes first, since the observer's handler lays out the widgets and must not run during the
  // teardown.
  _resize.reset();
  if (_grid->isFullScreen()) _grid->fullScreen(false);  // back into this view, to go with it
  // From here on the grid can no longer call into the players, which are stopped and released
  // next.
  _grid->setDelegate(nullptr);
  _players->onWaitStopAll();
  _players->removeObservers();
  _players.reset();  // stops still running keep their own owners
}

// Returns null for a layout that has no button, such as 5.
QPushButton* ZVLiveViewController::layoutButton(int layout) const {
  for (QPushButton* b : _layoutButtons)
    if (b->property("vxTag").toInt() == layout) return b;
  return nullptr;
}

void ZVLiveViewController::layoutViews() {
  const int W = width(), H = height();
  _leftSlider->setGeometry(0, 0, kLeftWidth, H);
  _deviceList->setGeometry(0, 0, kLeftWidth, kHeadingHeight);
  // The tree takes what the fixed parts leave: at a height of 600 that is 600 - 28 - 30 - 170 =
  // 372, with the header at 400 and the PTZ panel at 430. Below 228 the tree has no height and the
  // PTZ panel runs past the bottom edge.
  const int treeH = std::max(0, H - kHeadingHeight - kPtzHeaderHeight - kPtzHeight);
  _deviceView->setGeometry(0, kHeadingHeight, kLeftWidth, treeH);
  _devices->setGeometry(_deviceView->rect());
  _headView->setGeometry(0, kHeadingHeight + treeH, kLeftWidth, kPtzHeaderHeight);
  _ptzView->setGeometry(0, kHeadingHeight + treeH + kPtzHeaderHeight, kLeftWidth, kPtzHeight);
  _ptz->setGeometry(_ptzView->rect());
  const int barW = std::max(0, W - kLeftWidth);
  // The bar is laid out before the grid is placed, because its height, one row or two, decides how
  // much is left for the grid.
  const int barH = layoutControlBar(barW);
  // A full screen grid keeps its size; the pane's rectangle would shrink it.
  if (!_grid->isFullScreen())
    _grid->setGeometry(kLeftWidth, 0, barW, std::max(0, H - barH));
  _controview->setGeometry(kLeftWidth, std::max(0, H - barH), barW, barH);
}

int ZVLiveViewController::layoutControlBar(int width) {
  // Every button at least as wide as its text. One row when they all fit:
  // the layouts, a gap, the actions, and full screen flush right; else two
  // rows, the layouts and full screen above, the actions below.
  constexpr int kMargin = 6, kSpace = 4, kGap = 16, kRowGap = 4;
  // The layout buttons hold a number each: as narrow as their text allows.
  auto widthOf = [](QPushButton* b, int least) {
    // With a least width the text plus 16 pixels counts, otherwise the style's own size hint.
    // Measuring and placing both go through this function, so the sums below match the final
    // widths.
    return least > 0 ? std::max(least, b->fontMetrics().horizontalAdvance(b->text()) + 16)
                     : b->sizeHint().width();
  };
  int rowH = 0, layouts = 0, actions = 0;
  for (QPushButton* b : _layoutButtons) {
    layouts += widthOf(b, kLayoutButtonWidth) + kSpace;
    rowH = std::max(rowH, b->sizeHint().height());
  }
  for (QPushButton* b : _actionButtons) {
    actions += widthOf(b, 0) + kSpace;
    rowH = std::max(rowH, b->sizeHint().height());
  }
  const int full = widthOf(_fullBt, 0);
  // Both sums include a space after their last button, so this asks for 8 pixels more than the row
  // strictly needs.
  const bool oneRow = 2 * kMargin + layouts + kGap + actions + kGap + full <= width;
  // With buttons 24 high, one row gives max(40, 24 + 12) = 40 and places them at y = 8. Two rows
  // give 48 + 4 + 12 = 64, with the second row at y = 34.
  const int height = oneRow ? std::max(kBarHeight, rowH + 2 * kMargin)
                            : 2 * rowH + kRowGap + 2 * kMargin;
  int x = kMargin;
  const int y1 = oneRow ? (height - rowH) / 2 : kMargin;
  for (QPushButton* b : _layoutButtons) {
    const int w = widthOf(b, kLayoutButtonWidth);
    b->setGeometry(x, y1, w, rowH);
    x += w + kSpace;
  }
  int y2 = y1;
  if (oneRow) {
    // The loop has already added kSpace after the last layout button, so only the rest of the gap
    // is added.
    x += kGap - kSpace;
  } else {
    x = kMargin;
    y2 = kMargin + rowH + kRowGap;
  }
  for (QPushButton* b : _actionButtons) {
    const int w = widthOf(b, 0);
    b->setGeometry(x, y2, w, rowH);
    x += w + kSpace;
  }
  // In a bar too narrow for it the button stays at the left margin and does not get a negative x.
  _fullBt->setGeometry(std::max(kMargin, width - kMargin - full), y1, full, rowH);
  return height;
}

void ZVLiveViewController::resizeEvent(QResizeEvent* event) {
  ZVBaseViewController::resizeEvent(event);
  layoutViews();
}

void ZVLiveViewController::onScreem(int layout) {
  _grid->setCurLayout(layout);
  _grid->reshape();
  // Stores what the grid reports after the change, not the requested number, so the memory matches
  // what is shown.
  LiveLayoutMemory::saveLayout(_grid->curLayout());
}

void ZVLiveViewController::startAutoPlay() {
  if (!_autoPlayPending) return;
  const std::vector<VXSDevNodeRef>& top = _devices->model()->devices();
  if (top.empty()) return;  // the tree is not read yet: its next reload comes back here
  // Cleared before the loop, so that a reload arriving while the notifications are handled cannot
  // start the cameras a second time.
  _autoPlayPending = false;
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  for (const RememberedPane& p : LiveLayoutMemory::panes()) {
    VXSDevNodeRef node = LiveLayoutMemory::findInTree(top, p.devId, p.channel);
    if (!node) {
      npc::LogF(1, "live view: auto play skips pane %d: device %s channel %d is no longer in the device tree",
                p.index, p.devId.c_str(), p.channel);
      LiveLayoutMemory::forgetPane(p.index);
      continue;
    }
    npc::InfoF("live view: auto play starts %s in pane %d", node->nodeName.c_str(), p.index);
    nc.post(N::kNewPlayerStartLive, this, {{"deviceNode", node}, {"index", p.index}});
  }
}

// _talkTag is the pane for which talk was turned on, or -1 while it is off. A click counts only
// when talk is off or that same pane is selected. With talk on in pane 2 and pane 3 selected, the
// alert appears and _talkTag stays 2.
void ZVLiveViewController::onTalk() {
  const int s = static_cast<int>(_grid->currentSelected());
  const int t = _talkTag;
  if (t == -1 || t == s) {
    std::printf("tag = %d cur_index=%d\n", t, s);
    // Gets the tag from before the click: -1 when talk is being turned on, the pane's number when
    // it is being turned off. Any result but 0 is a failure and leaves _talkTag as it was.
    const int r = _players->onPPTTalk(t);
    if (r != 0) {
      // Why, where it is known: no camera, no input device, a refusal.
      const QString why = _players->lastTalkFailure();
      npc::platform::AlertSink::shared().show(
          text("Note"), why.isEmpty() ? text("Operating Talk Failed")
                                      : text("Operating Talk Failed") + QStringLiteral("\n") + why,
          true);
    } else if (t == -1) {
      _talkTag = s;
    } else {
      _talkTag = -1;
    }
  } else {
    npc::platform::AlertSink::shared().show(text("Note"), text("Please first turn off the talk"),
                                            false);
  }
  // The click has already toggled this checkable button, so its state is set again from _talkTag;
  // after a failure this undoes the toggle. setChecked does not emit clicked, so the handler is
  // not entered again.
  _talkBt->setChecked(_talkTag != -1);
  _talkBt->setText(_talkTag != -1 ? text("Talking") : text("Talk"));
}

void ZVLiveViewController::onCapImage() { _players->onPhoto(); }
void ZVLiveViewController::onLocalRecord() { _players->onVideo(); }
void ZVLiveViewController::onStartAll() { _players->startAll(); }
void ZVLiveViewController::onStopAll() {
  LiveLayoutMemory::forgetAllPanes();  // the user's stop: nothing plays at the next start
  _players->onStopAll();
}

namespace {
// A new window of its own each time, shown beside the main window.
void OpenWindow(QWidget* w) {
  // The callers keep no pointer and give no parent, so closing the window is what frees it.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowFlag(Qt::Window);
  w->show();
}
}  // namespace

void ZVLiveViewController::onViewImage() { OpenWindow(new ImageWindowController()); }
void ZVLiveViewController::onViewRecord() { OpenWindow(new RecordWindowController()); }

void ZVLiveViewController::onFullScreen() {
  g_fullScreen = !g_fullScreen;
  _grid->fullScreen(g_fullScreen);
}

// Lays the tab out again unless resizeType is "one". The value may be held as std::string or as
// const char*, so both are tried; the pointer form of any_cast gives null on a wrong type where
// the reference form would throw. A missing key or another type leads to a new layout.
void ZVLiveViewController::Q_windowDidResizeNotify(const npc::platform::Notification& note) {
  const auto it = note.userInfo.find("resizeType");
  if (it != note.userInfo.end()) {
    if (const std::string* s = std::any_cast<std::string>(&it->second); s != nullptr && *s == "one")
      return;
    if (const char* const* s = std::any_cast<const char*>(&it->second);
        s != nullptr && std::string(*s) == "one")
      return;
  }
  resizeControlBar();
}

// Runs the whole layout, because a change in the bar's height also moves the edge of the grid.
void ZVLiveViewController::resizeControlBar() { layoutViews(); }

}  // namespace vigil
