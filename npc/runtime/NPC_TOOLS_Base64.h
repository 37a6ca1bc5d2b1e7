// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

// Size of the text Base64encode writes for n bytes, its NUL included.
int Base64encode_len(int n);
// Writes the text of n bytes and a NUL to out (Base64encode_len(n) bytes);
// returns the text length + 1 (0 for null arguments or a negative n).
int Base64encode(char* out, const char* data, int n);

// Upper bound of Base64decode's output for text, NUL included.
int Base64decode_len(const char* text);
// Decodes the leading run of alphabet characters of text (it stops at the
// first other character, "=" included) into out, followed by a NUL. outSize
// is the capacity of out: a result that would not fit with its NUL is
// refused with -1 and nothing written. Returns the number of bytes.
int Base64decode(char* out, int outSize, const char* text);

namespace npc {
// The decoder without the NUL: bytes of the leading alphabet run into out
// (capacity outSize); -1 when they do not fit or an argument is null.
int Base64DecodeBytes(unsigned char* out, int outSize, const char* text);
}  // namespace npc
