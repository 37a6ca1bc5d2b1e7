// The right-hand area of the Device Manager tab and of the device
// configuration page: every page in it follows the area's size, except the
// ones marked to keep their own height (set at the top edge).
#pragma once

#include <QWidget>

namespace vigil {

class PageHost : public QWidget {
 public:
  explicit PageHost(QWidget* parent = nullptr);
  // Shows the page over the whole area (or at the top, keeping its height).
  void showPage(QWidget* page, bool keepHeight = false);
  // Hides every page; pages made for one use only are deleted.
  void removeAllPages();
  // The page on show, or null.
  QWidget* shownPage() const;
  // Marks a page as made for one use (deleted when the area is emptied).
  static void setOneUse(QWidget* page);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place(QWidget* page);
};

}  // namespace vigil
