#include "media/VXDecoderThread.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

#include "media/FfmpegH264Decoder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "media/OpenDisplay.h"

using npc::InfoF;
using npc::LogF;

namespace {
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
  if (_thread.joinable()) _thread.join();
}

void VXDecoderThread::main() {
  while (_isRun.load()) decodeAndDisplay();
  {
    std::lock_guard<std::mutex> lock(_pictureMutex);
    std::vector<uint8_t>().swap(_pDib);
  }
  _decoder.reset();
  _exit.store(true);
  InfoF("VXDecoderThread exit");
}

std::unique_ptr<MediaData_FRAME> VXDecoderThread::mediaDataFromDataSource() {
  VXDecodeThreadDataSource* source = _dataSource.load();
  std::unique_ptr<MediaData_FRAME> frame;
  if (source != nullptr) frame = source->getVideoData();
  if (frame && frame->kind == MEDIADATA_KIND_REOPEN_DECODER) return frame;
  if (frame && frame->data && frame->length > 0) return frame;
  // Nothing to decode: wait a little (woken at once by stop).
  std::unique_lock<std::mutex> lock(_wakeMutex);
  npc::Clock::WaitFor(lock, _wake, kIdlePollMs, [this] { return !_isRun.load(); });
  return nullptr;
}

void VXDecoderThread::decodeAndDisplay() {
  std::unique_ptr<MediaData_FRAME> frame = mediaDataFromDataSource();
  if (!frame) return;
  if (frame->kind == MEDIADATA_KIND_REOPEN_DECODER) {
    // The stream restarts: the next frame gets a fresh decoder.
    _decoder.reset();
    _encoderType = -1;
    return;
  }
  const int codec = static_cast<int>(frame->codecType);
  if (codec != _encoderType || !_decoder) {
    _decoder.reset();
    if (codec == static_cast<int>(MEDIADATA_CODEC_H264)) _decoder = FfmpegH264Decoder::create();
    if (!_decoder) return;  // no decoder for this codec (or none could be made)
    _encoderType = codec;
  }
  if (!_isIFrame) return;

  int outSize = 0;
  int w = _videoWidth.load();
  int h = _videoHeight.load();
  int rc;
  {
    std::lock_guard<std::mutex> lock(_pictureMutex);
    rc = _decoder->decode(frame->data.get(), static_cast<int>(frame->length), _pDib, &outSize,
                          &w, &h);
  }
  _videoWidth.store(w);
  _videoHeight.store(h);
  if (w < 1 || h < 1) return;  // no picture yet
  if (rc != 0) {
    LogF(2, "AVDecoder解码失败");
    return;
  }
  if (frame->width != w) frame->width = w;
  if (frame->height != h) frame->height = h;
  if (VXDecodeThreadDelegate* d = _delegate.load()) {
    d->decodeFeedback(static_cast<int32_t>(frame->pts), -1);
  }
  // A new size (also one of equal byte count, such as a turn from landscape
  // to portrait) resizes the view's texture first.
  const bool resize = outSize != S_LAST_OUTDATA_SIZE || w != _lastWidth || h != _lastHeight;
  displayVideoHandleWithResize(resize);
  S_LAST_OUTDATA_SIZE = outSize;
  _lastWidth = w;
  _lastHeight = h;
}

void VXDecoderThread::displayVideoHandleWithResize(bool resize) {
  std::shared_ptr<VXVideoOutput> out = videoOutput();
  if (!out) return;
  const int w = _videoWidth.load();
  const int h = _videoHeight.load();
  if (resize) out->resizeTexture(static_cast<float>(w), static_cast<float>(h));
  if (_exit.load()) return;
  // Only the decoder thread writes _pDib; the lock keeps a snapshot out.
  std::lock_guard<std::mutex> lock(_pictureMutex);
  if (_pDib.empty()) return;
  out->displayYUV422(_pDib.data(), std::min(_pDib.size(), YuyvRowBytes(w) * static_cast<size_t>(h)));
}

QImage VXDecoderThread::currentImage() {
  std::lock_guard<std::mutex> lock(_pictureMutex);
  const int w = _videoWidth.load();
  const int h = _videoHeight.load();
  const size_t bytes = YuyvRowBytes(w) * static_cast<size_t>(h);
  if (w < 1 || h < 1 || _pDib.size() < bytes) return QImage();
  _currentImageData.assign(_pDib.begin(), _pDib.begin() + static_cast<ptrdiff_t>(bytes));
  _currentImageSize = static_cast<int>(bytes);
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  Yuv422ToRgb32(_currentImageData.data(), rgb.data(), w, h);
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

bool isIframe(const unsigned char* data, int length) {
  if (data == nullptr || length <= 4) return false;
  for (int p = 0; p < 600 && p < length - 4; ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1 &&
        (data[p + 4] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}
