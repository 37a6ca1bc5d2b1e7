// RC4 and its pairing with Base64 for texts and byte strings.
//
// The Base64 side of every decryption takes the capacity of its output and
// refuses (0) what would not fit.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// The RC4 permutation; its two indices live only during one rc4_crypt call.
struct rc4_state {
  unsigned char perm[256];
};

// Key schedule. An empty or null key leaves the identity permutation.
void rc4_init(rc4_state* state, const unsigned char* key, int keyLength);
// XORs the keystream into data in place; the indices start at 0 in every call.
void rc4_crypt(rc4_state* state, unsigned char* data, int length);

// Key schedule and keystream over data in place; the two are the same
// operation. 1, or 0 for a null or empty key or null data.
NPC_BOOL NPC_F_ENC_RC4_ByteEncrypt(const unsigned char* key, int keyLength, unsigned char* data,
                                   int length);
NPC_BOOL NPC_F_ENC_RC4_ByteDecryption(const unsigned char* key, int keyLength,
                                      unsigned char* data, int length);

// RC4 over the text (keyLength cut to 256), then its Base64 text into out,
// which must hold Base64encode_len(strlen(text)) bytes. 1, or 0 on a bad
// argument or a failed allocation.
NPC_BOOL NPC_F_ENC_Encrypt(const char* key, int keyLength, const char* text, char* out);
// Base64 text into out (capacity outSize, the NUL included), RC4 over those
// bytes, NUL-terminated. 0 when the result does not fit or on a bad argument.
NPC_BOOL NPC_F_ENC_Decryption(const char* key, int keyLength, const char* base64Text, char* out,
                              int outSize);
// The same for n bytes; out must hold Base64encode_len(n) bytes.
NPC_BOOL NPC_F_ENC_ByteEncrypt(const char* key, int keyLength, const unsigned char* data, int n,
                               char* out);
// Decodes into out (capacity outSize bytes, no NUL added) and stores the
// byte count in *n.
NPC_BOOL NPC_F_ENC_ByteDecryption(const char* key, int keyLength, const char* base64Text,
                                  unsigned char* out, int outSize, int* n);
