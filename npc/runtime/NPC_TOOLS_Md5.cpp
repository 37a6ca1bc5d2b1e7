/*
 * Hashes bytes with MD5 and turns the digests into text. A context passes through MD5Init, then
 * MD5Update for each piece of input, then MD5Final. MD5Update keeps the bytes that do not yet fill
 * a 64-byte block in the context and passes full blocks to MD5Transform, which folds them into the
 * state. MDString runs this sequence on a local context, and the string functions build on it;
 * MD5_enc drives a context itself because its input comes in three pieces. MD5Final leaves the
 * context zeroed, so reusing one needs MD5Init again.
 */
#include "npc/runtime/NPC_TOOLS_Md5.h"

#include <cstring>
#include <string>

namespace {

// The 63 bytes without an initializer are zero. MD5Final takes between 1 and 64 bytes from here,
// so the array must not get shorter.
constexpr unsigned char kPadding[64] = {0x80};

// The fixed tail of MD5_enc.
constexpr unsigned char kEncTail[16] = {0x5a, 0x13, 0xc7, 0x90, 0x2e, 0x6b, 0xf1, 0x48,
                                        0x0d, 0xa4, 0x39, 0x86, 0xe2, 0x57, 0x1c, 0xbf};

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined. The steps below
// use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Le32(const unsigned char* p) {
  // Building the word byte by byte makes the result independent of the machine's byte order and of
  // the alignment of p. The casts come before the shifts so that a high p[3] is not shifted into
  // the sign bit of an int.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Expands to two statements, so it cannot be the body of an if without braces. Only a changes; the
// other three registers are read.
#define NPC_MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + uint32_t(ac); \
  (a) = Rotl((a), (s)) + (b)

// Bitwise choice without a branch: where a bit of x is 1 the result takes y, where it is 0 it
// takes z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: x where z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

void HexOf(const unsigned char digest[16], char* out) {
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = int2hex(digest[i] >> 4);
    // int2hex masks off the high half itself, so the byte 0xa7 gives 'a' from the line above and
    // '7' here.
    out[2 * i + 1] = int2hex(digest[i]);
  }
  out[32] = '\0';
}

}  // namespace

void MD5Init(MD5_CTX* context) {
  if (!context) return;
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The registers are renamed from step to step instead of being moved: a, d, c, b take turns as
  // the one updated. Each step reads the results of those before it, so the order is fixed. This
  // round takes the words in order.
  NPC_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  NPC_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  NPC_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  NPC_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  NPC_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  NPC_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  NPC_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  NPC_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  NPC_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  NPC_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  NPC_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  NPC_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  NPC_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  NPC_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  NPC_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  NPC_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Second round: the word index starts at 1 and advances by 5 modulo 16, giving 1, 6, 11, 0 and
  // so on.
  NPC_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  NPC_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  NPC_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  NPC_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  NPC_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  NPC_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  NPC_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  NPC_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  NPC_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  NPC_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  NPC_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  NPC_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  NPC_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  NPC_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  NPC_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  NPC_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Third round: the index starts at 5 and advances by 3 modulo 16.
  NPC_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  NPC_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  NPC_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  NPC_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  NPC_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  NPC_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  NPC_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  NPC_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  NPC_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  NPC_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  NPC_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  NPC_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  NPC_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  NPC_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  NPC_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  NPC_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Fourth round: the index starts at 0 and advances by 7 modulo 16.
  NPC_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  NPC_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  NPC_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  NPC_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  NPC_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  NPC_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  NPC_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  NPC_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  NPC_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  NPC_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  NPC_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  NPC_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  NPC_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  NPC_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  NPC_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  NPC_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // The block's result is added to the incoming state, not stored over it, which chains each block
  // to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef NPC_MD5_STEP

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen) {
  if (!context || (!input && inputLen)) return;
  // Bytes already waiting in the buffer. After 100 bytes the count is 800 bits, and 800 / 8 modulo
  // 64 is 36.
  unsigned int index = (context->count[0] >> 3) & 0x3F;
  const uint32_t bits = uint32_t(inputLen) << 3;
  // An unsigned sum smaller than one of its addends has wrapped, so a carry goes to the high word.
  if ((context->count[0] += bits) < bits) context->count[1]++;
  // Adds the three top bits that the shift by 3 pushed out of the low word.
  context->count[1] += uint32_t(inputLen) >> 29;

  const unsigned int partLen = 64 - index;
  unsigned int i = 0;
  // With 36 bytes waiting and 100 arriving, 28 complete the buffer, bytes 28 to 91 are hashed
  // straight from the input, and the last 8 are stored at the start of the buffer.
  if (inputLen >= partLen) {
    std::memcpy(&context->buffer[index], input, partLen);
    MD5Transform(context->state, context->buffer);
    for (i = partLen; i + 63 < inputLen; i += 64) MD5Transform(context->state, &input[i]);
    index = 0;
  }
  if (inputLen > i) std::memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  if (!context) return;
  unsigned char bits[8];
  // The length is saved before padding, since MD5Update counts the padding bytes as well.
  PutLe32(bits, context->count[0]);
  PutLe32(bits + 4, context->count[1]);
  const unsigned int index = (context->count[0] >> 3) & 0x3f;
  // Pads to 56 modulo 64, leaving room for the 8 length bytes. An index of 3 needs 53 bytes; an
  // index of 60 no longer has room in its block and takes 60, ending at 120.
  const unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, kPadding, padLen);
  MD5Update(context, bits, 8);
  if (digest)
    for (int i = 0; i < 4; ++i) PutLe32(digest + 4 * i, context->state[i]);
  std::memset(context, 0, sizeof *context);
}

