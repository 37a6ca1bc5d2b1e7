/*
 * Replaces the painting and left-button handling of QSlider, while value, range and signals stay
 * those of the base class. Each paint builds a new ZVSliderCell from the current state, so no
 * geometry is cached. The mouse handlers turn an x coordinate into a value with valueAt, whose
 * scale matches the cell's knob placement.
 */
#include "app/ZVSlider.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

#include "app/ZVSliderCell.h"

namespace vigil {

ZVSlider::ZVSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setFocusPolicy(Qt::NoFocus);
}

void ZVSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ZVSliderCell cell(size(), minimum(), maximum(), value(), orientation() == Qt::Vertical);
  p.setOpacity(_alpha);
  cell.drawBarInside(p, cell.barRectFlipped(true), true);
  // Fewer than two ticks would make the divisor _ticks - 1 zero or negative. At width 237, five
  // ticks stand 200 / 4 = 50 apart, from x 18 to 218, where the knob's centre is at either end.
  if (_ticks > 1 && orientation() == Qt::Horizontal) {
    p.setPen(QColor(200, 200, 200));
    const bool below = tickPosition() != QSlider::TicksAbove;
    const int y0 = below ? height() - 5 : 0, y1 = below ? height() - 1 : 4;
    const double step = double(std::max(0, width() - ZVSliderCell::kKnobLength)) / (_ticks - 1);
    for (int i = 0; i < _ticks; ++i) {
      const int x = ZVSliderCell::kKnobLength / 2 + static_cast<int>(i * step);
      p.drawLine(x, y0, x, y1);
    }
  }
  p.setOpacity(1.0);
  cell.drawKnob(p, cell.knobRectFlipped(true));
}

// Places the knob's centre under the pointer. At width 237 and range 0 to 100, x 118 gives (118 -
// 18) / 200 = 0.5 and so 50; positions beyond the ends are clamped.
int ZVSlider::valueAt(int x) const {
  const int span = std::max(1, width() - ZVSliderCell::kKnobLength);
  const double f = std::clamp(double(x - ZVSliderCell::kKnobLength / 2) / span, 0.0, 1.0);
  return minimum() + static_cast<int>(f * (maximum() - minimum()) + 0.5);
}

void ZVSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) return QSlider::mousePressEvent(event);
  // Down comes first, since QAbstractSlider emits sliderMoved only while the slider is down.
  setSliderDown(true);
  setSliderPosition(valueAt(event->position().toPoint().x()));
  event->accept();
}

void ZVSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!isSliderDown()) return QSlider::mouseMoveEvent(event);
  setSliderPosition(valueAt(event->position().toPoint().x()));
  event->accept();
}

void ZVSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!isSliderDown()) return QSlider::mouseReleaseEvent(event);
  // The last position is set before the slider goes up, so listeners to sliderReleased find the
  // final value.
  setSliderPosition(valueAt(event->position().toPoint().x()));
  setSliderDown(false);
  event->accept();
}

}  // namespace vigil
