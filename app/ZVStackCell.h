// A header bar with a content view; the content view is kept, not shown.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ZVHeadView.h"

namespace vigil {

class ZVStackCell : public QWidget {
 public:
  ZVStackCell(QWidget* contentView, const QString& title, QWidget* parent = nullptr);
  ZVHeadView* headView() const { return _headView; }
  QWidget* contentView() const { return _contentView; }
  void setContentView(QWidget* v) { _contentView = v; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVHeadView* _headView = nullptr;
  QPointer<QWidget> _contentView;
};

}  // namespace vigil
