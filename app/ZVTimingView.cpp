/*
 * Draws a ruler that stretches with the widget's width; the constructor declares painting opaque,
 * so paintEvent must fill the exposed area before drawing.
 */
#include "app/ZVTimingView.h"

#include <QPaintEvent>
#include <QPainter>

namespace vigil {

ZVTimingView::ZVTimingView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// At width 640 a step is 62, putting ticks from x = 10 to 630.
double ZVTimingView::stepWidth() const { return (width() - 20) / 10.0; }

void ZVTimingView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), Qt::black);
  QPen pen(Qt::white);
  pen.setWidth(1);
  p.setPen(pen);
  QFont f = font();
  f.setPixelSize(11);
  p.setFont(f);
  const double s = stepWidth();
  for (int i = 0; i <= 10; ++i) {
    const double x = i * s + 10;
    p.drawText(QRectF(x, 0, s, 15), Qt::AlignRight | Qt::AlignVCenter,
               QString::asprintf("%02d", 10 * (i + 1)));
    p.drawLine(QPointF(x, 15), QPointF(x, 25));
  }
}

}  // namespace vigil
