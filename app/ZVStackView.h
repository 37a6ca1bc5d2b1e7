// A holder of section views and a selection style.
#pragma once

#include <QWidget>

#include <vector>

namespace vigil {

class ZVStackView : public QWidget {
 public:
  explicit ZVStackView(QWidget* parent = nullptr) : QWidget(parent) {}
  int selectionStyle() const { return _selectionStyle; }
  void setSelectionStyle(int s) { _selectionStyle = s; }
  const std::vector<QWidget*>& sectionViews() const { return _sectionViews; }
  void setSectionViews(std::vector<QWidget*> v) { _sectionViews = std::move(v); }

 private:
  int _selectionStyle = 0;
  std::vector<QWidget*> _sectionViews;
};

}  // namespace vigil
