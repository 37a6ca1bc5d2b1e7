/*
 * Stacks text labels over a video view and forwards picture, size and selection calls to that
 * view. The constructor creates the view and the labels as children of the pane, so Qt deletes
 * them with it and the setters need no null checks. As with other widgets, the methods belong on
 * the GUI thread.
 */
#include "media/DisplayRootView.h"

#include <QPainter>

#include "npc/runtime/NPC_LOG_Log.h"
#include "media/OpenDisplay.h"

namespace {
QLabel* MakeLabel(QWidget* parent, int pixels, const QColor& colour) {
  auto* label = new QLabel(parent);
  QFont f(QStringLiteral("Palatino"));
  // Lets Qt pick another serif font where Palatino is not installed.
  f.setStyleHint(QFont::Serif);
  f.setPixelSize(pixels);
  label->setFont(f);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
  label->setAutoFillBackground(false);
  label->setFrameStyle(QFrame::NoFrame);
  // Clicks go through the label to the widget beneath it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}
}  // namespace

DisplayRootView::DisplayRootView(QWidget* parent) : QWidget(parent) {
  // Created first because Qt stacks later siblings on top; the labels would otherwise be hidden
  // behind the video.
  _displayView = new OpenDisplay(this);
  _displayView->setGeometry(rect());
  _indexLabel = MakeLabel(this, 42, Qt::white);
  _indexLabel->setAlignment(Qt::AlignCenter);
  _indexLabel->setGeometry(rect());
  _deviceLabel = MakeLabel(this, 15, Qt::white);
  _deviceLabel->setGeometry(5, 5, 80, 20);
  _statusLabel = MakeLabel(this, 15, Qt::white);
  _statusLabel->setGeometry(5, 5, 50, 20);
  _recordLabel = MakeLabel(this, 16, Qt::red);
  _recordLabel->setGeometry(0, 0, 0, 0);
  _recordLabel->setText(QStringLiteral("\u2027REC   "));
}

// Lies under the video view, so the red shows only where that view leaves the pane unpainted.
void DisplayRootView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::red);
}

void DisplayRootView::resizeEvent(QResizeEvent*) { _displayView->setGeometry(rect()); }

void DisplayRootView::setSelected(bool selected) { _displayView->setSelected(selected); }

// The rectangle is in the parent's coordinates, while the children are placed relative to the
// pane. For a 320x240 area at (100, 50) they get (0, 0, 320, 240).
void DisplayRootView::setDisplayArea(const QRect& rect) {
  npc::InfoF("{{%d, %d}, {%d, %d}}", rect.x(), rect.y(), rect.width(), rect.height());
  setGeometry(rect);
  _indexLabel->setGeometry(0, 0, rect.width(), rect.height());
  _displayView->setDisplayArea(QRect(0, 0, rect.width(), rect.height()));
}

void DisplayRootView::resizeTexture(QSizeF size) {
  _displayView->resizeTexture(size);
  _displayView->update();
}

// The pane number gives way to the first picture. Neither clear() nor setIndex() shows the label
// again.
void DisplayRootView::displayYUV422(const uint8_t* bytes) {
  _indexLabel->hide();
  _displayView->displayYUV422(bytes);
}

void DisplayRootView::clear() { _displayView->clear(); }

void DisplayRootView::setDeviceName(const QString& text) { _deviceLabel->setText(text); }

void DisplayRootView::setTitle(const QString& text) { _statusLabel->setText(text); }

void DisplayRootView::setIndex(int index) {
  _indexLabel->setText(QString::number(index));
  _indexLabel->update();
}

void DisplayRootView::setRecording(bool recording) { _recordLabel->setVisible(recording); }

void DisplayRootView::setShowTitle(bool show) { _statusLabel->setVisible(show); }
