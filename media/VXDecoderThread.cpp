#include "media/VXDecoderThread.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/FfmpegH264Decoder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "media/OpenDisplay.h"

using npc::InfoF;
using npc::LogF;

namespace {
// A source that cannot wait is polled this often; one that can is waited on
// for this long at a time (the run flag is looked at after every wait).
constexpr int64_t kIdlePollMs = 20;
}

VXDecoderThread::VXDecoderThread() = default;

VXDecoderThread::~VXDecoderThread() { stop(); }

void VXDecoderThread::start() {
  if (_started.exchange(true)) return;
  _isRun.store(true);
  _exit.store(false);  // the loop owns the buffers from here until it ends
  _thread = std::thread([this] { main(); });
}

void VXDecoderThread::stop() {
  {
    std::lock_guard<std::mutex> lock(_wakeMutex);
    _isRun.store(false);
  }
  _wake.notify_all();
  if (!_thread.joinable()) return;  // never started, or stopped already
  // The loop may be waiting inside its source: end that wait too.
  if (VXDecodeThreadDataSource* source = _dataSource.load()) source->wakeVideoWait();
  _thread.join();
}

void VXDecoderThread::main() {
  while (_isRun.load()) decodeAndDisplay();
  {
    std::lock_guard<std::mutex> lock(_pictureMutex);
    std::vector<uint8_t>().swap(_pDib);
    _shownWidth = _shownHeight = 0;
    _decoder.reset();
  }
  _exit.store(true);
  InfoF("VXDecoderThread exit");
}

std::unique_ptr<MediaData_FRAME> VXDecoderThread::mediaDataFromDataSource() {
  VXDecodeThreadDataSource* source = _dataSource.load();
  std::unique_ptr<MediaData_FRAME> frame;
  // A source that can wait wakes this thread as soon as a frame arrives, so
  // a frame's lag to its picture is its decode time, not a polling period.
  const bool waited = source != nullptr && source->canWaitForVideoData();
  if (waited) {
    frame = source->waitVideoData(static_cast<int>(kIdlePollMs));
  } else if (source != nullptr) {
    frame = source->getVideoData();
  }
  if (frame && frame->kind == MEDIADATA_KIND_REOPEN_DECODER) return frame;
  if (frame && frame->data && frame->length > 0) return frame;
  // An empty frame ends a stream (a playback's end or pause): the pictures
  // the decoder still holds back (B-frames) are shown now.
  if (frame) drainDecoder();
  if (waited) return nullptr;  // the source has waited already
  // Nothing to decode: wait a little (woken at once by stop).
  std::unique_lock<std::mutex> lock(_wakeMutex);
  npc::Clock::WaitFor(lock, _wake, kIdlePollMs, [this] { return !_isRun.load(); });
  return nullptr;
}

void VXDecoderThread::decodeAndDisplay() {
  std::unique_ptr<MediaData_FRAME> frame = mediaDataFromDataSource();
  if (!frame) return;
  if (frame->kind == MEDIADATA_KIND_REOPEN_DECODER) {
    // The stream restarts: the old one's last pictures first, then the next
    // frame gets a fresh decoder.
    drainDecoder();
    std::lock_guard<std::mutex> lock(_pictureMutex);
    _decoder.reset();
    _encoderType = -1;
    return;
  }
  const int codec = static_cast<int>(frame->codecType);
  if (codec != _encoderType || !_decoder) {
    drainDecoder();
    std::unique_ptr<FfmpegH264Decoder> next;
    if (codec == static_cast<int>(MEDIADATA_CODEC_H264)) next = FfmpegH264Decoder::create();
    {
      std::lock_guard<std::mutex> lock(_pictureMutex);
      _decoder = std::move(next);
    }
    if (!_decoder) return;  // no decoder for this codec (or none could be made)
    _encoderType = codec;
  }
  if (!_isIFrame) return;

  // The unit goes in with its time; each picture comes out with the time of
  // the unit that carried it (with B-frames, an earlier one).
  const int rc = _decoder->sendUnit(frame->data.get(), static_cast<int>(frame->length),
                                    static_cast<int64_t>(frame->pts));
  const int shown = showPictures(frame.get());
  if ((rc != 0 || shown == 0) && _videoWidth.load() > 0 && _videoHeight.load() > 0) {
    LogF(2, "AVDecoder解码失败");
  }
}

