// The palette container's document view: the parent of every section. Its
// coordinates grow downward from the top edge, like every Qt widget's.
#pragma once

#include <QWidget>

namespace vigil {

class PXFlippedClipView : public QWidget {
 public:
  explicit PXFlippedClipView(QWidget* parent = nullptr) : QWidget(parent) {}
  static constexpr bool isFlipped() { return true; }
};

}  // namespace vigil
