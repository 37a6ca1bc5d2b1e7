/*
 * Keeps one image browser child stretched over the whole window, at construction and again on each
 * resize.
 */
#include "app/ImageWindowController.h"

#include <QResizeEvent>

#include "app/LocalImageViewControllerEx.h"
#include "platform/Texts.h"

namespace vigil {

ImageWindowController::ImageWindowController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(npc::platform::text("Review Images"));
  // Made before resize(), because resizeEvent uses the pointer without a check.
  _imageViewController = new LocalImageViewControllerEx(this);
  resize(900, 640);
  _imageViewController->setGeometry(rect());
}

void ImageWindowController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _imageViewController->setGeometry(rect());
}

}  // namespace vigil
