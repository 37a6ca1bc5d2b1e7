/*
 * Searches a device for recordings and plays them in the panes of a grid, driven by notifications.
 * Searches, queued stops and play controls run on the global queue; what touches views or the
 * timer goes back to the main thread. A start first stops its pane, then makes a player whose
 * position reports come back through a router, land in the pane's entry and reach the delegate at
 * a limited pace. _mutex guards the pane table and the search results and is not held across
 * player calls; separate mutexes put searches, and the stops of one pane, one after another.
 */
#include "app/RecordController.h"

#include <QEvent>
#include <QTimer>

#include <chrono>
#include <map>
#include <thread>

#include "app/AVMovieView.h"
#include "app/LocalRecFile.h"
#include "app/PlayerController.h"
#include "bridge/VXSPlayer.h"
#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"

namespace vigil {

using npc::platform::Dispatch::global;
using npc::platform::Dispatch::main;
using npc::platform::NotificationCenter;
namespace N = npc::platform::Notifications;

namespace {

bool ValidPane(int pane) { return pane >= 0 && pane < RecordController::kPanes; }

// Every bridge player's position reports go through here: a player outlives
// neither its entry nor the controller it names, whatever order they go in.
class FeedbackRouter final : public VXPlayerDelegate {
 public:
  static FeedbackRouter& shared() {
    static FeedbackRouter* router = new FeedbackRouter;  // decoder threads may outlive statics
    return *router;
  }
  // The key is the player's address, so an entry has to go with its player, or a later player at
  // the same address would inherit the route.
  void add(const VXSPlayer* p, std::weak_ptr<RecordController> owner, const RecordPlayer* who) {
    std::lock_guard<std::mutex> lock(_mutex);
    _routes[p] = Route{std::move(owner), who};
  }
  void remove(const VXSPlayer* p) {
    std::lock_guard<std::mutex> lock(_mutex);
    _routes.erase(p);
  }
  void playerFeedback(VXSPlayer* player, int32_t pts) override {
    // The route is copied and the lock let go before the owner is called: should this be its last
    // owner, the controller's end destroys its players, whose destructors call remove and need the
    // same lock.
    Route r;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      const auto it = _routes.find(player);
      if (it == _routes.end()) return;
      r = it->second;
    }
    if (auto owner = r.owner.lock()) owner->positionReport(r.who, pts);
  }

 private:
  struct Route {
    std::weak_ptr<RecordController> owner;
    const RecordPlayer* who = nullptr;
  };
  std::mutex _mutex;
  std::map<const VXSPlayer*, Route> _routes;
};

// Passes RecordPlayer calls on to a VXSPlayer and ties the player's router entry to its own
// lifetime.
class BridgeRecordPlayer final : public RecordPlayer {
 public:
  explicit BridgeRecordPlayer(std::shared_ptr<VXSPlayer> p) : _p(std::move(p)) {}
  ~BridgeRecordPlayer() override {
    // The entry goes first: a report that still arrives before the delegate is cleared finds no
    // route and is dropped.
    FeedbackRouter::shared().remove(_p.get());
    _p->setDelegate(nullptr);
  }
  void route(std::weak_ptr<RecordController> owner) {
    FeedbackRouter::shared().add(_p.get(), std::move(owner), this);
    _p->setDelegate(&FeedbackRouter::shared());
  }
  int playerState() const override { return _p->playerState(); }
  int searchRecoreFile(const _NPC_S_TD_DATE_TIME& start, const _NPC_S_TD_DATE_TIME& end,
                       uint32_t fileType) override {
    return _p->searchRecoreFile(start, end, fileType);
  }
  std::vector<VXSRecFile> recordFiles() const override { return _p->recordFiles(); }
  void playRecord(const VXSRecFile& file) override { _p->playRecord(file); }
  int pause() override { return _p->pause(); }
  int resume() override { return _p->resume(); }
  int seek(const _NPC_S_TD_DATE_TIME& at) override { return _p->seek(at); }
  bool stopUntilDone() override { return _p->stopUntilDone(); }
  void setMute(bool mute) override { _p->setMute(mute); }
  void setSmooth(bool smooth) override { _p->setSmooth(smooth); }

