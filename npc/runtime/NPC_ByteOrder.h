// Explicit little- and big-endian field access for wire and file records.
//
// Every record that crosses a socket or a file is read and written field by
// field through these helpers, never by casting a packed struct, so layouts
// stay exact on any host. ByteReader and ByteWriter add bounds checks: a read
// or write past the end fails instead of touching memory outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace npc {

inline uint16_t RdLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t RdLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t RdLe64(const uint8_t* p) { return uint64_t(RdLe32(p)) | (uint64_t(RdLe32(p + 4)) << 32); }
inline uint16_t RdBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t RdBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void WrLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void WrLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void WrLe64(uint8_t* p, uint64_t v) {
  WrLe32(p, uint32_t(v));
  WrLe32(p + 4, uint32_t(v >> 32));
}
inline void WrBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void WrBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Copies a fixed-size text field: at most size - 1 bytes, NUL-terminated,
// the rest of the field zero.
inline void WrFixedStr(uint8_t* field, size_t size, std::string_view text) {
  if (size == 0) return;
  std::memset(field, 0, size);
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
}

// Reads a fixed-size text field that may lack its NUL: stops at the first
// NUL or at the end of the field, never beyond.
inline std::string RdFixedStr(const uint8_t* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - field) : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Bounds-checked sequential reader over a byte range. Every read checks the
// remaining length first; after a failed read ok() stays false.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), size_(size) {}
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }
  bool Need(size_t n) {
    if (!ok_ || n > size_ - pos_) ok_ = false;
    return ok_;
  }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  }
  uint8_t U8() { return Need(1) ? p_[pos_++] : 0; }
  uint16_t Le16() { return Need(2) ? (pos_ += 2, RdLe16(p_ + pos_ - 2)) : 0; }
  uint32_t Le32() { return Need(4) ? (pos_ += 4, RdLe32(p_ + pos_ - 4)) : 0; }
  uint64_t Le64() { return Need(8) ? (pos_ += 8, RdLe64(p_ + pos_ - 8)) : 0; }
  uint16_t Be16() { return Need(2) ? (pos_ += 2, RdBe16(p_ + pos_ - 2)) : 0; }
  uint32_t Be32() { return Need(4) ? (pos_ += 4, RdBe32(p_ + pos_ - 4)) : 0; }
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  std::string FixedStr(size_t n) {
    if (!Need(n)) return {};
    std::string s = RdFixedStr(p_ + pos_, n);
    pos_ += n;
    return s;
  }
  const uint8_t* Here() const { return p_ + pos_; }
  // For records whose layout gives each field's offset: a reader whose
  // offset 0 is the current position, moved on to offset (failed when that
  // lies past the end). Its own At then counts from that offset.
  ByteReader At(size_t offset) const {
    ByteReader r(p_ + pos_, size_ - pos_);
    r.ok_ = ok_;
    r.Skip(offset);
    return r;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Bounds-checked sequential writer into a caller buffer.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t size) : p_(data), size_(size) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  bool Need(size_t n) {
    if (!ok_ || n > size_ - pos_) ok_ = false;
    return ok_;
  }
  void U8(uint8_t v) {
    if (Need(1)) p_[pos_++] = v;
  }
  void Le16(uint16_t v) {
    if (Need(2)) WrLe16(p_ + pos_, v), pos_ += 2;
  }
  void Le32(uint32_t v) {
    if (Need(4)) WrLe32(p_ + pos_, v), pos_ += 4;
  }
  void Le64(uint64_t v) {
    if (Need(8)) WrLe64(p_ + pos_, v), pos_ += 8;
  }
  void Be16(uint16_t v) {
    if (Need(2)) WrBe16(p_ + pos_, v), pos_ += 2;
  }
  void Be32(uint32_t v) {
    if (Need(4)) WrBe32(p_ + pos_, v), pos_ += 4;
  }
  void Bytes(const void* src, size_t n) {
    if (Need(n)) std::memcpy(p_ + pos_, src, n), pos_ += n;
  }
  void Zeros(size_t n) {
    if (Need(n)) std::memset(p_ + pos_, 0, n), pos_ += n;
  }
  void FixedStr(std::string_view text, size_t n) {
    if (Need(n)) WrFixedStr(p_ + pos_, n, text), pos_ += n;
  }

 private:
  uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace npc
