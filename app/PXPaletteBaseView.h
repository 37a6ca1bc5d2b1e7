// A base for the content views of palette sections, laid out from the top.
#pragma once

#include <QWidget>

namespace vigil {

class PXPaletteBaseView : public QWidget {
 public:
  explicit PXPaletteBaseView(QWidget* parent = nullptr) : QWidget(parent) {}
  static constexpr bool isFlipped() { return true; }
};

}  // namespace vigil
