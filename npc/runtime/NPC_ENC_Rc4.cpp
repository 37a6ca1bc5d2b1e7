/*
 * Codes bytes with RC4 and carries the result as Base64 text. Encryption runs RC4 over a copy of
 * the input and then encodes it; decryption decodes into the caller's buffer and runs RC4 there in
 * place. The byte and text variants end in the same helper, which sets up a new permutation for
 * each call. No state outlives a call, so data coded in one call has to be decoded from its first
 * byte.
 */
#include "npc/runtime/NPC_ENC_Rc4.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "npc/runtime/NPC_TOOLS_Base64.h"

// Starts from the identity permutation and shuffles it with the key, which repeats when short:
// with a 5-byte key, step 7 uses key[2].
void rc4_init(rc4_state* state, const unsigned char* key, int keyLength) {
  if (!state) return;
  for (int i = 0; i < 256; ++i) state->perm[i] = uint8_t(i);
  if (!key || keyLength <= 0) return;
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + state->perm[i] + key[i % keyLength]) & 0xFF;
    std::swap(state->perm[i], state->perm[j]);
  }
}

// Changes the permutation as it runs, so undoing it takes a state newly set up with the same key.
// A length of 0 or less leaves the data as it is.
void rc4_crypt(rc4_state* state, unsigned char* data, int length) {
  if (!state || !data) return;
  unsigned x = 0, y = 0;
  for (int k = 0; k < length; ++k) {
    x = (x + 1) & 0xFF;
    y = (y + state->perm[x]) & 0xFF;
    std::swap(state->perm[x], state->perm[y]);
    data[k] ^= state->perm[(state->perm[x] + state->perm[y]) & 0xFF];
  }
}

namespace {

// The cut changes no result: the schedule has 256 steps and reads no key byte beyond index 255.
int KeyLen(int keyLength) { return keyLength > 256 ? 256 : keyLength; }

// Null data passes when length is 0, so empty input counts as success; an empty key does not.
bool Rc4(const void* key, int keyLength, unsigned char* data, int length) {
  if (!key || keyLength <= 0 || (!data && length > 0)) return false;
  rc4_state state;
  rc4_init(&state, static_cast<const unsigned char*>(key), KeyLen(keyLength));
  rc4_crypt(&state, data, length);
  return true;
}

}  // namespace

NPC_BOOL NPC_F_ENC_RC4_ByteEncrypt(const unsigned char* key, int keyLength, unsigned char* data,
                                   int length) {
  return Rc4(key, keyLength, data, length) ? NPC_TRUE : NPC_FALSE;
}

NPC_BOOL NPC_F_ENC_RC4_ByteDecryption(const unsigned char* key, int keyLength,
                                      unsigned char* data, int length) {
  return NPC_F_ENC_RC4_ByteEncrypt(key, keyLength, data, length);
}

NPC_BOOL NPC_F_ENC_ByteEncrypt(const char* key, int keyLength, const unsigned char* data, int n,
                               char* out) {
  if (!out || n < 0 || (!data && n > 0)) return NPC_FALSE;
  try {
    // RC4 works in place, so the copy keeps the caller's data unchanged.
    std::vector<unsigned char> copy(data, data + n);
    if (!Rc4(key, keyLength, copy.data(), n)) return NPC_FALSE;
    Base64encode(out, reinterpret_cast<const char*>(copy.data()), n);
    return NPC_TRUE;
  } catch (const std::bad_alloc&) {
    return NPC_FALSE;
  }
}

NPC_BOOL NPC_F_ENC_Encrypt(const char* key, int keyLength, const char* text, char* out) {
  if (!text) return NPC_FALSE;
  return NPC_F_ENC_ByteEncrypt(key, keyLength, reinterpret_cast<const unsigned char*>(text),
                               int(std::strlen(text)), out);
}

NPC_BOOL NPC_F_ENC_ByteDecryption(const char* key, int keyLength, const char* base64Text,
                                  unsigned char* out, int outSize, int* n) {
  if (!key || keyLength <= 0 || !base64Text || !out) return NPC_FALSE;
  // Success means that the text decoded and fitted; a wrong key also returns 1, with different
  // bytes.
  const int bytes = npc::Base64DecodeBytes(out, outSize, base64Text);
  if (bytes < 0) return NPC_FALSE;
  Rc4(key, keyLength, out, bytes);
  if (n) *n = bytes;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_ENC_Decryption(const char* key, int keyLength, const char* base64Text, char* out,
                              int outSize) {
  if (!out || outSize < 1) return NPC_FALSE;
  int n = 0;
  // One byte is held back for the NUL, so n is at most outSize - 1 and the write below stays
  // inside out.
  if (!NPC_F_ENC_ByteDecryption(key, keyLength, base64Text, reinterpret_cast<unsigned char*>(out),
                                outSize - 1, &n))
    return NPC_FALSE;
  out[n] = '\0';
  return NPC_TRUE;
}
