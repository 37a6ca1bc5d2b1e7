// Byte images of the library's records for the bridge tests, written field
// by field at the offsets the records are documented with (little-endian),
// never through the library's own encoders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bridge_test {

struct Bytes {
  std::vector<uint8_t> b;
  explicit Bytes(size_t n) : b(n, 0) {}
  Bytes& u8(size_t at, uint8_t v) {
    b.at(at) = v;
    return *this;
  }
  Bytes& u16(size_t at, uint16_t v) {
    u8(at, uint8_t(v));
    return u8(at + 1, uint8_t(v >> 8));
  }
  Bytes& u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(at + i, uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& text(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) u8(at + i, uint8_t(s[i]));
    return *this;
  }
  const uint8_t* data() const { return b.data(); }
  size_t size() const { return b.size(); }
};

struct NodeSpec {
  NodeSpec(uint32_t i, uint32_t p, int32_t t, std::string n, std::string d = {}, uint8_t k = 0,
           uint16_t v = 0, uint8_t o = 0)
      : id(i), parent(p), type(t), name(std::move(n)), devId(std::move(d)), kind(k), vendor(v),
        online(o) {}
  uint32_t id = 0;
  uint32_t parent = 0;
  int32_t type = 0;
  std::string name;
  std::string devId;
  uint8_t kind = 0;
  uint16_t vendor = 0;
  uint8_t online = 0;
};

// The 268-byte device node.
inline Bytes NodeBytes(const NodeSpec& n) {
  Bytes b(268);
  b.u32(0, n.id).u32(4, n.parent).u32(8, uint32_t(n.type)).u8(12, n.kind).u16(14, n.vendor);
  b.text(17, n.name).text(145, n.devId).u8(180, n.online);
  return b;
}

}  // namespace bridge_test
