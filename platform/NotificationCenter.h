// A synchronous notification centre: a post runs every observer of its name
// on the posting thread, in the order they were added, before post returns.
// Observers added or removed by an observer take effect for the next post.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace npc::platform {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  const void* object = nullptr;  // the poster, or null
  UserInfo userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;  // 0 is never handed out

  static NotificationCenter& defaultCenter();

  Token addObserver(const std::string& name, Observer observer);
  void removeObserver(Token token);
  void post(const std::string& name, const void* object = nullptr, UserInfo userInfo = {});
  size_t observerCount(const std::string& name) const;

 private:
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<Observer> fn;
  };
  mutable std::mutex _mutex;
  std::vector<Entry> _entries;
  Token _next = 1;
};

// Removes its observer when it goes: the usual way for an object to observe.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(NotificationCenter& center, NotificationCenter::Token token)
      : _center(&center), _token(token) {}
  ~ObserverToken() { reset(); }
  ObserverToken(ObserverToken&& o) noexcept : _center(o._center), _token(o._token) {
    o._center = nullptr;
    o._token = 0;
  }
  ObserverToken& operator=(ObserverToken&& o) noexcept {
    if (this != &o) {
      reset();
      _center = o._center;
      _token = o._token;
      o._center = nullptr;
      o._token = 0;
    }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  void reset() {
    if (_center != nullptr && _token != 0) _center->removeObserver(_token);
    _center = nullptr;
    _token = 0;
  }

 private:
  NotificationCenter* _center = nullptr;
  NotificationCenter::Token _token = 0;
};

// Observes name on behalf of an object held by shared owners: each post calls
// fn on it while it lives (only a weak reference is kept), nothing after.
template <class T>
ObserverToken ObserveWhileAlive(NotificationCenter& center, const std::weak_ptr<T>& weak,
                                const std::string& name, void (T::*fn)(const Notification&)) {
  return ObserverToken(center, center.addObserver(name, [weak, fn](const Notification& n) {
                         if (auto self = weak.lock()) (self.get()->*fn)(n);
                       }));
}

// The names posted across the application, as its parts spell them.
namespace Notifications {
inline constexpr const char* kDeviceUpdate = "kDeviceUpdateNotification";
inline constexpr const char* kNewPlayerStartLive = "NewPlayerStartLiveNotificatinn";
inline constexpr const char* kStopChannelLive = "StopChannelLiveNotification";
inline constexpr const char* kPtzController = "ptzcontroller";
inline constexpr const char* kShowSearchDeviceWindow = "ShowSearchDeviceWindow";
inline constexpr const char* kWindowDidResize = "WindowDidResizeNotification";
inline constexpr const char* kSearchRecordFile = "kVXSSearchRecordFile";
inline constexpr const char* kSearchRecordFileFinish = "kVXSSearchRecordFileFinish";
inline constexpr const char* kStartRemoteRecord = "StartRemoteRecordNotificaiton";
inline constexpr const char* kStartLocalRecord = "StartLocalRecordNotification";
}  // namespace Notifications

}  // namespace npc::platform
