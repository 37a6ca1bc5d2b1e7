#include "media/FfmpegH264Decoder.h"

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
  _packet = av_packet_alloc();
  if (_context != nullptr) _context->max_pixels = kMaxPicturePixels;
  if (_context == nullptr || _frame == nullptr || _next == nullptr || _packet == nullptr ||
      avcodec_open2(_context, codec, nullptr) < 0) {
    avcodec_free_context(&_context);
    av_frame_free(&_frame);
    av_frame_free(&_next);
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
  _swsWidth = _swsHeight = 0;
  _swsFormat = -1;
}

FfmpegH264DecoderDelegate::~FfmpegH264DecoderDelegate() {
  av_packet_free(&_packet);
  av_frame_free(&_frame);
  av_frame_free(&_next);
  avcodec_free_context(&_context);
  freeScaler();
}

int FfmpegH264DecoderDelegate::decode(const uint8_t* data, int length, std::vector<uint8_t>& out,
                                      int* outSize, int* width, int* height) {
  if (_context == nullptr || data == nullptr || length <= 0) return -1;
  // The bitstream reader may read past the end: hand it a copy with a zeroed tail.
  _input.resize(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(_input.data(), data, static_cast<size_t>(length));
  std::memset(_input.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  _packet->data = _input.data();
  _packet->size = length;
  int rc = avcodec_send_packet(_context, _packet);
  _packet->data = nullptr;
  _packet->size = 0;
  if (rc < 0 && rc != AVERROR(EAGAIN)) return -1;

  // Keep the last picture this unit completes.
  bool got = false;
  while (avcodec_receive_frame(_context, _next) == 0) {
    av_frame_unref(_frame);
    av_frame_move_ref(_frame, _next);
    got = true;
  }
  if (!got) return -1;

  const int w = _frame->width;
  const int h = _frame->height;
  const int fmt = _frame->format;
  if (w <= 0 || h <= 0 || fmt < 0) {
    av_frame_unref(_frame);
    return -1;
  }
  if (_sws == nullptr || w != _swsWidth || h != _swsHeight || fmt != _swsFormat) {
    freeScaler();
    _sws = sws_getContext(w, h, static_cast<AVPixelFormat>(fmt), w, h, AV_PIX_FMT_YUYV422,
                          SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (_sws == nullptr) {
      LogF(2, "no scaler for %dx%d %s", w, h,
           av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt)));
      av_frame_unref(_frame);
      return -1;
    }
    _swsWidth = w;
    _swsHeight = h;
    _swsFormat = fmt;
  }

  const size_t row = YuyvRowBytes(w);
  const size_t total = row * static_cast<size_t>(h);
  if (out.size() < total) out.resize(total);
  if (row % 16 == 0 && reinterpret_cast<uintptr_t>(out.data()) % 16 == 0) {
    // Rows that suit the scaler: straight into the caller's buffer.
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(row), 0, 0, 0};
    sws_scale(_sws, _frame->data, _frame->linesize, 0, h, dst, dstStride);
  } else {
    // Otherwise through a padded picture of our own, copied row by row.
    if (_outData[0] == nullptr &&
        av_image_alloc(_outData, _outLinesize, w, h, AV_PIX_FMT_YUYV422, 32) < 0) {
      av_frame_unref(_frame);
      return -1;
    }
    sws_scale(_sws, _frame->data, _frame->linesize, 0, h, _outData, _outLinesize);
    for (int y = 0; y < h; ++y) {
      std::memcpy(out.data() + row * static_cast<size_t>(y),
                  _outData[0] + static_cast<ptrdiff_t>(y) * _outLinesize[0], row);
    }
  }
  av_frame_unref(_frame);
  *outSize = static_cast<int>(total);
  *width = w;
  *height = h;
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
