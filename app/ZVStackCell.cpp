/*
 * Keeps a header bar along the bottom edge of the cell through each resize, while the content view
 * is only remembered, neither reparented nor laid out here.
 */
#include "app/ZVStackCell.h"

namespace vigil {

ZVStackCell::ZVStackCell(QWidget* contentView, const QString&, QWidget* parent)
    : QWidget(parent), _contentView(contentView) {
  _headView = new ZVHeadView(this);
  _headView->setGeometry(0, std::max(0, height() - ZVHeadView::headViewHeight()), width(),
                         ZVHeadView::headViewHeight());
}

void ZVStackCell::resizeEvent(QResizeEvent*) {
  // Along the cell's bottom edge.
  _headView->setGeometry(0, std::max(0, height() - ZVHeadView::headViewHeight()), width(),
                         ZVHeadView::headViewHeight());
}

}  // namespace vigil
