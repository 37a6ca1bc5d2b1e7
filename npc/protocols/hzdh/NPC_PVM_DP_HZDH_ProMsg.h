// The HZDH wire format: the 32-byte message head and the messages the
// module sends, and the framing of received bytes.
//
// Every message is a 32-byte head (command at +0, extension length at +4,
// command fields at +8..+31) followed by the extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TypeDefs.h"

namespace npc::hzdh {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeadSize = 32;
// A message longer than this (head included) empties the receive buffer.
inline constexpr uint64_t kMaxMessage = 0x13FFFFF;

// Commands.
enum : uint8_t {
  kCmdLogin2020 = 0xA0,
  kCmdLogin2190 = 0xD2,
  kCmdWorkState = 0xA1,
  kCmdMediaRequest = 0x11,
  kCmdPtz = 0x12,
  kCmdSetupConnect = 0xF1,
  kCmdTalk = 0x1D,  // claim, its answer and the audio frames
  kCmdTalkRequest = 0xC0,
  kCmdLoginAnswer = 0xB0,
  kCmdIgnored = 0xB1,
  kCmdMediaData = 0xBC,
  kCmdPlaybackData = 0xBB,
  kCmdRecordList = 0xB6,
};

inline constexpr NPC_INT kVendorDhav = 2020;  // DHAV media, enciphered login
inline constexpr NPC_INT kVendorZlav = 2190;  // ZLAV media, plain login

// Longest user name and password the device record holds (32-byte fields).
inline constexpr size_t kMaxCredential = 31;

// The login message of the vendor; empty when a value is longer than its field.
Bytes BuildLogin(NPC_INT vendorId, const std::string& user, const std::string& password);
Bytes BuildWorkState();
// Connection set-up on a media connection: 1 live view, 4 playback.
Bytes BuildSetupConnect(NPC_DWORD sessionId, uint8_t kind, int channel);
// Media data request: the 48-byte form below channel 16, the text form from 16.
Bytes BuildMediaRequest(int channel, int stream, bool start);
// PTZ: stop = 1 stops the command given.
Bytes BuildPtz(bool stop, int channel, uint8_t command, uint8_t param1, uint8_t param2, uint8_t param3);
// Talk claim (start or stop) and talk request.
Bytes BuildTalkClaim(bool start);
Bytes BuildTalkRequest(bool start);
// One talk audio message carrying a ZLAV audio frame of the A-law bytes.
Bytes BuildTalkAudio(const uint8_t* alaw, size_t len, NPC_DWORD counter);

// ZLAV frames.
inline constexpr size_t kZlavHead = 24;
inline constexpr size_t kZlavTrailer = 8;
uint8_t ZlavChecksum(const uint8_t* head);  // low byte of the sum of bytes 0..22

// The packed time of the DHAV and ZLAV heads, split.
struct PackedTime {
  int year, month, day, hour, minute, second;
};
PackedTime SplitPackedTime(uint32_t packed);
// As local calendar seconds (0 for a time the calendar refuses).
NPC_DWORD PackedTimeToTimet(uint32_t packed);

// Framing of the bytes held for one connection: the length of the first
// complete message, 0 when more bytes are needed, or kFrameBad when the
// stated length is too large.
inline constexpr size_t kFrameBad = SIZE_MAX;
size_t FrameLength(const uint8_t* data, size_t len);

}  // namespace npc::hzdh
