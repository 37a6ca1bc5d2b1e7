// A vertical stack of collapsible sections without scroll bars: sections lie
// one under the other, an open one as high as the container less 34, a closed
// one 34 high, each closed section's bottom line over the next one's top
// line. State changes animate over 0.1 s.
#pragma once

#include <QColor>
#include <QRect>
#include <QScrollArea>

#include <vector>

#include "app/PXFlippedClipView.h"
#include "app/PXPaletteSectionView.h"

class QParallelAnimationGroup;

namespace vigil {

class PXPaletteContainer : public QScrollArea {
 public:
  static constexpr int kClosedHeight = 34;
  static constexpr int kAnimationMs = 100;

  explicit PXPaletteContainer(QWidget* parent = nullptr);
  explicit PXPaletteContainer(QRect frame, QWidget* parent = nullptr);
  ~PXPaletteContainer() override;

  // The sections become children of the document view, indexed by position.
  void setSectionViews(const std::vector<PXPaletteSectionView*>& sections);
  const std::vector<PXPaletteSectionView*>& sectionViews() const { return _sections; }

  QRect frameForSectionAtIndex(size_t i) const;
  QRect boundsForContent() const;
  void layoutSubviewsAnimated(bool animated);

  void expandSectionView(PXPaletteSectionView* s);
  void collapseSectionView(PXPaletteSectionView* s);
  unsigned toggleStateFor(PXPaletteSectionView* s);
  // Animates whatever the flag says.
  void setStateForSection(unsigned state, PXPaletteSectionView* s, bool animated);
  void setStateForSections(unsigned state, const std::vector<size_t>& positions, bool animated);

  bool useAnimations() const { return _useAnimations; }
  void setUseAnimations(bool on) { _useAnimations = on; }
  bool animationRunning() const;
  PXFlippedClipView* contentView() const { return _contentView; }

  QColor sectionHeaderDashColor() const { return _dash; }
  void setSectionHeaderDashColor(QColor c) { _dash = c; }
  QColor sectionHeaderGradientStartColor() const { return _gradientStart; }
  void setSectionHeaderGradientStartColor(QColor c) { _gradientStart = c; }
  QColor sectionHeaderGradientEndColor() const { return _gradientEnd; }
  void setSectionHeaderGradientEndColor(QColor c) { _gradientEnd = c; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  PXFlippedClipView* _contentView = nullptr;
  std::vector<PXPaletteSectionView*> _sections;
  bool _useAnimations = false;
  QParallelAnimationGroup* _animation = nullptr;
  QColor _dash = QColor::fromRgbF(0.502f, 0.502f, 0.502f, 0.5f);
  QColor _gradientStart = QColor::fromRgbF(0.922f, 0.925f, 0.976f, 1.0f);
  QColor _gradientEnd = QColor::fromRgbF(0.741f, 0.749f, 0.831f, 1.0f);
};

}  // namespace vigil
