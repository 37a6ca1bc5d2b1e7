// The per-pane decoder thread: pulls video frames from its data source,
// decodes H.264 into packed YUV 4:2:2, reports each picture to its delegate
// and hands it to the pane's view. Also makes a still image of the last
// picture for snapshots.
#pragma once

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/MediaData_FRAME.h"

class FfmpegH264Decoder;
class OpenDisplay;

// Gives the decoder thread its frames; called on the decoder thread.
class VXDecodeThreadDataSource {
 public:
  virtual ~VXDecodeThreadDataSource() = default;
  // The next frame (owned by the caller from then on), or null.
  virtual std::unique_ptr<MediaData_FRAME> getVideoData() = 0;
  // A source that can block until a frame arrives says so here; the decoder
  // thread then calls waitVideoData instead of polling getVideoData.
  virtual bool canWaitForVideoData() { return false; }
  // As getVideoData, but waits up to waitMs for a frame to arrive, and
  // returns null early once wakeVideoWait has been called.
  virtual std::unique_ptr<MediaData_FRAME> waitVideoData(int waitMs) {
    (void)waitMs;
    return getVideoData();
  }
  // Ends a waitVideoData in progress (any thread); the decoder's stop calls it.
  virtual void wakeVideoWait() {}
};

// Told of every decoded picture; called on the decoder thread.
class VXDecodeThreadDelegate {
 public:
  virtual ~VXDecodeThreadDelegate() = default;
  virtual void decodeFeedback(int32_t pts, int32_t total) = 0;
};

// Where the pictures go: the pane's view, through a hand-off that outlives
// the view (a view that is gone drops the pictures). Callable on any thread.
class VXVideoOutput {
 public:
  virtual ~VXVideoOutput() = default;
  virtual void resizeTexture(float width, float height) = 0;
  // A packed YUYV picture of the texture's size; copied before returning.
  virtual void displayYUV422(const uint8_t* bytes, size_t length) = 0;
  // The largest picture worth handing over: the output's own pixel size
  // (a larger picture comes scaled down to it); 0 x 0: any size, as decoded.
  virtual void wantedPictureSize(int* width, int* height) {
    *width = 0;
    *height = 0;
  }
};

class VXDecoderThread {
 public:
  VXDecoderThread();
  ~VXDecoderThread();  // stops the thread
  VXDecoderThread(const VXDecoderThread&) = delete;
  VXDecoderThread& operator=(const VXDecoderThread&) = delete;

  // Starts the loop once; a stopped thread is not started again.
  void start();
  // Ends the loop and returns once it has ended and its buffers are freed.
  void stop();

  std::unique_ptr<MediaData_FRAME> mediaDataFromDataSource();
  void decodeAndDisplay();
  void displayVideoHandleWithResize(bool resize);

  // An image of the last picture (null image before the first).
  QImage currentImage();

  VXDecodeThreadDelegate* delegate() const { return _delegate.load(); }
  void setDelegate(VXDecodeThreadDelegate* d) { _delegate.store(d); }
  VXDecodeThreadDataSource* dataSource() const { return _dataSource.load(); }
  void setDataSource(VXDecodeThreadDataSource* s) { _dataSource.store(s); }
  OpenDisplay* openDisplay() const;
  void setOpenDisplay(OpenDisplay* view);
  // The same for any picture receiver (the view's own hand-off or a test's).
  void setVideoOutput(std::shared_ptr<VXVideoOutput> output);
  // The stream's picture size (the view may get its pictures smaller).
  int width() const { return _videoWidth.load(); }
  int height() const { return _videoHeight.load(); }
  bool isExited() const { return _exit.load(); }

 private:
  void main();
  std::shared_ptr<VXVideoOutput> videoOutput() const;
  // Takes every picture the decoder has ready, reports and shows each; the
  // number shown. frame: the unit just sent (its size fields are updated).
  int showPictures(MediaData_FRAME* frame);
  // The end of a stream: the pictures the decoder holds back come out and
  // are shown; the decoder then takes a new stream.
  void drainDecoder();

  std::atomic<VXDecodeThreadDelegate*> _delegate{nullptr};
  std::atomic<VXDecodeThreadDataSource*> _dataSource{nullptr};
  bool _isIFrame = true;  // every frame with data is decoded
  int _encoderType = -1;
  std::atomic<bool> _exit{true};
  std::atomic<bool> _isRun{false};
  std::atomic<bool> _started{false};

  // The last picture as packed YUYV, as handed to the view (of
  // _shownWidth x _shownHeight: scaled down to the view's size when that is
  // smaller); guarded by _pictureMutex against a snapshot taken on another
  // thread, as are the decoder's calls that give out pictures and the
  // decoder's making and end.
  std::mutex _pictureMutex;
  std::vector<uint8_t> _pDib;
  int _shownWidth = 0;
  int _shownHeight = 0;
  std::vector<uint8_t> _currentImageData;
  int _currentImageSize = 0;
  std::atomic<int> _videoWidth{0};
  std::atomic<int> _videoHeight{0};
  int S_LAST_OUTDATA_SIZE = 0;
  int _lastWidth = 0;
  int _lastHeight = 0;

  mutable std::mutex _outputMutex;
  OpenDisplay* _openDisplay = nullptr;
  std::shared_ptr<VXVideoOutput> _output;
  // The output the last size went to (decoder thread only): a newly attached
  // one is told the size before its first picture.
  std::weak_ptr<VXVideoOutput> _sizedOutput;

  std::unique_ptr<FfmpegH264Decoder> _decoder;

  std::mutex _wakeMutex;
  std::condition_variable _wake;
  std::thread _thread;
};

// Packed YUYV to 4-byte pixels (255, R, G, B); rows of YuyvRowBytes(width)
// in, 4 x width bytes out. Returns the number of rows converted.
int Yuv422ToRgb32(const unsigned char* yuv, unsigned char* rgb, int width, int height);

// The video pane's conversion (BT.601, video range 16..235 expanded to
// 0..255, rounded), with the chroma of a pair on its even pixel and an odd
// pixel's chroma halfway to the next pair's: the same pixels the pane shows
// at one picture pixel per screen pixel. Same layout and result as
// Yuv422ToRgb32.
int VideoRangeYuv422ToRgb32(const unsigned char* yuv, unsigned char* rgb, int width, int height);
inline constexpr double kVideoLumaScale = 255.0 / 219.0;
inline constexpr double kVideoCrToR = 1.596027;
inline constexpr double kVideoCbToG = 0.391762;
inline constexpr double kVideoCrToG = 0.812968;
inline constexpr double kVideoCbToB = 2.017232;

// True when the frame's first slice is an IDR slice; its NAL units may sit
// behind 3- or 4-byte start codes anywhere in the frame.
bool isIframe(const unsigned char* data, int length);
