// A light grey background for sliders.
#pragma once

#include "app/SmallViews.h"

namespace vigil {

class ZVSliderView : public FilledView {
 public:
  explicit ZVSliderView(QWidget* parent = nullptr) : FilledView(QColor(201, 201, 201), parent) {}
};

}  // namespace vigil