 private:
  std::shared_ptr<VXSPlayer> _p;
};

std::shared_ptr<RecordPlayer> MakeBridgePlayer(const std::string& devId,
                                               std::shared_ptr<VXVideoOutput> output,
                                               std::weak_ptr<RecordController> owner) {
  std::shared_ptr<VXSPlayer> p = VXSPlayer::initWithDeviceId(devId);
  if (!p) return nullptr;
  // The pane's hand-off, not the view: pictures for a gone pane are dropped.
  if (output) p->setVideoOutput(std::move(output));
  auto player = std::make_shared<BridgeRecordPlayer>(std::move(p));
  player->route(std::move(owner));
  return player;
}

// Null both for a missing key and for a value of another type, since the pointer form of any_cast
// does not throw. The result points into info and is good as long as the notification is.
template <class T>
const T* Find(const npc::platform::UserInfo& info, const std::string& key) {
  const auto it = info.find(key);
  return it == info.end() ? nullptr : std::any_cast<T>(&it->second);
}

}  // namespace

// 01:02:05 gives 3725. The date is left out, so two times compare correctly within one day.
int SecondsOfDay(const _NPC_S_TD_DATE_TIME& t) {
  return int(t.ucHour) * 3600 + int(t.ucMinute) * 60 + int(t.ucSecond);
}

RecordController::RecordController(Factory factory)
    : _factory(factory ? std::move(factory) : Factory(MakeBridgePlayer)) {}

// Observers are added here and not in the constructor, because a weak pointer to the controller
// exists once a shared owner holds it.
std::shared_ptr<RecordController> RecordController::create(Factory factory) {
  std::shared_ptr<RecordController> c(new RecordController(std::move(factory)));
  std::weak_ptr<RecordController> weak = c;
  NotificationCenter& nc = NotificationCenter::defaultCenter();
  using npc::platform::ObserveWhileAlive;
  c->_searchToken = ObserveWhileAlive(nc, weak, N::kSearchRecordFile,
                                      &RecordController::searchRecordNotification);
  c->_startToken = ObserveWhileAlive(nc, weak, N::kStartRemoteRecord,
                                     &RecordController::startPlaybackNotification);
  c->_localToken = ObserveWhileAlive(nc, weak, N::kStartLocalRecord,
                                     &RecordController::_startPlayLocalRecord);
  return c;
}

RecordController::~RecordController() {
  removeObservers();
  if (_timer != nullptr) _timer->deleteLater();  // the timer belongs to the main thread
  // Nothing else holds the players now; their threads end before they go.
  for (Pane& p : _panes)
    if (p.player) p.player->stopUntilDone();
  if (_searchPlayer) _searchPlayer->stopUntilDone();
}

void RecordController::removeObservers() {
  _searchToken.reset();
  _startToken.reset();
  _localToken.reset();
}

namespace {
// Keeps a view the size of its parent.
class FillParent final : public QObject {
 public:
  explicit FillParent(QWidget* view) : QObject(view), _view(view) {
    view->parentWidget()->installEventFilter(this);
    view->setGeometry(view->parentWidget()->rect());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Resize && watched == _view->parentWidget())
      _view->setGeometry(_view->parentWidget()->rect());
    return false;
  }

 private:
  QWidget* _view;
};
}  // namespace

