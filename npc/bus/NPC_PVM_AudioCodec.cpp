/*
 * Converts 16-bit PCM to and from G.711 bytes and 4-bit IMA ADPCM codes. The G.711 routines treat
 * each sample alone, while ADPCM carries a prediction and a step index from sample to sample
 * through EncodeStep and DecodeStep. The ima_ pair stores both at the head of each block, so a
 * block decodes by itself; adpcm_coder and adpcm_decoder keep them in the caller's state, which
 * must start equal on both sides.
 */
#include "npc/bus/NPC_PVM_AudioCodec.h"

#include <algorithm>

namespace {

constexpr int kSegEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kSignBit = 0x80;
constexpr int kULawBias = 0x84;

// Returns the first segment whose upper end holds the value, or 8 when it lies above them all:
// 1000 is over 0x1FF but within 0x3FF, which gives 2.
int Segment(int value) {
  for (int i = 0; i < 8; ++i) {
    if (value <= kSegEnd[i]) return i;
  }
  return 8;
}

constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign bit: small differences shrink the step slowly, large ones
// widen it quickly.
constexpr int kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int ClampIndex(int index) { return std::clamp(index, 0, 88); }

// One IMA ADPCM step shared by every ADPCM routine: quantises the
// difference between sample and prediction into a 4-bit code and moves the
// prediction and the step index as the decoder will.
uint8_t EncodeStep(int sample, int& predicted, int& index) {
  int step = kStepTable[index];
  int diff = sample - predicted;
  uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  // Adds up the difference the decoder will rebuild, starting at an eighth of the step. With index
  // 8 (step 16), prediction 0 and sample 20, the code is 5, the prediction becomes 2 + 16 + 4 = 22
  // and the index 12.
  int vpdiff = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    vpdiff += step;
  }
  if (diff >= (step >> 1)) {
    code |= 2;
    diff -= step >> 1;
    vpdiff += step >> 1;
  }
  if (diff >= (step >> 2)) {
    code |= 1;
    vpdiff += step >> 2;
  }
  // The prediction follows the rebuilt value, not the sample, so coding errors do not pile up.
  // DecodeStep must keep the same arithmetic or the two sides drift apart.
  predicted = std::clamp((code & 8) ? predicted - vpdiff : predicted + vpdiff, -32768, 32767);
  index = ClampIndex(index + kIndexAdjust[code & 7]);
  return code;
}

int DecodeStep(uint8_t code, int& predicted, int& index) {
  int step = kStepTable[index];
  int vpdiff = step >> 3;
  if (code & 4) vpdiff += step;
  if (code & 2) vpdiff += step >> 1;
  if (code & 1) vpdiff += step >> 2;
  predicted = std::clamp((code & 8) ? predicted - vpdiff : predicted + vpdiff, -32768, 32767);
  index = ClampIndex(index + kIndexAdjust[code & 7]);
  return predicted;
}

}  // namespace

uint8_t linear2alaw(int16_t sample) {
  int value = sample;
  int mask;
  if (value >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    // Negative samples are shifted by 8 before quantising; -1..-7 would go
    // below zero and land in the wrong code, so they take the smallest
    // negative code as the standard encoder does.
    value = std::max(-value - 8, 0);
  }
  int seg = Segment(value);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  int aval = seg << kSegShift;
  // Segments 0 and 1 share a step of 16, hence the same shift. Sample 1000 gives segment 2 and
  // mantissa 15, so 0x2F, and 0xFA after the mask.
  aval |= (seg < 2 ? value >> 4 : value >> (seg + 3)) & kQuantMask;
  return uint8_t(aval ^ mask);
}

uint8_t linear2alaw_mag(int16_t sample) {
  int mag = sample < 0 ? -int(sample) : int(sample);  // -32768 gives 32768
  // 32768 has none of the bits 8 to 14 set and would end up in segment 0 without this limit.
  if (mag >= 32636) mag = 32635;
  int seg = 0;
  if (mag & 0x4000) {
    seg = 7;
  } else {
    for (int bit = 13; bit >= 8; --bit) {
      if (mag & (1 << bit)) {
        seg = bit - 7;
        break;
      }
    }
  }
  // Negative samples are not shifted by 8 here, so results can differ from linear2alaw: -20 gives
  // 0x54 here and 0x55 there.
  const int mant = seg == 0 ? (mag >> 4) & 0xF : (mag >> (seg + 3)) & 0xF;
  return uint8_t(((sample < 0 ? 0x80 : 0) | seg << 4 | mant) ^ 0xD5);
}

