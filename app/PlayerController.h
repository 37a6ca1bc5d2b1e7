// The slots behind the live view's grid: one live player per pane, the panes'
// status titles twice a second, the restart of a pane that keeps failing,
// start all and stop all, and PTZ, talk, snapshot and local recording for the
// player of the selected pane.
//
// Threads: starts and stops run on the global queue (they wait for the
// network), each holding a shared owner of the controller, so a view that
// goes while they run leaves them nothing dangling; the slot table is guarded
// by one mutex; pane views are touched on the main thread only, through a
// guarded pointer to the grid. Players draw into a pane through the pane's
// hand-off, which outlives the view (pictures for a gone pane are dropped).
#pragma once

#include <QPointer>
#include <QString>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/DisplayManager.h"
#include "bridge/VXSModelItems.h"
#include "platform/NotificationCenter.h"

class QTimer;
class VXVideoOutput;

namespace vigil {

// What the slots need of a live player; the real one is VXSPlayer.
class LivePlayer {
 public:
  virtual ~LivePlayer() = default;
  // 1 playing, 2 stopped, 3 failed, 4 connecting, 5 connected.
  virtual int playerState() const = 0;
  virtual void start() = 0;
  // False at once while another stop of this player runs.
  virtual bool stopUntilDone() = 0;
  virtual void setMute(bool mute) = 0;
  virtual int ptzControlWithCmdEx(int cmd, int data) = 0;
  virtual int startPPTTalk() = 0;
  virtual int stopPPTTalk() = 0;
  // Why the last start of talk failed (empty when it is not known).
  virtual QString talkFailure() const { return {}; }
  // The saved file's path, or empty when nothing was saved.
  virtual std::string savePhotosToPath(const std::string& folder) = 0;
  virtual bool isRecording() const = 0;
  virtual void startRecordToPath(const std::string& folder) = 0;
  // The length limit of the next recording in seconds of the camera's time.
  virtual void setMaxRecordTime(int seconds) {}
  virtual std::string stopRecordToPath() = 0;
  virtual VXSDevNodeRef item() const = 0;
};

class PlayerController final : public DisplayManagerDelegate,
                               public std::enable_shared_from_this<PlayerController> {
 public:
  static constexpr int kSlots = DisplayManager::kPanes;
  static constexpr unsigned kRestartAfterFailedTicks = 20;
  // A recording's length limit when the settings hold none.
  static constexpr int kDefaultMaxRecordSeconds = 60;
  // Makes the player of an item drawing into a pane's hand-off; null when no
  // camera can be made for the device.
  using Factory = std::function<std::shared_ptr<LivePlayer>(
      const VXSDevNodeRef& item, std::shared_ptr<VXVideoOutput> output)>;

  // Observes the start, stop and PTZ notifications from now on. Without a
  // factory the players are the bridge's.
  static std::shared_ptr<PlayerController> create(Factory factory = {});
  ~PlayerController() override;
  PlayerController(const PlayerController&) = delete;
  PlayerController& operator=(const PlayerController&) = delete;

  // Main thread. Null detaches the grid.
  void setDisplayManager(DisplayManager* grid);
  DisplayManager* displayManager() const { return _grid; }

  std::shared_ptr<LivePlayer> currentPlayer() const;
  void setCurrentPlayer(std::shared_ptr<LivePlayer> player);
  std::shared_ptr<LivePlayer> playerAt(int index) const;
  // The selected pane as the grid last told it.
  int currentSelected() const { return _selected.load(); }

  // Any thread (waits for the camera to be made).
  void startPlayerAtIndex(int index, const VXSDevNodeRef& item);
  // Asynchronous: the stop runs on the global queue.
  void stopPlayerAtIndex(int index);
  void onStopOne();
  void onStopAll();
  void onWaitStopAll();
  void startAll();
  void restartPlayerAtIndex(int index);
  int onPPTTalk(int state);
  // Why the last failed onPPTTalk failed, in the program's texts.
  QString lastTalkFailure() const;
  void onPhoto();
  void onVideo();
  // The stored maximum recording time in seconds, else the default.
  static int maxRecordSeconds();
  void setupTimerForPlayerStatus();
  void handlePlayerStatus();
  bool hasTimer() const { return _timer != nullptr; }
  unsigned reconnectTime(int index) const;
  bool wasPlayed(int index) const;

  void selectChangeFrom(int oldPane, int newPane) override;
  void switchChannel(int a, int b) override;

  void onStartChannelNotify(const npc::platform::Notification& note);
  void onStopChannelNotify(const npc::platform::Notification& note);
  void onPTZControlNotify(const npc::platform::Notification& note);
  void removeObservers();

  // The pane title of a player state (empty for the states without one).
  static QString titleForState(int state);

 private:
  explicit PlayerController(Factory factory);
  struct Slot {
    std::shared_ptr<LivePlayer> player;
    bool starting = false;
    int prePlayIndex = 0;
    VXSDevNodeRef prePlayItem;
    unsigned reconnectTime = 0;
  };
  // The stop of one pane, on the calling thread; true when the slot was freed.
  bool stopNow(int index);
  void clearPane(int index);
  void runPtzQueue();

  Factory _factory;
  mutable std::mutex _mutex;
  std::array<Slot, kSlots> _slots;
  std::array<std::shared_ptr<VXVideoOutput>, kSlots> _outputs;
  std::atomic<int> _selected{0};

  // Main thread only.
  QPointer<DisplayManager> _grid;
  QTimer* _timer = nullptr;

  // PTZ orders run one after another off the main thread, in the order given.
  QString _talkFailure;  // main thread

  std::mutex _ptzMutex;
  std::deque<std::function<void()>> _ptzQueue;
  bool _ptzRunning = false;

  npc::platform::ObserverToken _startToken, _stopToken, _ptzToken;
};

// Reads an integer from a notification's user info: an int, or a text read
// like the platform's intValue (leading digits, else 0).
int UserInfoInt(const npc::platform::UserInfo& info, const std::string& key, int fallback = 0);

}  // namespace vigil
