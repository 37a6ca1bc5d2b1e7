// H.264 decoding into packed YUV 4:2:2 (YUYV: Y0 U Y1 V) with libavcodec and
// libswscale. FfmpegH264Decoder is the small front the decoder thread holds;
// FfmpegH264DecoderDelegate owns the codec, the frame, the packet and the
// scaler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Bytes of one row of a packed YUYV picture of the given width: whole pairs,
// so an odd width carries one padding pixel.
inline size_t YuyvRowBytes(int width) {
  return width > 0 ? static_cast<size_t>((width + 1) / 2) * 4 : 0;
}

class FfmpegH264DecoderDelegate {
 public:
  // A delegate whose init succeeded, or null (reported on the log).
  static std::unique_ptr<FfmpegH264DecoderDelegate> create();

  FfmpegH264DecoderDelegate() = default;
  virtual ~FfmpegH264DecoderDelegate();
  FfmpegH264DecoderDelegate(const FfmpegH264DecoderDelegate&) = delete;
  FfmpegH264DecoderDelegate& operator=(const FfmpegH264DecoderDelegate&) = delete;

  int init();
  // Decodes one access unit. With a picture: 0, `out` holds it as packed
  // YUYV (rows of YuyvRowBytes(width), no padding between rows), *outSize its
  // byte count and *width/*height its size. Without a picture (a unit that
  // completes none, such as parameter sets alone, or broken data): -1, the
  // out parameters untouched.
  int decode(const uint8_t* data, int length, std::vector<uint8_t>& out, int* outSize,
             int* width, int* height);

 private:
  void freeScaler();

  AVCodecContext* _context = nullptr;
  AVFrame* _frame = nullptr;
  AVFrame* _next = nullptr;  // receives while _frame holds the latest
  AVPacket* _packet = nullptr;
  uint8_t* _outData[4] = {};
  int _outLinesize[4] = {};
  SwsContext* _sws = nullptr;
  // Scaler key: the source picture it was made for.
  int _swsWidth = 0;
  int _swsHeight = 0;
  int _swsFormat = -1;
  // The access unit with the zeroed tail the bitstream reader may touch.
  std::vector<uint8_t> _input;
};

class FfmpegH264Decoder {
 public:
  // A decoder whose init succeeded, or null.
  static std::unique_ptr<FfmpegH264Decoder> create();

  FfmpegH264Decoder() = default;
  virtual ~FfmpegH264Decoder();

  int init();  // 0, or -1 when no delegate could be made
  int decode(const uint8_t* data, int length, std::vector<uint8_t>& out, int* outSize, int* width,
             int* height);

 private:
  std::unique_ptr<FfmpegH264DecoderDelegate> _delegate;
};