void MDString(const char* data, unsigned int length, unsigned char digest[16]) {
  MD5_CTX context;
  MD5Init(&context);
  // Null data makes length irrelevant: the digest is that of empty input.
  if (data) MD5Update(&context, reinterpret_cast<const unsigned char*>(data), length);
  MD5Final(digest, &context);
}

char int2hex(int value) { return "0123456789abcdef"[value & 0xF]; }

void CvtHex(const unsigned char digest[16], char* out) {
  if (!digest || !out) return;
  HexOf(digest, out);
}

void NPC_TOOLS_MD5_EncodeString(char* out, const char* text) {
  if (!out) return;
  unsigned char digest[16];
  MDString(text, text ? unsigned(std::strlen(text)) : 0u, digest);
  HexOf(digest, out);
}

void md5_packages_string(char* out, const char* text) {
  if (!out) return;
  unsigned char digest[16];
  MDString(text, text ? unsigned(std::strlen(text)) : 0u, digest);
  CvtHex(digest, out);
}

void NPC_TOOLS_MD5_MD5Encrypt(char* out, const char* text) {
  if (!out) return;
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char d[16];
  MDString(text, text ? unsigned(std::strlen(text)) : 0u, d);
  // The sum is at most 510 and is taken before the modulo. Two bytes of 0xff give 510 % 62 = 14,
  // which is 'E'.
  for (int i = 0; i < 8; ++i) out[i] = kAlphabet[(unsigned(d[2 * i]) + d[2 * i + 1]) % 62];
}

int MD5_enc(unsigned char id, const unsigned char* data, int length, unsigned char digest[16]) {
  if (!digest) return 0;
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, &id, 1);
  // A length of 300 hashes 44 bytes of data, and 256 hashes none of it.
  const unsigned n = unsigned(length) % 256;
  if (data && n) MD5Update(&context, data, n);
  MD5Update(&context, kEncTail, sizeof kEncTail);
  MD5Final(digest, &context);
  return 16;
}

int MD5_Dorvensa(const char* a, int aLength, const char* b, int bLength, const char* middle,
                 char* out) {
  if (!out) return 0;
  unsigned char digest[16];
  char hex[33];
  MDString(a, a && aLength > 0 ? unsigned(aLength) : 0u, digest);
  HexOf(digest, hex);
  std::string text(hex);
  text += ':';
  if (middle) text += middle;
  text += ':';
  // digest and hex can be reused here because text already holds its own copy of the first hash.
  MDString(b, b && bLength > 0 ? unsigned(bLength) : 0u, digest);
  HexOf(digest, hex);
  text += hex;
  // 98 is 32 + 1 + 32 + 1 + 32. A longer middle costs the end of the second hash: with 40
  // characters, 24 of its 32 remain.
  const size_t n = text.size() < 98 ? text.size() : 98;
  MDString(text.data(), unsigned(n), digest);
  HexOf(digest, out);
  return 32;
}
