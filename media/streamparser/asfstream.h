// ASF data packets; their payloads are unpacked and parsed by an inner
// NewStream.
#pragma once

#include <memory>

#include "media/streamparser/newstream.h"

class ASFStream : public StreamParser {
 public:
  static constexpr int kAssemblySize = 593732;
  ASFStream(uint8_t* workBuffer, uint32_t packetSize, int videoStream);

  bool CheckSign(const uint32_t& window) override;
  bool ParseOneFrame() override;
  bool CheckIfFrameValid() override;
  DH_FRAME_INFO* GetNextFrame() override;
  DH_FRAME_INFO* GetNextKeyFrame() override { return nullptr; }

 private:
  bool Unpack(const DH_FRAME_INFO* packet);
  bool Put(const uint8_t* data, size_t len);

  uint32_t m_nPacketSize;
  int m_nVideoStream;
  int m_nEcLen = 0;  // error correction bytes in front of each packet
  std::unique_ptr<uint8_t[]> m_pInnerBuf;
  std::unique_ptr<NewStream> m_pInner;
  std::unique_ptr<uint8_t[]> m_pAsm;
  int m_nAsmFill = 0;
};
