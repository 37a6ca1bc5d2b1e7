// The "Remote Playback" tab: on the left an accordion of the search form
// ("Query") and the found files ("Search Result"), on the right a grid of
// four panes with pause/play and stop, and under both the timeline with one
// position row per pane.
#pragma once

#include <QPushButton>
#include <QWidget>

#include <memory>

#include "app/PXPaletteContainer.h"
#include "app/RecordController.h"
#include "app/ViewControllers.h"

namespace vigil {

class VXDisplayManager;
class ZVResultViewController;
class ZVSearchViewController;
class ZVTimelineView;

class ZVRecordViewController : public ZVBaseViewController,
                               public PXPaletteSectionViewDelegate,
                               public RecordControllerDelegate {
 public:
  static constexpr int kLeftWidth = 260;
  static constexpr int kBarHeight = 36;

  // Players from the factory (tests); without one the bridge's.
  explicit ZVRecordViewController(QWidget* parent = nullptr, RecordController::Factory factory = {});
  ~ZVRecordViewController() override;

  void stopBeforeRemoval() override { stopAll(); }
  void stopAll();
  void onPause();
  void onStop();
  void didTouchHeadViewWith(PXPaletteSectionView* section) override;
  void feedback(int start, int end, int current, int tag) override;

  const std::shared_ptr<RecordController>& recordController() const { return _recordController; }
  ZVSearchViewController* searchViewController() const { return _searchViewController; }
  ZVResultViewController* resultViewController() const { return _resultViewController; }
  PXPaletteContainer* inspectorPalette() const { return _inspectorPalette; }
  PXPaletteSectionView* sectionView1() const { return _sectionView1; }
  PXPaletteSectionView* sectionView2() const { return _sectionView2; }
  ZVTimelineView* timelineView() const { return _timelineView; }
  VXDisplayManager* displayManager() const { return _displayManager; }
  QPushButton* pauseButton() const { return _pauseBt; }
  QPushButton* stopButton() const { return _stopBt; }
  int pauseTag() const { return _pauseTag; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _setupInspectorPalette();
  void layoutViews();
  void showPauseTag();

  QWidget* _leftSliderView = nullptr;
  std::shared_ptr<RecordController> _recordController;
  ZVSearchViewController* _searchViewController = nullptr;
  ZVResultViewController* _resultViewController = nullptr;
  PXPaletteContainer* _inspectorPalette = nullptr;
  PXPaletteSectionView* _sectionView1 = nullptr;
  PXPaletteSectionView* _sectionView2 = nullptr;
  ZVTimelineView* _timelineView = nullptr;
  VXDisplayManager* _displayManager = nullptr;
  QWidget* _bar = nullptr;
  QPushButton* _pauseBt = nullptr;
  QPushButton* _stopBt = nullptr;
  int _pauseTag = 1;
};

}  // namespace vigil
