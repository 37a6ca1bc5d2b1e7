#include "media/streamparser/dhstdstream.h"

#include <cstdio>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

// Width, height, frame rate and codec code from the video extension items.
void WalkExtension(const uint8_t* ext, uint32_t len, DH_FRAME_INFO* f, uint32_t* codecCode) {
  npc::ByteReader r(ext, len);
  while (r.remaining() > 0) {
    const uint8_t* item = r.Here();
    uint8_t tag = item[0];
    size_t size = tag == 0x80 || tag == 0x81 ? 4 : tag == 0x82 || tag == 0x88 ? 8 : tag == 0xFF ? 16 : 0;
    if (size == 0 || !r.Skip(size)) return;  // unknown tag or an item cut off
    switch (tag) {
      case 0x80:
        f->nWidth = item[2] * 8;
        f->nHeight = item[3] * 8;
        break;
      case 0x81:
        *codecCode = item[2];
        f->nFrameRate = item[3];
        break;
      case 0x82:
        f->nWidth = npc::RdLe16(item + 4);
        f->nHeight = npc::RdLe16(item + 6);
        break;
      case 0xFF:
        f->nWidth = npc::RdLe16(item + 2);
        f->nHeight = npc::RdLe16(item + 4);
        f->nFrameRate = item[6];
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool DhStdStream::ParseOneFrame() {
  if (m_nLeftLen < 20) return false;
  uint8_t* h = m_pReadPos - 4;  // the sign
  uint8_t sum = 0;
  for (int i = 0; i < 23; ++i) sum = uint8_t(sum + h[i]);
  if (sum != h[23]) {
    RejectHead(4);  // resume at byte 8 of the rejected head
    return false;
  }
  uint32_t e = h[22];
  uint8_t type = h[4];
  bool key = type == 0xFD || type == 0xFB;
  // Key frames look at byte 24 and audio reads bytes 24 to 27 even when the
  // extension is shorter: wait for them.
  uint32_t headNeed = 20 + e;
  if (key && headNeed < 21) headNeed = 21;
  if (type == 0xF0 && headNeed < 24) headNeed = 24;
  if (uint32_t(m_nLeftLen) < headNeed) return false;
  m_nExtLen = e;

  uint32_t flen = npc::RdLe32(h + 12);
  uint32_t seq = npc::RdLe32(h + 8);
  uint32_t codecCode = e;
  DH_FRAME_INFO probe{};
  if (key) {
    WalkExtension(h + 24, e, &probe, &codecCode);
    if (type == 0xFD && codecCode != 1 && codecCode != 2 && codecCode != 5 && codecCode != 8) {
      // A hostile stream may hold thousands of such heads: log a few.
      if ((m_nBadHeads++ & 1023) == 0) {
        char text[112];
        std::snprintf(text, sizeof(text), "DhStdStream: key frame with unknown codec code %u skipped (%u so far)",
                      codecCode, m_nBadHeads);
        NPC_F_LOG_SR_WriteLog(text, 2);
      }
      RejectHead(20);
      return false;
    }
  }

  DH_FRAME_INFO* f = TakeFrame();
  SplitPackedTime(f, npc::RdLe32(h + 16));
  f->nFrameLength = flen;
  f->pHeader = h;
  f->pContent = h + DHAV_HEAD_LEN + e;
  int64_t payload = int64_t(flen) - DHAV_HEAD_LEN - DHAV_TRAILER_LEN - e;
  uint32_t need = flen - DHAV_HEAD_LEN;  // without sign, as stated

  switch (type) {
    case 0xF0:
      f->nType = DH_FRAME_TYPE_AUDIO;
      f->nEncodeType = h[26] == 10 ? 22 : h[26];
      f->nChannels = h[25];
      AudioInfoOpr(f, h[27]);
      break;
    case 0xFD:
    case 0xFB:
      f->nType = DH_FRAME_TYPE_VIDEO;
      f->nSubType = DH_FRAME_KEY;
      m_nLastSeq = seq;
      if (h[24] == 0x72) f->pContent = h + 28;
      f->nWidth = probe.nWidth;
      f->nHeight = probe.nHeight;
      f->nFrameRate = probe.nFrameRate;
      if (type == 0xFD) {
        f->nEncodeType = codecCode == 1 ? 1 : codecCode == 2 ? 2 : codecCode == 5 ? 3 : 4;
        m_nLastKeyCodec = f->nEncodeType;
      } else {
        f->nEncodeType = m_nLastKeyCodec;  // the head carries no codec
      }
      break;
    case 0xFC:
    case 0xFE: {
      f->nType = DH_FRAME_TYPE_VIDEO;
      f->nSubType = type == 0xFC ? DH_FRAME_P : DH_FRAME_B;
      f->nEncodeType = m_nLastKeyCodec;
      uint64_t r = m_nLastSeq == 0 ? seq : m_nLastSeq;
      if (seq < r || uint64_t(seq) > r + 1) {
        payload -= 1;  // a frame is missing: this one is one byte shorter
        need -= 1;
      }
      m_nLastSeq = seq;
      break;
    }
    default:
      f->nType = DH_FRAME_TYPE_DATA;
      break;
  }
  f->nLength = payload > 0 ? uint32_t(payload) : 0;
  m_nNeedBytes = need;
  m_pReadPos += 20;
  m_nLeftLen -= 20;
  return true;
}

bool DhStdStream::CheckIfFrameValid() {
  static const uint32_t sign = DHAV_SIGN;
  return FollowedBySign(&sign, 1);
}
