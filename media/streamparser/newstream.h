// Framed stream with start codes 0x000001FA to 0x000001FE (video),
// 0x000001F0 (audio) and 0x000001F1 (other data).
#pragma once

#include "media/streamparser/StreamParser.h"

class NewStream : public StreamParser {
 public:
  explicit NewStream(uint8_t* workBuffer, int capacity = kWorkBufferSize) : StreamParser(workBuffer, capacity) {}

  bool CheckSign(const uint32_t& window) override;
  bool ParseOneFrame() override;
  bool CheckIfFrameValid() override;
  // The last P-frame sequence number lives in the base's further word.
};
