/*
 * Turns program stream packets into audio and video frames and joins video that was split over
 * several maximum-length packets. ParseOneFrame locates the next PES payload, and
 * CheckIfFrameValid settles the codec, fills in picture or sound data and runs the assembly. An
 * MPEG-4 packet of maximum length opens a collection in m_pAsm, later 0x000001E0 packets are added
 * to it, and the first piece of another size closes it. Records that only fed the buffer are
 * turned into data records with nFrameLength 0.
 */
#include "media/streamparser/psstream.h"

#include <cstring>

#include "media/streamparser/StdMp4Parse.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

const uint32_t kPsSigns[2] = {0x000001BAu, 0x000001E0u};

struct Size {
  int32_t w, h;
};
// Picture size by the code byte of a key frame's head.
const Size kSizeByCode[14] = {{704, 576},  {352, 576},  {704, 288},   {352, 288},   {176, 144},
                              {640, 480},  {320, 240},  {480, 480},   {800, 592},   {1024, 768},
                              {1280, 800}, {1280, 1024}, {1600, 1024}, {1600, 1200}};

// Payload sizes of a full piece, which keep the collection open. For example, a packet length of
// 65532 with 7 header bytes leaves 65532 - 7 - 3 = 65522.
bool IsContinuationLength(uint32_t n) { return n == 65510 || n == 65512 || n == 65522; }

}  // namespace

PSStream::PSStream(uint8_t* workBuffer, int capacity)
    : StreamParser(workBuffer, capacity), m_pAsm(new uint8_t[kAssemblySize]) {}

// Assembled frames point into m_pAsm, so they have to be read before the next call, which reuses
// or shifts that buffer.
int PSStream::ParseData(uint8_t* data, int length) {
  // Frames assembled during the last chunk are gone now: a frame still being
  // collected moves to the start of the assembly buffer.
  if (!m_bCollecting) {
    m_nAsmBase = 0;
    m_nAsmFill = 0;
  } else if (m_nAsmBase > 0) {
    std::memmove(m_pAsm.get(), m_pAsm.get() + m_nAsmBase, size_t(m_nAsmFill - m_nAsmBase));
    m_nAsmFill -= m_nAsmBase;
    m_nAsmBase = 0;
  }
  return StreamParser::ParseData(data, length);
}

int PSStream::Reset(int level) {
  // Level 2 leaves a frame that is being collected untouched; other levels drop it.
  if (level != 2) {
    m_bMaxLen = false;
    m_bCollecting = false;
    m_nAsmFill = 0;
    m_nAsmBase = 0;
  }
  return StreamParser::Reset(level);
}

bool PSStream::ParseOneFrame() {
  uint8_t* sign = m_pReadPos - 4;
  uint8_t* b = m_pReadPos;
  int left = m_nLeftLen;
  if (m_bCollecting && m_nWindow == 0x000001E0u) {
    // A continuation piece of the frame being collected.
    if (left < 5 || left < 5 + b[4]) return false;
    uint32_t L = npc::RdBe16(b);
    uint32_t h = b[4];
    // The packet length counts what follows its own two bytes: two flag bytes, the header length
    // byte and h header bytes, hence the 3. A length too small for its header gives a negative
    // value, stored as 0.
    int64_t payload = int64_t(L) - h - 3;
    DH_FRAME_INFO* f = TakeFrame();
    m_bPiece = true;
    f->pHeader = b;
    f->pContent = b + 5 + h;
    f->nFrameLength = L + 2;
    f->nLength = payload > 0 ? uint32_t(payload) : 0;
    f->nType = DH_FRAME_TYPE_VIDEO;
    f->nSubType = DH_FRAME_KEY;
    f->nEncodeType = 1;
    m_nNeedBytes = f->nLength;
    m_pReadPos += 5 + h;
    m_nLeftLen -= int(5 + h);
    return true;
  }
  bool key = false;
  for (int i = 0; i + 4 <= left; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    uint8_t c = b[i + 3];
    // A system header or stream map ahead of the video packet is what marks it as a key frame.
    if (c == 0xBB || c == 0xBC) {
      key = true;
      continue;
    }
    if (c != 0xC0 && c != 0xE0) continue;
    // Nine bytes reach up to the header length at i + 8, and that many header bytes must be
    // present too. If no complete packet is found, nothing has been consumed and the head can be
    // read again with more data.
    if (i + 9 > left || i + 9 + b[i + 8] > left) continue;  // header cut off
    const uint8_t* pes = b + i;
    uint32_t L = npc::RdBe16(pes + 4);
    uint32_t h = pes[8];
    int64_t payload = int64_t(L) - h - 3;
    DH_FRAME_INFO* f = TakeFrame();
    m_bPiece = false;
    f->pHeader = sign;
    f->pContent = b + i + 9 + h;
    f->nLength = payload > 0 ? uint32_t(payload) : 0;
    f->nFrameLength = uint32_t((f->pContent - sign) + f->nLength);
    if (c == 0xC0) {
      f->nType = DH_FRAME_TYPE_AUDIO;
    } else {
      f->nType = DH_FRAME_TYPE_VIDEO;
      f->nSubType = key ? DH_FRAME_KEY : DH_FRAME_P;
      if (L == 0xFFFC) m_bMaxLen = true;
      f->nParam1 = 1;
    }
    m_nNeedBytes = f->nLength;
    // Has to come before m_pReadPos moves, because the distance is measured from its old value.
    m_nLeftLen -= int(f->pContent - m_pReadPos);
    m_pReadPos = f->pContent;
    return true;
  }
  return false;  // the head is not complete yet
}

