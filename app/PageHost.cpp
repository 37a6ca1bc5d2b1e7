/*
 * Shows child widgets as pages and keeps its state on the pages themselves, as their hidden flag
 * and two dynamic properties, so showing, emptying and resizing all work from the child list.
 */
#include "app/PageHost.h"

#include <QResizeEvent>
#include <QVariant>

namespace vigil {

namespace {
const char* const kKeepHeight = "vigilKeepHeight";
const char* const kOneUse = "vigilOneUse";
}  // namespace

PageHost::PageHost(QWidget* parent) : QWidget(parent) {}

void PageHost::setOneUse(QWidget* page) { page->setProperty(kOneUse, true); }

void PageHost::place(QWidget* page) {
  if (page->property(kKeepHeight).toBool()) {
    const int h = std::min(page->height(), height());
    page->setGeometry(0, 0, width(), h);
  } else {
    page->setGeometry(rect());
  }
}

void PageHost::showPage(QWidget* page, bool keepHeight) {
  if (page == nullptr) return;
  page->setProperty(kKeepHeight, keepHeight);
  // setParent hides the page, so show() must come after it.
  if (page->parentWidget() != this) page->setParent(this);
  place(page);
  page->show();
  page->raise();
}

void PageHost::removeAllPages() {
  for (QObject* o : children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w == nullptr) continue;
    w->hide();
    // Deletion waits for the event loop, so the child list stays unchanged during this walk.
    if (w->property(kOneUse).toBool()) w->deleteLater();
  }
}

QWidget* PageHost::shownPage() const {
  for (QObject* o : children()) {
    auto* w = qobject_cast<QWidget*>(o);
    // isHidden, unlike !isVisible, stays false while only the window around the page is not shown.
    if (w != nullptr && !w->isHidden()) return w;
  }
  return nullptr;
}

void PageHost::resizeEvent(QResizeEvent*) {
  for (QObject* o : children())
    if (auto* w = qobject_cast<QWidget*>(o); w != nullptr && !w->isHidden()) place(w);
}

}  // namespace vigil
