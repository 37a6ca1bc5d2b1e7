/*
 * Cuts a stream that arrives in arbitrary chunks into frames. ParseData first completes a frame
 * held from earlier chunks or joins leftover bytes to the new ones, then ScanLoop looks for signs
 * and lets the subclass read heads and check frame ends. Finished records queue up for
 * GetNextFrame, and KeepPending stores what is incomplete in the work buffer. The queue must be
 * drained before the next chunk, because BeginChunk recycles it.
 */
#include "media/streamparser/StreamParser.h"

#include <cstdio>
#include <cstring>

#include "npc/runtime/NPC_LOG_Log.h"

StreamParser::StreamParser(uint8_t* workBuffer, int capacity)
    : m_pWorkBuf(workBuffer), m_nWorkCap(capacity) {}

StreamParser::~StreamParser() {
  // The frame being built is in neither list of the pool, so the pool would not delete it.
  if (m_pCurFrame) delete m_pCurFrame;
}

bool StreamParser::ParseOneFrame() { return true; }
bool StreamParser::CheckIfFrameValid() { return true; }

DH_FRAME_INFO* StreamParser::TakeFrame() {
  if (!m_pCurFrame)
    m_pCurFrame = m_FrameList.GetFreeNote();
  else
    std::memset(m_pCurFrame, 0, sizeof(*m_pCurFrame));
  return m_pCurFrame;
}

void StreamParser::DropHeld() {
  m_nPendingLen = 0;
  m_nPendingOff = 0;
  m_nNeedBytes = 0;
  if (m_pCurFrame) {
    m_FrameList.AddToFreeList(m_pCurFrame);
    m_pCurFrame = nullptr;
  }
  m_nWindow = 0xFFFFFFFFu;
}

void StreamParser::BeginChunk() {
  // Pending bytes may lie behind frames of the last chunk. Those frames expire now, so the bytes
  // can move to the buffer start: with an offset of 300, a header pointer at 300 becomes 0.
  // Pointers outside the buffer stay as they are.
  if (m_nPendingLen > 0 && m_nPendingOff > 0) {
    std::memmove(m_pWorkBuf, m_pWorkBuf + m_nPendingOff, size_t(m_nPendingLen));
    if (m_pCurFrame) {
      // The frame being built lies in the pending bytes: follow them.
      uintptr_t lo = uintptr_t(m_pWorkBuf), hi = lo + uintptr_t(m_nWorkCap);
      if (m_pCurFrame->pHeader && uintptr_t(m_pCurFrame->pHeader) >= lo && uintptr_t(m_pCurFrame->pHeader) < hi)
        m_pCurFrame->pHeader -= m_nPendingOff;
      if (m_pCurFrame->pContent && uintptr_t(m_pCurFrame->pContent) >= lo && uintptr_t(m_pCurFrame->pContent) < hi)
        m_pCurFrame->pContent -= m_nPendingOff;
    }
  }
  m_nPendingOff = 0;
  m_FrameList.Reset();
  m_nWorkFloor = 0;
  m_nWindow = 0xFFFFFFFFu;
}

bool StreamParser::AppendPending(const uint8_t* data, int length) {
  if (length <= 0) return true;
  if (m_nPendingOff + m_nPendingLen + length > m_nWorkCap) return false;
  std::memcpy(m_pWorkBuf + m_nPendingOff + m_nPendingLen, data, size_t(length));
  m_nPendingLen += length;
  return true;
}

void StreamParser::FinishFrame(DH_FRAME_INFO* frame) { m_FrameList.AddToDataList(frame); }

