/*
 * Arranges a fixed set of video panes in one widget: as a square grid, as a layout of 6 or 8 with
 * one large cell, or with a single pane filling the area. cellRects computes the cells with the
 * origin at the bottom left, updateDisplays assigns them to panes from _startIndex on, and place
 * converts them to Qt's top-left coordinates. _curSelected is an index into all panes, not into
 * the visible cells, and must stay below kPanes because it is used to index the arrays directly.
 */
#include "app/DisplayManager.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>
#include <cstdio>

#include "media/OpenDisplay.h"
#include "media/VideoSurface.h"
#include "platform/NotificationCenter.h"

namespace vigil {

DisplayManager::DisplayManager(QWidget* parent) : QWidget(parent) {
  // Tells Qt not to clear the background first, so paintEvent must fill the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
  _normalBorder = QRect(0, 0, width(), height());
  calcFullScreenBorder();
  // One GL surface draws every pane (one context, one present per redraw).
  _surface = VideoSurface::attach(this);
  for (int i = 0; i < kPanes; ++i) {
    auto* pane = new OpenDisplay(this);
    pane->setSurface(_surface);
    // Mouse events pass through the panes to this widget, where paneAt works out which pane was
    // hit.
    pane->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The pane's own index counts from 1, while _displays counts from 0.
    pane->setIndex(i + 1);
    pane->hide();
    _displays[static_cast<size_t>(i)] = pane;
  }
  updateDisplayArea();
  _displays[0]->setSelected(true);
}

DisplayManager::~DisplayManager() = default;  // the panes are children

QRect DisplayManager::displayBorder() const {
  return _isFullScreen ? _fullScreenBorder : _normalBorder;
}

void DisplayManager::calcFullScreenBorder() {
  QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  _fullScreenBorder = s != nullptr ? QRect(QPoint(0, 0), s->geometry().size()) : QRect();
}

void DisplayManager::reshape() {
  _normalBorder = QRect(0, 0, width(), height());
  updateDisplayArea();
}

// Only sets the limit; a larger layout already on show stays until the next setCurLayout.
void DisplayManager::setMaxDisplayNum(uint32_t n) { _maxDisplayNum = n > kPanes ? kPanes : n; }

std::array<QRect, DisplayManager::kPanes> DisplayManager::cellRects(
    int layout, QRect area, const std::array<QRect, kPanes>& old) {
  // Starts from the old cells, so entries the layout does not cover keep their previous value, and
  // a layout of 0 or less changes nothing.
  std::array<QRect, kPanes> r = old;
  const int x0 = area.x(), y0 = area.y(), W = area.width(), H = area.height();
  auto grid = [&](int n, int w, int h, int row, int col) {
    // Row 0 is the top row but y grows upwards, hence the reversed row. For n = 3 and h = 200, row
    // 0 starts at y = 400 above the area's origin.
    return QRect(x0 + col * w, y0 + (n - 1 - row) * h, w, h);
  };
  if (layout == 6) {
    const int w = W / 3, h = H / 3;
    // In an area of 900 by 600 the cells are 300 by 200 and the large one is 600 by 400 at (0,
    // 200), which is the top left corner on screen. The other five run down the right column and
    // then leftwards along the bottom row.
    r[0] = QRect(x0, y0 + h, 2 * w, 2 * h);
    const int cells[5][2] = {{0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}};
    for (int p = 0; p < 5; ++p) r[static_cast<size_t>(p + 1)] = grid(3, w, h, cells[p][0], cells[p][1]);
  } else if (layout == 8) {
    const int w = static_cast<int>(W * 0.25), h = static_cast<int>(H * 0.25);
    r[0] = QRect(x0, y0 + h, 3 * w, 3 * h);
    const int cells[7][2] = {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 2}, {3, 1}, {3, 0}};
    for (int p = 0; p < 7; ++p) r[static_cast<size_t>(p + 1)] = grid(4, w, h, cells[p][0], cells[p][1]);
  } else {
    // The root is cut to a whole number, so a layout of 5 gives the 2 by 2 grid. The divisions
    // below also round down: a width of 100 in three columns gives 33 each and leaves one pixel
    // uncovered at the right.
    const int n = layout > 0 ? static_cast<int>(std::sqrt(static_cast<double>(layout))) : 0;
    if (n == 0) return r;
    const int w = W / n, h = H / n;
    for (int row = 0; row < n; ++row)
      for (int col = 0; col < n; ++col) {
        const int p = row * n + col;
        if (p < kPanes) r[static_cast<size_t>(p)] = grid(n, w, h, row, col);
      }
  }
  return r;
}

void DisplayManager::updateDisplayArea() {
  _dispArea = cellRects(_curLayout, displayBorder(), _dispArea);
  calcFullScreenBorder();
  updateDisplays();
}

