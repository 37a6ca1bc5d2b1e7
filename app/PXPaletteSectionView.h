// One section of a palette container: a header bar above a content view. A
// click on the header of a closed section asks the container to open it and
// then tells the delegate; a click on an open section's header does nothing.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ZVHeadView.h"

namespace vigil {

class PXPaletteContainer;
class PXPaletteSectionView;

class PXPaletteSectionViewDelegate {
 public:
  virtual ~PXPaletteSectionViewDelegate() = default;
  // Sent after a header click opened the section.
  virtual void didTouchHeadViewWith(PXPaletteSectionView* section) = 0;
};

class PXPaletteSectionView : public QWidget {
 public:
  // The content view becomes a child of the section, under the header.
  PXPaletteSectionView(QWidget* contentView, const QString& title);

  void setupDisclosureBar();
  void disclosureClicked();
  void setTitle(const QString& title) { _headView->setTitle(title); }
  QString title() const { return _headView->title(); }
  // -1 when this index is smaller, 1 when the other's is, 0 when equal.
  int compare(const PXPaletteSectionView& other) const;

  // 1 open, 0 closed; sections are made open.
  unsigned state() const { return _state; }
  void setState(unsigned state) { _state = state; }
  unsigned index() const { return _index; }
  void setIndex(unsigned index) { _index = index; }
  PXPaletteContainer* container() const { return _container; }
  void setContainer(PXPaletteContainer* c) { _container = c; }
  QWidget* contentView() const { return _contentView; }
  ZVHeadView* headView() const { return _headView; }
  PXPaletteSectionViewDelegate* delegate() const { return _delegate; }
  void setDelegate(PXPaletteSectionViewDelegate* d) { _delegate = d; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<QWidget> _contentView;
  unsigned _state = 1;
  unsigned _index = 0;
  PXPaletteContainer* _container = nullptr;
  ZVHeadView* _headView = nullptr;
  PXPaletteSectionViewDelegate* _delegate = nullptr;
};

}  // namespace vigil
