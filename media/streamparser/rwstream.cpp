/*
 * Cuts a stream in which a frame ends only where the next start code begins. ParseData scans each
 * chunk, and every accepted code closes the open frame and opens another; OpenFrame takes the
 * record and CloseFrame fills in its pointers and length. Positions count from the first pending
 * byte, kept in the work buffer, and run on into the chunk, so a frame or a start code may
 * straddle two calls. Frames closed before the first key frame get length 0.
 */
#include "media/streamparser/rwstream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/streamparser/StdMp4Parse.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

constexpr uint32_t kVop = 0x000001B6u;
constexpr uint32_t kAudio = 0x000001F0u;
constexpr uint32_t kData = 0x000001F1u;
constexpr uint32_t kAviAudio = 0x30317762u;  // "01wb"
constexpr int kKeyWalkBack = 59;
constexpr int kTagBack = 42;
// The device tag that precedes a private 42-byte head in front of a frame.
const char kDeviceTag[] = {0x44, 0x61, 0x68, 0x75, 0x61, 0x5F, 0x5A, 0x48, 0x00};

uint32_t Code(const uint8_t* p) { return npc::RdBe32(p); }

// Unpacks 5 bits of hour, 6 of minute, a skipped bit and 6 of second. The bytes 0x52 0xD2 0x80
// give 10:22:10, and the time stamp is then 37330 seconds into the day.
void GroupTime(DH_FRAME_INFO* f, const uint8_t* b) {
  f->nHour = b[0] >> 3;
  f->nMinute = ((b[0] & 7u) << 3) | (b[1] >> 5);
  f->nSecond = ((b[1] & 0xFu) << 2) | (b[2] >> 6);
  f->nTimeStamp = f->nHour * 3600 + f->nMinute * 60 + f->nSecond;
}

}  // namespace

RwStream::RwStream(uint8_t* workBuffer, MPEGTYPE mode, const DH_FRAME_INFO* info, int capacity)
    : StreamParser(workBuffer, capacity), m_eMode(mode) {
  if (info) m_StreamInfo = *info;
}

// Maps a position to its byte: with 100 pending bytes, 99 is the last one in the work buffer and
// 100 is the chunk's first. Neighbouring positions may therefore lie in different buffers.
uint8_t* RwStream::At(int64_t pos) const {
  if (pos < m_nPendAtStart) return m_pWorkBuf + m_nPendOffAtStart + pos;
  return m_pChunk + (pos - m_nPendAtStart);
}

// Overwrites the front of the work buffer, so frames handed out from there are no longer valid
// afterwards.
void RwStream::MoveOpenToStart() {
  if (m_nPendingLen > 0 && m_nPendingOff > 0)
    std::memmove(m_pWorkBuf, m_pWorkBuf + m_nPendingOff, size_t(m_nPendingLen));
  m_nPendingOff = 0;
  m_nUsed = m_nPendingLen;
}

// Walks back up to 59 bytes from the picture code and returns the farthest sequence or object
// header that precedes a 0x00000120 layer header, or -1 if there is none. With 0x000001B0 at 10,
// 0x00000100 at 20, the layer header at 30 and the picture code at 60, the result is 10. Headers
// met before the layer header is seen do not count.
int64_t RwStream::FindKeyStart(int64_t vop, int64_t floor) const {
  int64_t lo = std::max(floor, vop - kKeyWalkBack);
  bool volSeen = false;
  int64_t earliest = -1;
  for (int64_t j = vop - 4; j >= lo; --j) {
    uint32_t c = (uint32_t(*At(j)) << 24) | (uint32_t(*At(j + 1)) << 16) | (uint32_t(*At(j + 2)) << 8) | *At(j + 3);
    if (c == 0x00000120u)
      volSeen = true;
    else if (volSeen && (c == 0x000001B0u || c == 0x00000100u || c == 0x00000101u))
      earliest = j;
  }
  return earliest;
}

// Copies what m_StreamInfo holds at the moment the key frame opens, so GetShFrameInfo has to be
// called before the chunk containing that frame.
void RwStream::FillKeyInfo(DH_FRAME_INFO* f, const uint8_t* p, const uint8_t* vop) {
  if (m_eMode == MPEG4_SH) {
    f->nYear = m_StreamInfo.nYear;
    f->nMonth = m_StreamInfo.nMonth;
    f->nDay = m_StreamInfo.nDay;
    f->nHour = m_StreamInfo.nHour;
    f->nMinute = m_StreamInfo.nMinute;
    f->nSecond = m_StreamInfo.nSecond;
    f->nTimeStamp = m_StreamInfo.nTimeStamp;
    f->nFrameRate = m_StreamInfo.nFrameRate;
    f->nWidth = m_StreamInfo.nWidth;
    f->nHeight = m_StreamInfo.nHeight;
    return;
  }
  if (m_eMode == MPEG4_AVI) {
    f->nWidth = m_StreamInfo.nWidth;
    f->nHeight = m_StreamInfo.nHeight;
    f->nFrameRate = m_StreamInfo.nFrameRate;
    return;
  }
  // p .. end: the key frame's first bytes, up to 100 past its picture code.
  (void)vop;
}

