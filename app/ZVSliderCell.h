// How a timeline slider looks: a near-black bar over the whole control and a
// 37 x 16 knob, vertically centred on a horizontal slider. A vertical slider
// draws no knob.
#pragma once

#include <QColor>
#include <QRect>

class QPainter;

namespace vigil {

class ZVSliderCell {
 public:
  static constexpr int kKnobLength = 37, kKnobThickness = 16;
  static QColor barColour() { return QColor::fromRgbF(0.01176f, 0.01098f, 0.01137f, 1.0f); }

  // The control's size and value range; the value's share of the range
  // places the knob.
  ZVSliderCell(QSize control, double minimum, double maximum, double value, bool vertical)
      : _control(control), _min(minimum), _max(maximum), _value(value), _vertical(vertical) {}

  QRect barRectFlipped(bool flipped) const;
  void drawBarInside(QPainter& p, QRect rect, bool flipped) const;
  QRect knobRectFlipped(bool flipped) const;
  void drawKnob(QPainter& p, QRect rect) const;

 private:
  double fraction() const;
  QSize _control;
  double _min, _max, _value;
  bool _vertical;
};

}  // namespace vigil
