/*
 * Puts a query pane and a playback pane side by side and hands the playback side's controller to
 * the query side. No Qt layout is used, so layoutViews computes the geometry again on each resize.
 */
#include "app/RecordWindowController.h"

#include <QResizeEvent>

#include "app/RecPlayViewController.h"
#include "app/RecQueryViewController.h"
#include "app/ViewTags.h"
#include "platform/Texts.h"

namespace vigil {

RecordWindowController::RecordWindowController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(npc::platform::text("Local Record"));
  _searchView = new QWidget(this);
  _playbackView = new QWidget(this);
  _play = new RecPlayViewController(_playbackView);
  _query = new RecQueryViewController(_searchView);
  // The playback pane is made before the query pane because its controller is needed here.
  _query->setController(_play->controller().get());
  setViewTag(_query->searchBt(), 100);
  resize(1100, 680);
  layoutViews();
}

void RecordWindowController::layoutViews() {
  const int W = width(), H = height();
  // At a width of 1100 the panes get 280 and 820; at 200 they get 200 and 0.
  const int left = std::min(kSearchWidth, W);
  _searchView->setGeometry(0, 0, left, H);
  _query->setGeometry(_searchView->rect());
  _playbackView->setGeometry(left, 0, std::max(0, W - left), H);
  _play->setGeometry(_playbackView->rect());
}

void RecordWindowController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

}  // namespace vigil
