#include "platform/Text.h"

#include <cstring>

namespace npc::platform {

namespace {
// Length of the sequence a lead byte starts, or 1 for a stray byte.
size_t SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the well-formed sequence at s[i], or 1 when it is not one.
size_t SeqAt(std::string_view s, size_t i) {
  const size_t n = SeqLen(static_cast<unsigned char>(s[i]));
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}
}  // namespace

std::string_view utf8PrefixBytes(std::string_view src, size_t maxBytes) {
  size_t i = 0;
  while (i < src.size()) {
    const size_t n = SeqAt(src, i);
    if (i + n > maxBytes) break;
    i += n;
  }
  return src.substr(0, i);
}

size_t copyUtf8(char* dst, size_t cap, std::string_view src) {
  if (dst == nullptr || cap == 0) return 0;
  std::memset(dst, 0, cap);
  const std::string_view p = utf8PrefixBytes(src, cap - 1);
  std::memcpy(dst, p.data(), p.size());
  return p.size();
}

std::string utf8PrefixChars(std::string_view src, size_t maxChars) {
  size_t i = 0;
  for (size_t c = 0; c < maxChars && i < src.size(); ++c) i += SeqAt(src, i);
  return std::string(src.substr(0, i));
}

size_t utf8Length(std::string_view src) {
  size_t n = 0;
  for (size_t i = 0; i < src.size(); i += SeqAt(src, i)) ++n;
  return n;
}

std::string fromFixed(const char* src, size_t cap) {
  if (src == nullptr) return {};
  const void* nul = std::memchr(src, 0, cap);
  const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - src) : cap;
  std::string_view v(src, len);
  // A sequence cut by the field's end is dropped; complete ones stay as they are.
  size_t i = 0, good = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    const size_t want = SeqLen(c);
    if (want > 1 && i + want > v.size()) break;
    i += SeqAt(v, i);
    good = i;
  }
  return std::string(v.substr(0, good));
}

std::string localTimeText(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace npc::platform
