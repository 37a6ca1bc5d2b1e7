/*
 * Starts, stops and watches the live players of the grid, one slot per pane. A stop waits for its
 * player, so notifications and restarts hand their work to global() tasks, and pane updates from
 * those tasks go back through main(). _mutex guards the slots and the cached video outputs and is
 * released before a player is asked to do anything. The object must come from create(), since
 * tasks and callbacks need shared and weak pointers to it. A start sets up the half-second timer,
 * whose tick refreshes the panes and restarts failed players; onWaitStopAll takes the grid and the
 * timer away again.
 */
#include "app/PlayerController.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "app/LiveLayoutMemory.h"
#include "bridge/VXSPlayer.h"
#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::Dispatch::global;
using npc::platform::Dispatch::main;
using npc::platform::NotificationCenter;
namespace N = npc::platform::Notifications;

namespace {

// The bridge's live player in a slot.
class BridgePlayer final : public LivePlayer {
 public:
  BridgePlayer(std::shared_ptr<VXSPlayer> p, VXSDevNodeRef item)
      : _p(std::move(p)), _item(std::move(item)) {}
  int playerState() const override { return _p->playerState(); }
  void start() override { _p->start(); }
  bool stopUntilDone() override { return _p->stopUntilDone(); }
  void setMute(bool mute) override { _p->setMute(mute); }
  int ptzControlWithCmdEx(int cmd, int data) override { return _p->ptzControlWithCmdEx(cmd, data); }
  int startPPTTalk() override { return _p->startPPTTalk(); }
  int stopPPTTalk() override { return _p->stopPPTTalk(); }
  QString talkFailure() const override { return _p->talkFailure(); }
  std::string savePhotosToPath(const std::string& folder) override {
    return _p->savePhotosToPath(folder);
  }
  bool isRecording() const override { return _p->isRecording(); }
  void startRecordToPath(const std::string& folder) override { _p->startRecordToPath(folder); }
  void setMaxRecordTime(int seconds) override { _p->setMaxRecordTime(seconds); }
  std::string stopRecordToPath() override { return _p->stopRecordToPath(); }
  VXSDevNodeRef item() const override { return _item; }

 private:
  std::shared_ptr<VXSPlayer> _p;
  // Kept beside the player so that restartPlayerAtIndex can start the same device again.
  VXSDevNodeRef _item;
};

// The default factory. A null result means the bridge gave no player for the device id;
// startPlayerAtIndex then leaves the pane free.
std::shared_ptr<LivePlayer> MakeBridgePlayer(const VXSDevNodeRef& item,
                                             std::shared_ptr<VXVideoOutput> output) {
  std::shared_ptr<VXSPlayer> p = VXSPlayer::initWithDeviceId(item->devId);
  if (!p) return nullptr;
  p->setStreamType(-1);
  p->setItemName(item->nodeName);
  // The pane's hand-off, not the view: pictures for a gone pane are dropped.
  p->setVideoOutput(std::move(output));
  return std::make_shared<BridgePlayer>(std::move(p), item);
}

// Checked before an index is cast to size_t, where -1 would turn into a huge number.
bool ValidSlot(int index) { return index >= 0 && index < PlayerController::kSlots; }

}  // namespace

// Reads a number that may be stored as an int or as text. The pointer form of any_cast matches the
// exact type and gives null instead of throwing, so a missing key or another type, a long for
// example, ends in the fallback.
int UserInfoInt(const npc::platform::UserInfo& info, const std::string& key, int fallback) {
  const auto it = info.find(key);
  if (it == info.end()) return fallback;
  if (const int* v = std::any_cast<int>(&it->second)) return *v;
  if (const std::string* s = std::any_cast<std::string>(&it->second))
    return npc::platform::nsIntValue(QString::fromStdString(*s));
  if (const QString* s = std::any_cast<QString>(&it->second)) return npc::platform::nsIntValue(*s);
  return fallback;
}

// States without a text give an empty title, which wipes the pane's earlier message at the next
// tick.
QString PlayerController::titleForState(int state) {
  switch (state) {
    case 3: return npc::platform::text("Connect to server fail");
    case 4: return npc::platform::text("Connect to server...");
    case 5: return npc::platform::text("Connect to server successfully");
    default: return QString();
  }
}

PlayerController::PlayerController(Factory factory)
    : _factory(factory ? std::move(factory) : Factory(MakeBridgePlayer)) {}