// A 0x61 or 0x67 unit selects H.264. Reaching 0xB0 first, or finding none of them, leaves MPEG-4
// selected.
void PSStream::DetectCodec(const uint8_t* p, uint32_t len) {
  m_nCodec = 0;
  for (uint32_t i = 0; i + 4 <= len; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (p[i + 3] == 0x61 || p[i + 3] == 0x67) {
      m_nCodec = 1;
      return;
    }
    if (p[i + 3] == 0xB0) return;
  }
}

// Succeeds only if a picture code (0xB6) is reached; size, frame rate and time are picked up from
// the headers in front of it. The size falls back to 352 x 288 when the layer header can't be
// analysed.
bool PSStream::Mpeg4KeyFrame(DH_FRAME_INFO* f) {
  const uint8_t* p = f->pContent;
  uint32_t n = f->nLength;
  for (uint32_t j = 0; j + 4 <= n; ++j) {
    if (p[j] != 0 || p[j + 1] != 0 || p[j + 2] != 1) continue;
    uint8_t c = p[j + 3];
    if (c == 0x20 || c == 0x21) {
      int w = 0, h = 0, res = 0;
      if (Mpeg4_Analyse(p, int(n), &w, &h, &res) == 0) {
        f->nWidth = w;
        f->nHeight = h;
      } else {
        f->nWidth = 352;
        f->nHeight = 288;
      }
      // Fills the rate only if the pack's byte 81 has not already supplied one.
      if (j + 10 <= n && p[j + 4] == 0 && p[j + 5] == 0xCA && f->nFrameRate == 0) f->nFrameRate = p[j + 9] >> 3;
    } else if (c == 0xB3 && j + 7 <= n) {
      f->nHour = p[j + 4] >> 3;
      f->nMinute = ((p[j + 4] & 7u) << 3) | (p[j + 5] >> 5);
      f->nSecond = ((p[j + 5] & 0xFu) << 2) | (p[j + 6] >> 6);
      f->nTimeStamp = f->nHour * 3600 + f->nMinute * 60 + f->nSecond;
    } else if (c == 0xB6) {
      return true;
    }
  }
  return false;
}