// The first file creates the movie view over the grid; later files reuse it while it exists, so
// its window setup is not repeated. Without a grid the notice is ignored.
void RecordController::_startPlayLocalRecord(const npc::platform::Notification& note) {
  const LocalRecFile* f = Find<LocalRecFile>(note.userInfo, "recordfile");
  if (f == nullptr) {
    npc::LogF(2, "record: a local playback notice without a record file");
    return;
  }
  const std::string path = f->fullPath();
  npc::InfoF("record: local file %s", path.c_str());
  if (!_grid) return;
  if (!_avMovieView) {
    _avMovieView = new AVMovieView(_grid);
    // The grid's panes are drawn on a GL surface of its own window, which
    // covers anything drawn into the grid itself: the movie view needs a
    // window of its own too, above the panes, or its control bar is hidden.
    _avMovieView->setAttribute(Qt::WA_DontCreateNativeAncestors);
    // The attribute set just before keeps Qt from making the parent widgets native along with it.
    _avMovieView->setAttribute(Qt::WA_NativeWindow);
    new FillParent(_avMovieView);
    _avMovieView->show();
    _avMovieView->raise();
  }
  _avMovieView->setMovieURL(path);
  _avMovieView->setupPlayer();
}

void RecordController::setDisplayManager(DisplayManager* grid) {
  _grid = grid;
  std::lock_guard<std::mutex> lock(_mutex);
  for (int i = 0; i < kPanes; ++i) {
    OpenDisplay* pane = grid != nullptr ? grid->displayAtChannel(i) : nullptr;
    _outputs[static_cast<size_t>(i)] = pane != nullptr ? pane->videoOutput() : nullptr;
  }
  if (grid != nullptr) _selected.store(static_cast<int>(grid->currentSelected()));
}

std::shared_ptr<VXVideoOutput> RecordController::outputAt(int pane) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _outputs[static_cast<size_t>(pane)];
}

std::vector<VXSRecFile> RecordController::searchRecFiles() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _searchRecFiles;
}

VXSDevNodeRef RecordController::deviceNodeItem() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _deviceNodeItem;
}

std::shared_ptr<RecordPlayer> RecordController::searchPlayer() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _searchPlayer;
}

// Hands out a shared owner, so the caller can go on using the player after the lock is gone, even
// when the pane is emptied meanwhile.
std::shared_ptr<RecordPlayer> RecordController::playerAt(int pane) const {
  if (!ValidPane(pane)) return nullptr;
  std::lock_guard<std::mutex> lock(_mutex);
  return _panes[static_cast<size_t>(pane)].player;
}

std::shared_ptr<RecordPlayer> RecordController::currentPlayer() const {
  return playerAt(_selected.load());
}

bool RecordController::fileAt(int pane, VXSRecFile* out) const {
  if (!ValidPane(pane)) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  const Pane& p = _panes[static_cast<size_t>(pane)];
  if (p.hasFile && out != nullptr) *out = p.file;
  return p.hasFile;
}

int32_t RecordController::positionAt(int pane) const {
  if (!ValidPane(pane)) return 0;
  std::lock_guard<std::mutex> lock(_mutex);
  return _panes[static_cast<size_t>(pane)].position;
}

// ---- search

void RecordController::searchRecordNotification(const npc::platform::Notification& note) {
  global([self = shared_from_this(), note] { self->runSearch(note); });
}

