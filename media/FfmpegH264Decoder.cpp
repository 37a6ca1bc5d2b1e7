#include "media/FfmpegH264Decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "npc/runtime/NPC_LOG_Log.h"

using npc::LogF;

namespace {
// The picture size a stream may announce: up to 8K UHD. A larger one is
// refused by the decoder (and logged by it) rather than sizing buffers from it.
constexpr int64_t kMaxPicturePixels = int64_t{7680} * 4320;
// Row alignment and end padding of the scaler's output picture.
constexpr size_t kScalerAlign = 64;
constexpr size_t kScalerPad = 64;
}  // namespace

std::unique_ptr<FfmpegH264DecoderDelegate> FfmpegH264DecoderDelegate::create() {
  std::unique_ptr<FfmpegH264DecoderDelegate> d(new (std::nothrow) FfmpegH264DecoderDelegate);
  if (!d) {
    LogF(2, "new FfmpegH264DecoderDelegate object fail.");
    return nullptr;
  }
  if (d->init() != 0) {
    LogF(2, "init FfmpegH264DecoderDelegate object fail.");
    return nullptr;
  }
  return d;
}

int FfmpegH264DecoderDelegate::init() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return -1;
  _context = avcodec_alloc_context3(codec);
  _frame = av_frame_alloc();
  _next = av_frame_alloc();
  _shown = av_frame_alloc();
  _packet = av_packet_alloc();
  if (_context != nullptr) _context->max_pixels = kMaxPicturePixels;
  if (_context == nullptr || _frame == nullptr || _next == nullptr || _shown == nullptr ||
      _packet == nullptr || avcodec_open2(_context, codec, nullptr) < 0) {
    avcodec_free_context(&_context);
    av_frame_free(&_frame);
    av_frame_free(&_next);
    av_frame_free(&_shown);
    av_packet_free(&_packet);
    return -1;
  }
  return 0;
}

void FfmpegH264DecoderDelegate::freeScaler() {
  if (_sws != nullptr) {
    sws_freeContext(_sws);
    _sws = nullptr;
  }
  if (_outData[0] != nullptr) av_freep(&_outData[0]);
  std::memset(_outData, 0, sizeof _outData);
  std::memset(_outLinesize, 0, sizeof _outLinesize);
  _swsSrcWidth = _swsSrcHeight = _swsWidth = _swsHeight = 0;
  _swsFormat = -1;
}

FfmpegH264DecoderDelegate::~FfmpegH264DecoderDelegate() {
  av_packet_free(&_packet);
  av_frame_free(&_frame);
  av_frame_free(&_next);
  av_frame_free(&_shown);
  avcodec_free_context(&_context);
  freeScaler();
  sws_freeContext(_fullSws);
}

void FfmpegH264DecoderDelegate::setOutputSize(int width, int height) {
  _wantWidth = std::max(width, 0);
  _wantHeight = std::max(height, 0);
}

void FfmpegH264DecoderDelegate::keepShown() {
  av_frame_unref(_shown);
  if (_swsWidth != _swsSrcWidth || _swsHeight != _swsSrcHeight) {
    av_frame_move_ref(_shown, _frame);
  } else {
    av_frame_unref(_frame);
  }
}

