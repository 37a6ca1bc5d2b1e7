// MPEG-4 visual elementary stream (raw, inside the 0x000001F2 packets, or
// in AVI), cut at picture, audio and data start codes.
#pragma once

#include "media/streamparser/StreamParser.h"

enum MPEGTYPE { MPEG4_RAW = 0, MPEG4_SH = 1, MPEG4_AVI = 2 };

class RwStream : public StreamParser {
 public:
  // info: the stream information of an AVI (frame rate, width, height,
  // audio bits and sample rate); null for the other modes.
  RwStream(uint8_t* workBuffer, MPEGTYPE mode, const DH_FRAME_INFO* info = nullptr,
           int capacity = kWorkBufferSize);

  bool CheckSign(const uint32_t&) override { return true; }
  int ParseData(uint8_t* data, int length) override;
  int Reset(int level) override;

  // Level 0: drops the frames, the open frame and the pending bytes; other
  // levels: drops the frames, moves the open frame to the start of the work
  // buffer and returns its length.
  int ReSet(int level);
  void AddFrameInfo(const DH_FRAME_INFO* record);
  void GetShFrameInfo(const DH_FRAME_INFO* record);
  MPEGTYPE Mode() const { return m_eMode; }

 private:
  // Positions count over the pending bytes and then the chunk.
  uint8_t* At(int64_t pos) const;
  void OpenFrame(int64_t start, int64_t code, uint32_t codeValue, bool key);
  void CloseFrame(int64_t end);
  void FillKeyInfo(DH_FRAME_INFO* f, const uint8_t* p, const uint8_t* vop);
  void FillAudio(DH_FRAME_INFO* f, const uint8_t* p, uint32_t len);
  void FillData(DH_FRAME_INFO* f, const uint8_t* p, uint32_t len);
  void MoveOpenToStart();
  int64_t FindKeyStart(int64_t vop, int64_t floor) const;

  MPEGTYPE m_eMode;
  DH_FRAME_INFO m_StreamInfo{};
  bool m_bKeySeen = false;
  uint32_t m_nOpenCode = 0;   // start code of the open frame
  int64_t m_nOpenStart = -1;  // start of the open frame; -1 when none
  int m_nKeyBack = 0;         // how far the last key frame begins before its picture code
  int m_nUsed = 0;            // work buffer bytes in use
  // During ParseData: the chunk and the pending bytes it continues.
  uint8_t* m_pChunk = nullptr;
  int m_nChunkLen = 0;
  int m_nPendAtStart = 0;
  int m_nPendOffAtStart = 0;
};
