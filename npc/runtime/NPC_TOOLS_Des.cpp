/*
 * Enciphers and deciphers byte buffers with DES, one 8-byte block at a time and with no chaining
 * between blocks. Run expands the key through SetKey and SetSubKey, then passes the blocks through
 * DES, which holds one bit per bool and calls F_func and S_func in its 16 rounds. The bit scratch
 * lives in the object, so one CDes must not serve two threads at once. The free functions at the
 * end add a process-wide key, guarded by a mutex and copied before use.
 */
#include "npc/runtime/NPC_TOOLS_Des.h"

#include <cstring>
#include <mutex>

namespace {

// Standard DES tables; entries are 1-based bit numbers.
constexpr NPC_BYTE kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Undoes kIP: kIP takes input bit 58 first, and entry 58 here is 1, which puts it back.
constexpr NPC_BYTE kIPR[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                               38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                               36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                               34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Repeats the edge bits of each 4-bit group so that 32 bits fill eight 6-bit S-box inputs; the
// first is bits 32, 1, 2, 3, 4, 5.
constexpr NPC_BYTE kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr NPC_BYTE kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Leaves out bits 8, 16 and so on up to 64. Under ByteToBit's numbering these are the top bits of
// the key bytes, which therefore do not affect the result.
constexpr NPC_BYTE kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries draw on the first 28-bit half and the last 24 on the second, so the halves
// stay separate in the round keys.
constexpr NPC_BYTE kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                               23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                               41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                               44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both key halves are back at their starting position after round 16.
constexpr NPC_BYTE kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr NPC_BYTE kSBox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr char kDefaultDesEncryptKey[] = "TipBWQRJLFXU";

std::mutex& KeyMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared text, so a caller must hold KeyMutex for as long as it uses
// it.
std::string& KeySetting() {
  static std::string key = kDefaultDesEncryptKey;
  return key;
}

}  // namespace

// Byte 0x01 sets out[0] and byte 0x80 sets out[7]. The numbering is the same in both forms; m_form
// affects only the S-box output order and the exchange of halves.
void CDes::ByteToBit(bool* out, const NPC_BYTE* in, int bits) {
  for (int i = 0; i < bits; ++i) out[i] = (in[i >> 3] >> (i & 7)) & 1;
}

void CDes::BitToByte(NPC_BYTE* out, const bool* in, int bits) {
  // The bits are ORed in below, so the bytes must start at zero.
  std::memset(out, 0, size_t(bits + 7) / 8);
  for (int i = 0; i < bits; ++i) out[i >> 3] = NPC_BYTE(out[i >> 3] | (in[i] << (i & 7)));
}

// Collecting into tmp first lets out and in be the same array, as most callers need. The table may
// have at most 64 entries.
void CDes::Transform(bool* out, const bool* in, const NPC_BYTE* table, int length) {
  bool tmp[64];
  for (int i = 0; i < length; ++i) tmp[i] = in[table[i] - 1];
  std::memcpy(out, tmp, size_t(length) * sizeof(bool));
}

void CDes::Xor(bool* inA, const bool* inB, int length) {
  for (int i = 0; i < length; ++i) inA[i] = inA[i] != inB[i];
}

// loop must not exceed length, nor length 28; the leading bits are saved because the overlapping
// move overwrites them.
void CDes::RotateL(bool* in, int length, int loop) {
  bool tmp[28];
  std::memcpy(tmp, in, size_t(loop) * sizeof(bool));
  std::memmove(in, in + loop, size_t(length - loop) * sizeof(bool));
  std::memcpy(in + length - loop, tmp, size_t(loop) * sizeof(bool));
}

void CDes::SetSubKey(SubKeys* subKey, const NPC_BYTE key[8]) {
  bool k[64];
  bool* kl = &k[0];
  bool* kr = &k[28];
  ByteToBit(k, key, 64);
  // After this step k holds 56 bits: kl covers the first 28 and kr the next 28.
  Transform(k, k, kPC1, 56);
  for (int i = 0; i < 16; ++i) {
    // The rotations accumulate from round to round, so the round keys have to be made in ascending
    // order.
    RotateL(kl, 28, kShifts[i]);
    RotateL(kr, 28, kShifts[i]);
    Transform((*subKey)[i], k, kPC2, 48);
  }
}

void CDes::SetKey(const NPC_BYTE* key, NPC_INT keyLength) {
  // Clearing first zero-pads a short key and keeps bytes of an earlier, longer key out of this
  // one.
  std::memset(m_key, 0, sizeof m_key);
  const NPC_INT n = keyLength < 0 ? 0 : (keyLength > 16 ? 16 : keyLength);
  if (key && n) std::memcpy(m_key, key, size_t(n));
  // Decided by the length as given, while at most 16 bytes are used. A 10-byte key has a second
  // half of two key bytes and six zeros.
  m_is3Des = keyLength > 8;
  SetSubKey(&m_subKey[0], &m_key[0]);
  if (m_is3Des) SetSubKey(&m_subKey[1], &m_key[8]);
}

void CDes::S_func(bool out[32], const bool in[48]) const {
  for (int i = 0; i < 8; ++i, in += 6, out += 4) {
    // The outer two bits choose the row and the inner four the column. Bits 0 1 1 0 1 1 give row
    // 1, column 13, which in the first box is 5: written 1 0 1 0 in the device form and 0 1 0 1 in
    // the textbook form.
    const int row = (in[0] << 1) + in[5];
    const int col = (in[1] << 3) + (in[2] << 2) + (in[3] << 1) + in[4];
    const NPC_BYTE v = kSBox[i][row][col];
    for (int b = 0; b < 4; ++b)
      out[b] = m_form == Form::Device ? (v >> b) & 1 : (v >> (3 - b)) & 1;
  }
}

// Replaces the 32 bits of in with the round function's result. DES therefore saves the half before
// calling it.
void CDes::F_func(bool in[32], const bool ki[48]) {
  bool* mr = m_tmp;  // 48 expanded bits
  Transform(mr, in, kE, 48);
  Xor(mr, ki, 48);
  S_func(in, mr);
  Transform(in, in, kP, 32);
}

// Transforms one block with round keys already made by SetSubKey. The input is unpacked into
// m_block before out is written, so both may be the same buffer.
void CDes::DES(NPC_BYTE out[8], const NPC_BYTE in[8], const SubKeys& subKey, bool decipher) {
  bool* li = &m_block[0];
  bool* ri = &m_block[32];
  bool tmp[32];
  ByteToBit(m_block, in, 64);
  Transform(m_block, m_block, kIP, 64);
  if (m_form == Form::Fips && decipher) {
    // Textbook deciphering: the halves of the enciphered block arrive swapped.
    std::memcpy(tmp, li, sizeof tmp);
    std::memcpy(li, ri, sizeof tmp);
    std::memcpy(ri, tmp, sizeof tmp);
  }
  if (!decipher) {
    for (int i = 0; i < 16; ++i) {
      // The old right half becomes the new left half, so it is kept before F_func overwrites it.
      std::memcpy(tmp, ri, sizeof tmp);
      F_func(ri, subKey[i]);
      Xor(ri, li, 32);
      std::memcpy(li, tmp, sizeof tmp);
    }
  } else {
    // Mirrors the enciphering round with the halves in exchanged roles and the keys from last to
    // first, so each pass undoes one round.
    for (int i = 15; i >= 0; --i) {
      std::memcpy(tmp, li, sizeof tmp);
      F_func(li, subKey[i]);
      Xor(li, ri, 32);
      std::memcpy(ri, tmp, sizeof tmp);
    }
  }
  if (m_form == Form::Fips && !decipher) {
    std::memcpy(tmp, li, sizeof tmp);
    std::memcpy(li, ri, sizeof tmp);
    std::memcpy(ri, tmp, sizeof tmp);
  }
  Transform(m_block, m_block, kIPR, 64);
  BitToByte(out, m_block, 64);
}

bool CDes::Run(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
               NPC_INT keyLength, bool decipher, NPC_INT* outLength) {
  // The upper limit keeps length + 7 from overflowing; on refusal neither out nor outLength is
  // touched.
  if (!out || !in || !key || length <= 0 || length > 0x7FFFFFF0) return false;
  SetKey(key, keyLength);
  // 13 bytes give 16, so two blocks are written and the second carries three zero bytes.
  const NPC_INT rounded = (length + 7) & ~7;
  for (NPC_INT pos = 0; pos < rounded; pos += 8) {
    NPC_BYTE block[8] = {};
    const NPC_INT n = length - pos < 8 ? length - pos : 8;
    std::memcpy(block, in + pos, size_t(n));
    if (m_is3Des) {
      // The middle pass runs in the opposite direction with the second key. Deciphering flips all
      // three directions, and as the outer keys are equal the same order undoes the enciphering.
      DES(block, block, m_subKey[0], decipher);
      DES(block, block, m_subKey[1], !decipher);
      DES(block, block, m_subKey[0], decipher);
    } else {
      DES(block, block, m_subKey[0], decipher);
    }
    std::memcpy(out + pos, block, 8);
  }
  if (outLength) *outLength = rounded;
  return true;
}

NPC_BOOL CDes::Encryption(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
                          NPC_INT keyLength, NPC_INT* outLength) {
  return Run(out, in, length, key, keyLength, false, outLength) ? NPC_TRUE : NPC_FALSE;
}

// The padding leaves no mark in the data, so a caller that needs the exact original length has to
// keep it separately.
NPC_BOOL CDes::Decryption(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, const NPC_BYTE* key,
                          NPC_INT keyLength) {
  return Run(out, in, length, key, keyLength, true, nullptr) ? NPC_TRUE : NPC_FALSE;
}

void DesEncryptSetKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(KeyMutex());
  KeySetting() = key.empty() ? std::string(kDefaultDesEncryptKey) : key;
}

std::string DesEncryptGetKey() {
  std::lock_guard<std::mutex> lock(KeyMutex());
  return KeySetting();
}

// Works on its own copy of the key and its own CDes, so concurrent calls share only the brief
// lock, and a key change affects later calls only.
NPC_BOOL DesEncrypt(NPC_BYTE* out, const NPC_BYTE* in, NPC_INT length, NPC_INT* outLength) {
  const std::string key = DesEncryptGetKey();
  CDes des;
  return des.Encryption(out, in, length, reinterpret_cast<const NPC_BYTE*>(key.data()),
                        NPC_INT(key.size()), outLength);
}
