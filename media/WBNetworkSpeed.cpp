/*
 * Adds up frame sizes under a mutex; a one-second timer on the main thread, started by the first
 * frame, folds them into smoothed rates. Separate helpers report free disk space.
 */
#include "media/WBNetworkSpeed.h"

#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/Dispatch.h"

WBNetworkSpeed::WBNetworkSpeed() : _alive(std::make_shared<std::atomic<bool>>(true)) {}

WBNetworkSpeed::~WBNetworkSpeed() {
  _alive->store(false);
  // Destroyed on the main thread (it owns the timer).
  _frameTimer.reset();
}

void WBNetworkSpeed::addVideoFrameSize(int bytes) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _frameSize += bytes;
    ++_frameCount;
  }
  std::shared_ptr<std::atomic<bool>> alive = _alive;
  // The task can outlive this object, so it shares the flag; with destruction also on the main
  // thread, nothing can come between check and call.
  npc::platform::Dispatch::main([this, alive] {
    if (alive->load()) _createTimer();
  });
}

void WBNetworkSpeed::_createTimer() {
  if (_frameTimer) return;
  _frameTimer = std::make_unique<QTimer>();
  _frameTimer->setInterval(1000);
  QObject::connect(_frameTimer.get(), &QTimer::timeout, [this] { _refreshVideoRate(); });
  _frameTimer->start();
  _refreshVideoRate();
}

void WBNetworkSpeed::_refreshVideoRate() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Bytes / 128 gives kilobits, averaged with the previous rate: from 0, 128000 bytes give 500,
  // and the same again 750.
  _videoRate = (static_cast<float>(_frameSize / 128) + _videoRate) * 0.5f;
  _frameRate = (_frameRate + _frameCount) / 2;
  _frameSize = 0;
  _frameCount = 0;
}

float WBNetworkSpeed::getVideoRate() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _videoRate;
}

int WBNetworkSpeed::dynamicFrameRate() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _frameRate;
}

// The rates keep their last values; the next frame makes a new timer.
void WBNetworkSpeed::reset() {
  _frameTimer.reset();
  std::lock_guard<std::mutex> lock(_mutex);
  _frameSize = 0;
  _frameCount = 0;
}

double VXMobileInfo::freeDiskSpaceAt(const char* path) {
  struct statvfs st {};
  // A failed query counts as 0 bytes free, which makes freeDiskSpaceLessThan true for a positive
  // limit.
  if (path == nullptr || ::statvfs(path, &st) != 0) return 0;
  return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
}

double VXMobileInfo::freeDiskSpace() {
  const char* home = std::getenv("HOME");
  return freeDiskSpaceAt(home != nullptr && *home ? home : "/");
}

bool VXMobileInfo::freeDiskSpaceLessThan(double megabytes) {
  return megabytes > freeDiskSpace() / 1000000.0;
}
