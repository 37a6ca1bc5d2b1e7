// The 64-byte head in front of every media frame passed upward, and the
// frame record that media frame lists hand out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_TypeDefs.h"

// Word 0, media kind.
inline constexpr NPC_DWORD NPC_D_MON_MEDIA_TYPE_VIDEO = 0;
inline constexpr NPC_DWORD NPC_D_MON_MEDIA_TYPE_AUDIO = 1;
inline constexpr NPC_DWORD NPC_D_MON_MEDIA_TYPE_PICTURE = 2;
// Asks the consumer to reopen its decoder; any payload behind it is ignored.
inline constexpr NPC_DWORD NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER = 100;

// Word 2, video codec.
inline constexpr NPC_DWORD NPC_D_MON_VIDEO_CODEC_H264 = 10;
inline constexpr NPC_DWORD NPC_D_MON_VIDEO_CODEC_OTHER1 = 11;
inline constexpr NPC_DWORD NPC_D_MON_VIDEO_CODEC_PICTURE = 12;  // pictures in the XM stream
inline constexpr NPC_DWORD NPC_D_MON_VIDEO_CODEC_OTHER3 = 13;

// Word 7, video frame type.
inline constexpr NPC_DWORD NPC_D_MON_FRAME_TYPE_I = 1;
inline constexpr NPC_DWORD NPC_D_MON_FRAME_TYPE_P = 2;
inline constexpr NPC_DWORD NPC_D_MON_FRAME_TYPE_OTHER = 3;

// Word 8, audio codec.
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_RAW = 20;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_G711A = 21;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_G711U = 22;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_IMA_ADPCM = 23;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_DEV1 = 24;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_DEV2 = 25;
inline constexpr NPC_DWORD NPC_D_MON_AUDIO_CODEC_PCM = 30;

// Word 12, end mark of recorded media.
inline constexpr NPC_DWORD NPC_D_MON_END_MARK_FILE_END = 1;      // set by the ZVSP module
inline constexpr NPC_DWORD NPC_D_MON_END_MARK_PLAYBACK_STOP = 2; // set by the XM module

// Sixteen 32-bit words, little-endian inside messages. Words 12-14 are 0 in
// live media. Word 12 marks the end of recorded media with any nonzero
// value: the ZVSP module sets 1 at a file's end, the XM module 2 on its
// stop-mark frame; consumers must accept both.
struct _NPC_S_MON_MEDIA_FRAME_HEAD {
  NPC_DWORD dwMediaType = 0;   // 0: NPC_D_MON_MEDIA_TYPE_*
  NPC_DWORD dwTimeStamp = 0;   // 1: as the device gives it
  NPC_DWORD dwVideoCodec = 0;  // 2: NPC_D_MON_VIDEO_CODEC_*
  NPC_DWORD dwWidth = 0;       // 3
  NPC_DWORD dwHeight = 0;      // 4
  NPC_DWORD dwVideoExtra = 0;  // 5: ZVSP stores a 15-bit value of its video sub-head
  NPC_DWORD dwFrameRate = 0;   // 6
  NPC_DWORD dwFrameType = 0;   // 7: NPC_D_MON_FRAME_TYPE_*
  NPC_DWORD dwAudioCodec = 0;  // 8: NPC_D_MON_AUDIO_CODEC_*
  NPC_DWORD dwAudioParam1 = 0; // 9
  NPC_DWORD dwAudioParam2 = 0; // 10: sample rate where known
  NPC_DWORD dwAudioParam3 = 0; // 11: sample size or channel code where known
  NPC_DWORD dwEndMark = 0;     // 12: nonzero at the end of recorded media (1 or 2)
  NPC_DWORD dwPosition = 0;    // 13: position in recorded media
  NPC_DWORD dwDuration = 0;    // 14: duration of recorded media
  NPC_DWORD dwDataLen = 0;     // 15: payload length in bytes

  static constexpr size_t kSize = 64;
  // The part that travels in NET_RECV_MEDIA_FRAME and in frame records.
  static constexpr size_t kShortSize = 60;

  // Writes words 0-15 (or 0-14 with kShortSize) little-endian.
  void Write(uint8_t* out, size_t size = kSize) const;
  // Reads words 0-15 (or 0-14; word 15 is then 0).
  static _NPC_S_MON_MEDIA_FRAME_HEAD Read(const uint8_t* in, size_t size = kSize);
  // Reads the words through a bounded reader; a short input leaves r failed.
  static _NPC_S_MON_MEDIA_FRAME_HEAD Read(npc::ByteReader& r, size_t size = kSize);
  bool operator==(const _NPC_S_MON_MEDIA_FRAME_HEAD&) const = default;
};
static_assert(_NPC_S_MON_MEDIA_FRAME_HEAD::kShortSize + 4 == _NPC_S_MON_MEDIA_FRAME_HEAD::kSize);

// A queued frame as a frame list hands it out. In memory only, never
// serialised: the head (its word 15 equal to iMediaDataLen), the owned
// payload (a 10-byte zeroed buffer when the frame has none) and its length.
// Release it with NPC_F_VPI_TOOLS_MFL_ReleaseFrame.
struct _NPC_S_MPI_MON_MEDIA_FRAME {
  _NPC_S_MON_MEDIA_FRAME_HEAD tHead;
  NPC_BYTE* pMediaData = nullptr;
  NPC_INT iMediaDataLen = 0;
};
