/*
 * Reads picture sizes out of MPEG-4 and H.264 headers with a shared bit reader. Mpeg4_Analyse
 * walks from start code to start code until ReadVol yields a size, while H264_Analyse first strips
 * the emulation prevention bytes and then reads the fields in order. Every field has to be
 * consumed, even an unused one, because the next one's position depends on it. Running out of data
 * sets a lasting flag, which the callers test after a group of reads, not after each.
 */
#include "media/streamparser/StdMp4Parse.h"

#include <cstddef>
#include <vector>

namespace {

// Big-endian bit reader; reading past the end sets the failure flag.
class BitReader {
 public:
  BitReader(const uint8_t* p, int len) : p_(p), bits_(len > 0 ? uint64_t(len) * 8 : 0) {}
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bits_) {
        fail_ = true;
        return 0;
      }
      v = (v << 1) | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
      ++pos_;
    }
    return v;
  }
  void Skip(uint64_t n) {
    // The second test covers a position that Seek or Align put past the end, where the unsigned
    // difference would wrap.
    if (bits_ - pos_ < n || pos_ > bits_) {
      fail_ = true;
      pos_ = bits_;
    } else {
      pos_ += n;
    }
  }
  // Exp-Golomb code: n zeros, a one, then n more bits. For 00101, n is 2 and the result is 3 + 1 =
  // 4. More than 31 zeros fail, as the shift would exceed 32 bits.
  uint32_t Ue() {
    int zeros = 0;
    while (Get(1) == 0) {
      if (fail_ || ++zeros > 31) {
        fail_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1) + Get(zeros);
  }
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
  int32_t Se() {
    uint32_t k = Ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  void Align() { pos_ = (pos_ + 7) & ~uint64_t(7); }
  uint64_t Pos() const { return pos_; }
  void Seek(uint64_t p) { pos_ = p; }
  uint64_t Bits() const { return bits_; }
  bool Fail() const { return fail_ || pos_ > bits_; }

 private:
  const uint8_t* p_;
  uint64_t bits_;
  uint64_t pos_ = 0;
  bool fail_ = false;
};

// Reads a video object layer header after its start code: 1 rectangular (size
// set), 0 binary-only (scan on), -1 unusable.
int ReadVol(BitReader& r, int* width, int* height, int* resolution) {
  r.Get(1);  // random_accessible_vol
  uint32_t typeIndication = r.Get(8);
  if (typeIndication > 4 || typeIndication == 2) return -1;
  uint32_t verid = 1;
  if (r.Get(1)) {  // is_object_layer_identifier
    verid = r.Get(4);
    r.Get(3);
  }
  if (r.Get(4) == 0xF) r.Get(16);  // extended pixel aspect ratio
  if (r.Get(1)) {                  // vol_control_parameters
    r.Get(2);
    r.Get(1);
    if (r.Get(1)) r.Skip(79);  // vbv_parameters
  }
  uint32_t shape = r.Get(2);
  if (shape == 3 && verid != 1) r.Get(4);
  r.Get(1);  // marker
  uint32_t res = r.Get(16);
  r.Get(1);  // marker
  if (r.Fail()) return -1;
  if (resolution) *resolution = int(res);
  if (r.Get(1)) {  // fixed_vop_rate
    // The time increment takes as many bits as are needed to count below the resolution: 25 gives
    // 5 bits, 30000 gives 15.
    int bits = 1;
    while (bits < 16 && (1u << bits) < res) ++bits;
    r.Get(bits);
  }
  // A binary-only layer carries no size at this point, so the caller looks for a further layer.
  if (shape == 2) return r.Fail() ? -1 : 0;
  if (shape != 0) return -1;
  r.Get(1);
  uint32_t w = r.Get(13);
  r.Get(1);
  uint32_t h = r.Get(13);
  if (r.Fail()) return -1;
  *width = int(w);
  *height = int(h);
  return 1;
}

}  // namespace