void RwStream::OpenFrame(int64_t start, int64_t code, uint32_t codeValue, bool key) {
  DH_FRAME_INFO* f = TakeFrame();
  m_nOpenStart = start;
  m_nOpenCode = codeValue;
  m_nKeyBack = int(code - start);
  f->nType = codeValue == kVop ? DH_FRAME_TYPE_VIDEO : codeValue == kData ? DH_FRAME_TYPE_DATA : DH_FRAME_TYPE_AUDIO;
  if (codeValue != kVop) return;
  f->nEncodeType = 1;
  f->nSubType = key ? DH_FRAME_KEY : DH_FRAME_P;
  if (!key) return;
  m_bKeySeen = true;
  if (m_eMode != MPEG4_RAW) {
    FillKeyInfo(f, nullptr, nullptr);
    return;
  }
  // Stream information from the headers between the key frame's start and
  // its picture code; a layer header may run on past the picture code.
  uint8_t buf[kKeyWalkBack + 4 + 100];
  int64_t total = int64_t(m_nPendAtStart) + m_nChunkLen;
  int64_t end = std::min<int64_t>(total, code + 100);
  int n = int(std::min<int64_t>(end - start, int64_t(sizeof(buf))));
  // Copied byte by byte because the headers may begin in the work buffer and end in the chunk.
  for (int i = 0; i < n; ++i) buf[i] = *At(start + i);
  int vopAt = int(code - start);
  for (int j = 0; j + 4 <= vopAt; ++j) {
    if (buf[j] != 0 || buf[j + 1] != 0 || buf[j + 2] != 1) continue;
    uint32_t c = Code(buf + j);
    if (c == 0x00000120u) {
      uint8_t b[9] = {};
      // b[k] is the k-th byte behind the start code; those past the copied data stay 0.
      for (int k = 1; k <= 8 && j + 3 + k < n; ++k) b[k] = buf[j + 3 + k];
      if (b[2] == 0xC8 && b[3] == 0x88) {
        // The rate is a fraction whose parts aren't byte aligned. With b[4] = 0, b[5] = 0x0C, b[6]
        // = 0x80, b[7] = 0 and b[8] = 0x40, num is 24 + 1 = 25 and den is 1, giving 25 frames per
        // second.
        uint32_t num = (b[6] >> 7) | ((b[4] & 0x7Fu) * 512 + b[5] * 2u);
        uint32_t den = (b[8] >> 6) | ((b[6] & 0x1Fu) * 1024 + b[7] * 4u);
        if (den != 0) f->nFrameRate = uint32_t(double(num) / double(den));
      } else if (b[2] != 4 && b[2] != 6 && b[1] == 0) {
        if (b[2] == 0x86) {
          // Takes 16 bits that end two bits before the end of b[5]: 0x00 0x00 0x64 gives 25. A
          // value above 30 is replaced by 25.
          uint32_t r = ((uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]) >> 2) & 0xFFFF;
          f->nFrameRate = r > 30 ? 25 : r;
        } else if (b[2] == 0xCA) {
          f->nFrameRate = b[6] >> 3;
        } else if (b[2] == 0xC8 && b[3] == 8 && b[4] == 0x80) {
          f->nFrameRate = ((b[5] << 1) & 0x1Fu) | (b[6] >> 7);
        }
      }
      int w = 0, h = 0, res = 0;
      if (Mpeg4_Analyse(buf + j, std::min(100, n - j), &w, &h, &res) == 0) {
        f->nWidth = w;
        f->nHeight = h;
      } else {
        f->nWidth = 352;
        f->nHeight = 288;
      }
    } else if (c == 0x000001B3u && j + 7 <= n) {
      GroupTime(f, buf + j + 4);
    }
  }
}

void RwStream::FillAudio(DH_FRAME_INFO* f, const uint8_t* p, uint32_t len) {
  if (m_eMode == MPEG4_AVI) {
    f->nEncodeType = 31;
    f->nChannels = 1;
    f->pContent = const_cast<uint8_t*>(p) + 8;
    f->nBitsPerSample = m_StreamInfo.nBitsPerSample;
    f->nSamplesPerSecond = m_StreamInfo.nSamplesPerSecond;
    uint32_t n = len >= 6 ? npc::RdLe16(p + 4) : 0;
    if (n >= 32) {
      f->nLength = n + 8 <= len ? n : 0;  // a stated length past the frame is unusable
    } else {
      f->nType = DH_FRAME_TYPE_DATA;
      f->nFrameLength = 0;
      f->nLength = 0;
    }
    return;
  }
  if (len < 8) {
    f->nLength = 0;
    return;
  }
  f->nEncodeType = p[4];
  f->nChannels = 1;
  AudioInfoOpr(f, p[5]);
  uint32_t n = npc::RdLe16(p + 6);
  f->pContent = const_cast<uint8_t*>(p) + 8;
  // The stated length counts only if it fits behind the 8-byte head: 320 bytes need a frame of at
  // least 328.
  f->nLength = n + 8 <= len ? n : 0;
}

