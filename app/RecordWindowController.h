// The record window: the query pane on the left (the day's local recordings)
// and the playback pane on the right. Each opening makes a new window.
#pragma once

#include <QWidget>

namespace vigil {

class RecPlayViewController;
class RecQueryViewController;

class RecordWindowController : public QWidget {
 public:
  static constexpr int kSearchWidth = 280;

  explicit RecordWindowController(QWidget* parent = nullptr);

  QWidget* searchView() const { return _searchView; }
  QWidget* playbackView() const { return _playbackView; }
  RecQueryViewController* queryViewController() const { return _query; }
  RecPlayViewController* playViewController() const { return _play; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutViews();

  QWidget* _searchView = nullptr;
  QWidget* _playbackView = nullptr;
  RecQueryViewController* _query = nullptr;
  RecPlayViewController* _play = nullptr;
};

}  // namespace vigil
