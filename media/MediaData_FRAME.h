// The frame record of the application's media path: a player hands one to
// its decoder thread for every video frame, and the talk capture hands one to
// its player for every audio chunk. The receiver owns the record and, with
// it, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "npc/runtime/NPC_TypeDefs.h"

// Kinds of frame (the first word of the device's media frame head).
inline constexpr NPC_DWORD MEDIADATA_KIND_VIDEO = 0;
inline constexpr NPC_DWORD MEDIADATA_KIND_AUDIO = 1;
inline constexpr NPC_DWORD MEDIADATA_KIND_PICTURE = 2;
inline constexpr NPC_DWORD MEDIADATA_KIND_REOPEN_DECODER = 100;

// Codec types of a video record: 0 H.264, 1 and 2 the camera's codecs 11 and 12.
inline constexpr NPC_DWORD MEDIADATA_CODEC_H264 = 0;

struct MediaData_FRAME {
  std::unique_ptr<NPC_BYTE[]> data;  // the payload (owned)
  NPC_DWORD length = 0;              // payload length in bytes
  NPC_DWORD kind = MEDIADATA_KIND_VIDEO;  // 100: reopen the decoder (no payload needed)
  NPC_DWORD reserved0 = 0;
  NPC_DWORD codecType = MEDIADATA_CODEC_H264;
  NPC_DWORD pts = 0;                 // presentation time, handed to the feedback
  NPC_BYTE dateTime[12] = {};        // calendar date-time record, 12-byte layout
  NPC_DWORD frameRate = 0;
  NPC_INT width = 0;
  NPC_INT height = 0;
  NPC_DWORD reserved1[3] = {};
  NPC_DWORD key = 0;                 // 1 I-frame (frame type of the head)
  NPC_DWORD reserved2 = 0;

  // A record holding a copy of `length` bytes (zero-filled when bytes is null).
  static std::unique_ptr<MediaData_FRAME> Make(const void* bytes, size_t length) {
    auto f = std::make_unique<MediaData_FRAME>();
    f->data = std::make_unique<NPC_BYTE[]>(length);  // value-initialised: zeroed
    f->length = static_cast<NPC_DWORD>(length);
    if (bytes != nullptr && length > 0) std::memcpy(f->data.get(), bytes, length);
    return f;
  }
};
// Sixteen 32-bit words and the payload pointer (68 bytes with 32-bit pointers).
static_assert(sizeof(MediaData_FRAME) == 64 + sizeof(void*));