void RwStream::FillData(DH_FRAME_INFO* f, const uint8_t* p, uint32_t len) {
  if (len < 6) {
    f->nLength = 0;
    return;
  }
  f->nSubType = p[4];
  f->nParam2 = p[5];
  uint8_t* q = const_cast<uint8_t*>(p);
  // Subtypes 1 and 2 have a 12-byte head with the picture size in units of 16, while subtype 6 is
  // passed on whole, head included.
  if (p[4] == 1 || p[4] == 2) {
    if (p[5] != 0 && len >= 12) {
      f->nParam1 = npc::RdLe16(p + 6);
      f->nWidth = npc::RdLe16(p + 8) * 16;
      f->nHeight = npc::RdLe16(p + 10) * 16;
    }
    f->pContent = q + 12;
    f->nLength = len >= 12 ? len - 12 : 0;
  } else if (p[4] == 6) {
    if (p[5] != 0 && len >= 17) {
      f->nYear = npc::RdLe16(p + 6);
      f->nMonth = npc::RdLe16(p + 8);
      f->nWidth = npc::RdLe16(p + 10);
      f->nHeight = npc::RdLe16(p + 12);
      f->nHour = p[14];
      f->nMinute = p[15];
      f->nSecond = p[16];
    }
    f->pContent = q;
    f->nLength = len;
  } else {
    f->nParam2 = 0;
    f->pContent = q + 4;
    f->nLength = 2;
  }
}

void RwStream::CloseFrame(int64_t end) {
  DH_FRAME_INFO* f = m_pCurFrame;
  int64_t a = m_nOpenStart;
  // The open state is cleared first because the record leaves this function on either the data
  // list or the free list.
  m_pCurFrame = nullptr;
  m_nOpenStart = -1;
  if (!f) return;
  int64_t P = m_nPendAtStart;
  uint8_t* p;
  // A frame lying wholly in the chunk or wholly in the pending bytes is used in place; only one
  // that crosses over is copied.
  if (a >= P) {
    p = At(a);
  } else if (end <= P) {
    p = m_pWorkBuf + m_nPendOffAtStart + a;
  } else {
    // Completed in the work buffer behind the pending bytes.
    int64_t more = end - P;
    if (m_nUsed + more > int64_t(m_nWorkCap) - 1) {
      NPC_F_LOG_SR_WriteLog("RwStream: frame larger than the work buffer, dropped", 2);
      m_FrameList.AddToFreeList(f);
      return;
    }
    // The pending bytes end exactly at m_nUsed, so appending there makes the frame contiguous.
    // Code that moves m_nUsed, m_nPendingOff or m_nPendingLen has to preserve this.
    std::memcpy(m_pWorkBuf + m_nUsed, m_pChunk, size_t(more));
    m_nUsed += int(more);
    p = m_pWorkBuf + m_nPendOffAtStart + a;
  }
  uint32_t len = uint32_t(end - a);
  f->pHeader = p;
  f->nFrameLength = len;
  if (m_nOpenCode == kVop) {
    f->pContent = p;
    f->nLength = len;
    f->nEncodeType = 1;
  } else if (m_nOpenCode == kData) {
    FillData(f, p, len);
  } else {
    FillAudio(f, p, len);
  }
  if (!m_bKeySeen) f->nLength = 0;
  m_FrameList.AddToDataList(f);
}

