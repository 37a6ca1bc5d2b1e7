// Writes a local recording: H.264 frames as Annex B byte streams in, one
// length-prefixed MP4 sample per frame appended to the file at once, and at
// the end the moov box built by MP4Chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/H264Syntax.h"
#include "media/MP4Chunk.h"

class MP4Maker {
 public:
  MP4Maker();
  virtual ~MP4Maker();  // closes an open file without completing it
  MP4Maker(const MP4Maker&) = delete;
  MP4Maker& operator=(const MP4Maker&) = delete;

  // Opens a recording at the path; a path without extension is a folder and
  // gets a file name made from the current local time ("yyyyMMdd-HHmmss.mp4").
  void startEx(const std::string& path);
  // Ignored unless all three are non-zero.
  void initMP4Ex(int fps, int width, int height);
  // One frame (Annex B) becomes one sample.
  void addH264FrameEx(const uint8_t* data, uint32_t length);
  uint32_t framesCount() const { return _framesCount; }
  void setFramesCount(uint32_t n) { _framesCount = n; }
  // Completes the file and closes it; returns its path. A recording that
  // gives no playable file (no file could be opened, no frame was recorded,
  // or no SPS and PPS were ever met) is reported by an empty path, and a
  // file it made is removed.
  std::string stopEx();

  const std::string& filePath() const { return _filePath; }
  bool isOpen() const { return _fd >= 0; }

  // Annex B to length-prefixed form: every NAL unit behind a 3- or 4-byte
  // start code becomes a 4-byte big-endian length and the unit. Keeps the
  // first SPS and PPS met, and notes what the frame's first slice says of
  // its display order. False (nothing in out) when the bytes hold no start
  // code.
  bool getSPSandPPS(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

 protected:
  void _writeMP4Header();
  void _writeMP4TrackLength();
  void _writeMP4Tailer();
  bool writeAt(uint64_t offset, const uint8_t* bytes, size_t n);
  void closeFile();
  // The display order of the frame just converted, from its slice header.
  void notePictureOrder();
  // Composition offsets and sync samples of the recorded samples.
  void sampleTiming(std::vector<uint32_t>* offsets, std::vector<uint32_t>* sync) const;

  std::unique_ptr<MP4Chunk> _mp4Chunk;
  int _width = 352;
  int _height = 288;
  int _fps = 6;
  uint32_t _framesSize = 0;
  uint32_t _framesCount = 0;
  std::vector<uint8_t> SPS;
  std::vector<uint8_t> PPS;
  bool isSPSGet = false;
  bool isPPSGet = false;
  int iSPSLen = 0;
  int iPPSLen = 0;
  int _fd = -1;
  std::string _filePath;
  std::vector<uint8_t> _sample;  // the converted frame, reused

  // What the frame just converted holds.
  struct FrameInfo {
    bool idr = false;
    bool hasSlice = false;
    H264SliceHead slice;
    H264Sps sps;
  } _frame;
  // Parameter sets of the stream by id, the latest of each.
  std::map<int, H264Sps> _spsById;
  std::map<int, H264Pps> _ppsById;
  // One per recorded sample: IDR or not, and its picture order count (the
  // order of display within its run from one IDR picture to the next).
  struct SampleOrder {
    bool idr = false;
    int64_t poc = 0;
  };
  std::vector<SampleOrder> _order;
  int64_t _prevPocMsb = 0;
  int _prevPocLsb = 0;
  int64_t _lastPoc = 0;
};

// The same recorder with the interface of a recording object of its own.
class VXMP4Maker : public MP4Maker {
 public:
  void start(const std::string& path);
  void writeH264Frame(const uint8_t* data, uint32_t length);
  std::string stop();

  const std::string& path() const { return _path; }
  bool isRecording() const { return _isRecording; }
  void setIsRecording(bool on) { _isRecording = on; }
  int maxRecordTime() const { return _maxRecordTime; }
  void setMaxRecordTime(int seconds) { _maxRecordTime = seconds; }

 private:
  std::string _path;
  bool _isRecording = false;
  int _maxRecordTime = 0;
};

// Free functions on Annex B buffers (4-byte start codes 00 00 00 01).
// Distance from a NAL unit's first byte at pos to the next start code found
// from pos + 4 on, or to the end of the buffer.
int getNalLen(const unsigned char* buf, int pos, int length);
// Position of the first start code, or length when there is none.
int getFirstNalu(const unsigned char* buf, int length);
// The number big-endian in a 4-byte area of the calling thread.
unsigned char* LittleEdition(uint32_t value);
// Reads up to 304,128 bytes (at most capacity) of a file; 0 when it cannot be opened.
int GetOneNAL(const char* path, unsigned char* buf, size_t capacity);
// Debug dump: the bytes into "<number>.264" in the dump folder (the temporary
// folder's "npc-nal-dump"); fwrite's count, 0 when the file cannot be opened.
int writeOneNAl(const unsigned char* bytes, int length, int number);