int StreamParser::ParseData(uint8_t* data, int length) {
  if (!data || length <= 0) return -1;
  // Checked before anything is copied, and in 64 bits so that the sum cannot overflow. BeginChunk
  // then sets the offset to 0, so the appends below fit.
  if (int64_t(m_nPendingLen) + length > int64_t(m_nWorkCap)) {
    char text[160];
    std::snprintf(text, sizeof(text), "StreamParser: %d held bytes and a chunk of %d exceed the %d-byte buffer, dropped",
                  m_nPendingLen, length, m_nWorkCap);
    NPC_F_LOG_SR_WriteLog(text, 2);
    m_FrameList.Reset();
    DropHeld();
    return 0;
  }
  BeginChunk();

  if (m_nNeedBytes > 0) {
    if (!m_pCurFrame) {
      DropHeld();
      return 0;
    }
    // The chunk lies wholly inside the held frame: needing 1000 bytes, a chunk of 400 leaves 600,
    // and nothing is scanned.
    if (uint32_t(length) < m_nNeedBytes) {
      AppendPending(data, length);  // fits: checked above
      m_nNeedBytes -= uint32_t(length);
      return 0;
    }
    int n = int(m_nNeedBytes);
    AppendPending(data, n);
    // The finished frame points into these bytes, so later leftovers must go behind them.
    m_nWorkFloor = m_nPendingLen;
    m_pDataStart = data;
    m_pDataEnd = data + length;
    m_pReadPos = data + n;
    m_nLeftLen = length - n;
    DH_FRAME_INFO* f = m_pCurFrame;
    bool ok = CheckIfFrameValid();
    m_pCurFrame = nullptr;
    m_nNeedBytes = 0;
    m_nPendingLen = 0;
    m_nPendingOff = 0;
    if (!ok) {
      f->nLength = 0;
      // The stated length did not lead to a valid frame end, so the bytes taken as payload may
      // contain real signs. The whole chunk is scanned again, and the frame is still queued, with
      // length 0.
      m_pReadPos = data;
      m_nLeftLen = length;
      m_nWindow = 0xFFFFFFFFu;
    }
    FinishFrame(f);
    return ScanLoop();
  }

  if (m_nPendingLen > 0) {
    AppendPending(data, length);
    m_pDataStart = m_pWorkBuf;
    m_nWorkFloor = m_nPendingLen;
    m_nPendingLen = 0;
  } else {
    m_pDataStart = data;
  }
  m_pReadPos = m_pDataStart;
  m_nLeftLen = m_pDataStart == data ? length : m_nWorkFloor;
  m_pDataEnd = m_pDataStart + m_nLeftLen;
  return ScanLoop();
}

void StreamParser::KeepPending(uint8_t* from) {
  // Callers step back four bytes for the window, which can reach before the start of the data.
  if (from < m_pDataStart) from = m_pDataStart;
  int n = int(m_pDataEnd - from);
  if (n <= 0) {
    m_nPendingLen = 0;
    m_nPendingOff = 0;
    return;
  }
  if (m_pDataStart == m_pWorkBuf) {
    m_nPendingOff = int(from - m_pWorkBuf);  // already in place
  } else {
    // Behind the bytes of frames completed in the work buffer by this chunk.
    m_nPendingOff = m_nWorkFloor;
    std::memmove(m_pWorkBuf + m_nPendingOff, from, size_t(n));
  }
  m_nPendingLen = n;
  // Follow the frame being built into the work buffer.
  if (m_pCurFrame) {
    uint8_t* base = m_pWorkBuf + m_nPendingOff;
    if (m_pCurFrame->pHeader) m_pCurFrame->pHeader = base + (m_pCurFrame->pHeader - from);
    if (m_pCurFrame->pContent) m_pCurFrame->pContent = base + (m_pCurFrame->pContent - from);
  }
}

int StreamParser::ScanLoop() {
  // With 1 to 15 bytes left the scan waits for more data. Zero is let in so that a sign already
  // complete in the window, or the tail to be kept, is still handled.
  while (m_nLeftLen >= 16 || m_nLeftLen == 0) {
    while (!CheckSign(m_nWindow) && m_nLeftLen > 0) {
      m_nWindow = (m_nWindow << 8) | *m_pReadPos++;
      --m_nLeftLen;
    }
    if (!CheckSign(m_nWindow)) {
      // The last four bytes may hold the start of a sign that the next chunk completes.
      KeepPending(m_pReadPos - 4);
      return 0;
    }
    uint8_t* signStart = m_pReadPos - 4;
    m_bHeadRejected = false;
    // On true, the read position must be just behind the head and m_nNeedBytes must hold the bytes
    // the frame still needs from there.
    if (!ParseOneFrame()) {
      if (m_bHeadRejected) continue;
      // Head not complete: keep the sign and what follows.
      if (m_pCurFrame) {
        m_FrameList.AddToFreeList(m_pCurFrame);
        m_pCurFrame = nullptr;
      }
      // Keeps the sign too, so the next chunk reads the whole head again.
      KeepPending(signStart);
      return 0;
    }
    m_nWindow = 0xFFFFFFFFu;
    DH_FRAME_INFO* f = m_pCurFrame;
    if (!f) continue;  // a head that makes no frame
    if (uint32_t(m_nLeftLen) >= m_nNeedBytes) {
      uint8_t* headEnd = m_pReadPos;
      int headLeft = m_nLeftLen;
      m_pReadPos += m_nNeedBytes;
      m_nLeftLen -= int(m_nNeedBytes);
      bool ok = CheckIfFrameValid();
      m_pCurFrame = nullptr;
      m_nNeedBytes = 0;
      if (!ok) {
        f->nLength = 0;
        // Resumes right behind the head, not behind the claimed payload, so that a sign inside it
        // is found.
        m_pReadPos = headEnd;
        m_nLeftLen = headLeft;
        m_nWindow = 0xFFFFFFFFu;
      }
      FinishFrame(f);
      continue;
    }
    // A frame needing 5000 bytes with 1200 left waits for 3800 more.
    uint32_t still = m_nNeedBytes - uint32_t(m_nLeftLen);
    if (still <= kMaxFrameNeed) {
      uint8_t* start = f->pHeader ? f->pHeader : signStart;
      if (start < m_pDataStart || start > m_pReadPos) start = signStart;
      m_nNeedBytes = still;
      KeepPending(start);
      return 0;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "StreamParser: frame of %u bytes needs %u more, dropped", f->nFrameLength, still);
    NPC_F_LOG_SR_WriteLog(text, 2);
    f->nLength = 0;
    // Detached first; otherwise DropHeld would put the same record in the free list as well.
    m_pCurFrame = nullptr;
    FinishFrame(f);
    DropHeld();
    return 0;
  }
  // 1 to 15 bytes left: keep them, with the window bytes when they may begin
  // a sign.
  KeepPending(m_nWindow != 0xFFFFFFFFu ? m_pReadPos - 4 : m_pReadPos);
  return 0;
}

