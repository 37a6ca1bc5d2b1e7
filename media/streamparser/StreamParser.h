// Base of the container parsers: reassembles frames across chunks in a work
// buffer and keeps a pool of frame records.
//
// A subclass names its frame signs (CheckSign), reads the head that follows a
// sign (ParseOneFrame) and checks what follows a complete frame
// (CheckIfFrameValid). Complete frames inside a chunk are described in place;
// only incomplete frames and leftovers are copied into the work buffer.
#pragma once

#include <cstdint>

#include "media/streamparser/FrameList.h"

class StreamParser {
 public:
  static constexpr int kWorkBufferSize = 528196;
  // A frame that still needs more than this many bytes is given up.
  static constexpr uint32_t kMaxFrameNeed = 264097;

  // workBuffer is not owned; it holds capacity bytes.
  explicit StreamParser(uint8_t* workBuffer, int capacity = kWorkBufferSize);
  virtual ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // True when the last four bytes seen (most recent byte lowest) are a sign.
  virtual bool CheckSign(const uint32_t& window) = 0;
  // Reads the head at the read position (right after the sign).
  virtual bool ParseOneFrame();
  // Checks what follows a complete frame.
  virtual bool CheckIfFrameValid();
  // Feeds a chunk; -1 for a null or empty chunk, else 0.
  virtual int ParseData(uint8_t* data, int length);
  virtual DH_FRAME_INFO* GetNextFrame();
  virtual DH_FRAME_INFO* GetNextKeyFrame();
  virtual int Reset(int level);

  // Sample rate and bits per sample from an audio rate code.
  static void AudioInfoOpr(DH_FRAME_INFO* frame, const uint8_t& rateCode);

  int PendingBytes() const { return m_nPendingLen; }

 protected:
  // The record of the frame being built (taken from the pool when none is),
  // zeroed.
  DH_FRAME_INFO* TakeFrame();
  // Drops the pending bytes and the frame being built.
  void DropHeld();
  // Reads up to 4 bytes after a complete frame into the window; true when
  // the bytes read (fewer at the end of the data) begin one of the signs.
  bool FollowedBySign(const uint32_t* signs, int count);
  // Appends bytes to the work buffer behind the pending ones.
  bool AppendPending(const uint8_t* data, int length);
  // Rejects the head at the read position: the scan resumes skip bytes
  // after the byte following the sign, with an empty window.
  void RejectHead(int skip);
  static void SplitPackedTime(DH_FRAME_INFO* frame, uint32_t packed);

  CFrameList m_FrameList;
  DH_FRAME_INFO* m_pCurFrame = nullptr;   // frame being built
  DH_FRAME_INFO* m_pLastFrame = nullptr;  // frame last returned
  uint8_t* m_pWorkBuf;
  int m_nWorkCap;
  uint8_t* m_pReadPos = nullptr;
  uint32_t m_nWindow = 0xFFFFFFFFu;
  uint32_t m_nNeedBytes = 0;  // bytes the frame being built still needs
  int m_nPendingLen = 0;      // pending bytes, at m_pWorkBuf + m_nPendingOff
  int m_nLeftLen = 0;         // bytes from the read position to the data end
  int m_nExtra = 0;           // further word of some subclasses

  // Where the pending bytes lie in the work buffer. They move to its start
  // at the next chunk, once no frame of the current one refers to it.
  int m_nPendingOff = 0;
  // Work buffer bytes that frames of the current chunk refer to.
  int m_nWorkFloor = 0;
  uint8_t* m_pDataStart = nullptr;  // the data being scanned
  uint8_t* m_pDataEnd = nullptr;
  bool m_bHeadRejected = false;

 private:
  void BeginChunk();
  int ScanLoop();
  void KeepPending(uint8_t* from);
  void FinishFrame(DH_FRAME_INFO* frame);
};
