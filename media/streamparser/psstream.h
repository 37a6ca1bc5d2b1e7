// MPEG-2 program stream: pack headers and PES packets.
#pragma once

#include <memory>

#include "media/streamparser/StreamParser.h"

class PSStream : public StreamParser {
 public:
  static constexpr int kAssemblySize = 614400;
  explicit PSStream(uint8_t* workBuffer, int capacity = kWorkBufferSize);

  bool CheckSign(const uint32_t& window) override { return window == 0x000001BAu || window == 0x000001E0u; }
  bool ParseOneFrame() override;
  bool CheckIfFrameValid() override;
  int ParseData(uint8_t* data, int length) override;
  int Reset(int level) override;

 private:
  void DetectCodec(const uint8_t* payload, uint32_t len);
  bool Mpeg4KeyFrame(DH_FRAME_INFO* f);

  std::unique_ptr<uint8_t[]> m_pAsm;
  int m_nAsmFill = 0;
  int m_nAsmBase = 0;        // start of the frame being assembled
  bool m_bMaxLen = false;    // the last video packet had the maximum length
  bool m_bCollecting = false;
  bool m_bPiece = false;     // the head just read is a continuation piece
  int32_t m_nWidth = 0, m_nHeight = 0;
  uint32_t m_nFrameRate = 0;
  int m_nCodec = 0;          // 0 MPEG-4, 1 H.264
  bool m_bCodecKnown = false;
};