int16_t alaw2linear(uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & kQuantMask) << 4;
  int seg = (a & kSegMask) >> kSegShift;
  switch (seg) {
    case 0:
      t += 8;
      break;
    case 1:
      t += 0x108;
      break;
    default:
      // 0x100 restores the leading bit dropped by the encoder, and 8 puts the result mid-step.
      // Code 0xFA becomes (240 + 264) << 1 = 1008.
      t += 0x108;
      t <<= seg - 1;
  }
  return int16_t((a & kSignBit) ? t : -t);
}

uint8_t linear2ulaw(int16_t sample) {
  int value = sample;
  int mask;
  if (value < 0) {
    value = kULawBias - value;
    mask = 0x7F;
  } else {
    value += kULawBias;
    mask = 0xFF;
  }
  int seg = Segment(value);
  // Reached by positive samples above 32635, whose biased value exceeds 0x7FFF; they take 0x80.
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  // Sample 1000 is biased to 1132, segment 3, mantissa 1: 0x31, inverted to 0xCE. ulaw2linear
  // turns that into 988.
  int uval = (seg << kSegShift) | ((value >> (seg + 3)) & kQuantMask);
  return uint8_t(uval ^ mask);
}

int16_t ulaw2linear(uint8_t code) {
  int u = ~code & 0xFF;
  int t = ((u & kQuantMask) << 3) + kULawBias;
  t <<= (u & kSegMask) >> kSegShift;
  return int16_t((u & kSignBit) ? kULawBias - t : t - kULawBias);
}

int g711a_encode(uint8_t* out, const int16_t* samples, int n) {
  if (!out || !samples || n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    int16_t s = samples[i];
    out[i] = linear2alaw(s);
  }
  return n;
}

int g711u_encode(uint8_t* out, const int16_t* samples, int n) {
  if (!out || !samples || n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    int16_t s = samples[i];
    out[i] = linear2ulaw(s);
  }
  return n;
}

int g711a_decode(int16_t* samples, const uint8_t* in, int n) {
  if (!samples || !in || n <= 0) return 0;
  // Running backwards allows in and samples to start at the same address: each 16-bit write covers
  // only bytes already read.
  for (int i = n - 1; i >= 0; --i) {
    uint8_t c = in[i];
    samples[i] = alaw2linear(c);
  }
  return 2 * n;
}

int g711u_decode(int16_t* samples, const uint8_t* in, int n) {
  if (!samples || !in || n <= 0) return 0;
  for (int i = n - 1; i >= 0; --i) {
    uint8_t c = in[i];
    samples[i] = ulaw2linear(c);
  }
  return 2 * n;
}

int alaw_dec(uint8_t code) {
  int e = 7 - ((code >> 4) & 7);
  // The code's bits are stored inverted. Results run from -8032 for 0x00 to 8031 for 0x80.
  int m = 15 - (code & 15);
  int v = ((2 * m + 33) << e) - 33;
  return (code & 0x80) ? v : -v - 1;
}

uint8_t alaw_compress(int sample) {
  int a = sample >= 0 ? (sample >> 2) + 33 : ((~sample) >> 2) + 33;
  // The cap keeps s at 8 or below, so the segment 8 - s cannot turn negative.
  if (a > 0x1FFF) a = 0x1FFF;
  int s = 1;
  for (int i = a >> 6; i != 0; i >>= 1) ++s;
  int code = ((8 - s) << 4) | (15 - ((a >> s) & 15));
  if (sample >= 0) code |= 0x80;
  return uint8_t(code);
}