// Registration happens here and not in the constructor because a weak pointer exists only once a
// shared_ptr owns the object. The observers get that weak pointer, so being registered does not
// keep the controller alive.
std::shared_ptr<PlayerController> PlayerController::create(Factory factory) {
  std::shared_ptr<PlayerController> c(new PlayerController(std::move(factory)));
  std::weak_ptr<PlayerController> weak = c;
  NotificationCenter& nc = NotificationCenter::defaultCenter();
  using npc::platform::ObserveWhileAlive;
  c->_startToken = ObserveWhileAlive(nc, weak, N::kNewPlayerStartLive,
                                     &PlayerController::onStartChannelNotify);
  c->_stopToken = ObserveWhileAlive(nc, weak, N::kStopChannelLive,
                                    &PlayerController::onStopChannelNotify);
  c->_ptzToken = ObserveWhileAlive(nc, weak, N::kPtzController,
                                   &PlayerController::onPTZControlNotify);
  return c;
}

// The last reference may be dropped by a global() task, as those hold the controller while they
// run; deleteLater leaves the deletion to the timer's own thread.
PlayerController::~PlayerController() {
  removeObservers();
  if (_timer != nullptr) _timer->deleteLater();  // the timer belongs to the main thread
}

void PlayerController::removeObservers() {
  _startToken.reset();
  _stopToken.reset();
  _ptzToken.reset();
}

// Fetches each pane's video output in advance, so that a start in a global() task need not touch
// the widgets. A null grid empties the outputs and leaves the selection as it was. Call it on the
// main thread: _grid is read there and _mutex does not cover it.
void PlayerController::setDisplayManager(DisplayManager* grid) {
  _grid = grid;
  std::lock_guard<std::mutex> lock(_mutex);
  for (int i = 0; i < kSlots; ++i) {
    OpenDisplay* pane = grid != nullptr ? grid->displayAtChannel(i) : nullptr;
    _outputs[static_cast<size_t>(i)] = pane != nullptr ? pane->videoOutput() : nullptr;
  }
  if (grid != nullptr) _selected.store(static_cast<int>(grid->currentSelected()));
}

std::shared_ptr<LivePlayer> PlayerController::currentPlayer() const {
  return playerAt(_selected.load());
}

// Changes only the player of the selected slot; the one it replaces is not stopped here, and the
// remembered device stays.
void PlayerController::setCurrentPlayer(std::shared_ptr<LivePlayer> player) {
  const int i = _selected.load();
  if (!ValidSlot(i)) return;
  std::lock_guard<std::mutex> lock(_mutex);
  _slots[static_cast<size_t>(i)].player = std::move(player);
}

// Returns a shared copy, so the player lives on for the caller even if a stop empties the slot
// meanwhile.
std::shared_ptr<LivePlayer> PlayerController::playerAt(int index) const {
  if (!ValidSlot(index)) return nullptr;
  std::lock_guard<std::mutex> lock(_mutex);
  return _slots[static_cast<size_t>(index)].player;
}

// A count of failed status ticks, not a duration.
unsigned PlayerController::reconnectTime(int index) const {
  if (!ValidSlot(index)) return 0;
  std::lock_guard<std::mutex> lock(_mutex);
  return _slots[static_cast<size_t>(index)].reconnectTime;
}

// Stopping does not clear this mark, which is how startAll knows the panes to bring back.
bool PlayerController::wasPlayed(int index) const {
  if (!ValidSlot(index)) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  return _slots[static_cast<size_t>(index)].prePlayIndex == 1;
}

