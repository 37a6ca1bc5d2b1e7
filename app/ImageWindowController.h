// The "Review Images" window: the snapshot browser filling the window. Each
// opening makes a new window.
#pragma once

#include <QWidget>

namespace vigil {

class LocalImageViewControllerEx;

class ImageWindowController : public QWidget {
 public:
  explicit ImageWindowController(QWidget* parent = nullptr);
  LocalImageViewControllerEx* imageViewController() const { return _imageViewController; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  LocalImageViewControllerEx* _imageViewController = nullptr;
};

}  // namespace vigil
