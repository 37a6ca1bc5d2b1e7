/*
 * Paints the grey bar itself and leaves the title to a label and the click to a button, both
 * fitted to the bar in resizeEvent. The button calls the stored action, which setAction can
 * replace later.
 */
#include "app/ZVHeadView.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

namespace vigil {

namespace {
const QColor kHeadGrey(181, 181, 181);
const QColor kTitleGrey(64, 64, 64);
}  // namespace

ZVHeadView::ZVHeadView(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the background, so paintEvent must fill the whole exposed area.
  setAttribute(Qt::WA_OpaquePaintEvent);
  _textField = new QLabel(this);
  _textField->setTextFormat(Qt::PlainText);
  _textField->setAutoFillBackground(false);
  _textField->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = _textField->font();
  f.setBold(true);
  f.setPixelSize(19);
  _textField->setFont(f);
  QPalette pal = _textField->palette();
  pal.setColor(QPalette::WindowText, kTitleGrey);
  _textField->setPalette(pal);
  // Added last, so it lies over the title and takes every click on the bar.
  _button = new QPushButton(this);
  _button->setFlat(true);
  _button->setFocusPolicy(Qt::NoFocus);
  _button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  connect(_button, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a bar without an action ignores clicks.
    if (_action) _action();
  });
}

void ZVHeadView::setAction(std::function<void()> action) { _action = std::move(action); }

void ZVHeadView::setTitle(const QString& title) { _textField->setText(title.isNull() ? QString("") : title); }

QString ZVHeadView::title() const { return _textField->text(); }

void ZVHeadView::resizeEvent(QResizeEvent*) {
  const int w = width(), h = height();
  // A bar of 200 by 32 gives the title 185 by 22; the clamps keep a tiny bar from asking for
  // negative sizes.
  _textField->setGeometry(15, 5, std::max(0, w - 15), std::max(0, h - 10));
  _button->setGeometry(rect());
}

void ZVHeadView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), kHeadGrey);
}

}  // namespace vigil
