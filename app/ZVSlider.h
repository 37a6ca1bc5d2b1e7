// The slider of one timeline row: a QSlider painted by ZVSliderCell, its bar
// and ticks faint (20 % opacity) and its knob solid.
#pragma once

#include <QSlider>

namespace vigil {

class ZVSlider : public QSlider {
 public:
  explicit ZVSlider(QWidget* parent = nullptr);
  // How many ticks the row shows, spread evenly over the bar.
  void setNumberOfTickMarks(int n) { _ticks = n; update(); }
  int numberOfTickMarks() const { return _ticks; }
  double alphaValue() const { return _alpha; }
  void setAlphaValue(double a) { _alpha = a; update(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // A press anywhere on the bar takes the knob there; a drag moves it; the
  // release ends the move (sliderReleased).
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int valueAt(int x) const;
  int _ticks = 0;
  double _alpha = 1.0;
};

}  // namespace vigil
