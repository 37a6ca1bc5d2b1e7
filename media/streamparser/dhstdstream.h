// Parser of the "DHAV" framed stream: a 24-byte head with its checksum,
// extension items, the payload and an 8-byte trailer.
#pragma once

#include "media/streamparser/StreamParser.h"

inline constexpr uint32_t DHAV_SIGN = 0x44484156u;  // "DHAV"
inline constexpr int DHAV_HEAD_LEN = 24;
inline constexpr int DHAV_TRAILER_LEN = 8;

class DhStdStream : public StreamParser {
 public:
  explicit DhStdStream(uint8_t* workBuffer, int capacity = kWorkBufferSize) : StreamParser(workBuffer, capacity) {}

  bool CheckSign(const uint32_t& window) override { return window == DHAV_SIGN; }
  bool ParseOneFrame() override;
  bool CheckIfFrameValid() override;

 private:
  uint32_t m_nLastSeq = 0;       // sequence number of the last video frame
  uint32_t m_nExtLen = 0;        // extension length of the current head
  int32_t m_nLastKeyCodec = 1;   // codec type of the last key frame
  uint32_t m_nBadHeads = 0;      // key frames skipped for an unknown codec
};
