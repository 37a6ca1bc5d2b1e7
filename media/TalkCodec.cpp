/*
 * Wraps sample conversions in buffer calls that check their pointers first; the only state carried
 * from one call to the next is the caller's ADPCM state.
 */
#include "media/TalkCodec.h"

#include <cstring>

int g711a_Encode(const uint8_t* pcm, uint8_t* out, int byteCount, int* outCount) {
  if (pcm == nullptr || out == nullptr) return 0;
  // An odd last byte is ignored: 5 bytes give 2 samples. A negative count gives 0 samples and
  // still returns 1.
  const int n = byteCount > 0 ? byteCount / 2 : 0;
  for (int i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, pcm + 2 * i, 2);  // native order, as captured
    out[i] = linear2alaw_mag(s);
  }
  if (outCount != nullptr) *outCount = n;
  return 1;
}

int g711a_Decode(const uint8_t* alaw, uint8_t* out, int byteCount, int* outCount) {
  if (alaw == nullptr || out == nullptr) return 0;
  const int n = byteCount > 0 ? byteCount : 0;
  for (int i = 0; i < n; ++i) {
    const int16_t s = alaw2linear(alaw[i]);
    // The output needs a buffer of its own: in place, the first sample would overwrite alaw[1]
    // before it is read.
    std::memcpy(out + 2 * i, &s, 2);
  }
  if (outCount != nullptr) *outCount = 2 * n;
  return 1;
}

uint8_t alaw2ulaw(uint8_t code) { return linear2ulaw(alaw2linear(code)); }
uint8_t ulaw2alaw(uint8_t code) { return linear2alaw_mag(ulaw2linear(code)); }

int EncoderFrame(const int16_t* samples, uint8_t* out, int sampleCount, adpcm_state_t* state) {
  if (samples == nullptr || out == nullptr || state == nullptr || sampleCount <= 0) return 0;
  adpcm_coder(samples, out, sampleCount, state);
  return (sampleCount + 1) / 2;
}

int DecoderFrame(const uint8_t* in, int16_t* out, int byteCount, adpcm_state_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || byteCount <= 0) return 0;
  // The count passed is in samples, so 5 samples encoded into 3 bytes come back as 6.
  adpcm_decoder(in, out, 2 * byteCount, state);
  return 2 * byteCount;
}