void RecordController::runSearch(const npc::platform::Notification& note) {
  // Held for the whole search: a second request waits here, then stops the player the first one
  // left behind.
  std::lock_guard<std::mutex> one(_searchMutex);
  std::shared_ptr<RecordPlayer> old;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    old = std::move(_searchPlayer);
  }
  if (old) old->stopUntilDone();
  old.reset();

  const VXSDevNodeRef* node = Find<VXSDevNodeRef>(note.userInfo, "devicenode");
  const auto* start = Find<_NPC_S_TD_DATE_TIME>(note.userInfo, "starttime");
  const auto* end = Find<_NPC_S_TD_DATE_TIME>(note.userInfo, "endtime");
  // The type as the form sends it, or as any integer.
  const uint32_t* typed = Find<uint32_t>(note.userInfo, "filetype");
  const int asInt = UserInfoInt(note.userInfo, "filetype", -1);
  const uint32_t type = typed != nullptr ? *typed : static_cast<uint32_t>(asInt);
  if (node == nullptr || !*node || start == nullptr || end == nullptr ||
      (typed == nullptr && asInt < 0)) {
    npc::LogF(2, "record search: a request without its node, times or file type is dropped");
    return;
  }
  std::shared_ptr<RecordPlayer> player = _factory((*node)->devId, nullptr, weak_from_this());
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _deviceNodeItem = *node;
    _searchPlayer = player;
  }
  const int result = player ? player->searchRecoreFile(*start, *end, type) : 0;
  std::weak_ptr<RecordController> weak = weak_from_this();
  if (result != 0) {
    npc::platform::showAlert(QStringLiteral("Search Fail:"));
    main([weak, result] {
      if (auto self = weak.lock())
        NotificationCenter::defaultCenter().post(kSearchRecordFileFailed, self.get(),
                                                 {{"result", result}});
    });
    return;
  }
  std::vector<VXSRecFile> files = player ? player->recordFiles() : std::vector<VXSRecFile>{};
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _searchRecFiles = std::move(files);
  }
  // Posted after the list is stored, so an observer that calls searchRecFiles gets the new one.
  main([weak] {
    if (auto self = weak.lock())
      NotificationCenter::defaultCenter().post(N::kSearchRecordFileFinish, self.get());
  });
}

// ---- panes

void RecordController::startPlaybackNotification(const npc::platform::Notification& note) {
  const VXSRecFile* file = Find<VXSRecFile>(note.userInfo, "recordfile");
  const VXSDevNodeRef* node = Find<VXSDevNodeRef>(note.userInfo, "devicenode");
  if (file == nullptr) {
    npc::LogF(2, "record playback: a start without its file is dropped");
    return;
  }
  // The pane is fixed now; a selection made while the stop runs does not move the playback.
  const int pane = _selected.load();
  if (!ValidPane(pane)) return;
  VXSDevNodeRef n = node != nullptr ? *node : nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _deviceNodeItem = n;
  }
  // The stop first (after one still running for the pane), then the start.
  global([self = shared_from_this(), pane, n, f = *file] {
    // The result is not needed: an empty pane is ready anyway, and one that could not be stopped
    // keeps its player, which makes startPlayerAtIndex return.
    self->stopNow(pane);
    std::weak_ptr<RecordController> weak = self;
    main([weak, pane, n, f] {
      if (auto s = weak.lock()) s->startPlayerAtIndex(pane, n, f);
    });
  });
}

void RecordController::startPlayerAtIndex(int pane, const VXSDevNodeRef&, const VXSRecFile& file) {
  if (!ValidPane(pane)) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Pane& p = _panes[static_cast<size_t>(pane)];
    if (p.player) return;
    // File and position are set before the player exists, so setcontrolValue can already place the
    // slider at the start of the file if the pane is selected.
    p.file = file;
    p.hasFile = true;
    p.position = 0;
  }
  setcontrolValue();
  std::shared_ptr<RecordPlayer> player = _factory(file.devId, outputAt(pane), weak_from_this());
  if (!player) {
    npc::LogF(2, "record playback: no player for device %s", file.devId.c_str());
    return;
  }
  player->setMute(pane != _selected.load());
  player->setSmooth(npc::platform::ConfigParamTool::priority() != 0);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Stored before playRecord, because positionReport looks its pane up by player and drops a
    // report whose player is not in the table.
    _panes[static_cast<size_t>(pane)].player = player;
  }
  if (_grid)
    if (OpenDisplay* d = _grid->displayAtChannel(pane)) d->setDeviceName(QString::fromStdString(file.fileName));
  player->playRecord(file);
  setupTimerForPlayerStatus();
}