void DisplayManager::updateDisplays() {
  // Each pane's cell, or none. A pane that keeps a cell is moved and stays
  // shown; only a pane that leaves the layout is hidden. No pane is ever
  // sized to nothing: a GL view sized to nothing and back to its old size
  // stays black on the screen.
  std::array<QRect, kPanes> cells{};
  if (_isExclusiveMode) {
    cells[_curSelected] = displayBorder();
  } else {
    const int n = std::min(_curLayout, kPanes);
    for (int p = 0; p < n; ++p) {
      const int pane = _startIndex + p;
      if (pane < 0 || pane >= kPanes) continue;  // past the last pane: the cell stays black
      cells[static_cast<size_t>(pane)] = _dispArea[static_cast<size_t>(p)];
    }
  }
  for (int i = 0; i < kPanes; ++i) {
    const QRect& cell = cells[static_cast<size_t>(i)];
    // A cell is also empty when the area is too small, such as a width of 2 split into three
    // columns; its pane is then hidden. Hiding comes before placing, so no leaving pane covers a
    // moved one.
    if (cell.isEmpty()) _displays[static_cast<size_t>(i)]->hide();
  }
  for (int i = 0; i < kPanes; ++i) {
    const QRect& cell = cells[static_cast<size_t>(i)];
    if (!cell.isEmpty()) place(_displays[static_cast<size_t>(i)], cell);
  }
}

void DisplayManager::removeDisplays() {
  for (OpenDisplay* pane : _displays) pane->hide();
}

void DisplayManager::place(OpenDisplay* pane, QRect cell) {
  // Bottom-left cell coordinates into the widget's top-left ones.
  const int H = displayBorder().height();
  pane->setDisplayArea(QRect(cell.x(), H - cell.y() - cell.height(), cell.width(), cell.height()));
  pane->show();
}

// Shows the panes of the present layout but, unlike updateDisplays, hides none, so panes from an
// earlier layout must be removed first.
void DisplayManager::insertDisplays() {
  if (_isExclusiveMode) {
    place(_displays[_curSelected], displayBorder());
    return;
  }
  const int n = std::min(_curLayout, kPanes);
  for (int p = 0; p < n; ++p) {
    const int pane = _startIndex + p;
    if (pane < 0 || pane >= kPanes) continue;  // past the last pane: the cell stays black
    place(_displays[static_cast<size_t>(pane)], _dispArea[static_cast<size_t>(p)]);
  }
}

void DisplayManager::setCurLayout(int n) {
  // The unsigned comparison turns a negative number into a huge one, so it too ends at the
  // maximum.
  const int m = static_cast<uint32_t>(n) > _maxDisplayNum ? static_cast<int>(_maxDisplayNum) : n;
  // Choosing the layout already in use only leaves exclusive mode and keeps the current group.
  if (m == _curLayout) {
    exclusiveMode(false);
    return;
  }
  updateCurrentSelectFrom(_curSelected,
                          static_cast<int64_t>(_curSelected) < n ? _curSelected : 0);
  _startIndex = 0;
  _curLayout = m;
  _isExclusiveMode = false;
  calcFullScreenBorder();
  updateDisplayArea();
}

void DisplayManager::updateCurrentSelectFrom(uint32_t from, uint32_t to) {
  if (to >= static_cast<uint32_t>(kPanes)) return;
  // The delegate is called before anything changes, so during the call _curSelected still holds
  // the old pane.
  if (_delegate != nullptr) _delegate->selectChangeFrom(static_cast<int>(from), static_cast<int>(to));
  if (from < static_cast<uint32_t>(kPanes)) _displays[from]->setSelected(false);
  _curSelected = to;
  // In exclusive mode the pane is not marked; exclusiveMode(false) marks it when the grid returns.
  if (!_isExclusiveMode) _displays[to]->setSelected(true);
}

void DisplayManager::changeSelectedToChannel(uint32_t i) {
  if (i == _curSelected || i >= static_cast<uint32_t>(_curLayout) || i >= static_cast<uint32_t>(kPanes))
    return;
  updateCurrentSelectFrom(_curSelected, i);
}

void DisplayManager::exclusiveMode(bool on) {
  if (_isExclusiveMode == on) return;
  _displays[_curSelected]->setSelected(!on);
  _isExclusiveMode = on;
  updateDisplays();
}

void DisplayManager::nextGroup() {
  const int maxNum = static_cast<int>(_maxDisplayNum);
  if (maxNum <= 0) return;
  if (_isExclusiveMode) {
    const int mod = maxNum == 9 ? 8 : maxNum;
    updateCurrentSelectFrom(_curSelected, static_cast<uint32_t>((static_cast<int>(_curSelected) + 1) % mod));
    updateDisplays();
    return;
  }
  if (_curLayout == maxNum) return;
  // Wraps around at the maximum: with 16 panes and a step of 4, a start of 12 is followed by 0.
  // The first pane of the new group becomes the selected one.
  _startIndex = (_startIndex + groupStep()) % maxNum;
  updateCurrentSelectFrom(_curSelected, static_cast<uint32_t>(_startIndex));
  updateDisplayArea();
}

