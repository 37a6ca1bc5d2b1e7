/*
 * Keeps observers in one list guarded by a mutex and calls those whose name equals the posted one.
 * A post copies the matching entries under the lock, then takes the lock again briefly before each
 * call to see whether that token is still listed. An observer added during a post is not in that
 * copy, so it first runs for the next one.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace npc::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Observer observer) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Token t = _next++;
  // Shared ownership lets a post that has already copied this entry finish the call even if the
  // observer removes itself meanwhile.
  _entries.push_back(Entry{t, name, std::make_shared<Observer>(std::move(observer))});
  return t;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(_mutex);
  _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                [token](const Entry& e) { return e.token == token; }),
                 _entries.end());
}

void NotificationCenter::post(const std::string& name, const void* object, UserInfo userInfo) {
  // Observers run without the lock, so they may post, add or remove.
  std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const Entry& e : _entries) {
      if (e.name == name) targets.emplace_back(e.token, e.fn);
    }
  }
  const Notification n{name, object, std::move(userInfo)};
  for (const auto& [token, fn] : targets) {
    // An observer removed by an earlier one in this post is skipped.
    bool live;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // C++17 lambdas cannot capture a structured binding directly, so the token is copied by an
      // init capture.
      live = std::any_of(_entries.begin(), _entries.end(),
                         [token = token](const Entry& e) { return e.token == token; });
    }
    if (live) (*fn)(n);
  }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return static_cast<size_t>(std::count_if(_entries.begin(), _entries.end(),
                                           [&](const Entry& e) { return e.name == name; }));
}

}  // namespace npc::platform