uint64_t ima_adpcm_encoder(int expandMuLaw, int eightBitInput, adpcm_hdr* state, const void* in,
                           uint8_t* out, int n, int stride) {
  if (!state || !in || !out || n < 1 || stride < 1) return 0;
  auto sampleAt = [&](int i) -> int {
    size_t pos = size_t(i) * size_t(stride);
    if (eightBitInput) {
      uint8_t b = static_cast<const uint8_t*>(in)[pos];
      return expandMuLaw ? alaw_dec(b) : int(int8_t(b)) * 256;
    }
    return static_cast<const int16_t*>(in)[pos];
  };
  int index = ClampIndex(state->index);
  // The first sample is stored whole in the block head and seeds the prediction, so only n - 1
  // codes follow.
  int predicted = std::clamp(sampleAt(0), -32768, 32767);
  out[0] = uint8_t(predicted & 0xFF);
  out[1] = uint8_t((predicted >> 8) & 0xFF);
  out[2] = uint8_t(index);
  out[3] = 0;
  uint8_t* codes = out + 4;
  for (int i = 1; i < n; ++i) {
    uint8_t code = EncodeStep(sampleAt(i), predicted, index);
    int k = i - 1;
    if ((k & 1) == 0) {
      // The low nibble comes first; this plain assignment also clears the high one for the OR
      // below.
      codes[k / 2] = code;
    } else {
      codes[k / 2] = uint8_t(codes[k / 2] | (code << 4));
    }
  }
  state->index = index;
  // n - 1 codes fill n / 2 bytes: 505 samples give 4 + 252 = 256. The returned value carries the
  // index in its upper half and this length in its lower.
  uint32_t length = uint32_t(4 + n / 2);
  return (uint64_t(uint32_t(index)) << 32) | length;
}

int ima_adpcm_decoder(int compressMuLaw, const uint8_t* block, int16_t* out, int n, int step) {
  if (!block || !out || n < 1 || step < 1) return 0;
  // The cast to int16_t restores the sign: bytes 0xFF 0xFF give -1.
  int predicted = int16_t(uint16_t(block[0] | (block[1] << 8)));
  int index = ClampIndex(block[2]);
  const uint8_t* codes = block + 4;
  auto put = [&](int i, int sample) {
    int16_t value = int16_t(sample);
    if (compressMuLaw) {
      uint8_t c = alaw_compress(sample);
      value = int16_t(uint16_t((c << 8) | c));
    }
    size_t pos = size_t(i) * size_t(step);
    out[pos] = value;
    // With a step of 2 or more the sample is doubled into the next slot, so out needs n * step
    // entries.
    if (step > 1) out[pos + 1] = value;
  };
  put(0, predicted);
  for (int i = 1; i < n; ++i) {
    int k = i - 1;
    uint8_t byte = codes[k / 2];
    uint8_t code = (k & 1) ? uint8_t(byte >> 4) : uint8_t(byte & 0x0F);
    put(i, DecodeStep(code, predicted, index));
  }
  return n;
}

void adpcm_coder(const int16_t* samples, uint8_t* out, int n, adpcm_state_t* state) {
  if (!samples || !out || !state || n <= 0) return;
  int predicted = state->valprev;
  int index = ClampIndex(state->index);
  for (int i = 0; i < n; ++i) {
    uint8_t code = EncodeStep(samples[i], predicted, index);
    if ((i & 1) == 0) {
      // High nibble first, the reverse of the ima_ blocks. An odd n leaves a zero low nibble, so a
      // stream split over several calls needs an even n in all but the last.
      out[i / 2] = uint8_t(code << 4);
    } else {
      out[i / 2] = uint8_t(out[i / 2] | code);
    }
  }
  state->valprev = int16_t(predicted);
  state->index = int8_t(index);
}

void adpcm_decoder(const uint8_t* in, int16_t* samples, int n, adpcm_state_t* state) {
  if (!in || !samples || !state || n <= 0) return;
  int predicted = state->valprev;
  int index = ClampIndex(state->index);
  for (int i = 0; i < n; ++i) {
    uint8_t byte = in[i / 2];
    uint8_t code = (i & 1) ? uint8_t(byte & 0x0F) : uint8_t(byte >> 4);
    samples[i] = int16_t(DecodeStep(code, predicted, index));
  }
  // Saved so that the next call continues where this one stopped.
  state->valprev = int16_t(predicted);
  state->index = int8_t(index);
}
