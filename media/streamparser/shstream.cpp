/*
 * Splits a byte stream into video and audio packets and feeds them to an inner parser, which holds
 * the frames that callers fetch. Packets are gathered in this class's own buffer, while the
 * caller's work buffer goes to the inner parser. ParseData drains the packet queue at once and
 * uses the packet numbers to decide whether a video payload continues the previous one.
 */
#include "media/streamparser/shstream.h"

#include <ctime>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace {
constexpr int kShHead = 12;
constexpr uint32_t kShVideoPayload = 1024;
const uint32_t kShSigns[2] = {0x000001F0u, 0x000001F2u};
}  // namespace

ShStream::ShStream(uint8_t* workBuffer)
    : StreamParser(nullptr, kOwnBufferSize),
      m_pOwnBuf(new uint8_t[kOwnBufferSize]),
      m_pInner(std::make_unique<RwStream>(workBuffer, MPEG4_SH)) {
  // The base class is constructed before m_pOwnBuf exists, so it is given null first and gets the
  // buffer here.
  m_pWorkBuf = m_pOwnBuf.get();
}

ShStream::~ShStream() = default;

bool ShStream::ParseOneFrame() {
  // Checked before TakeFrame, so an incomplete head takes no record.
  if (m_nLeftLen < kShHead) return false;
  uint8_t* sign = m_pReadPos - 4;
  const uint8_t* b = m_pReadPos;
  DH_FRAME_INFO* f = TakeFrame();
  f->pHeader = sign;
  f->pContent = sign + 4 + kShHead;
  uint32_t payload;
  if (m_nWindow == 0x000001F0u) {
    f->nType = DH_FRAME_TYPE_AUDIO;
    f->nEncodeType = b[0];
    f->nChannels = 1;
    AudioInfoOpr(f, b[1]);
    payload = npc::RdLe16(b + 2);
  } else {
    f->nType = DH_FRAME_TYPE_VIDEO;
    f->nEncodeType = 1;
    f->nFrameRate = b[1] >> 3;
    // Both sizes are multiples of 16: b[2] = 0xB0 and b[3] = 0x24 give 0x4960 & 0x3F0 = 352 here
    // and 0x120 = 288 below.
    f->nWidth = int32_t(((uint32_t(b[3]) << 8 | b[2]) * 2) & 0x3F0);
    f->nHeight = int32_t((uint32_t(b[3]) << 3) & 0x7F0);
    time_t t = time_t(npc::RdLe32(b + 4));
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    f->nYear = tmv.tm_year + 1900;
    f->nMonth = uint32_t(tmv.tm_mon + 1);
    f->nDay = uint32_t(tmv.tm_mday);
    f->nHour = uint32_t(tmv.tm_hour);
    f->nMinute = uint32_t(tmv.tm_min);
    f->nSecond = uint32_t(tmv.tm_sec);
    f->nTimeStamp = uint32_t(NPC_F_SYS_TimeParam_To_Timet(f->nYear, int(f->nMonth), int(f->nDay), int(f->nHour),
                                                          int(f->nMinute), int(f->nSecond)));
    // The packet number, which ParseData checks for gaps.
    f->nParam1 = int32_t(npc::RdLe32(b + 8));
    payload = kShVideoPayload;
  }
  f->nLength = payload;
  f->nFrameLength = payload + 16;
  m_nNeedBytes = payload;
  m_pReadPos += kShHead;
  m_nLeftLen -= kShHead;
  return true;
}

bool ShStream::CheckIfFrameValid() { return FollowedBySign(kShSigns, 2); }

int ShStream::ParseData(uint8_t* data, int length) {
  // Frames of the inner parser not fetched before this chunk are lost, as
  // everywhere: their bytes may be gone with the last chunk.
  m_pInner->ReSet(1);
  int rc = StreamParser::ParseData(data, length);
  if (rc != 0) return rc;
  DH_FRAME_INFO* p;
  while ((p = m_FrameList.GetDataNote()) != nullptr) {
    m_FrameList.AddToFreeList(p);
    if (p->nType == DH_FRAME_TYPE_AUDIO) {
      if (p->nLength > 0)
        m_pInner->AddFrameInfo(p);
      else
        m_pInner->ReSet(0);
    } else if (p->nType == DH_FRAME_TYPE_VIDEO) {
      uint32_t s = uint32_t(p->nParam1);
      uint32_t r = uint32_t(m_nExtra);
      // Zero means that no packet number is held, so the inner parser is emptied and this packet
      // starts a new run.
      if (r == 0) {
        m_pInner->ReSet(0);
        r = s;
      }
      // A repeated number or the next one passes: after 7, both 7 and 8 are taken, while 9 is
      // dropped and clears the number, so that the packet after it starts a new run. The 64-bit
      // sum keeps r + 1 from wrapping at 0xFFFFFFFF.
      if (r <= s && uint64_t(s) <= uint64_t(r) + 1 && p->nLength > 0) {
        m_nExtra = int32_t(s);
        m_pInner->GetShFrameInfo(p);
        m_pInner->ParseData(p->pContent, int(p->nLength));
      } else {
        m_nExtra = 0;
        m_pInner->ReSet(0);
      }
    }
  }
  return 0;
}

DH_FRAME_INFO* ShStream::GetNextFrame() {
  m_pTaken = m_pInner->GetNextFrame();
  if (!m_pTaken) m_pInner->ReSet(1);
  return m_pTaken;
}

DH_FRAME_INFO* ShStream::GetNextKeyFrame() { return m_pInner->GetNextKeyFrame(); }
