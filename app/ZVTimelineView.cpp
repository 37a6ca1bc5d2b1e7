/*
 * Builds and lays out a fixed-height strip with a ruler on top and four label-and-slider rows
 * beneath. Both constructors end in _commonInit, which creates the children with this widget as
 * their Qt parent, so the member pointers don't own them. After that, resizeEvent only moves the
 * ruler and sliders, since the label column keeps its width, and paintEvent fills the background
 * behind them.
 */
#include "app/ZVTimelineView.h"

#include <QPaintEvent>
#include <QPainter>

#include "platform/Texts.h"

namespace vigil {

namespace {
const QColor kBackground(10, 8, 9);
const QColor kLabelBackground(30, 28, 29);
const QColor kLabelText(191, 191, 191);
// Rows start at 30, 55, 80 and 105. Each is 24 high, so one pixel separates them and the last ends
// at 129, inside kHeight.
int RowY(int k) { return 5 + 25 * k; }  // k = 1 to 4
}  // namespace

ZVTimelineView::ZVTimelineView(QWidget* parent) : ZVTimelineView(QRect(0, 0, 640, kHeight), parent) {}

ZVTimelineView::ZVTimelineView(QRect frame, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setGeometry(frame.x(), frame.y(), frame.width(), kHeight);
  setFixedHeight(kHeight);
  _commonInit();
}

void ZVTimelineView::_commonInit() {
  const int W = width();
  _timingView = new ZVTimingView(this);
  _timingView->setGeometry(kLabelWidth, 0, std::max(0, W - kLabelWidth), 30);
  for (int k = 1; k <= 4; ++k) {
    auto* l = new QLabel(this);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(0, RowY(k), kLabelWidth - 1, 24);
    QFont f = l->font();
    f.setPixelSize(18);
    l->setFont(f);
    // Without this the label would not paint its Window colour.
    l->setAutoFillBackground(true);
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, kLabelBackground);
    pal.setColor(QPalette::WindowText, kLabelText);
    l->setPalette(pal);
    l->setText(npc::platform::text("Window") + QString::asprintf("%02d", k));
    _labels[static_cast<size_t>(k - 1)] = l;

    auto* s = new ZVSlider(this);
    s->setGeometry(kLabelWidth, RowY(k), std::max(0, W - kLabelWidth), 24);
    s->setNumberOfTickMarks(11);
    // Ticks of rows 1 and 2 face each other, as do those of 3 and 4.
    s->setTickPosition(k % 2 == 1 ? QSlider::TicksBelow : QSlider::TicksAbove);
    s->setAlphaValue(0.2);
    _sliders[static_cast<size_t>(k - 1)] = s;
  }
}

ZVSlider* ZVTimelineView::sliderAt(int row) const {
  return row >= 0 && row < 4 ? _sliders[static_cast<size_t>(row)] : nullptr;
}

QLabel* ZVTimelineView::rowLabel(int row) const {
  return row >= 0 && row < 4 ? _labels[static_cast<size_t>(row)] : nullptr;
}

void ZVTimelineView::resizeEvent(QResizeEvent*) {
  // The ruler and the sliders follow the width.
  const int w = std::max(0, width() - kLabelWidth);
  _timingView->setGeometry(kLabelWidth, 0, w, 30);
  // The setters can store null, hence the check.
  for (int k = 1; k <= 4; ++k)
    if (ZVSlider* s = _sliders[static_cast<size_t>(k - 1)]) s->setGeometry(kLabelWidth, RowY(k), w, 24);
}

void ZVTimelineView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), kBackground);
}

}  // namespace vigil
