// The "Live Play" tab: the device tree under "Device List" and the PTZ panel
// on the left, the video grid fed by the player slots on the right, and under
// it the control bar (layouts, talk, snapshot, local recording, start all,
// stop all, full screen).
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/PlayerController.h"
#include "app/ViewControllers.h"
#include "platform/NotificationCenter.h"

namespace vigil {

class DeviceViewController;
class VXDisplayManager;
class VXButton;

// The PTZ panel's header: a grey bar with the caption "PTZ Control".
class HeadBackgroundView : public QWidget {
 public:
  explicit HeadBackgroundView(QWidget* parent = nullptr);
  QLabel* _title() const { return _caption; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _caption = nullptr;
};

// Eight direction buttons (tags 21 to 28, the camera's PTZ codes) and zoom,
// iris and focus buttons (11 to 16): a press posts "ptzcontroller" with the
// code and the stored speed, a release posts the stop (code 0).
class ZVPtzViewController : public QWidget {
 public:
  explicit ZVPtzViewController(QWidget* parent = nullptr);
  void onPtzControl(int tag);
  void onPTZUpAction();
  // The button with a PTZ code as its tag, or null.
  VXButton* directionButton(int tag) const;
  QComboBox* stepBox() const { return _step; }

 private:
  QComboBox* _step = nullptr;
};

class ZVLiveViewController : public ZVBaseViewController {
 public:
  // Players from the factory (tests); without one the bridge's.
  explicit ZVLiveViewController(QWidget* parent = nullptr, PlayerController::Factory factory = {});
  ~ZVLiveViewController() override;

  // Going away is not the user's stop: what plays stays kept for auto play.
  void stopBeforeRemoval() override { _players->onStopAll(); }

  void onScreem(int layout);
  void onTalk();
  void onCapImage();
  void onLocalRecord();
  void onStartAll();
  // The stop all button: also forgets the kept cameras.
  void onStopAll();
  // With "Auto play" on: starts the cameras kept from the last run in their
  // panes, once, as soon as the device tree holds devices (those no longer in
  // it are skipped and logged).
  void startAutoPlay();
  // The viewers of saved snapshots and recordings, windows of their own.
  void onViewImage();
  void onViewRecord();
  void onFullScreen();
  void Q_windowDidResizeNotify(const npc::platform::Notification& note);
  void resizeControlBar();

  VXDisplayManager* displayManager() const { return _grid; }
  const std::shared_ptr<PlayerController>& playerController() const { return _players; }
  DeviceViewController* deviceViewController() const { return _devices; }
  ZVPtzViewController* ptzViewController() const { return _ptz; }
  QPushButton* talkButton() const { return _talkBt; }
  QPushButton* recordButton() const { return _recordBt; }
  QPushButton* fullScreenButton() const { return _fullBt; }
  int talkTag() const { return _talkTag; }
  QWidget* controlBar() const { return _controview; }
  QPushButton* layoutButton(int layout) const;
  static bool sharedFullScreenFlag();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutViews();
  // Places the control bar's buttons in a bar of that width, so that none is
  // cut; returns the bar's height (one row, or two when one is too narrow).
  int layoutControlBar(int width);

  QWidget* _leftSlider = nullptr;
  QWidget* _ptzView = nullptr;
  QWidget* _deviceView = nullptr;
  std::shared_ptr<PlayerController> _players;
  VXDisplayManager* _grid = nullptr;
  ZVPtzViewController* _ptz = nullptr;
  DeviceViewController* _devices = nullptr;
  QWidget* _controview = nullptr;
  std::vector<QPushButton*> _layoutButtons;
  std::vector<QPushButton*> _actionButtons;  // talk to stop all, in order
  QPushButton* _talkBt = nullptr;
  int _talkTag = -1;
  QPushButton* _viewPhotoBt = nullptr;
  QPushButton* _recordBt = nullptr;
  QPushButton* _viewImageBt = nullptr;
  QPushButton* _viewRecordBt = nullptr;
  QPushButton* _startAllBt = nullptr;
  QPushButton* _stopAllBt = nullptr;
  QPushButton* _fullBt = nullptr;
  QLabel* _deviceList = nullptr;
  HeadBackgroundView* _headView = nullptr;
  npc::platform::ObserverToken _resize;
  bool _autoPlayPending = false;
};

}  // namespace vigil