// Runs on the calling thread and may be called from several at once. The slot is claimed under the
// lock, the player is made without it, and the result is stored under the lock again.
void PlayerController::startPlayerAtIndex(int index, const VXSDevNodeRef& item) {
  if (!ValidSlot(index)) {
    npc::LogF(2, "live view: no pane %d for a start (the grid has %d)", index, kSlots);
    return;
  }
  if (!item) return;
  std::shared_ptr<VXVideoOutput> out;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Slot& s = _slots[static_cast<size_t>(index)];
    if (s.player || s.starting) return;  // a busy pane is never replaced
    // Reserves the pane while the factory runs unlocked; a second start for it returns at the
    // check above instead of making another player.
    s.starting = true;
    out = _outputs[static_cast<size_t>(index)];
  }
  std::printf("--------------ok3-------\n");
  setupTimerForPlayerStatus();
  std::shared_ptr<LivePlayer> player = _factory(item, out);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Slot& s = _slots[static_cast<size_t>(index)];
    s.starting = false;
    // The device is remembered even when the factory gave no player, so startAll can try it again,
    // although the saved layout forgets the pane.
    s.prePlayIndex = 1;
    s.prePlayItem = item;
    s.reconnectTime = 0;
    s.player = player;
  }
  // What plays where, for the next start's auto play.
  if (player)
    LiveLayoutMemory::savePane(index, *item);
  else
    LiveLayoutMemory::forgetPane(index);
  if (player) {
    const QString name = QString::fromStdString(item->nodeName);
    std::weak_ptr<PlayerController> weak = weak_from_this();
    main([weak, index, name] {
      auto self = weak.lock();
      if (!self || !self->_grid) return;
      if (OpenDisplay* pane = self->_grid->displayAtChannel(index)) pane->setDeviceName(name);
    });
    // The player is in its slot before it starts, so a stop or the status tick can already find
    // it.
    player->start();
  }
}

// Blocks until the player has stopped, so callers run it in a global() task. Returns true only if
// this call did the stopping.
bool PlayerController::stopNow(int index) {
  std::shared_ptr<LivePlayer> player = playerAt(index);
  if (!player) return false;
  if (!player->stopUntilDone()) return false;  // another stop of it runs
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Slot& s = _slots[static_cast<size_t>(index)];
    // Another player may have taken the slot during the wait, and that one must stay.
    if (s.player == player) s.player.reset();
  }
  clearPane(index);
  return true;
}

void PlayerController::clearPane(int index) {
  std::weak_ptr<PlayerController> weak = weak_from_this();
  main([weak, index] {
    auto self = weak.lock();
    if (!self || !self->_grid) return;
    if (OpenDisplay* pane = self->_grid->displayAtChannel(index)) {
      pane->setTitle(QString());
      pane->setDeviceName(QString());
      pane->setRecording(false);
      pane->clear();
    }
  });
}

// The task holds the controller, so the stop finishes even if every other owner lets go.
void PlayerController::stopPlayerAtIndex(int index) {
  if (!ValidSlot(index)) return;
  global([self = shared_from_this(), index] { self->stopNow(index); });
}

// Stopping the selected pane also drops it from the saved layout, so auto play will not bring it
// back; onStopAll leaves the layout alone.
void PlayerController::onStopOne() {
  const int index = _selected.load();
  LiveLayoutMemory::forgetPane(index);
  stopPlayerAtIndex(index);
}