// Compares byte by byte, so a partial sign at the end of the data counts. For the sign 0x000001FA,
// a lone 00 00 passes, while 00 05 fails at the second byte. The read position moves only on
// success; on failure the callers above empty the window.
bool StreamParser::FollowedBySign(const uint32_t* signs, int count) {
  m_nWindow = 0;
  int n = m_nLeftLen < 4 ? m_nLeftLen : 4;
  for (int i = 0; i < n; ++i) {
    uint8_t b = m_pReadPos[i];
    bool any = false;
    for (int s = 0; s < count; ++s) {
      // Bytes 0..i of sign s, most significant first.
      uint32_t want = signs[s] >> (8 * (3 - i));
      uint32_t have = ((m_nWindow << 8) | b) & (0xFFFFFFFFu >> (8 * (3 - i)));
      if ((want & (0xFFFFFFFFu >> (8 * (3 - i)))) == have) any = true;
    }
    if (!any) return false;
    m_nWindow = (m_nWindow << 8) | b;
  }
  m_pReadPos += n;
  m_nLeftLen -= n;
  return true;
}

void StreamParser::RejectHead(int skip) {
  if (skip > m_nLeftLen) skip = m_nLeftLen;
  m_pReadPos += skip;
  m_nLeftLen -= skip;
  m_nWindow = 0xFFFFFFFFu;
  m_bHeadRejected = true;
}

// From the lowest bit: 6 bits second, 6 minute, 5 hour, 5 day, 4 month, and the rest years since
// 2000. A low part of 29193 is 7 * 4096 + 8 * 64 + 9, thus 07:08:09.
void StreamParser::SplitPackedTime(DH_FRAME_INFO* f, uint32_t t) {
  f->nSecond = t & 0x3F;
  f->nMinute = (t >> 6) & 0x3F;
  f->nHour = (t >> 12) & 0x1F;
  f->nDay = (t >> 17) & 0x1F;
  f->nMonth = (t >> 22) & 0x0F;
  f->nYear = int32_t(2000 + (t >> 26));
}

DH_FRAME_INFO* StreamParser::GetNextFrame() {
  DH_FRAME_INFO* f = m_FrameList.GetDataNote();
  // The record is back in the pool before the caller sees it. It must not be deleted, and it may
  // be reused when the next chunk is parsed.
  if (f) m_FrameList.AddToFreeList(f);
  m_pLastFrame = f;
  return f;
}

// Frames passed over on the way are used up and cannot be fetched later.
DH_FRAME_INFO* StreamParser::GetNextKeyFrame() {
  DH_FRAME_INFO* f;
  while ((f = GetNextFrame()) != nullptr)
    if (f->nSubType == DH_FRAME_KEY) return f;
  return nullptr;
}

int StreamParser::Reset(int level) {
  // Level 2 leaves everything as it is; other levels drop held bytes and queued frames.
  if (level == 2) return 0;
  DropHeld();
  m_FrameList.Reset();
  m_nWorkFloor = 0;
  m_nExtra = 0;
  return 0;
}

void StreamParser::AudioInfoOpr(DH_FRAME_INFO* f, const uint8_t& rateCode) {
  switch (rateCode) {
    case 1: f->nSamplesPerSecond = 4000; break;
    case 3: f->nSamplesPerSecond = 11025; break;
    case 4: f->nSamplesPerSecond = 16000; break;
    case 5: f->nSamplesPerSecond = 20000; break;
    case 6: f->nSamplesPerSecond = 22050; break;
    case 7: f->nSamplesPerSecond = 32000; break;
    case 8: f->nSamplesPerSecond = 44100; break;
    case 9: f->nSamplesPerSecond = 48000; break;
    default: f->nSamplesPerSecond = 8000; break;
  }
  // Depends on nEncodeType, which therefore has to be set before the call.
  f->nBitsPerSample = (f->nEncodeType == 7 || f->nEncodeType == 30) ? 8 : 16;
}
