/*
 * Converts bytes to Base64 text and back. The encoder does not know the size of its output buffer,
 * so the caller sizes it with Base64encode_len first. The decoder measures the leading alphabet
 * run and works out the exact byte count before it writes, which lets it refuse a buffer that is
 * too small; Base64decode adds the closing NUL to that.
 */
#include "npc/runtime/NPC_TOOLS_Base64.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet character, 64 for anything else.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    // Everything starts as 64 and only alphabet characters are overwritten. NUL stays 64, so
    // AlphabetRun stops at the end of a terminated string.
    for (int i = 0; i < 256; ++i) v[i] = 64;
    for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = uint8_t(i);
  }
};
constexpr DecodeTable kDecode;

size_t AlphabetRun(const char* text) {
  size_t n = 0;
  while (kDecode.v[uint8_t(text[n])] < 64) ++n;
  return n;
}

}  // namespace

int Base64encode_len(int n) {
  if (n < 0) return 0;
  // For n = 4 this is 6 / 3 * 4 + 1 = 9: eight characters and the NUL.
  return int((int64_t(n) + 2) / 3 * 4 + 1);
}

int Base64encode(char* out, const char* data, int n) {
  if (!out || (!data && n > 0) || n < 0) return 0;
  const auto* in = reinterpret_cast<const uint8_t*>(data);
  char* p = out;
  int i = 0;
  for (; i + 2 < n; i += 3) {
    *p++ = kAlphabet[in[i] >> 2];
    *p++ = kAlphabet[((in[i] & 0x3) << 4) | (in[i + 1] >> 4)];
    *p++ = kAlphabet[((in[i + 1] & 0xF) << 2) | (in[i + 2] >> 6)];
    *p++ = kAlphabet[in[i + 2] & 0x3F];
  }
  // One byte left gives two characters and "==", so 0x4D becomes "TQ=="; two bytes left give three
  // characters and "=".
  if (i < n) {
    *p++ = kAlphabet[in[i] >> 2];
    if (i == n - 1) {
      *p++ = kAlphabet[(in[i] & 0x3) << 4];
      *p++ = '=';
    } else {
      *p++ = kAlphabet[((in[i] & 0x3) << 4) | (in[i + 1] >> 4)];
      *p++ = kAlphabet[(in[i + 1] & 0xF) << 2];
    }
    *p++ = '=';
  }
  *p++ = '\0';
  return int(p - out);
}

int Base64decode_len(const char* text) {
  if (!text) return 0;
  const size_t n = AlphabetRun(text);
  return int((n + 3) / 4 * 3 + 1);
}

int npc::Base64DecodeBytes(unsigned char* out, int outSize, const char* text) {
  if (!out || !text || outSize < 0) return -1;
  const size_t run = AlphabetRun(text);
  // Six characters give 3 + 1 = 4 bytes; a single leftover character carries only six bits and
  // gives none.
  const size_t bytes = run / 4 * 3 + (run % 4 ? run % 4 - 1 : 0);
  if (bytes > size_t(outSize)) return -1;
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  unsigned char* p = out;
  size_t i = 0;
  for (; i + 4 <= run; i += 4) {
    const uint32_t v = (uint32_t(kDecode.v[in[i]]) << 18) | (uint32_t(kDecode.v[in[i + 1]]) << 12) |
                       (uint32_t(kDecode.v[in[i + 2]]) << 6) | kDecode.v[in[i + 3]];
    *p++ = uint8_t(v >> 16);
    *p++ = uint8_t(v >> 8);
    *p++ = uint8_t(v);
  }
  const size_t rest = run - i;
  if (rest >= 2) *p++ = uint8_t((kDecode.v[in[i]] << 2) | (kDecode.v[in[i + 1]] >> 4));
  if (rest >= 3) *p++ = uint8_t((kDecode.v[in[i + 1]] << 4) | (kDecode.v[in[i + 2]] >> 2));
  return int(p - out);
}

int Base64decode(char* out, int outSize, const char* text) {
  if (!out || !text || outSize < 1) return -1;
  const int n = npc::Base64DecodeBytes(reinterpret_cast<unsigned char*>(out), outSize - 1, text);
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}
