// H.264 decoding into packed YUV 4:2:2 (YUYV: Y0 U Y1 V) with libavcodec and
// libswscale. FfmpegH264Decoder is the small front the decoder thread holds;
// FfmpegH264DecoderDelegate owns the codec, the frame, the packet and the
// scaler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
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
  // out parameters untouched. Should the unit complete more than one picture,
  // the last is given (the stepwise form below gives each).
  int decode(const uint8_t* data, int length, std::vector<uint8_t>& out, int* outSize,
             int* width, int* height);
  // The same into a caller's buffer of `capacity` bytes, which receives
  // exactly the picture's bytes and nothing past them; a picture larger than
  // the buffer gives -1 (its size still in *width/*height).
  int decode(const uint8_t* data, int length, uint8_t* out, size_t capacity, int* outSize,
             int* width, int* height);

  // Stepwise decoding, for streams whose pictures come out in another order
  // than the units go in (B-frames): each unit goes in with its time, each
  // picture comes out with the time of the unit that carried it.
  // 0, or -1 for a unit the decoder refused.
  int sendUnit(const uint8_t* data, int length, int64_t time);
  // No more units: the pictures the decoder still holds come out through
  // receivePicture; then flush() before the next unit.
  void sendEnd();
  // The next picture: 0 with the out parameters as decode's and *time the
  // time of its unit; -1 when none is ready.
  int receivePicture(std::vector<uint8_t>& out, int* outSize, int* width, int* height,
                     int64_t* time);
  // Forgets the pictures held and the end, for a new stream.
  void flush();
  // Whether the stream makes the decoder hold pictures back (B-frames):
  // only then has an end anything to give.
  bool holdsPictures() const;

  // The largest size the following pictures come out at: a picture larger
  // than width x height in a dimension is scaled down to it there (bilinear,
  // ffmpeg's `scale=W:H:flags=bilinear`, for a pane smaller than the picture). 0 x 0 (the default): each picture
  // at its own size.
  void setOutputSize(int width, int height);
  // The last picture's own size, before any scaling (0 x 0 before the first).
  int sourceWidth() const { return _sourceWidth; }
  int sourceHeight() const { return _sourceHeight; }
  // The last picture given out, at its own size (packed YUYV as decode's),
  // when it was given out scaled: 0, or -1 when it was not (or none was).
  // May be called on another thread than the decoding one, provided the
  // caller keeps the calls apart from receivePicture's and decode's (the
  // decoder thread holds one lock around both).
  int lastSourcePicture(std::vector<uint8_t>& out, int* width, int* height);

 private:
  void freeScaler();
  // Sends a unit for the one-call decode and keeps the last picture out in
  // _frame; false without one.
  bool sendAndKeepLast(const uint8_t* data, int length);
  // Makes the scaler and its output for the picture in _frame; 0 with its
  // size and byte count, or -1 (the picture dropped, logged).
  int prepare(int* width, int* height, size_t* total);
  // Scales _frame through the padded output into out (the picture's bytes).
  void scaleInto(uint8_t* out);
  void scaleIntoVector(std::vector<uint8_t>& out, size_t total);
  // After a picture is given out: _frame kept in _shown when it went out
  // scaled, else let go.
  void keepShown();

  AVCodecContext* _context = nullptr;
  AVFrame* _frame = nullptr;
  AVFrame* _next = nullptr;  // receives while _frame holds the latest
  AVPacket* _packet = nullptr;
  // The scaler's own output: rows of a 64-byte multiple with a padded end, so
  // that its vector code may write whole blocks; the caller's buffer gets
  // the picture's bytes from it.
  uint8_t* _outData[4] = {};
  int _outLinesize[4] = {};
  SwsContext* _sws = nullptr;
  // Scaler key: the source picture it was made for and the size it gives.
  int _swsSrcWidth = 0;
  int _swsSrcHeight = 0;
  int _swsWidth = 0;
  int _swsHeight = 0;
  int _swsFormat = -1;
  int _wantWidth = 0;  // setOutputSize's; 0: the picture's own
  int _wantHeight = 0;
  int _sourceWidth = 0;
  int _sourceHeight = 0;
  // The last picture given out scaled, kept (a reference into the decoder's
  // pool) for a still image at its own size; empty otherwise.
  AVFrame* _shown = nullptr;
  SwsContext* _fullSws = nullptr;
  // The access unit with the zeroed tail the bitstream reader may touch.
  std::vector<uint8_t> _input;
  // Units in the decoder: the sequence number each went in under (the
  // packet's time) and the caller's time for it.
  int64_t _nextSeq = 0;
  std::deque<std::pair<int64_t, int64_t>> _times;
  bool _ended = false;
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
  int decode(const uint8_t* data, int length, uint8_t* out, size_t capacity, int* outSize,
             int* width, int* height);
  void setOutputSize(int width, int height);
  int sourceWidth() const;
  int sourceHeight() const;
  int lastSourcePicture(std::vector<uint8_t>& out, int* width, int* height);
  // The delegate's stepwise decoding (see there); -1 without a delegate.
  int sendUnit(const uint8_t* data, int length, int64_t time);
  void sendEnd();
  int receivePicture(std::vector<uint8_t>& out, int* outSize, int* width, int* height,
                     int64_t* time);
  void flush();
  bool holdsPictures() const;

 private:
  std::unique_ptr<FfmpegH264DecoderDelegate> _delegate;
};
