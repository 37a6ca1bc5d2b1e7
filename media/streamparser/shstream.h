// Framed stream of 0x000001F2 video packets (1024 bytes of MPEG-4 each) and
// 0x000001F0 audio packets; the video is unpacked into an inner RwStream.
#pragma once

#include <memory>

#include "media/streamparser/rwstream.h"

class ShStream : public StreamParser {
 public:
  static constexpr int kOwnBufferSize = 131072;
  explicit ShStream(uint8_t* workBuffer);
  ~ShStream() override;

  bool CheckSign(const uint32_t& window) override { return window == 0x000001F0u || window == 0x000001F2u; }
  bool ParseOneFrame() override;
  bool CheckIfFrameValid() override;
  int ParseData(uint8_t* data, int length) override;
  // The next frame of the inner parser. A returned frame's bytes (pHeader,
  // pContent) and record stay valid while further calls keep returning
  // frames; the call that finds none moves the unfinished frame to the front
  // of the inner work buffer for the next chunk, which may overwrite frames
  // returned before, as may ParseData and Reset. Use or copy each frame
  // before that call (the frame loops of the callers do).
  DH_FRAME_INFO* GetNextFrame() override;
  DH_FRAME_INFO* GetNextKeyFrame() override;

 private:
  std::unique_ptr<uint8_t[]> m_pOwnBuf;
  std::unique_ptr<RwStream> m_pInner;
  DH_FRAME_INFO* m_pTaken = nullptr;
};
