/*
 * Keeps a header bar above a content view and passes a header click to the container, which does
 * the stacking: setting the state or index here moves nothing until the container lays out again.
 */
#include "app/PXPaletteSectionView.h"

#include "app/PXPaletteContainer.h"

namespace vigil {

PXPaletteSectionView::PXPaletteSectionView(QWidget* contentView, const QString& title)
    : QWidget(nullptr), _contentView(contentView) {
  // The bar must exist before setTitle, which writes into it.
  setupDisclosureBar();
  setTitle(title);
  if (contentView != nullptr) {
    contentView->setParent(this);
    contentView->setGeometry(0, ZVHeadView::headViewHeight(), width(),
                             std::max(0, height() - ZVHeadView::headViewHeight()));
    contentView->show();
  }
}

void PXPaletteSectionView::setupDisclosureBar() {
  _headView = new ZVHeadView(this);
  _headView->setGeometry(0, 0, width(), ZVHeadView::headViewHeight());
  _headView->setAction([this] { disclosureClicked(); });
}

void PXPaletteSectionView::resizeEvent(QResizeEvent*) {
  const int bar = ZVHeadView::headViewHeight();
  _headView->setGeometry(0, 0, width(), bar);
  if (_contentView) _contentView->setGeometry(0, bar, width(), std::max(0, height() - bar));
}

void PXPaletteSectionView::disclosureClicked() {
  if (_state != 0 || _container == nullptr) return;  // a click only opens
  _state = _container->toggleStateFor(this);
  // The opening animation has only just started when the delegate is told.
  if (_delegate != nullptr) _delegate->didTouchHeadViewWith(this);
}

// Compares rather than subtracts, since unsigned 0 - 1 would wrap.
int PXPaletteSectionView::compare(const PXPaletteSectionView& other) const {
  if (_index < other._index) return -1;
  if (other._index < _index) return 1;
  return 0;
}

}  // namespace vigil
