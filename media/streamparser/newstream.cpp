/*
 * Splits a byte stream into video, audio and data records by their start codes. ParseOneFrame
 * reads the head behind the code just matched, takes a record for it and sets m_nNeedBytes to the
 * size of the payload behind the head; CheckIfFrameValid looks for another known start code.
 * m_nExtra carries the last video sequence number from frame to frame, which is how a missing P
 * frame is noticed.
 */
#include "media/streamparser/newstream.h"

#include <ctime>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {
// Must list the same codes as CheckSign, since a frame is confirmed by one of these.
const uint32_t kNewSigns[7] = {0x000001F0u, 0x000001F1u, 0x000001FAu, 0x000001FBu,
                               0x000001FCu, 0x000001FDu, 0x000001FEu};
uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
}  // namespace

bool NewStream::CheckSign(const uint32_t& w) {
  return w == 0x000001F0u || w == 0x000001F1u || (w >= 0x000001FAu && w <= 0x000001FEu);
}

bool NewStream::ParseOneFrame() {
  uint8_t* sign = m_pReadPos - 4;
  const uint8_t* b = m_pReadPos;
  uint32_t code = m_nWindow;
  int head;
  switch (code) {
    case 0x000001FBu:
    case 0x000001FDu:
    case 0x000001FEu:
    case 0x000001F1u:
      head = 12;
      break;
    default:
      head = 4;
      break;
  }
  // Tested before TakeFrame, so a head cut short uses up no record and leaves the read position
  // where it was.
  if (m_nLeftLen < head) return false;

  DH_FRAME_INFO* f = TakeFrame();
  uint32_t payload = 0;
  int headUsed = head;
  switch (code) {
    case 0x000001FBu:
    case 0x000001FDu:
    case 0x000001FEu: {
      f->nParam2 = b[0];
      f->nFrameRate = b[1] & 0x1F;
      f->nParam1 = b[1] >> 5;
      f->nWidth = b[2] * 8;
      f->nHeight = b[3] * 8;
      SplitPackedTime(f, npc::RdLe32(b + 4));
      // Uses the date fields that SplitPackedTime has just filled in, so the two calls can't be
      // swapped.
      f->nTimeStamp = uint32_t(NPC_F_SYS_TimeParam_To_Timet(f->nYear, int(f->nMonth), int(f->nDay), int(f->nHour),
                                                            int(f->nMinute), int(f->nSecond)));
      f->nType = DH_FRAME_TYPE_VIDEO;
      f->nSubType = DH_FRAME_KEY;
      f->nEncodeType = code == 0x000001FBu ? 1 : code == 0x000001FDu ? 4 : 3;
      payload = Le24(b + 8);
      // The last byte of a key frame's head seeds the sequence check of the P frames behind it.
      m_nExtra = b[11];
      f->nFrameLength = payload + 16;
      break;
    }
    case 0x000001FAu:
    case 0x000001FCu: {
      payload = Le24(b);
      uint32_t s = b[3];
      // Zero in m_nExtra means there is no number to compare with, so the frame counts as in
      // order. After 5, the numbers 5 and 6 pass while 7 or 4 is a gap; 255 followed by 0 is the
      // normal wrap of the one-byte counter.
      uint32_t r = m_nExtra == 0 ? s : uint32_t(m_nExtra);
      bool gap = (s > r + 1 || s < r) && !(r == 255 && s == 0);
      f->nType = DH_FRAME_TYPE_VIDEO;
      f->nSubType = DH_FRAME_P;
      f->nEncodeType = code == 0x000001FCu ? 4 : 1;
      m_nExtra = int(s);
      if (gap) {
        if (payload == 0) {
          f->nFrameLength = 8;
          f->pHeader = sign;
          f->pContent = sign + 8;
          f->nLength = 0;  // nothing left to shorten: invalid
          m_nNeedBytes = 0;
          m_pReadPos += headUsed;
          m_nLeftLen -= headUsed;
          return true;
        }
        // A frame behind a gap is taken as one byte shorter than its head states. The empty case
        // has returned above because this unsigned value would wrap.
        payload -= 1;
      }
      f->nFrameLength = payload + 8;
      break;
    }
    case 0x000001F0u:
      f->nType = DH_FRAME_TYPE_AUDIO;
      f->nEncodeType = b[0] == 10 ? 22 : b[0];
      f->nChannels = 1;
      AudioInfoOpr(f, b[1]);
      payload = npc::RdLe16(b + 2);
      f->nFrameLength = payload + 8;
      break;
    default:  // 0x000001F1
      f->nType = DH_FRAME_TYPE_DATA;
      if (b[0] == 8) {
        payload = npc::RdLe32(b + 8);
        f->nFrameLength = payload + 16;
      } else {
        headUsed = 0;  // four bytes passed over as the payload
        payload = 4;
        f->nFrameLength = 0;
      }
      f->nLength = payload;
      m_nNeedBytes = payload;
      m_pReadPos += headUsed;
      m_nLeftLen -= headUsed;
      return true;
  }
  f->pHeader = sign;
  f->pContent = sign + 4 + headUsed;
  f->nLength = payload;
  m_nNeedBytes = payload;
  m_pReadPos += headUsed;
  m_nLeftLen -= headUsed;
  return true;
}

bool NewStream::CheckIfFrameValid() { return FollowedBySign(kNewSigns, 7); }
