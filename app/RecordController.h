// The worker of the remote playback screen: record searches on the global
// queue with a player kept until the next search, one playback player per
// pane of a four-pane grid, a status pass twice a second, the position of the
// selected pane reported to the delegate, and pause, resume, seek and stop.
//
// Every instance observes the search and start notifications by name from
// any sender, so two playback screens both react to each.
//
// Threads: searches and stops run on the global queue, each holding a shared
// owner of the controller; the pane table is guarded by one mutex and the
// operations of one pane (its stops and the stop before a start) run one at
// a time; views are touched on the main thread only, through a guarded
// pointer to the grid. Position reports come on decoder threads and reach the
// delegate on the main thread, at most about ten a second.
#pragma once

#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/DisplayManager.h"
#include "bridge/VXSModelItems.h"
#include "platform/NotificationCenter.h"

class QTimer;
class VXVideoOutput;

namespace vigil {

// Posted on the main queue after a search failed, with "result" (the
// search's code): the form ends its busy indicator.
inline constexpr const char* kSearchRecordFileFailed = "kVXSSearchRecordFileFailed";

// What the controller needs of a playback player; the real one is VXSPlayer.
class RecordPlayer {
 public:
  virtual ~RecordPlayer() = default;
  // 1 playing, 2 paused; 0 before the file plays.
  virtual int playerState() const = 0;
  virtual int searchRecoreFile(const _NPC_S_TD_DATE_TIME& start, const _NPC_S_TD_DATE_TIME& end,
                               uint32_t fileType) = 0;
  virtual std::vector<VXSRecFile> recordFiles() const = 0;
  virtual void playRecord(const VXSRecFile& file) = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  // Hour, minute and second: the time from the file's start.
  virtual int seek(const _NPC_S_TD_DATE_TIME& at) = 0;
  // False at once while another stop of this player runs.
  virtual bool stopUntilDone() = 0;
  virtual void setMute(bool mute) = 0;
  virtual void setSmooth(bool smooth) = 0;
};

class RecordControllerDelegate {
 public:
  virtual ~RecordControllerDelegate() = default;
  // Seconds of the day: the file's start and end and the position; tag is
  // the pane.
  virtual void feedback(int start, int end, int current, int tag) = 0;
};

class RecordController final : public DisplayManagerDelegate,
                               public std::enable_shared_from_this<RecordController> {
 public:
  static constexpr int kPanes = 4;
  static constexpr int kReportIntervalMs = 100;

  // Makes the player of a device drawing into a pane's hand-off (null for a
  // search player); null when no camera can be made for the device. The
  // player's position reports go to positionReport.
  using Factory = std::function<std::shared_ptr<RecordPlayer>(
      const std::string& devId, std::shared_ptr<VXVideoOutput> output,
      std::weak_ptr<RecordController> owner)>;

  // Observes the notifications from now on. Without a factory the players
  // are the bridge's.
  static std::shared_ptr<RecordController> create(Factory factory = {});
  ~RecordController() override;
  RecordController(const RecordController&) = delete;
  RecordController& operator=(const RecordController&) = delete;

  // Main thread. Null detaches the grid.
  void setDisplayManager(DisplayManager* grid);
  DisplayManager* displayManager() const { return _grid; }
  RecordControllerDelegate* delegate() const { return _delegate; }
  void setDelegate(RecordControllerDelegate* d) { _delegate = d; }

  std::vector<VXSRecFile> searchRecFiles() const;
  VXSDevNodeRef deviceNodeItem() const;
  std::shared_ptr<RecordPlayer> searchPlayer() const;
  std::shared_ptr<RecordPlayer> playerAt(int pane) const;
  std::shared_ptr<RecordPlayer> currentPlayer() const;
  // The file a pane plays (false when it plays none).
  bool fileAt(int pane, VXSRecFile* out) const;
  // Seconds from the start of the pane's file.
  int32_t positionAt(int pane) const;
  int currentSelected() const { return _selected.load(); }

  void searchRecordNotification(const npc::platform::Notification& note);
  void startPlaybackNotification(const npc::platform::Notification& note);
  // Main thread; a busy pane is left as it is.
  void startPlayerAtIndex(int pane, const VXSDevNodeRef& node, const VXSRecFile& file);
  // Asynchronous: the stop runs on the global queue.
  void stopPlayerAtIndex(int pane);
  void stopAll();
  // Stops every pane on the global queue and lets go of the grid (the
  // screen is going).
  void onWaitStopAll();
  void onPlay();
  void onPause();
  void onStop();
  // The slider's value on the timeline's scale (minimum 10, maximum
  // width - 10, the position at (width - 20) x share): seeks the pane of
  // the row to that share of its file.
  void onSeek(int pane, int sliderValue, int sliderWidth);
  void setcontrolValue();
  void handlePlayerStatus();
  bool hasTimer() const { return _timer != nullptr; }

  // A picture of a player at pts (milliseconds from the file's start);
  // any thread.
  void positionReport(const RecordPlayer* player, int32_t pts);

  void selectChangeFrom(int oldPane, int newPane) override;
  void switchChannel(int a, int b) override;
  void removeObservers();

 private:
  explicit RecordController(Factory factory);
  struct Pane {
    std::shared_ptr<RecordPlayer> player;
    VXSRecFile file;
    bool hasFile = false;
    int32_t position = 0;  // seconds from the file's start
  };
  bool stopNow(int pane);
  void clearPane(int pane);
  void runSearch(const npc::platform::Notification& note);
  void setupTimerForPlayerStatus();
  void scheduleReport();
  std::shared_ptr<VXVideoOutput> outputAt(int pane) const;

  Factory _factory;
  mutable std::mutex _mutex;
  std::array<Pane, kPanes> _panes;
  std::array<std::shared_ptr<VXVideoOutput>, kPanes> _outputs;
  std::array<std::mutex, kPanes> _paneOps;
  std::atomic<int> _selected{0};
  std::shared_ptr<RecordPlayer> _searchPlayer;
  std::vector<VXSRecFile> _searchRecFiles;
  VXSDevNodeRef _deviceNodeItem;
  std::mutex _searchMutex;  // one search at a time, in the order asked
  std::atomic<bool> _reportPending{false};

  // Main thread only.
  QPointer<DisplayManager> _grid;
  QTimer* _timer = nullptr;
  RecordControllerDelegate* _delegate = nullptr;

  npc::platform::ObserverToken _searchToken, _startToken;
};

// The seconds of the day of a time (its date is not part of it).
int SecondsOfDay(const _NPC_S_TD_DATE_TIME& t);

}  // namespace vigil
