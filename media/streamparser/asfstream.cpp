/*
 * Cuts fixed-size packets out of the byte stream, strips their payload heads and feeds the joined
 * payloads to an inner parser, whose frames are what the caller gets. ParseOneFrame only records
 * where a packet lies; unpacking waits for GetNextFrame, which fills m_pAsm through Unpack and Put
 * and hands it to m_pInner. Payloads of other streams than the video one get an 8-byte audio head
 * on the way, so that the inner parser can recognise them.
 */
#include "media/streamparser/asfstream.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {
constexpr int kAsfHead = 21;       // after the 4-byte sign
constexpr int kPayloadAt = 25;     // from the sign's first byte
constexpr int kMultiHead = 17;     // head of each of multiple payloads
constexpr uint16_t kSingleAudioLen = 320;
}  // namespace

// m_pInnerBuf is declared ahead of m_pInner, so the buffer exists before the inner parser receives
// it and is freed after it.
ASFStream::ASFStream(uint8_t* workBuffer, uint32_t packetSize, int videoStream)
    : StreamParser(workBuffer),
      m_nPacketSize(packetSize),
      m_nVideoStream(videoStream),
      m_pInnerBuf(new uint8_t[kWorkBufferSize]),
      m_pInner(std::make_unique<NewStream>(m_pInnerBuf.get())),
      m_pAsm(new uint8_t[kAssemblySize]) {}

bool ASFStream::CheckSign(const uint32_t& w) {
  uint32_t first = w >> 24;
  return (first == 0x10 || first == 0x11) && ((w >> 16) & 0xFF) == 0x5D;
}

bool ASFStream::ParseOneFrame() {
  if (m_nLeftLen <= 20) return false;
  uint8_t* sign = m_pReadPos - 4;
  // A packet may open with 3 bytes of error correction data (0x82 0 0) in
  // front of the flags the sign matches; they count against the packet size.
  if (sign - 3 >= m_pDataStart) m_nEcLen = (sign[-3] == 0x82 && sign[-2] == 0 && sign[-1] == 0) ? 3 : 0;
  uint32_t pad = npc::RdLe16(sign + 2);
  DH_FRAME_INFO* f = TakeFrame();
  f->pHeader = sign;
  f->pContent = sign + kPayloadAt;
  f->nFrameLength = m_nPacketSize;
  // With a packet size of 1000, 100 bytes of padding and 3 of error correction, 872 payload bytes
  // remain. The signed 64-bit type lets an oversized padding come out negative and be clamped to
  // 0.
  int64_t payload = int64_t(m_nPacketSize) - kPayloadAt - pad - m_nEcLen;
  f->nLength = payload > 0 ? uint32_t(payload) : 0;
  // Padding stays included: the 25 head bytes plus this count lead exactly one packet size past
  // the sign, where the next sign is expected.
  m_nNeedBytes = m_nPacketSize - uint32_t(kPayloadAt);  // without sign, as stated
  m_pReadPos += kAsfHead;
  m_nLeftLen -= kAsfHead;
  return true;
}

bool ASFStream::CheckIfFrameValid() {
  if (m_nLeftLen >= 1 && m_pReadPos[0] != 0x10 && m_pReadPos[0] != 0x11) return false;
  if (m_nLeftLen >= 2 && m_pReadPos[1] != 0x5D) return false;
  return true;
}

bool ASFStream::Put(const uint8_t* data, size_t len) {
  if (len > size_t(kAssemblySize - m_nAsmFill)) {
    NPC_F_LOG_SR_WriteLog("ASFStream: unpacked payloads exceed the assembly buffer, dropped", 2);
    return false;
  }
  std::memcpy(m_pAsm.get() + m_nAsmFill, data, len);
  m_nAsmFill += int(len);
  return true;
}

bool ASFStream::Unpack(const DH_FRAME_INFO* p) {
  const uint8_t* q = p->pHeader;
  // Laid out as NewStream reads an audio head: start code 0x000001F0, codec byte 14, a rate byte,
  // then the little-endian payload length filled in below.
  uint8_t head[8] = {0x00, 0x00, 0x01, 0xF0, 0x0E, 0x02, 0, 0};
  if (q[0] & 1) {
    uint32_t limit = p->nFrameLength;
    int count = q[10] & 0x1F;
    uint32_t pos = 11;
    for (int k = 0; k < count; ++k) {
      if (pos + kMultiHead > limit) return false;
      int stream = q[pos] & 0x1F;
      uint32_t len = npc::RdLe16(q + pos + kMultiHead - 2);
      const uint8_t* data = q + pos + kMultiHead;
      if (pos + kMultiHead + len > limit) return false;  // runs past the packet
      if (stream == m_nVideoStream) {
        if (!Put(data, len)) return false;
      } else {
        npc::WrLe16(head + 6, uint16_t(len));
        if (!Put(head, 8) || !Put(data, len)) return false;
      }
      pos += kMultiHead + len;
    }
    return true;
  }
  int stream = q[10] & 0x1F;
  if (stream == m_nVideoStream) return Put(p->pContent, p->nLength);
  npc::WrLe16(head + 6, kSingleAudioLen);
  return Put(head, 8) && Put(p->pContent, p->nLength);
}

DH_FRAME_INFO* ASFStream::GetNextFrame() {
  DH_FRAME_INFO* p;
  // A call that finds packets queued unpacks them all at once; later calls find the list empty and
  // just draw the next inner frame.
  while ((p = m_FrameList.GetDataNote()) != nullptr) {
    m_FrameList.AddToFreeList(p);
    if (p->nLength == 0 || p->nFrameLength == 0) continue;
    Unpack(p);
  }
  if (m_nAsmFill > 0) m_pInner->ParseData(m_pAsm.get(), m_nAsmFill);
  m_nAsmFill = 0;
  return m_pInner->GetNextFrame();
}
