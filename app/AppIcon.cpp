/*
 * Draws the icon as vector shapes on a 256-unit grid, which appIcon renders once for each size so
 * that small icons are drawn afresh and not shrunk from a large one.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vigil {

void paintAppIcon(QPainter& p, const QRectF& box) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(box.topLeft());
  p.scale(box.width() / 256.0, box.height() / 256.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2b, 0x2d, 0x31));
  p.drawRoundedRect(QRectF(16, 16, 224, 224), 48, 48);
  QPainterPath eye;
  eye.moveTo(40, 128);
  // Each curve reaches halfway to its control point, so the lids peak at y 84 and 172, just where
  // the circle of radius 44 around 128 touches them.
  eye.quadTo(128, 40, 216, 128);
  eye.quadTo(128, 216, 40, 128);
  p.setBrush(QColor(0xf2, 0xf2, 0xf2));
  p.drawPath(eye);
  p.setBrush(QColor(0xdd, 0x1c, 0x29));
  p.drawEllipse(QPointF(128, 128), 44, 44);
  p.setBrush(QColor(0x2b, 0x2d, 0x31));
  p.drawEllipse(QPointF(128, 128), 18, 18);
  p.setBrush(QColor(255, 255, 255, 217));
  p.drawEllipse(QPointF(142, 114), 8, 8);
  p.restore();
}

QIcon appIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintAppIcon(p, QRectF(0, 0, size, size));
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace vigil