int Mpeg4_Analyse(const uint8_t* data, int length, int* width, int* height, int* resolution) {
  if (!data || length < 4 || !width || !height) return -1;
  BitReader r(data, length);
  while (r.Pos() + 32 <= r.Bits()) {
    uint64_t at = r.Pos();
    uint32_t code = r.Get(32);
    if (code >= 0x00000120u && code <= 0x0000012Fu) {
      int v = ReadVol(r, width, height, resolution);
      if (v == 1) return 0;
      if (v < 0) return -1;
      r.Align();
    } else if (code == 0x000001B0u) {
      r.Seek(at + 40);
    } else if (code == 0x000001B2u) {
      // Moves two bytes past the code; the rest of the user data is stepped through byte by byte
      // until a known code appears.
      r.Seek(at + 48);
    } else if (code == 0x000001B3u) {
      // The group header holds 20 bits after its code, and Align then moves from bit 52 to bit 56.
      r.Seek(at + 52);
      r.Align();
    } else if (code == 0x000001B5u) {
      if (r.Get(1)) r.Get(7);  // identifier: verid and priority
      if (r.Get(4) != 1) return -1;  // visual_object_type: video
      if (r.Get(1)) {                // video_signal_type
        r.Get(4);
        if (r.Get(1)) r.Get(24);
      }
      if (r.Fail()) return -1;
      r.Align();
    } else if (code == 0x000001B6u) {
      // Picture data has begun without a usable layer header before it.
      return -1;
    } else {
      r.Seek(at + 8);  // no start code here: try the next byte
    }
  }
  return -1;
}

int H264_Analyse(const uint8_t* data, int length, int* width, int* height, int* frameRate) {
  if (!data || length <= 0 || !width || !height) return -1;
  // Without emulation prevention bytes, from at most 1024 bytes.
  int n = length < 1024 ? length : 1024;
  std::vector<uint8_t> rbsp;
  rbsp.reserve(std::size_t(n));
  int zeros = 0;
  for (int i = 0; i < n; ++i) {
    // Drops a 3 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The zero count restarts
    // after it.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(data[i]);
  }
  BitReader r(rbsp.data(), int(rbsp.size()));
  uint32_t profile = r.Get(8);
  r.Get(8);
  r.Get(8);
  r.Ue();  // seq_parameter_set_id
  // These profiles carry chroma format, bit depths and scaling lists here; in the others the
  // fields are absent and must not be read.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    uint32_t chroma = r.Ue();
    if (chroma == 3) r.Get(1);
    r.Ue();
    r.Ue();
    r.Get(1);
    if (r.Get(1)) {  // seq_scaling_matrix_present_flag
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.Fail(); ++i) {
        if (!r.Get(1)) continue;
        int size = i < 6 ? 16 : 64;
        int last = 8, next = 8;
        for (int j = 0; j < size && !r.Fail(); ++j) {
          // Once next becomes 0 the list holds no further deltas. A first delta of -8 does this at
          // once: (8 - 8 + 256) % 256 = 0.
          if (next != 0) next = (last + r.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  uint32_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Get(1);
    r.Se();
    r.Se();
    uint32_t cycle = r.Ue();
    // The count comes from the data and may be huge, so a failed read has to end the loop.
    for (uint32_t i = 0; i < cycle && !r.Fail(); ++i) r.Se();
  } else if (pocType > 2) {
    return -1;
  }
  r.Ue();    // max_num_ref_frames
  r.Get(1);  // gaps
  // Sizes are stored in units of 16 less one: 21 gives (21 + 1) * 16 = 352.
  uint32_t wMbs = r.Ue();
  uint32_t hMaps = r.Ue();
  if (r.Fail()) return -1;
  *width = int((wMbs + 1) * 16);
  *height = int((hMaps + 1) * 16);
  if (!r.Get(1)) r.Get(1);  // frame_mbs_only, mb_adaptive
  r.Get(1);                 // direct_8x8
  if (r.Get(1)) {
    r.Ue();
    r.Ue();
    r.Ue();
    r.Ue();
  }
  // The size is already set, so data that ends from here on still returns 1 and leaves the frame
  // rate as the caller had it.
  if (r.Get(1) && !r.Fail()) {  // VUI
    // Aspect code 255 means that an explicit ratio of two 16-bit numbers follows.
    if (r.Get(1) && r.Get(8) == 255) r.Get(32);
    if (r.Get(1)) r.Get(1);
    if (r.Get(1)) {
      r.Get(4);
      if (r.Get(1)) r.Get(24);
    }
    if (r.Get(1)) {
      r.Ue();
      r.Ue();
    }
    if (r.Get(1)) {  // timing_info_present_flag
      r.Get(32);
      uint32_t timeScale = r.Get(32);
      if (!r.Fail() && frameRate) *frameRate = int(timeScale / 2);
    }
  }
  return 1;
}
