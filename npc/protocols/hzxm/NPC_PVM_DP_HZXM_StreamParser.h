// XM media frames: the byte stream inside the media message bodies (live,
// playback, download and the device's talk audio). Each frame is a short
// header beginning 00 00 01 and a type byte, then its payload; a frame may
// be cut across several messages, so each stream keeps its own buffer and
// frames are taken whole from its front.
//
//   type 0xFA audio     8-byte header: codec (4), sample-rate code (5), u16 length (6)
//   type 0xFC I-frame  16-byte header: codec (4; 0x03 or 0x13 H.265), rate (5, low 5 bits),
//                                      width/8 (6), height/8 (7), u32 packed time (8), u32 length (12)
//   type 0xFD P-frame   8-byte header: u32 length (4)
//   type 0xFE picture  16-byte header: as the I-frame, without the codec
//   types 0xF0-0xFF otherwise: information frames, 8-byte header with a u16
//                      length (6), passed over by that length
//
// The packed time: bits 26-31 year - 2000, 22-25 month, 17-21 day, 12-16
// hour, 6-11 minute, 0-5 second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_AUDIO = 0xFA;
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I = 0xFC;
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P = 0xFD;
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_PICTURE = 0xFE;
// The device's information frames (0xF9 among them): every other type byte
// from here up. The parser takes nothing from them.
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_INFO_FIRST = 0xF0;
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_FRAME_INFO = 0xF9;
inline constexpr size_t NPC_D_PVM_DP_HZXM_FRAME_HEAD_SHORT = 8;
inline constexpr size_t NPC_D_PVM_DP_HZXM_FRAME_HEAD_LONG = 16;
// Payload lengths at or above these are refused.
inline constexpr uint32_t NPC_D_PVM_DP_HZXM_MAX_VIDEO_FRAME = 2u * 1024 * 1024;
inline constexpr uint32_t NPC_D_PVM_DP_HZXM_MAX_PICTURE_FRAME = 20u * 1024 * 1024;
// The audio codec id of the frames the module sends in talk.
inline constexpr NPC_BYTE NPC_D_PVM_DP_HZXM_TALK_AUDIO_CODEC = 0x0E;

// One media stream: its buffered bytes (from the front) and the codec of the
// last I-frame taken from it (1 H.265, 0 otherwise), which its P-frames carry.
class NPC_C_PVM_DP_HZXM_MediaStream {
 public:
  size_t Held() const { return end_ - begin_; }
  const uint8_t* Data() const { return buf_.data() + begin_; }
  // False (and nothing added) when the buffer would exceed the largest frame
  // a header may declare (a picture below 20 MiB) and its header. It only
  // grows that far behind a valid header: anything else is dropped at once.
  bool Append(const uint8_t* data, size_t n);
  void Consume(size_t n);
  // Empty and in step: for a stream that starts afresh.
  void Clear() {
    begin_ = end_ = 0;
    inStep_ = true;
  }
  void Release() {
    std::vector<uint8_t>().swap(buf_);
    Clear();
  }
  // In step, the front is a frame start. Out of step (after a frame that
  // could not be taken), frames are taken again from the next confirmed
  // frame start.
  bool InStep() const { return inStep_; }
  void SetInStep(bool inStep) { inStep_ = inStep; }

  NPC_INT iHzxmVideoCodeId = 0;

 private:
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool inStep_ = true;
};

// Takes one frame from the front of the stream: 1 with head filled (words
// not named by the frame type are 0; word 15 the payload length) and the
// payload copied into payload (resized to its length). Information frames
// on the way are removed whole and passed over. 0 otherwise, with
// *lostSync set when the stream did not begin with 00 00 01 (the stream is
// emptied; the caller waits for the next I-frame). An unknown type or an
// oversized length empties the stream without lostSync. Either way the
// stream is then out of step, and the bytes that follow are realigned
// first (NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData). Fewer bytes than a
// header, or a payload not yet complete, wait (nothing removed).
NPC_BOOL NPC_F_PVM_DP_HZXM_SP_GetFrameData(NPC_C_PVM_DP_HZXM_MediaStream& stream,
                                           _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                           std::vector<uint8_t>& payload, NPC_BOOL* lostSync);
// Realigns the stream to a confirmed frame start (a start whose frame is
// followed by another 00 00 01): 1 when it now begins with one (and is in
// step). Otherwise 0; a start whose header or confirming start has not yet
// arrived stays at the front and waits, and only the bytes before it, which
// can never begin a frame, are dropped (with no start, all but the last 2).
NPC_BOOL NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(NPC_C_PVM_DP_HZXM_MediaStream& stream);

// The packed time of an I-frame or picture, from its fields.
uint32_t NPC_F_PVM_DP_HZXM_SP_PackTime(int year, int month, int day, int hour, int minute, int second);
