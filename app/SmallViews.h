// Small building blocks of the windows: plain coloured backgrounds, a
// read-only label, a button and a slider that report the start and the end of
// a press, a colour from 0-255 components, button title colours, and the
// editing shortcuts of text fields.
#pragma once

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QButtonGroup;
class QRadioButton;
class QKeyEvent;
class QLineEdit;

namespace vigil {

// A view that fills what it paints with one opaque colour.
class FilledView : public QWidget {
 public:
  FilledView(QColor colour, QWidget* parent);
  QColor fillColour() const { return _colour; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _colour;
};

class ColorView : public FilledView {  // 52, 52, 52
 public:
  explicit ColorView(QWidget* parent = nullptr);
};
class ColorWhiteView : public FilledView {  // white
 public:
  explicit ColorWhiteView(QWidget* parent = nullptr);
};
class ColorGrayView : public FilledView {  // 237, 237, 237
 public:
  explicit ColorGrayView(QWidget* parent = nullptr);
};
class ColorBorldView : public FilledView {  // 222, 222, 222
 public:
  explicit ColorBorldView(QWidget* parent = nullptr);
};

// A label: not editable, no border, no background, black plain text.
class FWLabel : public QLabel {
 public:
  explicit FWLabel(QWidget* parent = nullptr);
  explicit FWLabel(const QString& text, QWidget* parent = nullptr);
};

// A button that also reports the start of a press (before it is tracked) and
// its end (after the normal click, wherever the mouse went up). Unset actions
// are not called: without them it is a plain button.
class VXButton : public QPushButton {
 public:
  using Action = std::function<void(VXButton*)>;
  explicit VXButton(QWidget* parent = nullptr);
  void setTouchDownAction(Action a) { _touchDown = std::move(a); }
  void setTouchUpAction(Action a) { _touchUp = std::move(a); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Action _touchDown;
  Action _touchUp;
  bool _pressed = false;
};

// A slider that reports the start and the end of a press (no argument).
class VXSlider : public QSlider {
 public:
  using Action = std::function<void()>;
  explicit VXSlider(Qt::Orientation orientation, QWidget* parent = nullptr);
  void setTouchDownAction(Action a) { _touchDown = std::move(a); }
  void setTouchUpAction(Action a) { _touchUp = std::move(a); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Action _touchDown;
  Action _touchUp;
  bool _pressed = false;
};

struct ColorRef {
  // Each component divided by 255 (values outside 0-255 are clamped).
  static QColor getColorFromRed(int red, int green, int blue, int alpha);
};

// Fills row with two radio buttons side by side (ids 0 and 1, the first
// chosen) in one group, which it returns.
QButtonGroup* makeRadioPair(QWidget* row, const QString& first, const QString& second,
                            QRadioButton** firstOut, QRadioButton** secondOut);

// Gives the whole of the button's title the colour, keeping its other looks.
void setButtonColor(QAbstractButton* button, const QColor& colour);

// The editing shortcuts of text fields: Ctrl alone with X, C, V or A.
enum class EditAction { None, Cut, Copy, Paste, SelectAll };
EditAction editActionForKey(Qt::KeyboardModifiers modifiers, int key);
// Applies the shortcuts to a text field (cut, copy, paste, select all);
// true when the key was one of them.
bool performKeyEquivalent(QLineEdit* field, const QKeyEvent* event);

}  // namespace vigil
