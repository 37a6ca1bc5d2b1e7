/*
 * Stacks the sections in index order on one document view and moves them when their states change.
 * The state setters write the new states first and then call layoutSubviewsAnimated, which works
 * out each frame from the container's size and the states of the sections above it. A layout
 * either places everything at once or starts a geometry animation, and a new layout drops the one
 * still running.
 */
#include "app/PXPaletteContainer.h"

#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollBar>

#include <algorithm>

namespace vigil {

PXPaletteContainer::PXPaletteContainer(QWidget* parent) : PXPaletteContainer(QRect(), parent) {}

PXPaletteContainer::PXPaletteContainer(QRect frame, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The layout code sizes the document view itself, so the scroll area must not stretch it to the
  // viewport.
  setWidgetResizable(false);
  if (!frame.isNull()) setGeometry(frame);
  _contentView = new PXFlippedClipView;
  _contentView->resize(frame.size());
  setWidget(_contentView);
}

PXPaletteContainer::~PXPaletteContainer() {
  if (_animation != nullptr) _animation->stop();
}

// Sections left out of the new list are hidden and lose their parent, so the container's widget
// tree no longer deletes them. Null entries are skipped without a gap: {a, null, b} gives a index
// 0 and b index 1.
void PXPaletteContainer::setSectionViews(const std::vector<PXPaletteSectionView*>& sections) {
  if (_animation != nullptr) _animation->stop();
  for (PXPaletteSectionView* old : _sections) {
    if (std::find(sections.begin(), sections.end(), old) == sections.end() && old != nullptr) {
      old->hide();
      old->setParent(nullptr);
    }
  }
  _sections.clear();
  for (size_t i = 0; i < sections.size(); ++i) {
    PXPaletteSectionView* s = sections[i];
    if (s == nullptr) continue;
    s->setContainer(this);
    s->setIndex(static_cast<unsigned>(_sections.size()));
    s->setParent(_contentView);
    // setParent hides a widget, so it has to be shown again.
    s->show();
    _sections.push_back(s);
  }
  layoutSubviewsAnimated(false);
}

// With a height of 400 and the states closed, open, closed, the frames start at 0, 33 and 399 and
// are 34, 366 and 34 high; boundsForContent then gives a height of 433.
QRect PXPaletteContainer::frameForSectionAtIndex(size_t i) const {
  // The container's frame, less nothing: no scroll bars are shown.
  const int W = width(), H = height();
  int y = 0, h = 0;
  for (size_t k = 0; k < _sections.size(); ++k) {
    const bool open = _sections[k]->state() != 0;
    h = open ? H - kClosedHeight : kClosedHeight;
    if (k == i) return QRect(0, y, W, h);
    y += open ? h : h - 1;
  }
  return QRect(0, y, W, h);
}

QRect PXPaletteContainer::boundsForContent() const {
  if (_sections.empty()) return QRect(0, 0, width(), 0);
  const QRect f = frameForSectionAtIndex(_sections.size() - 1);
  return QRect(0, 0, f.width(), f.y() + f.height());
}

bool PXPaletteContainer::animationRunning() const {
  return _animation != nullptr && _animation->state() == QAbstractAnimation::Running;
}

void PXPaletteContainer::layoutSubviewsAnimated(bool animated) {
  if (_animation != nullptr) {
    _animation->stop();
    delete _animation;
    _animation = nullptr;
  }
  std::stable_sort(_sections.begin(), _sections.end(),
                   [](const PXPaletteSectionView* a, const PXPaletteSectionView* b) {
                     return a->compare(*b) < 0;
                   });
  if (!animated) {
    for (size_t i = 0; i < _sections.size(); ++i) _sections[i]->setGeometry(frameForSectionAtIndex(i));
    _contentView->setGeometry(boundsForContent());
    return;
  }
  _contentView->setGeometry(0, 0, width(), height());
  _animation = new QParallelAnimationGroup(this);
  for (size_t i = 0; i < _sections.size(); ++i) {
    auto* a = new QPropertyAnimation(_sections[i], "geometry", _animation);
    a->setDuration(kAnimationMs);
    // The move starts from where the section stands now, so one that was interrupted goes on
    // without a jump.
    a->setStartValue(_sections[i]->geometry());
    a->setEndValue(frameForSectionAtIndex(i));
    _animation->addAnimation(a);
  }
  // finished comes when the animation reaches its end, not when a later layout stops it midway.
  connect(_animation, &QAbstractAnimation::finished, this,
          [this] { _contentView->setGeometry(boundsForContent()); });
  _animation->start();
}

void PXPaletteContainer::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutSubviewsAnimated(false);
}

void PXPaletteContainer::expandSectionView(PXPaletteSectionView* s) {
  setStateForSection(1, s, _useAnimations);
}

void PXPaletteContainer::collapseSectionView(PXPaletteSectionView* s) {
  setStateForSection(0, s, _useAnimations);
}

unsigned PXPaletteContainer::toggleStateFor(PXPaletteSectionView* s) {
  const unsigned next = s->state() == 0 ? 1 : 0;
  setStateForSection(next, s, _useAnimations);
  return next;
}

void PXPaletteContainer::setStateForSection(unsigned state, PXPaletteSectionView* s, bool) {
  const auto it = std::find(_sections.begin(), _sections.end(), s);
  if (it == _sections.end()) return;
  setStateForSections(state, {static_cast<size_t>(it - _sections.begin())}, true);
}

// Writes all the states before the single layout, because a frame depends on the sections above
// it. Positions out of range are ignored.
void PXPaletteContainer::setStateForSections(unsigned state, const std::vector<size_t>& positions,
                                             bool animated) {
  for (size_t p : positions)
    if (p < _sections.size()) _sections[p]->setState(state);
  layoutSubviewsAnimated(animated);
}

}  // namespace vigil
