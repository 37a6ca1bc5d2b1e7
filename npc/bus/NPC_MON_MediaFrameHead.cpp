/*
 * Converts the media frame head to and from little-endian bytes through one table of member
 * pointers, so writing and reading share the same word order.
 */
#include "npc/bus/NPC_MON_MediaFrameHead.h"

#include "npc/runtime/NPC_ByteOrder.h"

namespace {

using Head = _NPC_S_MON_MEDIA_FRAME_HEAD;

// The words in wire order.
constexpr NPC_DWORD Head::*kWords[] = {
    &Head::dwMediaType,   &Head::dwTimeStamp,   &Head::dwVideoCodec,  &Head::dwWidth,
    &Head::dwHeight,      &Head::dwVideoExtra,  &Head::dwFrameRate,   &Head::dwFrameType,
    &Head::dwAudioCodec,  &Head::dwAudioParam1, &Head::dwAudioParam2, &Head::dwAudioParam3,
    &Head::dwEndMark,     &Head::dwPosition,    &Head::dwDuration,    &Head::dwDataLen};
// Ties the table to the wire size: 16 words of 4 bytes are 64.
static_assert(sizeof(kWords) / sizeof(kWords[0]) * 4 == Head::kSize);

// A size below 64 selects the short head of 15 words, even when it is below 60, so Write needs at
// least 60 bytes at out.
size_t WordCount(size_t size) { return (size >= Head::kSize ? Head::kSize : Head::kShortSize) / 4; }

}  // namespace

void _NPC_S_MON_MEDIA_FRAME_HEAD::Write(uint8_t* out, size_t size) const {
  for (size_t i = 0; i < WordCount(size); ++i) npc::WrLe32(out + 4 * i, this->*kWords[i]);
}

_NPC_S_MON_MEDIA_FRAME_HEAD _NPC_S_MON_MEDIA_FRAME_HEAD::Read(const uint8_t* in, size_t size) {
  npc::ByteReader r(in, WordCount(size) * 4);
  return Read(r, size);
}

_NPC_S_MON_MEDIA_FRAME_HEAD _NPC_S_MON_MEDIA_FRAME_HEAD::Read(npc::ByteReader& r, size_t size) {
  Head h;
  for (size_t i = 0; i < WordCount(size); ++i) h.*kWords[i] = r.Le32();
  return h;
}
