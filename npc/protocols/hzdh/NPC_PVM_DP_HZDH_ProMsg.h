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

#include "npc/runtime/NPC_SYS_FuncShare.h"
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
  kCmdRecordQuery = 0xA5,
  kCmdPlayback = 0xC2,
  kCmdPlaySeek = 0xCA,
  kCmdPlayPause = 0xCC,
};

// Byte 15 of a playback data message that ends the file.
inline constexpr uint8_t kPlaybackEndMark = 18;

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

// A local time as a packed time; false outside the years 2000 to 2063.
bool TimetToPacked(int64_t t, uint32_t* packed);
// A packed time as local calendar seconds, 64-bit; -1 for a time the
// calendar refuses.
int64_t PackedToTimet(uint32_t packed);

// The 12-byte date-time record of order bodies, little-endian.
_NPC_S_TD_DATE_TIME ReadTd(const uint8_t* p);
void WriteTd(uint8_t* p, const _NPC_S_TD_DATE_TIME& t);
// As local calendar seconds (-1 when the calendar refuses it).
int64_t TdToTimet(const _NPC_S_TD_DATE_TIME& t);
_NPC_S_TD_DATE_TIME TimetToTd(int64_t t);

// Record search and playback on the command connection. Each is 32 bytes;
// a time that cannot be written gives an empty message.
// Record query: channel byte (camera channel + 1, 255 all), page start, type byte.
Bytes BuildRecordQuery(uint8_t channel, int64_t pageStart, uint8_t type);
// Playback request of one file from start to end (channel is the file's).
Bytes BuildPlayback(int channel, int64_t start, int64_t end, uint8_t param1, uint32_t param2);
Bytes BuildPlayPause(int channel, bool resume);
Bytes BuildPlaySeek(int channel, uint32_t position);

// One 24-byte entry of a record list.
inline constexpr size_t kRecordEntrySize = 24;
struct RecordEntry {
  int channel = 0;           // low 4 bits of byte 0
  uint32_t startPacked = 0;  // +4
  uint32_t endPacked = 0;    // +8
  uint32_t sizeKb = 0;       // +12
  uint32_t param2 = 0;       // +16
  uint8_t param1 = 0;        // +20
  uint8_t param3 = 0;        // +21
};
RecordEntry ReadRecordEntry(const uint8_t* p);

// A recorded file as the module names it: "RF_channel_start_end_size_p1_p2_p3.dat",
// times as 64-bit decimal seconds.
struct RecordFile {
  int channel = 0;
  int64_t start = 0, end = 0;
  uint32_t sizeKb = 0;
  uint32_t param1 = 0, param2 = 0, param3 = 0;
};
std::string MakeRecordFileName(const RecordFile& f);
// False for a name of another form: the three leading characters, then
// seven "_"-separated decimal fields, the last up to a "."; start and end
// above 0, size not 0, every field at least one digit and in range.
bool ParseRecordFileName(const std::string& name, RecordFile* f);

// Seek position sent for an offset into a played range: 1 for the first 3
// seconds, else the covered part of the play size (64-bit, never above it).
uint32_t SeekPosition(uint64_t offsetSec, uint64_t playSize, uint64_t durationSec);
// The part of a file's size that a range covers (truncated).
uint64_t CoveredSize(uint64_t size, int64_t part, int64_t whole);

// Framing of the bytes held for one connection: the length of the first
// complete message, 0 when more bytes are needed, or kFrameBad when the
// stated length is too large.
inline constexpr size_t kFrameBad = SIZE_MAX;
size_t FrameLength(const uint8_t* data, size_t len);

}  // namespace npc::hzdh