// The stops run in tasks, but the caller sleeps 10 ms after queuing each one, so this takes at
// least kSlots times 10 ms.
void PlayerController::onStopAll() {
  for (int i = 0; i < kSlots; ++i) {
    stopPlayerAtIndex(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Queues a stop for each slot and returns without waiting for them. The tasks empty the slots
// themselves instead of using stopNow, which would also clear the panes. Call it on the main
// thread, where the timer lives.
void PlayerController::onWaitStopAll() {
  // Shared because the tasks outlive this call. fetch_sub returns the value before the
  // subtraction, so the task that reads 1 is the last.
  auto left = std::make_shared<std::atomic<int>>(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    global([self = shared_from_this(), i, left] {
      std::shared_ptr<LivePlayer> player = self->playerAt(i);
      if (player && player->stopUntilDone()) {
        std::lock_guard<std::mutex> lock(self->_mutex);
        Slot& s = self->_slots[static_cast<size_t>(i)];
        if (s.player == player) s.player.reset();
      }
      if (player) std::printf("stop %d\n", i);
      if (left->fetch_sub(1) == 1) std::printf("stop all end\n");
    });
  }
  setDisplayManager(nullptr);
  if (_timer != nullptr) {
    _timer->stop();
    delete _timer;
    // Null lets setupTimerForPlayerStatus make a new timer at the next start.
    _timer = nullptr;
  }
}

// Brings back the remembered panes one after another in a single task; a pane that already plays
// is refused by startPlayerAtIndex.
void PlayerController::startAll() {
  std::printf("--------------ok1-------\n");
  global([self = shared_from_this()] {
    for (int i = 0; i < kSlots; ++i) {
      VXSDevNodeRef item;
      {
        // The lock must end before the start below, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(self->_mutex);
        const Slot& s = self->_slots[static_cast<size_t>(i)];
        if (s.prePlayIndex == 1) item = s.prePlayItem;
      }
      if (!item) continue;
      std::printf("--------------ok2-------\n");
      self->startPlayerAtIndex(i, item);
    }
  });
}

// Stop and start share one task because a start is refused while the slot still holds a player.
// For the same reason nothing may start if another stop of that player is still under way.
void PlayerController::restartPlayerAtIndex(int index) {
  std::shared_ptr<LivePlayer> player = playerAt(index);
  if (!player) return;
  VXSDevNodeRef item = player->item();
  if (!item) return;
  VXSDevNodeRef copy = item->copy();
  copy->devId = item->devId;
  global([self = shared_from_this(), index, copy] {
    self->stopNow(index);
    self->startPlayerAtIndex(index, copy);
  });
}

// A state of -1 starts talking and any other value stops it. The result is 0 on success; otherwise
// lastTalkFailure has the reason. With no player in the selected pane the result is -1.
int PlayerController::onPPTTalk(int state) {
  std::shared_ptr<LivePlayer> p = currentPlayer();
  if (!p) {
    _talkFailure = npc::platform::text("No camera plays in the selected pane.");
    return -1;
  }
  const int r = state == -1 ? p->startPPTTalk() : p->stopPPTTalk();
  _talkFailure = r != 0 ? p->talkFailure() : QString();
  return r;
}

QString PlayerController::lastTalkFailure() const { return _talkFailure; }

void PlayerController::onPhoto() {
  std::shared_ptr<LivePlayer> p = currentPlayer();
  if (!p) return;
  const std::string path =
      p->savePhotosToPath(npc::platform::FilePathManager::imageFolderPath().toStdString());
  if (path.empty()) {
    // Nothing was written: never report it as saved.
    npc::platform::AlertSink::shared().show(npc::platform::text("Image save"),
                                            npc::platform::text("Image save failed"), true);
    return;
  }
  npc::platform::AlertSink::shared().show(npc::platform::text("Image save"),
                                          QFileInfo(QString::fromStdString(path)).fileName(),
                                          false);
}

int PlayerController::maxRecordSeconds() {
  // The system settings' maximum recording time, in seconds; none stored (or
  // a value that is no length) gives the default.
  const QString key = QStringLiteral("kMaxMinRecord");
  if (!npc::platform::SettingsStore::shared().contains(key)) return kDefaultMaxRecordSeconds;
  const int64_t v = npc::platform::ConfigParamTool::maxSecondRecord();
  if (v <= 0) return kDefaultMaxRecordSeconds;
  // The cap leaves room to turn the seconds into milliseconds in an int: with 32 bits, 3000000
  // becomes 2147483.
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max() / 1000));
}

// Toggles recording in the selected pane. The length limit is set before the recording starts, and
// the mark is read back from the player, so a start that failed shows no mark.
void PlayerController::onVideo() {
  std::shared_ptr<LivePlayer> p = currentPlayer();
  if (!p) return;
  const bool on = !p->isRecording();
  if (on) {
    p->setMaxRecordTime(maxRecordSeconds());
    p->startRecordToPath(npc::platform::FilePathManager::videoFolderPath().toStdString());
  } else
    p->stopRecordToPath();
  if (_grid) {
    if (OpenDisplay* pane = _grid->displayAtChannel(_selected.load()))
      pane->setRecording(p->isRecording());
  }
}

// Called at each start, but makes the timer only once. Check and creation both run through main(),
// so two starts cannot make two timers and the timer belongs to the main thread.
void PlayerController::setupTimerForPlayerStatus() {
  std::weak_ptr<PlayerController> weak = weak_from_this();
  auto make = [weak] {
    auto self = weak.lock();
    if (!self || self->_timer != nullptr) return;
    self->_timer = new QTimer();
    self->_timer->setInterval(500);
    // A strong pointer here would let the controller's own timer keep it alive for good.
    QObject::connect(self->_timer, &QTimer::timeout, [weak] {
      if (auto s = weak.lock()) s->handlePlayerStatus();
    });
    self->_timer->start();
  };
  main(make);
}

// Works in three steps: read the players and count failures, queue the restarts, then update the
// panes. The panes are gathered first so that no lock is held while widgets change.
void PlayerController::handlePlayerStatus() {
  struct PaneState {
    int index;
    QString title;
    bool recording;
  };
  std::vector<PaneState> panes;
  std::vector<int> restarts;
  for (int i = 0; i < kSlots; ++i) {
    std::shared_ptr<LivePlayer> p = playerAt(i);
    if (!p) {
      panes.push_back({i, QString(), false});
      continue;
    }
    const int state = p->playerState();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      Slot& s = _slots[static_cast<size_t>(i)];
      // Only state 1 clears the count. Other states, such as 4 while connecting, leave it, so
      // failures with connection attempts between them still add up.
      if (state == 1) {
        s.reconnectTime = 0;
      } else if (state == 3) {
        // The restart comes at failed tick kRestartAfterFailedTicks + 1, with ticks 500 ms apart;
        // the count then begins again from zero.
        if (++s.reconnectTime > kRestartAfterFailedTicks) {
          s.reconnectTime = 0;
          restarts.push_back(i);
        }
      }
    }
    // The record mark follows the player: a recording that ended by itself
    // (its length limit) takes the mark with it.
    panes.push_back({i, titleForState(state), p->isRecording()});
  }
  for (int i : restarts) restartPlayerAtIndex(i);
  if (!_grid) return;
  for (const PaneState& s : panes) {
    OpenDisplay* pane = _grid->displayAtChannel(s.index);
    if (pane == nullptr) continue;
    // Asked again because a start may have filled the slot since the first loop; its name and
    // picture must not be wiped.
    const bool free = !playerAt(s.index);
    pane->setTitle(s.title);
    pane->setRecording(s.recording);
    if (free) {
      pane->setDeviceName(QString());
      pane->clear();
    }
  }
}

