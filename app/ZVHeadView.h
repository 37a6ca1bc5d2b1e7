// The header bar of a palette section (and of a stack cell): a bold title on
// a grey bar, under an invisible button as large as the bar.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace vigil {

class ZVHeadView : public QWidget {
 public:
  static constexpr int headViewHeight() { return 32; }

  explicit ZVHeadView(QWidget* parent = nullptr);
  // What a click on the bar does.
  void setAction(std::function<void()> action);
  void setTitle(const QString& title);
  QString title() const;
  QPushButton* button() const { return _button; }
  QLabel* textField() const { return _textField; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* _textField = nullptr;
  QPushButton* _button = nullptr;
  std::function<void()> _action;
};

}  // namespace vigil
