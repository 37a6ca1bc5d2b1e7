// The bit rate and frame rate of a video stream from the sizes of the frames
// fed to it, smoothed once a second; and the free disk space.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class WBNetworkSpeed {
 public:
  WBNetworkSpeed();
  ~WBNetworkSpeed();
  WBNetworkSpeed(const WBNetworkSpeed&) = delete;
  WBNetworkSpeed& operator=(const WBNetworkSpeed&) = delete;

  // Any thread: counts the frame, and has the main thread start the
  // once-a-second refresh (fired once at once) unless it runs.
  void addVideoFrameSize(int bytes);
  // One refresh: rate = (bytes / 128 + rate) / 2 kbit/s, frame rate =
  // (frame rate + frames) / 2 on integers; then the counts start again.
  void _refreshVideoRate();
  float getVideoRate() const;
  float dynamicNetworkSpeed() const { return getVideoRate(); }
  int dynamicFrameRate() const;
  int getVideoRateWithFrameRate(int) const { return 0; }
  // Stops the refresh and clears the counts; the smoothed values stay.
  void reset();

 private:
  void _createTimer();

  mutable std::mutex _mutex;
  int _frameCount = 0;
  int _frameSize = 0;
  float _videoRate = 0;
  int _frameRate = 0;
  std::unique_ptr<QTimer> _frameTimer;  // main thread only
  std::shared_ptr<std::atomic<bool>> _alive;
};

// Free space of the file system that holds the user's home folder.
struct VXMobileInfo {
  static inline int minSpaceMB = 20;
  static double freeDiskSpace();  // bytes
  static bool freeDiskSpaceLessThan(double megabytes);
  static bool freeDiskSpaceNone() { return freeDiskSpaceLessThan(minSpaceMB); }
  // The same for a given folder (tests, the recording folder).
  static double freeDiskSpaceAt(const char* path);
};
