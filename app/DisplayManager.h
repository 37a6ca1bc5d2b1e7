// The video grid: 16 panes laid out as 1, 4, 9 or 16 equal cells, or 6 and
// 8 cells with one big cell; the selected pane, one enlarged pane (exclusive
// mode), paging through groups of panes, and full screen.
//
// Cell rectangles are kept with the origin at the bottom left and y growing
// upward (the top row has the largest y); panes are placed by converting them
// into the widget's own coordinates. Panes are never re-parented on a layout
// change (that rebuilds a GL view's resources): they are shown, hidden and
// moved.
#pragma once

#include <QRect>
#include <QWidget>

#include <array>
#include <cstdint>

class OpenDisplay;
class VideoSurface;

namespace vigil {

class DisplayManagerDelegate {
 public:
  virtual ~DisplayManagerDelegate() = default;
  virtual void selectChangeFrom(int oldPane, int newPane) = 0;
  virtual void switchChannel(int a, int b) = 0;
};

class DisplayManager : public QWidget {
 public:
  static constexpr int kPanes = 16;

  explicit DisplayManager(QWidget* parent = nullptr);
  ~DisplayManager() override;

  // The area the cells fill: the screen while full screen, else the bounds.
  QRect displayBorder() const;
  void calcFullScreenBorder();
  void reshape();
  void setMaxDisplayNum(uint32_t n);
  uint32_t maxDisplayNum() const { return _maxDisplayNum; }
  void setCurLayout(int n);
  int curLayout() const { return _curLayout; }
  int startIndex() const { return _startIndex; }
  void updateDisplayArea();
  void updateDisplays();
  void removeDisplays();
  void insertDisplays();
  void updateCurrentSelectFrom(uint32_t from, uint32_t to);
  void changeSelectedToChannel(uint32_t i);
  void exclusiveMode(bool on);
  bool isExclusiveMode() const { return _isExclusiveMode; }
  void nextGroup();
  void previousGroup();
  // Flips full screen (the argument is not used).
  void fullScreen(bool on);
  bool isFullScreen() const { return _isFullScreen; }
  OpenDisplay* displayAtChannel(int i) const;
  uint32_t currentSelected() const { return _curSelected; }
  DisplayManagerDelegate* delegate() const { return _delegate; }
  void setDelegate(DisplayManagerDelegate* d) { _delegate = d; }
  // The cell of layout position p (bottom-left origin), 0 <= p < 16.
  QRect displayArea(int p) const { return _dispArea.at(static_cast<size_t>(p)); }
  // The pane at a point of the widget (top-left origin), or -1.
  int paneAt(QPoint widgetPoint) const;

  // Cell rectangles of a layout in an area: what updateDisplayArea uses.
  static std::array<QRect, kPanes> cellRects(int layout, QRect area,
                                             const std::array<QRect, kPanes>& old);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void place(OpenDisplay* pane, QRect cell);
  int groupStep() const { return _curLayout == 9 ? 8 : _curLayout; }
  void selectAt(QPoint widgetPoint);

  VideoSurface* _surface = nullptr;  // owned by its container, a child
  std::array<OpenDisplay*, kPanes> _displays{};
  std::array<QRect, kPanes> _dispArea{};
  QRect _fullScreenBorder;
  QRect _normalBorder;
  uint32_t _maxDisplayNum = kPanes;
  uint32_t _curSelected = 0;
  bool _isFullScreen = false;
  bool _isExclusiveMode = false;
  int _curLayout = kPanes;
  int _startIndex = 0;
  DisplayManagerDelegate* _delegate = nullptr;
  // Where the grid sat before full screen took it out of its window.
  QWidget* _homeParent = nullptr;
  QRect _homeGeometry;
};

// The grid the windows use: lays the panes out again whenever its size
// changes, and has a full-screen toggle of its own.
class VXDisplayManager : public DisplayManager {
 public:
  explicit VXDisplayManager(QWidget* parent = nullptr) : DisplayManager(parent) {}
  void switchFullScreen();
  bool isDraging = false;
  bool vxIsFullScreen = false;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace vigil