bool PSStream::CheckIfFrameValid() {
  DH_FRAME_INFO* f = m_pCurFrame;
  if (!f) return false;
  if (!m_bPiece) {
    // The codec is decided once, from the first video packet, and holds for all later frames;
    // Reset does not clear it. Audio ahead of that packet is labelled with the MPEG-4 default.
    if (f->nType == DH_FRAME_TYPE_VIDEO && !m_bCodecKnown) {
      DetectCodec(f->pContent, f->nLength);
      m_bCodecKnown = true;
    }
    // Counts the bytes from the sign to the end of the payload, so that bytes 80 and 81 are read
    // only if the frame reaches that far.
    uint64_t avail = uint64_t(f->pContent - f->pHeader) + f->nLength;
    if (f->nType == DH_FRAME_TYPE_AUDIO) {
      f->nEncodeType = m_nCodec == 1 ? 14 : 21;
      if (m_nCodec == 1) {
        f->nBitsPerSample = 16;
        f->nSamplesPerSecond = 8000;
      }
    } else {
      f->nEncodeType = m_nCodec == 1 ? 4 : 1;
      if (m_nCodec == 1) f->nParam2 = 1;
      if (f->nSubType == DH_FRAME_KEY && avail > 81) {
        f->nFrameRate = f->pHeader[81];
        uint8_t code = f->pHeader[80];
        if (m_nCodec == 1 && code < 14) {
          f->nWidth = kSizeByCode[code].w;
          f->nHeight = kSizeByCode[code].h;
        }
      }
    }
  }
  if (!FollowedBySign(kPsSigns, 2)) return false;

  if (m_bPiece) {
    // A piece has no picture data of its own and takes what the opening packet saved.
    f->nWidth = m_nWidth;
    f->nHeight = m_nHeight;
    f->nFrameRate = m_nFrameRate;
    if (m_nAsmFill + int64_t(f->nLength) > kAssemblySize) {
      NPC_F_LOG_SR_WriteLog("PSStream: assembled frame larger than its buffer, dropped", 2);
      m_bCollecting = false;
      // Going back to the base discards the whole unfinished frame but keeps those completed
      // earlier in the same chunk.
      m_nAsmFill = m_nAsmBase;
      return false;
    }
    std::memcpy(m_pAsm.get() + m_nAsmFill, f->pContent, f->nLength);
    m_nAsmFill += int(f->nLength);
    if (f->nFrameLength > 10 && f->pHeader[10] >= 86) {
      m_bCollecting = false;
      m_nAsmFill = m_nAsmBase;
      return false;
    }
    if (IsContinuationLength(f->nLength)) {
      f->nType = DH_FRAME_TYPE_DATA;
      f->nFrameLength = 0;
      return true;
    }
    m_bCollecting = false;
    // The record is redirected from the last piece to the whole frame, which begins with the
    // opening packet's pack header.
    f->pHeader = f->pContent = m_pAsm.get() + m_nAsmBase;
    f->nFrameLength = f->nLength = uint32_t(m_nAsmFill - m_nAsmBase);
    m_nAsmBase = m_nAsmFill;  // kept for this chunk's reader
    return true;
  }
  if (m_nCodec == 1) return true;

  if (f->nType == DH_FRAME_TYPE_AUDIO) {
    f->nBitsPerSample = 16;
    f->nChannels = 1;
    f->nSamplesPerSecond = f->nLength == 288 ? 32000 : 16000;
    return true;
  }
  // A key packet without a picture code is demoted to data, yet it can still open a collection
  // below, since m_bMaxLen is tested separately.
  if (f->nSubType == DH_FRAME_KEY && !Mpeg4KeyFrame(f)) {
    f->nType = DH_FRAME_TYPE_DATA;
    f->nFrameLength = 0;
  }
  if (m_bMaxLen) {
    uint32_t whole = uint32_t(f->pContent - f->pHeader) + f->nLength;
    if (m_nAsmBase + int64_t(whole) > kAssemblySize) {
      NPC_F_LOG_SR_WriteLog("PSStream: assembled frame larger than its buffer, dropped", 2);
      m_bMaxLen = false;
      return true;
    }
    m_nWidth = f->nWidth;
    m_nHeight = f->nHeight;
    m_nFrameRate = f->nFrameRate;
    // Copies from the sign onward, so the pack header stays in front of the payload. Starting at
    // the base protects frames already completed in this chunk.
    std::memcpy(m_pAsm.get() + m_nAsmBase, f->pHeader, whole);
    m_nAsmFill = m_nAsmBase + int(whole);
    f->nType = DH_FRAME_TYPE_DATA;
    f->nFrameLength = 0;
    m_bMaxLen = false;
    m_bCollecting = true;
  }
  return true;
}