int VXDecoderThread::showPictures(MediaData_FRAME* frame) {
  int shown = 0;
  for (;;) {
    int outSize = 0;
    int w = 0;
    int h = 0;
    int64_t time = 0;
    int rc;
    // Pictures come at most as large as the view shows them: a smaller pane
    // gets them scaled down here, on this thread, so that neither the copy
    // to the view nor its texture upload moves pixels it would not show.
    int wantW = 0;
    int wantH = 0;
    if (std::shared_ptr<VXVideoOutput> out = videoOutput()) out->wantedPictureSize(&wantW, &wantH);
    {
      std::lock_guard<std::mutex> lock(_pictureMutex);
      _decoder->setOutputSize(wantW, wantH);
      rc = _decoder->receivePicture(_pDib, &outSize, &w, &h, &time);
      if (rc == 0) {
        _shownWidth = w;
        _shownHeight = h;
      }
    }
    if (rc != 0) return shown;
    ++shown;
    _videoWidth.store(_decoder->sourceWidth());
    _videoHeight.store(_decoder->sourceHeight());
    if (frame != nullptr) {
      if (frame->width != w) frame->width = w;
      if (frame->height != h) frame->height = h;
    }
    if (VXDecodeThreadDelegate* d = _delegate.load()) {
      d->decodeFeedback(static_cast<int32_t>(time), -1);
    }
    // A new size (also one of equal byte count, such as a turn from landscape
    // to portrait) resizes the view's texture first.
    const bool resize = outSize != S_LAST_OUTDATA_SIZE || w != _lastWidth || h != _lastHeight;
    displayVideoHandleWithResize(resize);
    S_LAST_OUTDATA_SIZE = outSize;
    _lastWidth = w;
    _lastHeight = h;
  }
}

void VXDecoderThread::drainDecoder() {
  // A decoder that holds nothing back is left as it is: a new start would
  // cost it its reference pictures.
  if (!_decoder || !_decoder->holdsPictures()) return;
  _decoder->sendEnd();
  showPictures(nullptr);
  _decoder->flush();
}

void VXDecoderThread::displayVideoHandleWithResize(bool resize) {
  std::shared_ptr<VXVideoOutput> out = videoOutput();
  if (!out) return;
  const int w = _shownWidth;  // written on this thread only
  const int h = _shownHeight;
  // A view attached since the last picture has not been told the size yet.
  if (resize || _sizedOutput.lock() != out) {
    out->resizeTexture(static_cast<float>(w), static_cast<float>(h));
    _sizedOutput = out;
  }
  if (_exit.load()) return;
  // Only the decoder thread writes _pDib; the lock keeps a snapshot out.
  std::lock_guard<std::mutex> lock(_pictureMutex);
  if (_pDib.empty()) return;
  out->displayYUV422(_pDib.data(), std::min(_pDib.size(), YuyvRowBytes(w) * static_cast<size_t>(h)));
}

QImage VXDecoderThread::currentImage() {
  std::lock_guard<std::mutex> lock(_pictureMutex);
  int w = _shownWidth;
  int h = _shownHeight;
  size_t bytes = YuyvRowBytes(w) * static_cast<size_t>(h);
  if (w < 1 || h < 1 || _pDib.size() < bytes) return QImage();
  // A picture the view got scaled down: the snapshot is at the stream's own
  // size, made again from the decoder's copy of it.
  if (_decoder && _decoder->lastSourcePicture(_currentImageData, &w, &h) == 0) {
    bytes = YuyvRowBytes(w) * static_cast<size_t>(h);
  } else {
    _currentImageData.assign(_pDib.begin(), _pDib.begin() + static_cast<ptrdiff_t>(bytes));
  }
  _currentImageSize = static_cast<int>(bytes);
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  // The pane's own conversion, so that a snapshot looks like the pane.
  VideoRangeYuv422ToRgb32(_currentImageData.data(), rgb.data(), w, h);
  // Each pixel's bytes (255, R, G, B) read big-endian are the 0xffRRGGBB of RGB32.
  QImage image(w, h, QImage::Format_RGB32);
  if (image.isNull()) return image;
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
    const unsigned char* src = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    for (int x = 0; x < w; ++x) line[x] = qFromBigEndian<uint32_t>(src + 4 * x);
  }
  InfoF("width = %d, height = %d", w, h);
  return image;
}

