/*
 * Implements small widgets and helpers that keep no state beyond a colour, their actions and a
 * press flag. VXButton and VXSlider wrap the normal Qt handling in the same way: the start of a
 * press is reported before the base class acts and the end after it, with _pressed pairing the
 * two. For text fields, editActionForKey decides what a key means and performKeyEquivalent applies
 * it.
 */
#include "app/SmallViews.h"

#include <QRadioButton>
#include <QHBoxLayout>
#include <QButtonGroup>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace vigil {

FilledView::FilledView(QColor colour, QWidget* parent) : QWidget(parent), _colour(colour) {
  // paintEvent covers all of the area it is asked for, so Qt need not clear it first. This holds
  // only for opaque colours; a translucent one would let old pixels show through.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void FilledView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), _colour);
}

ColorView::ColorView(QWidget* parent) : FilledView(QColor(52, 52, 52), parent) {}
ColorWhiteView::ColorWhiteView(QWidget* parent) : FilledView(QColor(255, 255, 255), parent) {}
ColorGrayView::ColorGrayView(QWidget* parent) : FilledView(QColor(237, 237, 237), parent) {}
ColorBorldView::ColorBorldView(QWidget* parent) : FilledView(QColor(222, 222, 222), parent) {}

FWLabel::FWLabel(QWidget* parent) : FWLabel(QString(), parent) {}

FWLabel::FWLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  // Set before the text, so a string that looks like rich text is shown literally instead of being
  // interpreted.
  setTextFormat(Qt::PlainText);
  setText(text);
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
  setTextInteractionFlags(Qt::NoTextInteraction);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  pal.setColor(QPalette::Window, Qt::transparent);
  setPalette(pal);
}

VXButton::VXButton(QWidget* parent) : QPushButton(parent) {}

void VXButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _pressed = true;
    if (_touchDown) _touchDown(this);
  }
  QPushButton::mousePressEvent(event);
}

void VXButton::mouseReleaseEvent(QMouseEvent* event) {
  // The base class goes first, so handlers of clicked have already run when _touchUp is called.
  // Such a handler must not delete the button directly, as its members are read afterwards.
  QPushButton::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && _pressed) {
    _pressed = false;
    if (_touchUp) _touchUp(this);
  }
}

VXSlider::VXSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

// _touchDown comes before QSlider reacts, so the action still sees the value from before the
// press.
void VXSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _pressed = true;
    if (_touchDown) _touchDown();
  }
  QSlider::mousePressEvent(event);
}

void VXSlider::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  // Only a release that follows a left press seen here counts. The flag is cleared before the
  // action runs, so one press gives one report.
  if (event->button() == Qt::LeftButton && _pressed) {
    _pressed = false;
    if (_touchUp) _touchUp();
  }
}

// For example 300 is clamped to 255 and gives 1.0, -5 gives 0, and 51 gives 0.2.
QColor ColorRef::getColorFromRed(int red, int green, int blue, int alpha) {
  auto unit = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
  return QColor::fromRgbF(static_cast<float>(unit(red)), static_cast<float>(unit(green)),
                          static_cast<float>(unit(blue)), static_cast<float>(unit(alpha)));
}

void setButtonColor(QAbstractButton* button, const QColor& colour) {
  if (button == nullptr) return;
  QPalette pal = button->palette();
  // Push buttons draw their title with ButtonText, radio buttons and check boxes with WindowText,
  // so both are set. Each group needs it too, or the title would change colour when the window
  // loses focus or the button is disabled.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::ButtonText, colour);
    pal.setColor(group, QPalette::WindowText, colour);
  }
  button->setPalette(pal);
}

// Ctrl+Shift+C gives None, since a further modifier makes it a different shortcut.
EditAction editActionForKey(Qt::KeyboardModifiers modifiers, int key) {
  // Ctrl alone: the keypad flag says where the key sits, not what was held.
  if ((modifiers & ~Qt::KeypadModifier) != Qt::ControlModifier) return EditAction::None;
  switch (key) {
    case Qt::Key_X: return EditAction::Cut;
    case Qt::Key_C: return EditAction::Copy;
    case Qt::Key_V: return EditAction::Paste;
    case Qt::Key_A: return EditAction::SelectAll;
    default: return EditAction::None;
  }
}

// The result says that the key was recognised, not that the text changed: Copy without a selection
// still gives true. On false the caller should let the event go on.
bool performKeyEquivalent(QLineEdit* field, const QKeyEvent* event) {
  if (field == nullptr || event == nullptr) return false;
  switch (editActionForKey(event->modifiers(), event->key())) {
    case EditAction::Cut: field->cut(); return true;
    case EditAction::Copy: field->copy(); return true;
    case EditAction::Paste: field->paste(); return true;
    case EditAction::SelectAll: field->selectAll(); return true;
    case EditAction::None: return false;
  }
  return false;
}

// Both out pointers are written without a check and must not be null, and row must not have a
// layout yet. The buttons, layout and group all belong to row and go with it.
QButtonGroup* makeRadioPair(QWidget* row, const QString& first, const QString& second,
                            QRadioButton** firstOut, QRadioButton** secondOut) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  *firstOut = new QRadioButton(first, row);
  *secondOut = new QRadioButton(second, row);
  layout->addWidget(*firstOut);
  layout->addWidget(*secondOut);
  layout->addStretch(1);
  auto* group = new QButtonGroup(row);
  group->addButton(*firstOut, 0);
  group->addButton(*secondOut, 1);
  (*firstOut)->setChecked(true);
  return group;
}

}  // namespace vigil
