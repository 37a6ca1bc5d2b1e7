// Text helpers of the bridge and the application: UTF-8 copies into the
// library's fixed buffers, cuts that count characters, and the local-time
// text of file names.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace npc::platform {

// Zeroes dst[0..cap) and copies at most cap - 1 bytes of src, never splitting
// a UTF-8 sequence; returns the bytes copied. cap 0 copies nothing.
size_t copyUtf8(char* dst, size_t cap, std::string_view src);
// The longest prefix of src that holds at most maxBytes bytes and ends on a
// character boundary.
std::string_view utf8PrefixBytes(std::string_view src, size_t maxBytes);
// The first maxChars characters (code points) of src.
std::string utf8PrefixChars(std::string_view src, size_t maxChars);
// Number of code points (a malformed byte counts as one).
size_t utf8Length(std::string_view src);
// Reads a fixed field of the library: up to the first NUL or cap bytes,
// dropping a sequence cut at the end.
std::string fromFixed(const char* src, size_t cap);

// "yyyyMMdd-HHmmss" in local time.
std::string localTimeText(std::time_t t);

}  // namespace npc::platform