int RwStream::ParseData(uint8_t* data, int length) {
  if (!data || length <= 0) return -1;
  // In MPEG4_SH mode, records and work buffer content pile up over several calls until ReSet is
  // called.
  if (m_eMode != MPEG4_SH) {
    m_FrameList.Reset();
    MoveOpenToStart();
  }
  m_pChunk = data;
  m_nChunkLen = length;
  // Fixed for the whole scan, because positions are measured against these values while CloseFrame
  // advances m_nUsed.
  m_nPendAtStart = m_nPendingLen;
  m_nPendOffAtStart = m_nPendingOff;
  const int64_t P = m_nPendAtStart;
  // Without an open frame, the previous chunk's bytes are gone, so a code must not be matched
  // across the boundary. With one, the window carries over: with 100 pending bytes, a code ending
  // at i = 1 starts at position 98.
  if (m_nOpenStart < 0) m_nWindow = 0xFFFFFFFFu;

  for (int i = 0; i < length; ++i) {
    m_nWindow = (m_nWindow << 8) | data[i];
    uint32_t w = m_nWindow;
    if (w != kVop && w != kAudio && w != kData && w != kAviAudio) continue;
    int64_t code = P + i - 3;
    if (code < 0) continue;  // its first bytes were not kept
    if (m_nOpenStart >= 0 && code < m_nOpenStart + 4) continue;
    int64_t start = code;
    bool key = false;
    if (w == kVop) {
      // Keeps a key frame's start from reaching back into the start code of the frame still open.
      int64_t floor = m_nOpenStart >= 0 ? m_nOpenStart + 4 : 0;
      int64_t ks = FindKeyStart(code, floor);
      if (ks >= 0) {
        key = true;
        start = ks;
      }
    }
    // Closing comes before opening, since both use m_pCurFrame and m_nOpenStart. The frame in
    // front of the first key frame is thus also closed while m_bKeySeen is still false.
    if (m_nOpenStart >= 0) CloseFrame(start);
    OpenFrame(start, code, w, key);
  }

  // Keep the open frame's bytes for the next chunk.
  if (m_nOpenStart < 0) {
    m_nPendingLen = 0;
    m_nPendingOff = m_nUsed;
    return 0;
  }
  int64_t a = m_nOpenStart;
  if (a < P) {
    if (m_nUsed + int64_t(length) > int64_t(m_nWorkCap) - 1) {
      NPC_F_LOG_SR_WriteLog("RwStream: open frame larger than the work buffer, dropped", 2);
      // Besides dropping the open frame this clears m_bKeySeen, so later frames have length 0
      // until another key frame opens.
      ReSet(0);
      return 0;
    }
    std::memcpy(m_pWorkBuf + m_nUsed, data, size_t(length));
    m_nUsed += length;
    // The earlier bytes are already in place, so only the offset moves. With 100 pending bytes, a
    // frame opened at 98 and a chunk of 50, 52 bytes stay pending.
    m_nPendingOff = m_nPendOffAtStart + int(a);
    m_nPendingLen = int(P + length - a);
  } else {
    int64_t off = a - P;
    if (off > kTagBack) {
      char tag[9] = {};
      std::memcpy(tag, data + off - 8, 8);
      // The 8 bytes in front of the frame, cut at the first zero, are looked up inside the device
      // tag. A leading zero is excluded because an empty string would be found in any string. On a
      // match the kept data starts 42 bytes earlier, which the test on off keeps within the chunk.
      if (tag[0] != 0 && std::strstr(kDeviceTag, tag) != nullptr) off -= kTagBack;
    }
    int n = int(length - off);
    if (m_nUsed + int64_t(n) > int64_t(m_nWorkCap) - 1) {
      NPC_F_LOG_SR_WriteLog("RwStream: open frame larger than the work buffer, dropped", 2);
      ReSet(0);
      return 0;
    }
    std::memcpy(m_pWorkBuf + m_nUsed, data + off, size_t(n));
    m_nPendingOff = m_nUsed;
    m_nPendingLen = n;
    m_nUsed += n;
  }
  // The kept bytes begin with the open frame, so its position in the next call's count is 0.
  m_nOpenStart = 0;
  return 0;
}

// Level 0 discards everything, including the open frame. Other levels clear the frame list but
// keep that frame, move it to the front and return its byte count.
int RwStream::ReSet(int level) {
  m_FrameList.Reset();
  if (level == 0) {
    if (m_pCurFrame) {
      m_FrameList.AddToFreeList(m_pCurFrame);
      m_pCurFrame = nullptr;
    }
    m_nOpenStart = -1;
    m_nPendingLen = 0;
    m_nPendingOff = 0;
    m_nUsed = 0;
    m_bKeySeen = false;
    m_nWindow = 0xFFFFFFFFu;
    return 0;
  }
  MoveOpenToStart();
  return m_nPendingLen;
}

int RwStream::Reset(int level) {
  if (level == 2) return 0;
  bool keySeen = m_bKeySeen;
  ReSet(0);
  // Restored because ReSet(0) clears it: after this call, frames keep their length without waiting
  // for a new key frame.
  m_bKeySeen = keySeen;
  m_nExtra = 0;
  return 0;
}

// Queues a flat copy, so pHeader and pContent still point at the caller's bytes.
void RwStream::AddFrameInfo(const DH_FRAME_INFO* record) {
  if (!record) return;
  DH_FRAME_INFO* f = m_FrameList.GetFreeNote();
  *f = *record;
  m_FrameList.AddToDataList(f);
}

void RwStream::GetShFrameInfo(const DH_FRAME_INFO* record) {
  if (record) m_StreamInfo = *record;
}
