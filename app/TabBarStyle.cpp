/*
 * Draws a tab bar whose look comes from an exchangeable style, and handles hovering and close
 * buttons itself. The registry makes a style by name; without a style the bar paints as a plain
 * QTabBar. For each tab, cellFor gathers the state, and the style turns it into rectangles,
 * pictures and title text. Styles compute with the origin at the bottom left, and toWidgetRect
 * converts to Qt's top left. Painting and mouse handling share closeButtonRect, so the drawn
 * button is also the one that reacts. _items runs parallel to the tabs by index, and the two must
 * change together.
 */
#include "app/TabBarStyle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QToolButton>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>

#include <algorithm>
#include <cmath>

namespace vigil {

// Grows the rectangle outwards to whole units, so nothing inside is cut. {1.2, 0.5, 3, 2} spans
// 1.2 to 4.2 and 0.5 to 2.5 and becomes {1, 0, 4, 3}.
BLRect integralRect(const BLRect& r) {
  if (r.isEmpty()) return {};
  const double x0 = std::floor(r.x), y0 = std::floor(r.y);
  const double x1 = std::ceil(r.x + r.w), y1 = std::ceil(r.y + r.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Flips the y axis: in a container 40 high, a rectangle at y 4 with height 16 ends at 20 from the
// bottom, so its top in the widget is 40 - 20 = 20.
QRect toWidgetRect(const BLRect& r, double containerHeight) {
  if (r.isEmpty()) return {};
  return QRect(static_cast<int>(std::lround(r.x)),
               static_cast<int>(std::lround(containerHeight - (r.y + r.h))),
               static_cast<int>(std::lround(r.w)), static_cast<int>(std::lround(r.h)));
}

// The inverse flip: top 20 and height 16 in a container 40 high give y = 40 - 36 = 4.
BLRect fromWidgetRect(const QRect& r, double containerHeight) {
  if (r.isEmpty()) return {};
  return {static_cast<double>(r.x()), containerHeight - (r.y() + r.height()),
          static_cast<double>(r.width()), static_cast<double>(r.height())};
}

// Puts the image at the right end of d, centred in height. With d {10, 0, 100, 40} and a 16 x 16
// image, x is 110 - 16 = 94 and y is 24 / 2 = 12. An image taller than d is scaled down in
// proportion: 32 x 32 in a height of 16 becomes 16 x 16. An empty result means no button, and
// callers test for that.
BLRect tabCloseButtonRect(const BLRect& d, QSizeF image, bool showsCloseButton) {
  if (!showsCloseButton || image.isEmpty() || d.isEmpty()) return {};
  double w = image.width(), h = image.height();
  if (h > d.h) {
    w = w * d.h / h;
    h = d.h;
  }
  BLRect c{d.x + d.w - w, d.y, w, h};
  if (h < d.h) c.y += std::ceil((d.h - h) / 2);
  return integralRect(c);
}

// The title takes what the close button leaves. With d {10, 0, 100, 40}, a button 16 wide and a
// title 19 high, the width is 84 and y is 10.5 rounded up to 11. Only the width shrinks, which
// fits a button at the right end.
BLRect tabTitleRect(const BLRect& d, double titleHeight, bool titleEmpty, const BLRect& closeRect) {
  if (titleEmpty || d.isEmpty()) return {};
  BLRect t = d;
  if (!closeRect.isEmpty()) t.w -= closeRect.w;
  t.y += std::ceil((d.h - titleHeight) / 2);
  t.h = titleHeight;
  return integralRect(t);
}

// ---- registry

TabBarStyleRegistry::TabBarStyleRegistry() {
  _factories[KXTabBarStyle::className()] = [] {
    auto s = std::make_unique<KXTabBarStyle>();
    return std::unique_ptr<TabBarStyle>(std::move(s));
  };
  // "Native" is a known name whose factory makes no style, so the bar falls back to QTabBar's
  // painting. As create also returns nullptr for an unknown name, knows is the way to tell the two
  // apart.
  _factories[QStringLiteral("Native")] = [] { return std::unique_ptr<TabBarStyle>(); };
}

TabBarStyleRegistry& TabBarStyleRegistry::shared() {
  static TabBarStyleRegistry registry;
  return registry;
}

// A name registered again replaces the earlier factory; styles already created are not affected.
void TabBarStyleRegistry::registerStyle(const QString& name, Factory factory) {
  _factories[name] = std::move(factory);
}

bool TabBarStyleRegistry::knows(const QString& name) const { return _factories.count(name) != 0; }

std::unique_ptr<TabBarStyle> TabBarStyleRegistry::create(const QString& name) const {
  const auto it = _factories.find(name);
  if (it == _factories.end()) return nullptr;
  return it->second();
}

std::vector<QString> TabBarStyleRegistry::names() const {
  std::vector<QString> out;
  for (const auto& [name, f] : _factories) out.push_back(name);
  return out;
}

// ---- the application's style

namespace {
// CloseImage draws its cross between the fixed points 5 and 11, which are centred for a size of
// 16. Another size needs those points changed as well.
constexpr int kCloseSize = 16;

QImage VerticalGradient(int w, int h, QColor top, QColor bottom) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(img.rect(), g);
  return img;
}

// Paints an optional disc with either a cross or a dot on it. A fully transparent circle leaves
// the disc out, and the disc keeps 1 pixel from the edge so that its smoothed rim is not cut.
QImage CloseImage(QColor circle, QColor cross, bool dot) {
  QImage img(kCloseSize, kCloseSize, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (circle.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(circle);
    p.drawEllipse(QRectF(1, 1, kCloseSize - 2, kCloseSize - 2));
  }
  if (dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(cross);
    p.drawEllipse(QPointF(kCloseSize / 2.0, kCloseSize / 2.0), 3.5, 3.5);
  } else {
    p.setPen(QPen(cross, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5, 5), QPointF(11, 11));
    p.drawLine(QPointF(11, 5), QPointF(5, 11));
  }
  return img;
}
}  // namespace

KXTabBarStyle::KXTabBarStyle() { loadImages(); }

// The backgrounds and dividers are one pixel wide and as high as the bar; drawing stretches the
// backgrounds sideways, which a vertical gradient takes without visible change.
void KXTabBarStyle::loadImages() {
  const int h = KXTabBar::kBarHeight;
  aquaTabBg = VerticalGradient(1, h, QColor(74, 74, 76), QColor(44, 44, 46));
  aquaTabBgDown = VerticalGradient(1, h, QColor(232, 52, 62), QColor(200, 22, 34));
  aquaTabBgDownGraphite = VerticalGradient(1, h, QColor(120, 124, 132), QColor(88, 92, 100));
  aquaTabBgDownNonKey = VerticalGradient(1, h, QColor(150, 150, 150), QColor(120, 120, 120));
  aquaDivider = VerticalGradient(1, h, QColor(255, 255, 255, 20), QColor(255, 255, 255, 50));
  aquaDividerDown = VerticalGradient(1, h, QColor(0, 0, 0, 60), QColor(0, 0, 0, 90));
  const QColor cross(255, 255, 255, 210);
  aquaCloseButton = CloseImage(Qt::transparent, cross, false);
  aquaCloseButtonOver = CloseImage(QColor(255, 255, 255, 70), Qt::white, false);
  aquaCloseButtonDown = CloseImage(QColor(0, 0, 0, 90), Qt::white, false);
  // An edited item shows a dot at rest. Under the mouse and while pressed it shows the same cross
  // as other tabs, so it is clear that a click closes.
  aquaCloseDirtyButton = CloseImage(Qt::transparent, cross, true);
  aquaCloseDirtyButtonOver = CloseImage(QColor(255, 255, 255, 70), Qt::white, false);
  aquaCloseDirtyButtonDown = CloseImage(QColor(0, 0, 0, 90), Qt::white, false);
}

// Types 0 to 2 are the button at rest, hovered and pressed; 3 to 5 are the same states for an
// edited item, which is why paintEvent adds 3. The pointers lead into this style and are valid
// only as long as it lives.
const QImage* KXTabBarStyle::closeButtonImageOfType(int type, const TabCell&) const {
  switch (type) {
    case 0: return &aquaCloseButton;
    case 1: return &aquaCloseButtonOver;
    case 2: return &aquaCloseButtonDown;
    case 3: return &aquaCloseDirtyButton;
    case 4: return &aquaCloseDirtyButtonOver;
    case 5: return &aquaCloseDirtyButtonDown;
    default: return nullptr;
  }
}

// A dirty area higher than the bar paints nothing at all, so paintEvent caps the height it passes
// at kBarHeight.
void KXTabBarStyle::drawBezelOfTabBarView(QPainter& p, const QRect& bounds, const QRect& dirty) const {
  // The background picture is one column of the bar's height.
  if (dirty.height() > KXTabBar::kBarHeight) return;
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setOpacity(1.0);
  p.drawImage(QRectF(bounds), aquaTabBg, QRectF(0, 0, 1, KXTabBar::kBarHeight));
  p.restore();
}

// A selected tab is a flat fill without dividers or hover tint. The others let the bar's
// background show through, so that has to be painted before the cells.
void KXTabBarStyle::drawBezelOfTabCell(QPainter& p, const TabCell& cell, const QRect& frame) const {
  p.save();
  if (cell.selected) {
    p.fillRect(frame, selectedFill());
  } else {
    if (cell.hovered) {
      // SourceAtop tints what is already there and keeps its alpha; black at 26 of 255 darkens it
      // by about a tenth.
      p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
      p.fillRect(frame, QColor(0, 0, 0, 26));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (!cell.isOverflowButton) {
      const int capW = aquaDivider.width();
      if (cell.showsLeftDivider)
        p.drawImage(QRect(frame.left(), frame.top(), capW, frame.height()), aquaDivider);
      // QRect::right is the last column inside, hence the + 1: a frame from 0 with width 100 has
      // right 99, and a divider 1 wide lands on column 99.
      if (cell.showsRightDivider)
        p.drawImage(QRect(frame.right() + 1 - capW, frame.top(), capW, frame.height()), aquaDivider);
    }
  }
  p.restore();
}

void KXTabBarStyle::drawBezelOfOverflowButton(QPainter& p, const OverflowCell& cell,
                                              const QRect& frame) const {
  if (cell.lastButtonSliding) return;
  const QRect area = frame.adjusted(0, 0, 5, 0);
  p.save();
  p.drawImage(area, aquaTabBg);
  if (cell.lastButtonSelected) {
    // An inactive window takes precedence: its grey is used whatever the tint says. The graphite
    // picture is chosen only in an active window.
    const QImage& middle = !cell.windowActive ? aquaTabBgDownNonKey
                           : cell.graphiteTint ? aquaTabBgDownGraphite
                                               : aquaTabBgDown;
    p.drawImage(area, middle);
  } else if (cell.hovered) {
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(area, QColor(0, 0, 0, 26));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  if (cell.showsAddTabButton)
    p.drawImage(QRect(area.right() + 1 - aquaDivider.width(), area.top(), aquaDivider.width(),
                      area.height()),
                aquaDivider);
  p.restore();
}

TabTitleText KXTabBarStyle::attributedStringValueForTabCell(const TabCell& cell) const {
  TabTitleText t;
  // A cell without an item gets an empty title, for which tabTitleRect returns an empty rectangle,
  // so nothing is drawn.
  t.text = cell.item != nullptr ? cell.item->title : QString();
  t.font = QApplication::font();
  t.font.setBold(true);
  // A size in pixels keeps the title matched to the bar's fixed height whatever the point size of
  // the application font.
  t.font.setPixelSize(16);
  t.colour = QColor(255, 255, 255, 204);
  t.shadowColour = QColor(255, 255, 255, (cell.selected || cell.hovered) ? 204 : 128);
  t.shadowOffset = QPointF(0, -1);
  t.shadowBlur = 1;
  t.alignment = Qt::AlignCenter;
  t.elide = Qt::ElideRight;
  return t;
}

// Keeps 10 free on both sides: a width of 100 leaves 80. At 20 or less the result is empty, and
// with it the title and the close button disappear.
BLRect KXTabBarStyle::drawingRectForBounds(const BLRect& b) {
  constexpr double kInset = 10;
  if (b.w <= 2 * kInset) return {};
  return {b.x + kInset, b.y, b.w - 2 * kInset, b.h};
}

BLRect KXTabBarStyle::titleRectForBounds(const BLRect& bounds, const TabCell& cell) const {
  const TabTitleText t = attributedStringValueForTabCell(cell);
  return tabTitleRect(drawingRectForBounds(bounds), QFontMetricsF(t.font).height(), t.text.isEmpty(),
                      closeButtonRectForBounds(bounds, cell));
}

// Type 0 stands for all states when measuring, so the button does not shift when it is hovered,
// pressed or marked as edited. A style without that image gets an empty size and so no button.
BLRect KXTabBarStyle::closeButtonRectForBounds(const BLRect& bounds, const TabCell& cell) const {
  const QImage* img = closeButtonImageOfType(0, cell);
  const bool shows = cell.item != nullptr && cell.item->hasCloseButton;
  return tabCloseButtonRect(drawingRectForBounds(bounds), img ? QSizeF(img->size()) : QSizeF(),
                            shows);
}

// ---- the tab bar

KXTabBar::KXTabBar(QWidget* parent) : QTabBar(parent) {
  // A drag would reorder the tabs but not _items, and each tab would then show another one's item.
  setMovable(false);
  setTabsClosable(false);  // the style draws the close buttons
  setExpanding(false);
  setUsesScrollButtons(true);
  setElideMode(Qt::ElideRight);
  setDrawBase(false);
  // The hover state needs move events while no mouse button is held.
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
  setFixedHeight(kBarHeight);
  setStyleNamed(KXTabBarStyle::className());
  // The scroll buttons stand for the overflow button: the style draws them.
  for (QToolButton* b : findChildren<QToolButton*>()) {
    // Makes the arrow button repaint when the mouse enters or leaves, so that eventFilter can draw
    // the matching state.
    b->setAttribute(Qt::WA_Hover);
    b->installEventFilter(this);
  }
}

KXTabBar::~KXTabBar() = default;

// An unknown name leaves _style null, just like "Native"; the methods that use the style test for
// this first.
void KXTabBar::setStyleNamed(const QString& name) {
  _styleName = name;
  _style = TabBarStyleRegistry::shared().create(name);
  update();
}

// minimum must not be greater than maximum: tabSizeHint passes both to std::clamp, which is
// undefined for crossed limits.
void KXTabBar::setButtonWidths(int optimum, int minimum, int maximum) {
  _optimum = optimum;
  _minimum = minimum;
  _maximum = maximum;
  updateGeometry();
  update();
}

// The item is stored before the tab is added, because addTab can ask for the tab's size and
// announce a new current tab at once, and both may look up the item. The title is copied first
// because the move empties the pointer, which must not be null.
int KXTabBar::addItem(std::unique_ptr<KXTabBarItem> item) {
  const QString title = item->title;
  _items.push_back(std::move(item));
  return addTab(title);
}

void KXTabBar::removeItem(int index) {
  if (index < 0 || index >= static_cast<int>(_items.size())) return;
  if (_pressedClose == index) _pressedClose = -1;
  // The item goes first: removing the tab may select another, whose index
  // then counts without this one.
  auto held = std::move(_items[static_cast<size_t>(index)]);
  // held keeps the item alive until this method returns, so a pointer to it stays valid while
  // removeTab sends its signals.
  _items.erase(_items.begin() + index);
  removeTab(index);
  // Later tabs have moved down by one, so the old hover index no longer fits; the next mouse event
  // finds it again.
  _hover = -1;
}

KXTabBarItem* KXTabBar::item(int index) const {
  if (index < 0 || index >= static_cast<int>(_items.size())) return nullptr;
  return _items[static_cast<size_t>(index)].get();
}

QSize KXTabBar::tabSizeHint(int index) const {
  // The usual width is the optimum kept within the limits, and it is the whole answer when there
  // is no style or no item to measure.
  const int base = std::clamp(_optimum, _minimum, _maximum);
  if (!_style || item(index) == nullptr) return QSize(base, kBarHeight);
  // Room for the whole title: the button grows past its usual width by what
  // the title lacks (the bar scrolls when the tabs outgrow it).
  const TabCell cell = cellFor(index);
  // Measured on a made-up rectangle of the usual width, because tabRect itself depends on this
  // hint. For a base of 100 with a 16 wide close button, KXTabBarStyle leaves 100 - 20 - 16 = 64
  // for the title; a text 88 wide needs 90 with its 2 spare pixels, lacks 26, and the tab becomes
  // 126 wide.
  const BLRect bounds{0, 0, static_cast<double>(base), static_cast<double>(kBarHeight)};
  const BLRect title = _style->titleRectForBounds(bounds, cell);
  const TabTitleText t = _style->attributedStringValueForTabCell(cell);
  const int need = QFontMetrics(t.font).horizontalAdvance(t.text) + 2;
  const int lack = need - static_cast<int>(title.w);
  // A title beyond any feature's name is still cut at the end.
  const int most = std::max(_maximum, kMostTabWidth);
  return QSize(lack > 0 ? std::min(base + lack, most) : base, kBarHeight);
}

// With no smaller minimum, QTabBar cannot squeeze the tabs and cut their titles; it scrolls
// instead.
QSize KXTabBar::minimumTabSizeHint(int index) const { return tabSizeHint(index); }

TabCell KXTabBar::cellFor(int index) const {
  TabCell c;
  c.item = item(index);
  c.selected = index == currentIndex();
  c.hovered = index == _hover;
  c.closeHovered = c.hovered && _hoverClose;
  // The pressed look shows only while the mouse is still on the button, so dragging off it shows
  // that a release there will not close.
  c.closePressed = index == _pressedClose && c.closeHovered;
  // The dividers next to the selected tab are left out: with tab 2 selected, neither tab 1 nor tab
  // 2 draws its right one.
  c.showsRightDivider = !c.selected && index + 1 != currentIndex();
  return c;
}

// The style works on the tab as if it stood at the origin; the result is flipped within the tab's
// height and then moved to the tab's place in the bar.
QRect KXTabBar::closeButtonRect(int index) const {
  if (!_style || item(index) == nullptr) return {};
  const QRect fr = tabRect(index);
  const BLRect bounds{0, 0, static_cast<double>(fr.width()), static_cast<double>(fr.height())};
  const QRect r = toWidgetRect(_style->closeButtonRectForBounds(bounds, cellFor(index)), fr.height());
  return r.isEmpty() ? QRect() : r.translated(fr.topLeft());
}

QRect KXTabBar::titleRect(int index) const {
  if (!_style || item(index) == nullptr) return {};
  const QRect fr = tabRect(index);
  const BLRect bounds{0, 0, static_cast<double>(fr.width()), static_cast<double>(fr.height())};
  const QRect r = toWidgetRect(_style->titleRectForBounds(bounds, cellFor(index)), fr.height());
  return r.isEmpty() ? QRect() : r.translated(fr.topLeft());
}

// Paints from back to front: the bar's background, then for each tab its bezel, close button and
// title. Tabs outside the area to be repainted are skipped.
void KXTabBar::paintEvent(QPaintEvent* event) {
  if (!_style) {
    QTabBar::paintEvent(event);
    return;
  }
  QPainter p(this);
  _style->drawBezelOfTabBarView(p, rect(), QRect(0, 0, width(), std::min(height(), kBarHeight)));
  for (int i = 0; i < count(); ++i) {
    const QRect fr = tabRect(i);
    if (!fr.intersects(event->rect())) continue;
    const TabCell cell = cellFor(i);
    _style->drawBezelOfTabCell(p, cell, fr);
    const QRect close = closeButtonRect(i);
    if (!close.isEmpty()) {
      int type = cell.closePressed ? 2 : (cell.closeHovered ? 1 : 0);
      // cell.item is not null here, since closeButtonRect is empty for a tab without an item.
      if (cell.item->isEdited) type += 3;
      if (const QImage* img = _style->closeButtonImageOfType(type, cell)) p.drawImage(close, *img);
    }
    const QRect title = titleRect(i);
    if (title.isEmpty()) continue;
    const TabTitleText t = _style->attributedStringValueForTabCell(cell);
    p.setFont(t.font);
    // Cut once and drawn twice, so the shadow and the text end at the same character.
    const QString shown = QFontMetrics(t.font).elidedText(t.text, t.elide, title.width());
    // The offset is bottom-left: a negative y moves the shadow down.
    const QPoint shadow(static_cast<int>(t.shadowOffset.x()), static_cast<int>(-t.shadowOffset.y()));
    QColor soft = t.shadowColour;
    // Softens the shadow: an alpha of 204 is 0.8 and becomes 0.28.
    soft.setAlphaF(soft.alphaF() * 0.35f);
    p.setPen(soft);
    p.drawText(title.translated(shadow), static_cast<int>(t.alignment), shown);
    p.setPen(t.colour);
    p.drawText(title, static_cast<int>(t.alignment), shown);
  }
}

// Repaints only when the tab or the close button under the mouse changes, not on each move.
// Outside the tabs tabAt gives -1, and no close button is looked up.
void KXTabBar::updateHover(const QPoint& pos) {
  const int hover = tabAt(pos);
  const bool onClose = hover >= 0 && closeButtonRect(hover).contains(pos);
  if (hover != _hover || onClose != _hoverClose) {
    _hover = hover;
    _hoverClose = onClose;
    update();
  }
}

void KXTabBar::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Brought up to date before the press is handled, so the button gets its pressed look even if no
  // move came before.
  updateHover(pos);
  const int i = tabAt(pos);
  if (event->button() == Qt::LeftButton && i >= 0 && closeButtonRect(i).contains(pos)) {
    // A press on a close button closes without selecting the tab first.
    _pressedClose = i;
    update();
    event->accept();
    return;
  }
  QTabBar::mousePressEvent(event);
}

void KXTabBar::mouseMoveEvent(QMouseEvent* event) {
  updateHover(event->position().toPoint());
  QTabBar::mouseMoveEvent(event);
}

// A tab closes only when press and release hit the same close button; a release elsewhere cancels
// it. Either way QTabBar does not see this release, just as it did not see the press.
void KXTabBar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _pressedClose >= 0) {
    const int i = _pressedClose;
    // Cleared before the signal, because a receiver may remove the tab right away and the index
    // would then mean another one. The signal is only a request: the tab itself is not removed
    // here.
    _pressedClose = -1;
    update();
    if (closeButtonRect(i).contains(event->position().toPoint())) emit tabCloseRequested(i);
    event->accept();
    return;
  }
  QTabBar::mouseReleaseEvent(event);
}

// Replaces the painting of the scroll buttons. Returning true after a paint event keeps the button
// from drawing itself over the result; other events, and a bar without a style, take the normal
// way.
bool KXTabBar::eventFilter(QObject* watched, QEvent* event) {
  auto* b = qobject_cast<QToolButton*>(watched);
  if (b == nullptr || !_style || event->type() != QEvent::Paint) return QTabBar::eventFilter(watched, event);
  QPainter p(b);
  OverflowCell cell;
  // Uses the selected background for the arrows while the last tab is the current one.
  cell.lastButtonSelected = count() > 0 && currentIndex() == count() - 1;
  cell.hovered = b->underMouse() && b->isEnabled();
  // On the offscreen platform the window counts as active whatever its real state.
  cell.windowActive = window() == nullptr || window()->isActiveWindow() ||
                      QGuiApplication::platformName() == QStringLiteral("offscreen");
  _style->drawBezelOfOverflowButton(p, cell, b->rect());
  // The arrow: a chevron, dimmed when there is nothing more that way.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255, b->isEnabled() ? 220 : 90), 2, Qt::SolidLine, Qt::RoundCap,
                Qt::RoundJoin));
  const QPointF c = QRectF(b->rect()).center();
  // Mirrors the chevron: around a centre x of 10 the left arrow runs 12.5, 7.5, 12.5 with its tip
  // to the left, the other one 7.5, 12.5, 7.5.
  const double d = b->arrowType() == Qt::LeftArrow ? 1.0 : -1.0;
  p.drawPolyline(QPolygonF({QPointF(c.x() + 2.5 * d, c.y() - 5), QPointF(c.x() - 2.5 * d, c.y()),
                            QPointF(c.x() + 2.5 * d, c.y() + 5)}));
  return true;
}

// _pressedClose is kept: Qt still sends the release to the widget where the press began, and
// mouseReleaseEvent settles it there.
void KXTabBar::leaveEvent(QEvent* event) {
  _hover = -1;
  _hoverClose = false;
  update();
  QTabBar::leaveEvent(event);
}

}  // namespace vigil