int FfmpegH264DecoderDelegate::lastSourcePicture(std::vector<uint8_t>& out, int* width,
                                                 int* height) {
  if (_shown == nullptr || _shown->width <= 0 || _shown->height <= 0 || _shown->format < 0)
    return -1;
  const int w = _shown->width;
  const int h = _shown->height;
  _fullSws = sws_getCachedContext(_fullSws, w, h, static_cast<AVPixelFormat>(_shown->format), w,
                                  h, AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr,
                                  nullptr);
  if (_fullSws == nullptr) return -1;
  // Through a padded picture of its own, as the scaler writes whole blocks.
  const size_t row = YuyvRowBytes(w);
  const size_t stride = (row + kScalerAlign - 1) / kScalerAlign * kScalerAlign;
  std::vector<uint8_t> padded(stride * static_cast<size_t>(h) + kScalerPad + kScalerAlign);
  uint8_t* base = padded.data();
  base += (kScalerAlign - reinterpret_cast<uintptr_t>(base) % kScalerAlign) % kScalerAlign;
  uint8_t* dst[4] = {base, nullptr, nullptr, nullptr};
  int dstLinesize[4] = {static_cast<int>(stride), 0, 0, 0};
  sws_scale(_fullSws, _shown->data, _shown->linesize, 0, h, dst, dstLinesize);
  out.resize(row * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    std::memcpy(out.data() + row * static_cast<size_t>(y), base + stride * static_cast<size_t>(y),
                row);
  *width = w;
  *height = h;
  return 0;
}

int FfmpegH264DecoderDelegate::sendUnit(const uint8_t* data, int length, int64_t time) {
  if (_context == nullptr || data == nullptr || length <= 0) return -1;
  if (_ended) flush();
  // The bitstream reader may read past the end: hand it a copy with a zeroed tail.
  _input.resize(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(_input.data(), data, static_cast<size_t>(length));
  std::memset(_input.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  _packet->data = _input.data();
  _packet->size = length;
  // The packet's time is our sequence number: the decoder hands it on to the
  // picture the unit carries, whatever order the pictures come out in.
  const int64_t seq = _nextSeq++;
  _packet->pts = seq;
  _packet->dts = AV_NOPTS_VALUE;
  int rc = avcodec_send_packet(_context, _packet);
  if (rc == AVERROR(EAGAIN)) {
    // Pictures are waiting: keep the newest (as decode always has) and retry.
    while (avcodec_receive_frame(_context, _next) == 0) {
      av_frame_unref(_frame);
      av_frame_move_ref(_frame, _next);
    }
    rc = avcodec_send_packet(_context, _packet);
  }
  _packet->data = nullptr;
  _packet->size = 0;
  if (rc < 0) return -1;
  _times.emplace_back(seq, time);
  // Units that never give a picture (parameter sets, broken data) must not
  // pile up: a decoder holds at most 16 pictures back.
  while (_times.size() > 64) _times.pop_front();
  return 0;
}

void FfmpegH264DecoderDelegate::sendEnd() {
  if (_context == nullptr || _ended) return;
  avcodec_send_packet(_context, nullptr);
  _ended = true;
}

void FfmpegH264DecoderDelegate::flush() {
  if (_context == nullptr) return;
  avcodec_flush_buffers(_context);
  av_frame_unref(_frame);
  _times.clear();
  _ended = false;
}

bool FfmpegH264DecoderDelegate::holdsPictures() const {
  return _context != nullptr && !_ended && _context->has_b_frames > 0;
}

int FfmpegH264DecoderDelegate::receivePicture(std::vector<uint8_t>& out, int* outSize,
                                              int* width, int* height, int64_t* time) {
  if (_context == nullptr) return -1;
  for (;;) {
    if (avcodec_receive_frame(_context, _frame) != 0) return -1;
    int64_t t = 0;
    const int64_t seq = _frame->pts;
    auto it = std::find_if(_times.begin(), _times.end(),
                           [seq](const auto& e) { return e.first == seq; });
    if (it != _times.end()) {
      t = it->second;
      _times.erase(it);
    } else if (!_times.empty()) {
      t = _times.front().second;
      _times.pop_front();
    }
    int w = 0, h = 0;
    size_t total = 0;
    if (prepare(&w, &h, &total) != 0) continue;  // logged; try the next picture
    scaleIntoVector(out, total);
    keepShown();
    *outSize = static_cast<int>(total);
    *width = w;
    *height = h;
    if (time != nullptr) *time = t;
    return 0;
  }
}

bool FfmpegH264DecoderDelegate::sendAndKeepLast(const uint8_t* data, int length) {
  if (sendUnit(data, length, 0) != 0 && _frame->width <= 0) return false;
  bool got = _frame->width > 0;  // kept while the unit was refused for waiting pictures
  while (avcodec_receive_frame(_context, _next) == 0) {
    av_frame_unref(_frame);
    av_frame_move_ref(_frame, _next);
    got = true;
  }
  _times.clear();  // the one-call form gives no times
  return got;
}

int FfmpegH264DecoderDelegate::prepare(int* width, int* height, size_t* total) {
  const int w = _frame->width;
  const int h = _frame->height;
  const int fmt = _frame->format;
  if (w <= 0 || h <= 0 || fmt < 0) {
    av_frame_unref(_frame);
    return -1;
  }
  _sourceWidth = w;
  _sourceHeight = h;
  // Scaled down only: a larger pane filters the picture up itself.
  const int ow = _wantWidth > 0 ? std::min(w, _wantWidth) : w;
  const int oh = _wantHeight > 0 ? std::min(h, _wantHeight) : h;
  if (_sws == nullptr || w != _swsSrcWidth || h != _swsSrcHeight || ow != _swsWidth ||
      oh != _swsHeight || fmt != _swsFormat) {
    freeScaler();
    // The same size: a conversion alone. Smaller: bilinear over the whole
    // footprint of each output pixel (no aliasing), chroma from its own grid.
    const int flags = ow == w && oh == h ? SWS_FAST_BILINEAR : SWS_BILINEAR;
    _sws = sws_getContext(w, h, static_cast<AVPixelFormat>(fmt), ow, oh, AV_PIX_FMT_YUYV422,
                          flags, nullptr, nullptr, nullptr);
    if (_sws == nullptr) {
      LogF(2, "no scaler for %dx%d %s", w, h,
           av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt)));
      av_frame_unref(_frame);
      return -1;
    }
    // The scaler writes its output rows in whole vector blocks, past the
    // picture's own bytes when a row is not a multiple of the block: give it
    // rows of a 64-byte multiple and a padded end of its own.
    const size_t row = YuyvRowBytes(ow);
    const size_t stride = (row + kScalerAlign - 1) / kScalerAlign * kScalerAlign;
    _outData[0] = static_cast<uint8_t*>(av_malloc(stride * static_cast<size_t>(oh) + kScalerPad));
    if (_outData[0] == nullptr) {
      LogF(2, "no memory for a %dx%d picture", ow, oh);
      freeScaler();
      av_frame_unref(_frame);
      return -1;
    }
    _outLinesize[0] = static_cast<int>(stride);
    _swsSrcWidth = w;
    _swsSrcHeight = h;
    _swsWidth = ow;
    _swsHeight = oh;
    _swsFormat = fmt;
  }
  *width = ow;
  *height = oh;
  *total = YuyvRowBytes(ow) * static_cast<size_t>(oh);
  return 0;
}

void FfmpegH264DecoderDelegate::scaleInto(uint8_t* out) {
  sws_scale(_sws, _frame->data, _frame->linesize, 0, _swsSrcHeight, _outData, _outLinesize);
  const size_t row = YuyvRowBytes(_swsWidth);
  const int h = _swsHeight;
  if (static_cast<size_t>(_outLinesize[0]) == row) {
    std::memcpy(out, _outData[0], row * static_cast<size_t>(h));
    return;
  }
  for (int y = 0; y < h; ++y) {
    std::memcpy(out + row * static_cast<size_t>(y),
                _outData[0] + static_cast<ptrdiff_t>(y) * _outLinesize[0], row);
  }
}

void FfmpegH264DecoderDelegate::scaleIntoVector(std::vector<uint8_t>& out, size_t total) {
  // Rows of a whole number of vector blocks need no padding between them:
  // the scaler then writes straight into the caller's buffer, given the
  // padded end it may write past the picture. The buffer stays that long;
  // the picture is its first `total` bytes.
  const size_t row = YuyvRowBytes(_swsWidth);
  if (static_cast<size_t>(_outLinesize[0]) == row) {
    if (out.size() < total + kScalerPad) out.resize(total + kScalerPad);
    if ((reinterpret_cast<uintptr_t>(out.data()) & 15u) == 0) {
      uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
      int dstLinesize[4] = {_outLinesize[0], 0, 0, 0};
      sws_scale(_sws, _frame->data, _frame->linesize, 0, _swsSrcHeight, dst, dstLinesize);
      return;
    }
  }
  if (out.size() < total) out.resize(total);
  scaleInto(out.data());
}

int FfmpegH264DecoderDelegate::decode(const uint8_t* data, int length, std::vector<uint8_t>& out,
                                      int* outSize, int* width, int* height) {
  if (_context == nullptr || data == nullptr || length <= 0) return -1;
  if (!sendAndKeepLast(data, length)) return -1;
  int w = 0, h = 0;
  size_t total = 0;
  if (prepare(&w, &h, &total) != 0) return -1;
  scaleIntoVector(out, total);
  keepShown();
  *outSize = static_cast<int>(total);
  *width = w;
  *height = h;
  return 0;
}

int FfmpegH264DecoderDelegate::decode(const uint8_t* data, int length, uint8_t* out,
                                      size_t capacity, int* outSize, int* width, int* height) {
  if (_context == nullptr || data == nullptr || length <= 0 || out == nullptr) return -1;
  if (!sendAndKeepLast(data, length)) return -1;
  int w = 0, h = 0;
  size_t total = 0;
  if (prepare(&w, &h, &total) != 0) return -1;
  *width = w;
  *height = h;
  if (total > capacity) {
    av_frame_unref(_frame);
    return -1;
  }
  scaleInto(out);
  keepShown();
  *outSize = static_cast<int>(total);
  return 0;
}

std::unique_ptr<FfmpegH264Decoder> FfmpegH264Decoder::create() {
  std::unique_ptr<FfmpegH264Decoder> d(new (std::nothrow) FfmpegH264Decoder);
  if (!d || d->init() != 0) return nullptr;
  return d;
}

int FfmpegH264Decoder::init() {
  _delegate = FfmpegH264DecoderDelegate::create();
  return _delegate ? 0 : -1;
}

FfmpegH264Decoder::~FfmpegH264Decoder() = default;

int FfmpegH264Decoder::decode(const uint8_t* data, int length, std::vector<uint8_t>& out,
                              int* outSize, int* width, int* height) {
  if (!_delegate) return -1;
  return _delegate->decode(data, length, out, outSize, width, height);
}

int FfmpegH264Decoder::decode(const uint8_t* data, int length, uint8_t* out, size_t capacity,
                              int* outSize, int* width, int* height) {
  if (!_delegate) return -1;
  return _delegate->decode(data, length, out, capacity, outSize, width, height);
}

int FfmpegH264Decoder::sendUnit(const uint8_t* data, int length, int64_t time) {
  return _delegate ? _delegate->sendUnit(data, length, time) : -1;
}

void FfmpegH264Decoder::sendEnd() {
  if (_delegate) _delegate->sendEnd();
}

int FfmpegH264Decoder::receivePicture(std::vector<uint8_t>& out, int* outSize, int* width,
                                      int* height, int64_t* time) {
  return _delegate ? _delegate->receivePicture(out, outSize, width, height, time) : -1;
}

void FfmpegH264Decoder::flush() {
  if (_delegate) _delegate->flush();
}

bool FfmpegH264Decoder::holdsPictures() const { return _delegate && _delegate->holdsPictures(); }

void FfmpegH264Decoder::setOutputSize(int width, int height) {
  if (_delegate) _delegate->setOutputSize(width, height);
}

int FfmpegH264Decoder::sourceWidth() const { return _delegate ? _delegate->sourceWidth() : 0; }

int FfmpegH264Decoder::sourceHeight() const { return _delegate ? _delegate->sourceHeight() : 0; }

int FfmpegH264Decoder::lastSourcePicture(std::vector<uint8_t>& out, int* width, int* height) {
  return _delegate ? _delegate->lastSourcePicture(out, width, height) : -1;
}