OpenDisplay* VXDecoderThread::openDisplay() const {
  std::lock_guard<std::mutex> lock(_outputMutex);
  return _openDisplay;
}

void VXDecoderThread::setOpenDisplay(OpenDisplay* view) {
  std::shared_ptr<VXVideoOutput> out = view != nullptr ? view->videoOutput() : nullptr;
  std::lock_guard<std::mutex> lock(_outputMutex);
  _openDisplay = view;
  _output = std::move(out);
}

void VXDecoderThread::setVideoOutput(std::shared_ptr<VXVideoOutput> output) {
  std::lock_guard<std::mutex> lock(_outputMutex);
  _openDisplay = nullptr;
  _output = std::move(output);
}

std::shared_ptr<VXVideoOutput> VXDecoderThread::videoOutput() const {
  std::lock_guard<std::mutex> lock(_outputMutex);
  return _output;
}

namespace {
inline int ClampByte(double v) {
  const int i = static_cast<int>(v);  // truncation toward zero
  return i < 0 ? 0 : (i > 255 ? 255 : i);
}
}  // namespace

int Yuv422ToRgb32(const unsigned char* yuv, unsigned char* rgb, int width, int height) {
  if (yuv == nullptr || rgb == nullptr || width <= 0 || height <= 0) return 0;
  const size_t inRow = YuyvRowBytes(width);
  for (int row = 0; row < height; ++row) {
    const unsigned char* in = yuv + inRow * static_cast<size_t>(row);
    unsigned char* out = rgb + static_cast<size_t>(width) * 4 * static_cast<size_t>(row);
    for (int x = 0; x < width; ++x) {
      const unsigned char* pair = in + (x / 2) * 4;
      const int y = (x % 2 == 0) ? pair[0] : pair[2];
      const int cb = pair[1] - 128;
      const int cr = pair[3] - 128;
      out[4 * x + 0] = 255;
      out[4 * x + 1] = static_cast<unsigned char>(ClampByte(y + 1.375 * cr));
      out[4 * x + 2] = static_cast<unsigned char>(ClampByte(y - 0.34375 * cb - 0.703125 * cr));
      out[4 * x + 3] = static_cast<unsigned char>(ClampByte(y + 1.734375 * cb));
    }
  }
  return height;
}

int VideoRangeYuv422ToRgb32(const unsigned char* yuv, unsigned char* rgb, int width, int height) {
  if (yuv == nullptr || rgb == nullptr || width <= 0 || height <= 0) return 0;
  const size_t inRow = YuyvRowBytes(width);
  const int pairs = (width + 1) / 2;
  auto toByte = [](double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<unsigned char>(r < 0 ? 0 : (r > 255 ? 255 : r));
  };
  for (int row = 0; row < height; ++row) {
    const unsigned char* in = yuv + inRow * static_cast<size_t>(row);
    unsigned char* out = rgb + static_cast<size_t>(width) * 4 * static_cast<size_t>(row);
    for (int x = 0; x < width; ++x) {
      const int k = x / 2;
      const unsigned char* pair = in + k * 4;
      const double y = kVideoLumaScale * ((x % 2 == 0 ? pair[0] : pair[2]) - 16.0);
      double cb = pair[1];
      double cr = pair[3];
      if (x % 2 == 1) {
        // Chroma sits on the even pixel: an odd one lies halfway to the next.
        const unsigned char* next = in + std::min(k + 1, pairs - 1) * 4;
        cb = (cb + next[1]) * 0.5;
        cr = (cr + next[3]) * 0.5;
      }
      cb -= 128.0;
      cr -= 128.0;
      out[4 * x + 0] = 255;
      out[4 * x + 1] = toByte(y + kVideoCrToR * cr);
      out[4 * x + 2] = toByte(y - kVideoCbToG * cb - kVideoCrToG * cr);
      out[4 * x + 3] = toByte(y + kVideoCbToB * cb);
    }
  }
  return height;
}

bool isIframe(const unsigned char* data, int length) {
  if (data == nullptr || length <= 4) return false;
  // Walk the NAL units behind 3- and 4-byte start codes (a 4-byte one is a
  // zero byte before a 3-byte one); the first slice tells: all slices of a
  // picture are of one kind.
  for (int i = 0; i + 3 < length;) {
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 0x1F;
      if (type == 5) return true;
      if (type >= 1 && type <= 4) return false;
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}