bool RecordController::stopNow(int pane) {
  // One stop at a time per pane: a second waits, then normally finds the pane empty and returns
  // false. The pane index is used unchecked, so callers check it first.
  std::lock_guard<std::mutex> op(_paneOps[static_cast<size_t>(pane)]);
  std::shared_ptr<RecordPlayer> player = playerAt(pane);
  if (!player) return false;
  if (!player->stopUntilDone()) return false;  // another stop of it runs
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Pane& p = _panes[static_cast<size_t>(pane)];
    // The lock was off while the stop waited, so the entry is cleared when it still holds this
    // same player and left alone otherwise.
    if (p.player == player) {
      p.player.reset();
      p.hasFile = false;
      p.position = 0;
    }
  }
  clearPane(pane);
  return true;
}

void RecordController::clearPane(int pane) {
  std::weak_ptr<RecordController> weak = weak_from_this();
  main([weak, pane] {
    auto self = weak.lock();
    // After onWaitStopAll the grid is null, and stops that finish later touch no view.
    if (!self || !self->_grid) return;
    if (OpenDisplay* d = self->_grid->displayAtChannel(pane)) {
      d->setTitle(QString());
      d->setDeviceName(QString());
      d->clear();
    }
  });
}

void RecordController::stopPlayerAtIndex(int pane) {
  if (!ValidPane(pane)) return;
  global([self = shared_from_this(), pane] { self->stopNow(pane); });
}

void RecordController::stopAll() {
  for (int i = 0; i < kPanes; ++i) {
    stopPlayerAtIndex(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Main thread only. Queues the stops and returns without waiting for them: the tasks hold shared
// owners, so the controller lives until they are done.
void RecordController::onWaitStopAll() {
  for (int i = 0; i < kPanes; ++i) stopPlayerAtIndex(i);
  global([self = shared_from_this()] {
    std::lock_guard<std::mutex> one(self->_searchMutex);  // after a search that still runs
    std::shared_ptr<RecordPlayer> p;
    {
      std::lock_guard<std::mutex> lock(self->_mutex);
      p = std::move(self->_searchPlayer);
    }
    if (p) p->stopUntilDone();
  });
  setDisplayManager(nullptr);
  if (_timer != nullptr) {
    _timer->stop();
    delete _timer;
    _timer = nullptr;
  }
}

void RecordController::onPlay() {
  std::shared_ptr<RecordPlayer> p = currentPlayer();
  if (!p || p->playerState() != 2) return;
  // A play control waits for the device's answer: never on the main thread.
  global([p] { p->resume(); });
}

void RecordController::onPause() {
  std::shared_ptr<RecordPlayer> p = currentPlayer();
  if (!p || p->playerState() != 1) return;
  global([p] { p->pause(); });
}

void RecordController::onStop() { stopPlayerAtIndex(_selected.load()); }

void RecordController::onSeek(int pane, int sliderValue, int sliderWidth) {
  std::shared_ptr<RecordPlayer> p = playerAt(pane);
  VXSRecFile file;
  if (!p || !fileAt(pane, &file)) return;
  const int length = SecondsOfDay(file.endTime) - SecondsOfDay(file.startTime);
  const int span = sliderWidth - 20;
  // Rules out a file across midnight and a width of 20 or less, which would divide by zero or turn
  // the share negative.
  if (length <= 0 || span <= 0) return;
  // For a file from 10:00:00 to 10:30:00 length is 1800; value 50 on a width of 220 gives 50 / 200
  // = 0.25, so v is 450 and the seek time reads 00:07:30 on the file's start date: an offset from
  // the start, not a time of day.
  const double share = std::clamp(double(sliderValue) / span, 0.0, 1.0);
  const int v = static_cast<int>(share * length);
  _NPC_S_TD_DATE_TIME at = file.startTime;
  at.ucHour = static_cast<uint8_t>(v / 3600);
  at.ucMinute = static_cast<uint8_t>((v % 3600) / 60);
  at.ucSecond = static_cast<uint8_t>(v % 60);
  at.iMinSecond = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _panes[static_cast<size_t>(pane)].position = v;
  }
  global([p, at] { p->seek(at); });
}

// ---- position reports

void RecordController::positionReport(const RecordPlayer* player, int32_t pts) {
  int pane = -1;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Looked up by player because switchChannel can move it to another pane at any time.
    for (int i = 0; i < kPanes; ++i) {
      Pane& p = _panes[static_cast<size_t>(i)];
      if (p.player.get() == player && player != nullptr) {
        // pts counts milliseconds: 12345 becomes second 12, and a negative value counts as 0.
        p.position = pts < 0 ? 0 : pts / 1000;
        pane = i;
        break;
      }
    }
  }
  if (pane >= 0 && pane == _selected.load()) scheduleReport();
}

void RecordController::scheduleReport() {
  // The exchange lets the first report through and drops the others until the timer fires, so a
  // burst causes one update per kReportIntervalMs.
  if (_reportPending.exchange(true)) return;
  std::weak_ptr<RecordController> weak = weak_from_this();
  main([weak] {
    auto self = weak.lock();
    if (!self) return;
    // singleShot needs a thread with an event loop, which the reporting thread may lack; hence the
    // trip through main.
    QTimer::singleShot(kReportIntervalMs, [weak] {
      if (auto s = weak.lock()) {
        // Cleared before the update, so a report that comes in during it schedules the next one
        // and is not lost.
        s->_reportPending.store(false);
        s->setcontrolValue();
      }
    });
  });
}

void RecordController::setcontrolValue() {
  if (_delegate == nullptr) return;
  const int pane = _selected.load();
  if (!ValidPane(pane)) return;
  VXSRecFile file;
  int32_t position = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const Pane& p = _panes[static_cast<size_t>(pane)];
    if (!p.hasFile) return;  // nothing to place
    // Copied out, so the delegate is called without the lock and may call back into the
    // controller.
    file = p.file;
    position = p.position;
  }
  const int start = SecondsOfDay(file.startTime), end = SecondsOfDay(file.endTime);
  // A file whose end is not after its start (across midnight) has no scale.
  if (end <= start) return;
  // With start 36000, end 37800 and position 450 the slider goes to 36450; a position past the end
  // is held at 37800.
  _delegate->feedback(start, end, std::min(start + position, end), pane);
}

