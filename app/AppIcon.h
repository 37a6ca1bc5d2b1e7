// The program's icon (an eye over a dark tile), painted in code so the
// windows need no image plug-in; resources/vigil.svg is the same drawing for
// the desktop menu.
#pragma once

#include <QIcon>
#include <QRectF>

class QPainter;

namespace vigil {

void paintAppIcon(QPainter& p, const QRectF& box);
QIcon appIcon();

}  // namespace vigil