// Mutes before it unmutes, so a call with the same pane twice ends with sound on. A pane number
// out of range has no player and does not change the selection.
void PlayerController::selectChangeFrom(int oldPane, int newPane) {
  if (auto p = playerAt(oldPane)) p->setMute(true);
  if (auto p = playerAt(newPane)) p->setMute(false);
  if (ValidSlot(newPane)) _selected.store(newPane);
}

// Only the players trade places; the other slot fields and the cached outputs stay with their
// index.
void PlayerController::switchChannel(int a, int b) {
  if (!ValidSlot(a) || !ValidSlot(b) || a == b) return;
  std::lock_guard<std::mutex> lock(_mutex);
  std::swap(_slots[static_cast<size_t>(a)].player, _slots[static_cast<size_t>(b)].player);
}

void PlayerController::onStartChannelNotify(const npc::platform::Notification& note) {
  VXSDevNodeRef item;
  const auto it = note.userInfo.find("deviceNode");
  if (it != note.userInfo.end()) {
    if (const VXSDevNodeRef* p = std::any_cast<VXSDevNodeRef>(&it->second)) item = *p;
  }
  const int index = UserInfoInt(note.userInfo, "index", -1);
  if (!item) return;
  global([self = shared_from_this(), item, index] {
    // An index of -1, also used when none is given, means the selected pane, looked up when the
    // task runs and not when the notification arrives.
    const int pane = index == -1 ? self->_selected.load() : index;
    self->startPlayerAtIndex(pane, item);
  });
}

// Ignores what the notification carries and stops the selected pane.
void PlayerController::onStopChannelNotify(const npc::platform::Notification&) { onStopOne(); }

// Camera orders go through a queue with one runner at a time, because separate tasks could
// overtake each other and deliver a stop before its move. Each order keeps the player selected
// when it came in, so a later change of pane does not redirect it.
void PlayerController::onPTZControlNotify(const npc::platform::Notification& note) {
  const int cmd = UserInfoInt(note.userInfo, "ptzcmd");
  const int speed = UserInfoInt(note.userInfo, "ptzspeed");
  std::shared_ptr<LivePlayer> p = currentPlayer();
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(_ptzMutex);
    _ptzQueue.push_back([p, cmd, speed] { p->ptzControlWithCmdEx(cmd, speed); });
    // The runner at work will also take the order just added.
    if (_ptzRunning) return;
    _ptzRunning = true;
  }
  global([self = shared_from_this()] { self->runPtzQueue(); });
}

void PlayerController::runPtzQueue() {
  for (;;) {
    std::function<void()> order;
    {
      std::lock_guard<std::mutex> lock(_ptzMutex);
      if (_ptzQueue.empty()) {
        // Cleared under the same lock as the empty check: an order added at that moment is either
        // seen here or starts a new runner, so none is left waiting.
        _ptzRunning = false;
        return;
      }
      order = std::move(_ptzQueue.front());
      _ptzQueue.pop_front();
    }
    // Runs without the lock, so new orders can be queued while the camera is busy.
    order();
  }
}

}  // namespace vigil
