// MD5 (RFC 1321) and the text forms built on it: the 32-character lower-case
// hex digest, the 8-character password hash that XM devices expect at login,
// and two keyed variants kept for peers that use them.
#pragma once

#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

struct MD5_CTX {
  uint32_t state[4];     // A, B, C, D
  uint32_t count[2];     // number of bits, modulo 2^64 (low word first)
  unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX* context);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

// The digest of length bytes.
void MDString(const char* data, unsigned int length, unsigned char digest[16]);

// out (33 bytes): the digest of text (without its NUL) as 32 lower-case hex
// characters and a NUL. A null text counts as empty.
void NPC_TOOLS_MD5_EncodeString(char* out, const char* text);
void md5_packages_string(char* out, const char* text);
// out (33 bytes): the 16 digest bytes as lower-case hex and a NUL.
void CvtHex(const unsigned char digest[16], char* out);
// The lower-case hex digit of the low four bits of value.
char int2hex(int value);

// The 8-character password hash: for i = 0..7, v = (d[2i] + d[2i+1]) % 62 over
// the digest d, mapped onto 0-9, A-Z, a-z. Writes exactly 8 characters and no
// NUL (callers zero their buffer first).
void NPC_TOOLS_MD5_MD5Encrypt(char* out, const char* text);

// The digest of the byte id, the first (length mod 256) bytes of data and a
// fixed 16-byte value, in this order. Returns 16 (0 for a null digest).
int MD5_enc(unsigned char id, const unsigned char* data, int length, unsigned char digest[16]);

// out (33 bytes): hex(MD5 of the first 98 characters of
// hex(MD5(a)) ":" middle ":" hex(MD5(b))), NUL-terminated; middle is expected
// to be 32 characters (a shorter text is hashed whole). Returns 32 (0 for a
// null out).
int MD5_Dorvensa(const char* a, int aLength, const char* b, int bLength, const char* middle,
                 char* out);
