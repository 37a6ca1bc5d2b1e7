// The timeline's ruler: eleven ticks 10 px in from each end, labelled 10 to
// 110, white on black.
#pragma once

#include <QWidget>

namespace vigil {

class ZVTimingView : public QWidget {
 public:
  explicit ZVTimingView(QWidget* parent = nullptr);
  // The distance between two ticks: (width - 20) / 10.
  double stepWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace vigil
