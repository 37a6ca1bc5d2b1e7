// The snapshot browser: the image files of the snapshot folder as icons
// (thumbnails made on worker threads), a zoom slider, removal from the list
// (Delete; the files stay), reordering by dragging, opening a file in its
// default application (double click or Enter), and a button that shows the
// recording folder. The folder is read again after the main window's size
// changes, at most once per 200 ms.
#pragma once

#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <set>
#include <vector>

#include "app/LocalFileItem.h"
#include "app/ViewControllers.h"

namespace vigil {

class ThumbnailLoader;

class LocalImageViewControllerEx : public BaseViewController {
 public:
  static constexpr int kReloadDelayMs = 200;
  static constexpr int kMinIcon = 48;
  static constexpr int kMaxIcon = 256;

  explicit LocalImageViewControllerEx(QWidget* parent = nullptr);
  ~LocalImageViewControllerEx() override;

  // Reads the snapshot folder again: the list becomes what is there.
  void awakeFromNib();
  // zoom 0 (smallest icons) to 1 (largest).
  void zoomSliderDidChange(double zoom);
  void onFinderRecordPath();
  int numberOfItemsInImageBrowser() const { return static_cast<int>(_images.size()); }
  LocalFileItemRef imageBrowserItemAtIndex(int index) const;
  // The items leave the list; their files stay on disk.
  void imageBrowserRemoveItemsAtIndexes(const std::set<int>& indexes);
  // The items (in their order) are put as one block before the item at d
  // of the list as it was.
  bool imageBrowserMoveItemsAtIndexes(const std::set<int>& indexes, int d);
  // Opens the first selected item (the lowest index) when it is a regular file.
  void imageBrowserActivated();

  const std::vector<LocalFileItemRef>& images() const { return _images; }
  QListView* imageBrowser() const { return _imageBrowser; }
  QSlider* zoomSlider() const { return _zoomSlider; }
  QPushButton* localRECButton() const { return _localRECButton; }
  ThumbnailLoader* thumbnailLoader() const { return _loader; }
  // How many times the folder was read (tests of the resize rule).
  int folderReads() const { return _folderReads; }

 protected:
  void _windowDidResize(const npc::platform::Notification& note) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Model;
  class Browser;
  void layoutViews();
  void reloadBrowser();

  std::vector<LocalFileItemRef> _images;
  QListView* _imageBrowser = nullptr;  // a Browser
  Model* _model = nullptr;
  QSlider* _zoomSlider = nullptr;
  QPushButton* _localRECButton = nullptr;
  ThumbnailLoader* _loader = nullptr;
  QTimer _reloadTimer;
  int _folderReads = 0;
};

}  // namespace vigil