void DisplayManager::previousGroup() {
  const int maxNum = static_cast<int>(_maxDisplayNum);
  if (maxNum <= 0) return;
  if (_isExclusiveMode) {
    const int last = maxNum == 9 ? 7 : maxNum - 1;
    updateCurrentSelectFrom(_curSelected,
                            static_cast<uint32_t>(_curSelected == 0 ? last : static_cast<int>(_curSelected) - 1));
    updateDisplays();
    return;
  }
  if (_curLayout == maxNum) return;
  _startIndex -= groupStep();
  std::printf("pre, previousGroup: _start index: %d\n", _startIndex);
  // Going back from the first group leads to the last: with 16 panes and a step of 4, the start
  // becomes -4 and then 12.
  if (_startIndex < 0) _startIndex = std::max(0, maxNum - groupStep());
  std::printf("post: previousGroup: _start index: %d\n", _startIndex);
  updateCurrentSelectFrom(_curSelected, static_cast<uint32_t>(_startIndex));
  updateDisplayArea();
}

// Toggles the mode and ignores its argument, so a caller that wants a certain state must check
// _isFullScreen first, as keyPressEvent does. The flag is flipped at the start because
// displayBorder, and with it reshape, depends on it.
void DisplayManager::fullScreen(bool) {
  const bool wasOn = _isFullScreen;
  _isFullScreen = !_isFullScreen;
  if (wasOn) {
    hide();
    // Changing the parent or the window flags hides a widget, so show() has to follow. The saved
    // geometry is relative to the home parent and is therefore set after the widget is back in it.
    setParent(_homeParent);
    setWindowFlags(Qt::Widget);
    setGeometry(_homeGeometry);
    show();
    reshape();
    npc::platform::NotificationCenter::defaultCenter().post(
        npc::platform::Notifications::kWindowDidResize);
  } else {
    _homeParent = parentWidget();
    _homeGeometry = geometry();
    // The screen is read before the parent is dropped; afterwards window() would be this widget
    // itself.
    QScreen* s = window() != nullptr ? window()->screen() : nullptr;
    setParent(nullptr);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    if (s != nullptr) setGeometry(s->geometry());
    // updateDisplayArea lays out the cells from the stored border and refreshes it only
    // afterwards, so the border has to be up to date before reshape runs.
    calcFullScreenBorder();
    showFullScreen();
    activateWindow();
    setFocus();  // Escape comes here
    reshape();
  }
}

OpenDisplay* DisplayManager::displayAtChannel(int i) const {
  return i >= 0 && i < kPanes ? _displays[static_cast<size_t>(i)] : nullptr;
}

int DisplayManager::paneAt(QPoint w) const {
  const int H = displayBorder().height();
  // Reverses the conversion in place. With a height of 600, a click at y = 0 becomes 599 and falls
  // into the top row, whose cells span 400 to 599 when three rows are 200 high.
  const QPoint p(w.x(), H - 1 - w.y());  // bottom-left coordinates
  const int n = std::min(_curLayout, kPanes);
  for (int i = 0; i < n; ++i) {
    if (_dispArea[static_cast<size_t>(i)].contains(p)) {
      const int pane = _startIndex + i;
      return pane < kPanes ? pane : -1;
    }
  }
  return -1;
}

void DisplayManager::selectAt(QPoint widgetPoint) {
  // One pane fills the area in this mode, so the hidden grid cells must not decide the selection.
  if (_isExclusiveMode) return;
  const int pane = paneAt(widgetPoint);
  if (pane >= 0 && static_cast<uint32_t>(pane) != _curSelected)
    updateCurrentSelectFrom(_curSelected, static_cast<uint32_t>(pane));
}

void DisplayManager::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void DisplayManager::mousePressEvent(QMouseEvent* event) {
  selectAt(event->position().toPoint());
}

void DisplayManager::mouseDoubleClickEvent(QMouseEvent* event) {
  // Selects first, so that the pane under the pointer is the one enlarged. A double click in
  // exclusive mode selects nothing and only returns to the grid.
  selectAt(event->position().toPoint());
  exclusiveMode(!_isExclusiveMode);
}

void DisplayManager::keyPressEvent(QKeyEvent* event) {
  // Escape only leaves full screen; it never enters it.
  if (event->key() == Qt::Key_Escape && _isFullScreen) {
    fullScreen(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

void VXDisplayManager::resizeEvent(QResizeEvent* event) {
  DisplayManager::resizeEvent(event);
  // Without this the cells would keep the old border after a resize until something else called
  // reshape.
  reshape();
}

void VXDisplayManager::switchFullScreen() {
  vxIsFullScreen = !vxIsFullScreen;
  fullScreen(vxIsFullScreen);
}

}  // namespace vigil
