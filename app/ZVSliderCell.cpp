/*
 * Computes a slider's bar and knob rectangles from its size, range and value, and paints them with
 * the caller's QPainter. A cell holds only what its constructor was given, so it describes one
 * moment and a changed value needs a new cell. The flipped arguments have no effect.
 */
#include "app/ZVSliderCell.h"

#include <QPainter>

#include <algorithm>

namespace vigil {

double ZVSliderCell::fraction() const {
  // An empty or inverted range puts the knob at the start and avoids a division by zero. Value 30
  // in 20 to 60 gives 0.25.
  if (!(_max > _min)) return 0.0;
  const float f = static_cast<float>((_value - _min) / (_max - _min));
  return std::clamp(static_cast<double>(f), 0.0, 1.0);
}

QRect ZVSliderCell::barRectFlipped(bool) const { return QRect(QPoint(0, 0), _control); }

void ZVSliderCell::drawBarInside(QPainter& p, QRect rect, bool) const {
  p.fillRect(rect, barColour());
}

QRect ZVSliderCell::knobRectFlipped(bool) const {
  const double f = fraction();
  if (_vertical) {
    // Across the control at its value's height.
    const int y = static_cast<int>((1.0 - f) * std::max(0, _control.height() - kKnobLength));
    return QRect(static_cast<int>(f * std::max(0, _control.width() - kKnobThickness)), y,
                 kKnobThickness, kKnobLength);
  }
  // The knob travels the width less its own length: at width 237 and fraction 0.25, x is 0.25 *
  // 200 = 50.
  const int x = static_cast<int>(f * std::max(0, _control.width() - kKnobLength));
  return QRect(x, (_control.height() - kKnobThickness) / 2, kKnobLength, kKnobThickness);
}

void ZVSliderCell::drawKnob(QPainter& p, QRect rect) const {
  if (_vertical) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(120, 24, 30), 1));
  p.setBrush(QColor(221, 28, 41));
  // The half-pixel inset keeps the one-pixel outline inside the rectangle.
  p.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  p.setPen(QPen(QColor(255, 255, 255, 200), 1));
  const int cx = rect.center().x();
  p.drawLine(cx, rect.top() + 4, cx, rect.bottom() - 4);
  p.restore();
}

}  // namespace vigil
