#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_StreamParser.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

using npc::RdLe16;
using npc::RdLe32;

namespace {
// The largest frame a stream can declare (a picture) and its header.
constexpr size_t kStreamCap = size_t(NPC_D_PVM_DP_HZXM_MAX_PICTURE_FRAME) + NPC_D_PVM_DP_HZXM_FRAME_HEAD_LONG;
}

bool NPC_C_PVM_DP_HZXM_MediaStream::Append(const uint8_t* data, size_t n) {
  if (n == 0) return true;
  if (n > kStreamCap || Held() + n > kStreamCap) return false;
  if (begin_ > 0 && (begin_ == end_ || end_ + n > buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ + n > buf_.size()) buf_.resize(end_ + n);
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
  return true;
}

void NPC_C_PVM_DP_HZXM_MediaStream::Consume(size_t n) {
  if (n >= Held()) {
    Clear();
    return;
  }
  begin_ += n;
}

uint32_t NPC_F_PVM_DP_HZXM_SP_PackTime(int year, int month, int day, int hour, int minute, int second) {
  return (uint32_t(year - 2000) & 0x3F) << 26 | (uint32_t(month) & 0xF) << 22 |
         (uint32_t(day) & 0x1F) << 17 | (uint32_t(hour) & 0x1F) << 12 |
         (uint32_t(minute) & 0x3F) << 6 | (uint32_t(second) & 0x3F);
}

namespace {

bool IsInfo(uint8_t type) {
  return type >= NPC_D_PVM_DP_HZXM_FRAME_INFO_FIRST && type != NPC_D_PVM_DP_HZXM_FRAME_AUDIO &&
         type != NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I && type != NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P &&
         type != NPC_D_PVM_DP_HZXM_FRAME_PICTURE;
}

// Header size of a frame type, 0 when it is no frame kind.
size_t HeadSize(uint8_t type) {
  switch (type) {
    case NPC_D_PVM_DP_HZXM_FRAME_AUDIO:
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P: return NPC_D_PVM_DP_HZXM_FRAME_HEAD_SHORT;
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I:
    case NPC_D_PVM_DP_HZXM_FRAME_PICTURE: return NPC_D_PVM_DP_HZXM_FRAME_HEAD_LONG;
    default: return IsInfo(type) ? NPC_D_PVM_DP_HZXM_FRAME_HEAD_SHORT : 0;
  }
}

// The payload length of a frame whose header (HeadSize bytes) is at p.
uint32_t PayloadLen(const uint8_t* p) {
  switch (p[3]) {
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P: return RdLe32(p + 4);
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I:
    case NPC_D_PVM_DP_HZXM_FRAME_PICTURE: return RdLe32(p + 12);
    default: return RdLe16(p + 6);  // audio and information frames
  }
}

// The log line of a length at or above its kind's limit; nullptr within it.
const char* OverLimit(uint8_t type, uint32_t len) {
  switch (type) {
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I:
      return len >= NPC_D_PVM_DP_HZXM_MAX_VIDEO_FRAME ? "NPC_F_PVM_DP_HZXM_SP_GetFrameData 0xFC frame too len."
                                                      : nullptr;
    case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P:
      return len >= NPC_D_PVM_DP_HZXM_MAX_VIDEO_FRAME ? "NPC_F_PVM_DP_HZXM_SP_GetFrameData 0xFD frame too len."
                                                      : nullptr;
    case NPC_D_PVM_DP_HZXM_FRAME_PICTURE:
      return len >= NPC_D_PVM_DP_HZXM_MAX_PICTURE_FRAME ? "NPC_F_PVM_DP_HZXM_SP_GetFrameData 0xFE frame too len."
                                                        : nullptr;
    default: return nullptr;  // a u16 length is within every bound
  }
}

bool IsStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// What cannot be taken from the front: the buffered bytes go, and the bytes
// that follow are realigned before any frame is taken from them.
void Drop(NPC_C_PVM_DP_HZXM_MediaStream& stream) {
  stream.Clear();
  stream.SetInStep(false);
}

}  // namespace

NPC_BOOL NPC_F_PVM_DP_HZXM_SP_GetFrameData(NPC_C_PVM_DP_HZXM_MediaStream& stream,
                                           _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                           std::vector<uint8_t>& payload, NPC_BOOL* lostSync) {
  *lostSync = NPC_FALSE;
  static const uint8_t kStart[3] = {0, 0, 1};
  for (;;) {
    if (!stream.InStep() && !NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(stream)) return NPC_FALSE;
    const size_t n = stream.Held();
    const uint8_t* p = stream.Data();
    // A start code cut at the edge of a packet waits for its last bytes.
    if (n < 4) {
      if (n > 0 && std::memcmp(p, kStart, n) != 0) {
        Drop(stream);
        *lostSync = NPC_TRUE;
      }
      return NPC_FALSE;
    }
    if (!IsStart(p)) {
      Drop(stream);
      *lostSync = NPC_TRUE;
      return NPC_FALSE;
    }
    const uint8_t type = p[3];
    const size_t hs = HeadSize(type);
    if (hs == 0) {
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_SP_GetFrameData frame type error.");
      Drop(stream);
      return NPC_FALSE;
    }
    if (n < hs) return NPC_FALSE;
    const uint32_t len = PayloadLen(p);
    if (const char* tooLong = OverLimit(type, len)) {
      npc::LogF(2, "%s", tooLong);
      Drop(stream);
      return NPC_FALSE;
    }
    if (uint64_t(n) < uint64_t(hs) + len) return NPC_FALSE;
    if (IsInfo(type)) {
      stream.Consume(hs + len);
      continue;
    }
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    switch (type) {
      case NPC_D_PVM_DP_HZXM_FRAME_AUDIO:
        h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
        h.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A;
        h.dwAudioParam2 = p[5];
        h.dwAudioParam3 = 1;
        break;
      case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_I: {
        const bool h265 = p[4] == 0x03 || p[4] == 0x13;
        stream.iHzxmVideoCodeId = h265 ? 1 : 0;
        h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
        h.dwTimeStamp = RdLe32(p + 8);
        h.dwVideoCodec = h265 ? NPC_D_MON_VIDEO_CODEC_OTHER3 : NPC_D_MON_VIDEO_CODEC_H264;
        h.dwWidth = uint32_t(p[6]) * 8;
        h.dwHeight = uint32_t(p[7]) * 8;
        h.dwFrameRate = p[5] & 0x1F;
        h.dwFrameType = NPC_D_MON_FRAME_TYPE_I;
        break;
      }
      case NPC_D_PVM_DP_HZXM_FRAME_VIDEO_P:
        h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
        h.dwVideoCodec = NPC_DWORD(10 + 3 * stream.iHzxmVideoCodeId);
        h.dwFrameType = NPC_D_MON_FRAME_TYPE_P;
        break;
      default:
        h.dwMediaType = NPC_D_MON_MEDIA_TYPE_PICTURE;
        h.dwTimeStamp = RdLe32(p + 8);
        h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_PICTURE;
        h.dwWidth = uint32_t(p[6]) * 8;
        h.dwHeight = uint32_t(p[7]) * 8;
        h.dwFrameRate = p[5] & 0x1F;
        h.dwFrameType = NPC_D_MON_FRAME_TYPE_I;
        break;
    }
    try {
      payload.assign(p + hs, p + hs + len);
    } catch (const std::bad_alloc&) {
      npc::LogF(2, "NPC_F_PVM_DP_HZXM_SP_GetFrameData NPC_F_MEM_MG_AllocDataBuf fail.");
      return NPC_FALSE;
    }
    h.dwDataLen = len;
    *head = h;
    stream.Consume(hs + len);
    return NPC_TRUE;
  }
}

NPC_BOOL NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData(NPC_C_PVM_DP_HZXM_MediaStream& stream) {
  const uint8_t* p = stream.Data();
  const size_t n = stream.Held();
  size_t i = 0;
  for (; i + 3 <= n; ++i) {
    if (!IsStart(p + i)) continue;
    // A start whose type byte, header or confirming start has yet to come
    // waits at the front: it may be the frame that the stream goes on with.
    if (i + 4 > n) break;
    const uint8_t type = p[i + 3];
    const size_t hs = HeadSize(type);
    if (hs == 0) continue;
    if (i + hs > n) break;
    const uint32_t len = PayloadLen(p + i);
    if (OverLimit(type, len) != nullptr) continue;
    const uint64_t next = uint64_t(i) + hs + len;
    if (next + 3 > n) break;
    if (!IsStart(p + next)) continue;
    if (i > 0) npc::LogF(2, "NPC_F_PVM_DP_HZXM_SP_QueryErrorNextFrameData %zu bytes dropped before a frame.", i);
    stream.Consume(i);
    stream.SetInStep(true);
    return NPC_TRUE;
  }
  // The positions refused can never begin a frame, whatever follows: they
  // go now, so each byte is scanned once.
  stream.Consume(i);
  return NPC_FALSE;
}
