// The 16-byte XOR table of coded packets.
//
// Every program that exchanges coded packets with this one uses the same
// table; the test peers read it from tests/peers/packet_codec_key.hex, which
// must hold exactly these bytes.
#pragma once

#include <cstdint>

inline constexpr uint8_t tComPacketCodecKey[16] = {
    0x1d, 0x1c, 0xee, 0x46, 0x4e, 0xb4, 0x1f, 0x1a,
    0xc3, 0x9f, 0x87, 0xe3, 0xb0, 0x8d, 0x94, 0xc1,
};
