// The strip under the playback grid, always 130 high: the ruler on top and
// four rows, "Window01" to "Window04", each with the position slider of one
// pane.
#pragma once

#include <QLabel>
#include <QWidget>

#include <array>

#include "app/ZVSlider.h"
#include "app/ZVTimingView.h"

namespace vigil {

class ZVTimelineView : public QWidget {
 public:
  static constexpr int kHeight = 130;
  static constexpr int kLabelWidth = 100;

  explicit ZVTimelineView(QWidget* parent = nullptr);
  // Any height given is replaced by 130.
  explicit ZVTimelineView(QRect frame, QWidget* parent = nullptr);

  ZVTimingView* timingView() const { return _timingView; }
  ZVSlider* slider1() const { return _sliders[0]; }
  ZVSlider* slider2() const { return _sliders[1]; }
  ZVSlider* slider3() const { return _sliders[2]; }
  ZVSlider* slider4() const { return _sliders[3]; }
  void setSlider1(ZVSlider* s) { _sliders[0] = s; }
  void setSlider2(ZVSlider* s) { _sliders[1] = s; }
  void setSlider3(ZVSlider* s) { _sliders[2] = s; }
  void setSlider4(ZVSlider* s) { _sliders[3] = s; }
  // Row 0 to 3, or null.
  ZVSlider* sliderAt(int row) const;
  QLabel* rowLabel(int row) const;

  QSize sizeHint() const override { return QSize(640, kHeight); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _commonInit();
  ZVTimingView* _timingView = nullptr;
  std::array<ZVSlider*, 4> _sliders{};
  std::array<QLabel*, 4> _labels{};
};

}  // namespace vigil
