/*
 * Reads the leading fields of H.264 SPS, PPS and slice NAL units from a bounded copy of their
 * bytes. The parsers check the unit type, then take the fields strictly in stream order, including
 * those they discard, since each field's position depends on the ones before it. A slice takes two
 * steps: its PPS id leads to the PPS and from there to the SPS, whose field widths
 * ParseH264SliceHead needs. Reading past the end only sets a flag, so it is tested before a result
 * is written, and a failed parse leaves *out or *ppsId untouched.
 */
#include "media/H264Syntax.h"

#include <vector>

namespace {

// Exp-Golomb bit reader over the payload of a NAL unit (after its header
// byte), emulation prevention bytes (00 00 03) taken out first. Reads past
// the end set the failure flag and give zeros.
class BitReader {
 public:
  // Copies at most maxBytes payload bytes, so a large slice costs no more than its header. 00 00
  // 03 01 becomes 00 00 01; the zero count restarts at the dropped 03, so another 03 goes only
  // after two new zeros.
  BitReader(const uint8_t* nal, size_t length, size_t maxBytes) {
    int zeros = 0;
    for (size_t i = 1; i < length && _rbsp.size() < maxBytes; ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      _rbsp.push_back(nal[i]);
    }
  }
  uint32_t bit() {
    if (_pos >= _rbsp.size() * 8) {
      _failed = true;
      return 0;
    }
    const uint32_t b = (_rbsp[_pos / 8] >> (7 - _pos % 8)) & 1u;
    ++_pos;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // ue(v); values beyond 32 bits fail.
  uint32_t ue() {
    // Counts the zeros before the first 1, then reads as many bits after it: 00101 has two zeros
    // and the suffix 01, so 4 - 1 + 1 = 4.
    int zeros = 0;
    while (bit() == 0) {
      // Past the end bit() gives 0 forever, so the flag has to end this loop. With 31 zeros the
      // largest value is 2^32 - 2, which still fits.
      if (_failed || ++zeros > 31) {
        _failed = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    // Codes alternate in sign: 1, 2, 3, 4 give 1, -1, 2, -2.
    return (k & 1u) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return _failed; }

 private:
  std::vector<uint8_t> _rbsp;
  size_t _pos = 0;
  bool _failed = false;
};

// False for a delta_scale outside -128..127 (a stream that is not H.264).
bool SkipScalingList(BitReader& r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    // Once next is 0 the list holds no more deltas and the remaining entries repeat last, so no
    // further bits may be read. A first delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
    if (next != 0) {
      const int32_t delta = r.se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

bool H264ProfileHasChromaInfo(int p) {
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 ||
         p == 118 || p == 128 || p == 138 || p == 139 || p == 134 || p == 135;
}

bool ParseH264Sps(const uint8_t* nal, size_t length, H264Sps* out) {
  if (nal == nullptr || length < 4 || (nal[0] & 0x1F) != 7) return false;
  BitReader r(nal, length, 4096);
  H264Sps s;
  s.profileIdc = static_cast<int>(r.bits(8));
  s.constraintFlags = static_cast<int>(r.bits(8));
  s.levelIdc = static_cast<int>(r.bits(8));
  const uint32_t id = r.ue();
  if (id > 31) return false;
  s.id = static_cast<int>(id);
  if (H264ProfileHasChromaInfo(s.profileIdc)) {
    const uint32_t chroma = r.ue();
    if (chroma > 3) return false;
    s.chromaFormatIdc = static_cast<int>(chroma);
    if (chroma == 3) s.separateColourPlane = r.bit() != 0;
    const uint32_t bdl = r.ue();
    const uint32_t bdc = r.ue();
    if (bdl > 6 || bdc > 6) return false;
    s.bitDepthLumaMinus8 = static_cast<int>(bdl);
    s.bitDepthChromaMinus8 = static_cast<int>(bdc);
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {  // seq_scaling_matrix_present_flag
      // The first six lists have 16 entries, the others 64. A list whose flag is 0 has no bits to
      // skip.
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0 && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  const uint32_t frameNum = r.ue();
  if (frameNum > 12) return false;
  // Gives 4 to 16, the bit width of frame_num in the slice header.
  s.log2MaxFrameNum = static_cast<int>(frameNum) + 4;
  const uint32_t pocType = r.ue();
  if (pocType > 2) return false;
  s.pocType = static_cast<int>(pocType);
  if (pocType == 0) {
    const uint32_t lsb = r.ue();
    if (lsb > 12) return false;
    s.log2MaxPocLsb = static_cast<int>(lsb) + 4;
  } else if (pocType == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    const uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  r.ue();   // pic_width_in_mbs_minus1
  r.ue();   // pic_height_in_map_units_minus1
  s.frameMbsOnly = r.bit() != 0;
  // Values read past the end are 0 and pass the range checks above, so a unit cut short has to be
  // caught here.
  if (r.failed()) return false;
  *out = s;
  return true;
}

bool ParseH264Pps(const uint8_t* nal, size_t length, H264Pps* out) {
  if (nal == nullptr || length < 2 || (nal[0] & 0x1F) != 8) return false;
  BitReader r(nal, length, 64);
  H264Pps p;
  const uint32_t id = r.ue();
  const uint32_t sps = r.ue();
  if (id > 255 || sps > 31) return false;
  p.id = static_cast<int>(id);
  p.spsId = static_cast<int>(sps);
  r.bit();  // entropy_coding_mode_flag
  // The last field needed; the rest of the PPS stays unread. Up to here it takes at most 63 + 63 +
  // 2 bits, well within the 64 bytes copied.
  p.bottomFieldPicOrderInFramePresent = r.bit() != 0;
  if (r.failed()) return false;
  *out = p;
  return true;
}

bool ParseH264SlicePpsId(const uint8_t* nal, size_t length, int* ppsId) {
  if (nal == nullptr || length < 2) return false;
  const int type = nal[0] & 0x1F;
  if (type != 1 && type != 5) return false;
  // Three codes of at most 63 bits make 189 bits, so 32 bytes are enough.
  BitReader r(nal, length, 32);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  const uint32_t id = r.ue();
  if (r.failed() || id > 255) return false;
  *ppsId = static_cast<int>(id);
  return true;
}

bool ParseH264SliceHead(const uint8_t* nal, size_t length, const H264Sps& sps,
                        H264SliceHead* out) {
  if (nal == nullptr || length < 2) return false;
  const int type = nal[0] & 0x1F;
  if (type != 1 && type != 5) return false;
  BitReader r(nal, length, 64);
  H264SliceHead h;
  h.nalType = type;
  // A header byte of 0x65 gives type 5 and nal_ref_idc 3.
  h.nalRefIdc = (nal[0] >> 5) & 3;
  r.ue();  // first_mb_in_slice
  h.sliceType = static_cast<int>(r.ue());
  h.ppsId = static_cast<int>(r.ue());
  // colour_plane_id, present only with separate colour planes; left unread, it would shift every
  // field after it.
  if (sps.separateColourPlane) r.bits(2);
  h.frameNum = static_cast<int>(r.bits(sps.log2MaxFrameNum));
  if (!sps.frameMbsOnly) {
    h.fieldPic = r.bit() != 0;
    if (h.fieldPic) h.bottomField = r.bit() != 0;
  }
  if (type == 5) r.ue();  // idr_pic_id
  // The width comes from the SPS, so an SPS other than the slice's own would give a wrong count
  // without any failure.
  if (sps.pocType == 0) h.pocLsb = static_cast<int>(r.bits(sps.log2MaxPocLsb));
  if (r.failed()) return false;
  *out = h;
  return true;
}
