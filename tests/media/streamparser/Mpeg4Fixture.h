// A small MPEG-4 visual elementary stream from its syntax, for the edge
// cases; the layer header is one an encoder wrote for 320 x 240.
#pragma once

#include "tests/media/streamparser/StreamParserTestUtil.h"

namespace npc::test::sp {

inline Bytes Vos() { return {0, 0, 1, 0xB0, 1}; }
inline Bytes VisualObject() { return {0, 0, 1, 0xB5, 0x89, 0x13, 0, 0, 1, 0}; }  // with video object 0
inline Bytes Vol320x240() { return {0, 0, 1, 0x20, 0x00, 0xC4, 0x8D, 0x88, 0x00, 0xCD, 0x0A, 0x04, 0x1E, 0x14, 0x43}; }
inline Bytes VopBody(size_t n, uint8_t seed) { return Cat({Bytes{0, 0, 1, 0xB6}, Pattern(n, seed)}); }
inline Bytes KeyUnit(size_t n, uint8_t seed) { return Cat({Vos(), VisualObject(), Vol320x240(), VopBody(n, seed)}); }

}  // namespace npc::test::sp