// ---- status pass

void RecordController::setupTimerForPlayerStatus() {
  // Each playback that gets a player calls this; one timer serves them all. It holds a weak
  // pointer, so it does not keep the controller alive.
  if (_timer != nullptr) return;
  _timer = new QTimer;
  _timer->setInterval(500);
  std::weak_ptr<RecordController> weak = weak_from_this();
  QObject::connect(_timer, &QTimer::timeout, [weak] {
    if (auto self = weak.lock()) self->handlePlayerStatus();
  });
  _timer->start();
}

void RecordController::handlePlayerStatus() {
  if (_timer == nullptr || !_grid) return;
  for (int i = 0; i < kPanes; ++i) {
    OpenDisplay* d = _grid->displayAtChannel(i);
    if (d == nullptr) return;
    // A pane with a player is left as it is; one without is blanked on each pass, twice a second.
    if (playerAt(i)) continue;
    d->setTitle(QString());
    d->setDeviceName(QString());
    d->clear();
  }
}

// playerAt gives null for a pane out of range, so just the store needs the check. The old pane is
// muted first: when both are the same pane, its sound ends up on.
void RecordController::selectChangeFrom(int oldPane, int newPane) {
  // Sound only from the selected pane.
  if (auto p = playerAt(oldPane)) p->setMute(true);
  if (auto p = playerAt(newPane)) p->setMute(false);
  if (ValidPane(newPane)) _selected.store(newPane);
  setcontrolValue();
}

void RecordController::switchChannel(int a, int b) {
  if (!ValidPane(a) || !ValidPane(b)) return;
  std::lock_guard<std::mutex> lock(_mutex);
  // Player, file and position move together under one lock, so a report is not booked to a
  // half-swapped pane.
  std::swap(_panes[static_cast<size_t>(a)], _panes[static_cast<size_t>(b)]);
}

}  // namespace vigil
