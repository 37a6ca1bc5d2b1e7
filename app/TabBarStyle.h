// The main window's tab bar: the model of one tab (KXTabBarItem), the drawing
// styles chosen by name from a registry, the application's own style
// (KXTabBarStyle) and the tab bar that draws with a style (KXTabBar).
//
// The style's geometry works in bottom-left coordinates (y grows upwards, as
// the style's rules are written); a rect is turned into widget coordinates
// once, where it is painted or hit-tested (toWidgetRect).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPushButton>
#include <QSizeF>
#include <QString>
#include <QTabBar>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QPainter;

namespace vigil {

// A rect with its origin at the bottom left.
struct BLRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool isEmpty() const { return w <= 0 || h <= 0; }
  bool operator==(const BLRect&) const = default;
};

// Smallest rect on whole numbers that holds r (origin down, far edge up).
BLRect integralRect(const BLRect& r);
// Into the coordinates of a widget (origin top left) of the given height.
QRect toWidgetRect(const BLRect& r, double containerHeight);
BLRect fromWidgetRect(const QRect& r, double containerHeight);

// The close button: none when the cell shows no close button or there is no
// image; else the image scaled down proportionally to the drawing rect's
// height, at its right edge, centred vertically when smaller (offset rounded
// up), made integral.
BLRect tabCloseButtonRect(const BLRect& drawingRect, QSizeF closeImageSize, bool showsCloseButton);
// The title: none for an empty title; else the drawing rect, narrowed by the
// close button's width when there is one, with the title's height, centred
// vertically (offset rounded up), made integral.
BLRect tabTitleRect(const BLRect& drawingRect, double titleHeight, bool titleEmpty,
                    const BLRect& closeRect);

// The model of one tab.
struct KXTabBarItem {
  QString title;
  bool isProcessing = false;
  QImage icon;
  QImage largeImage;
  QString iconName;
  int objectCount = 0;
  QColor objectCountColor;
  bool showObjectCount = false;
  bool isEdited = false;
  bool hasCloseButton = false;
  int tag = -1;  // the feature index; -1 for the start page
};

// What a style is told about the tab it draws.
struct TabCell {
  const KXTabBarItem* item = nullptr;
  bool selected = false;
  bool hovered = false;
  bool closeHovered = false;
  bool closePressed = false;
  bool showsLeftDivider = false;
  bool showsRightDivider = false;
  bool isOverflowButton = false;
};

// What a style is told about the overflow button (the bar's scroll buttons).
struct OverflowCell {
  bool lastButtonSelected = false;  // the last tab is the selected one
  bool lastButtonSliding = false;
  bool hovered = false;
  bool windowActive = true;
  bool graphiteTint = false;
  bool showsAddTabButton = false;
};

// A title ready to draw.
struct TabTitleText {
  QString text;
  QFont font;
  QColor colour;
  QColor shadowColour;
  QPointF shadowOffset;  // bottom-left coordinates
  double shadowBlur = 0;
  Qt::Alignment alignment = Qt::AlignCenter;
  Qt::TextElideMode elide = Qt::ElideRight;
};

class TabBarStyle {
 public:
  virtual ~TabBarStyle() = default;
  virtual QString name() const = 0;
  virtual double leftMarginForTabBarView() const = 0;
  virtual double rightMarginForTabBarView() const = 0;
  virtual double topMarginForTabBarView() const = 0;
  // Types: 0 normal, 1 hovered, 2 pressed; 3 to 5 the same for an edited tab.
  virtual const QImage* closeButtonImageOfType(int type, const TabCell& cell) const = 0;
  virtual void drawBezelOfTabBarView(QPainter& p, const QRect& bounds, const QRect& dirty) const = 0;
  virtual void drawBezelOfTabCell(QPainter& p, const TabCell& cell, const QRect& frame) const = 0;
  virtual void drawBezelOfOverflowButton(QPainter& p, const OverflowCell& cell,
                                         const QRect& frame) const = 0;
  virtual TabTitleText attributedStringValueForTabCell(const TabCell& cell) const = 0;
  // Both take and give bottom-left rects within the tab's frame.
  virtual BLRect titleRectForBounds(const BLRect& bounds, const TabCell& cell) const = 0;
  virtual BLRect closeButtonRectForBounds(const BLRect& bounds, const TabCell& cell) const = 0;
};

// Styles by name. "KXTabBar" (the application's) and "Native" (the desktop
// theme's own drawing, no style object) are there from the start.
class TabBarStyleRegistry {
 public:
  using Factory = std::function<std::unique_ptr<TabBarStyle>()>;
  static TabBarStyleRegistry& shared();
  void registerStyle(const QString& name, Factory factory);
  bool knows(const QString& name) const;
  // Null for "Native" and for a name nobody registered.
  std::unique_ptr<TabBarStyle> create(const QString& name) const;
  std::vector<QString> names() const;

 private:
  TabBarStyleRegistry();
  std::map<QString, Factory> _factories;
};

class KXTabBarStyle final : public TabBarStyle {
 public:
  KXTabBarStyle();
  static QString className() { return QStringLiteral("KXTabBar"); }
  QString name() const override { return className(); }
  void loadImages();

  double leftMarginForTabBarView() const override { return 0; }
  double rightMarginForTabBarView() const override { return 0; }
  double topMarginForTabBarView() const override { return 0; }
  const QImage* closeButtonImageOfType(int type, const TabCell& cell) const override;
  void drawBezelOfTabBarView(QPainter& p, const QRect& bounds, const QRect& dirty) const override;
  void drawBezelOfTabCell(QPainter& p, const TabCell& cell, const QRect& frame) const override;
  void drawBezelOfOverflowButton(QPainter& p, const OverflowCell& cell,
                                 const QRect& frame) const override;
  TabTitleText attributedStringValueForTabCell(const TabCell& cell) const override;
  BLRect titleRectForBounds(const BLRect& bounds, const TabCell& cell) const override;
  BLRect closeButtonRectForBounds(const BLRect& bounds, const TabCell& cell) const override;

  static QColor selectedFill() { return QColor(221, 28, 41); }
  // The part of a tab's frame that holds its title and close button.
  static BLRect drawingRectForBounds(const BLRect& bounds);

  // The style's pictures, drawn by the program itself.
  QImage aquaTabBg, aquaTabBgDown, aquaTabBgDownGraphite, aquaTabBgDownNonKey;
  QImage aquaDividerDown, aquaDivider;
  QImage aquaCloseButton, aquaCloseButtonDown, aquaCloseButtonOver;
  QImage aquaCloseDirtyButton, aquaCloseDirtyButtonDown, aquaCloseDirtyButtonOver;
};

// A tab bar bound to tab items, drawn by a style chosen by name. Tabs are not
// movable; each tab keeps its size (not sized to fit); close buttons are
// always shown on tabs that have one, also in the background; tabs that do
// not fit scroll.
class KXTabBar : public QTabBar {
 public:
  explicit KXTabBar(QWidget* parent = nullptr);
  ~KXTabBar() override;

  void setStyleNamed(const QString& name);
  QString styleName() const { return _styleName; }
  const TabBarStyle* tabStyle() const { return _style.get(); }
  void setButtonWidths(int optimum, int minimum, int maximum);

  int addItem(std::unique_ptr<KXTabBarItem> item);
  void removeItem(int index);
  KXTabBarItem* item(int index) const;

  // Widget rects of a tab's close button and title (empty when none).
  QRect closeButtonRect(int index) const;
  QRect titleRect(int index) const;
  static constexpr int kBarHeight = 22;

 protected:
  // The usual width, or wider by what the title lacks to show whole (up to
  // kMostTabWidth).
  static constexpr int kMostTabWidth = 320;
  QSize tabSizeHint(int index) const override;
  QSize minimumTabSizeHint(int index) const override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TabCell cellFor(int index) const;
  void updateHover(const QPoint& pos);

  QString _styleName;
  std::unique_ptr<TabBarStyle> _style;
  std::vector<std::unique_ptr<KXTabBarItem>> _items;
  int _optimum = 200, _minimum = 200, _maximum = 240;
  int _hover = -1;
  bool _hoverClose = false;
  int _pressedClose = -1;
};

// Classes the window's layout is made of; they add nothing to their bases.
class KXTabBarButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
};
class KXTabBarView : public QWidget {
 public:
  using QWidget::QWidget;
};

}  // namespace vigil
