// Builds the boxes of an MP4 file holding one H.264 video track in a buffer of
// its own. It does no file input or output: the recorder takes the 36-byte
// head out of it, records each sample's size and file offset while the
// samples go straight to the file, and at the end has it build the moov box.
// All numbers of the format are big-endian; box sizes are 32-bit and include
// the 8-byte box header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Sample description: true (always, here) gives avc1 with avcC; false the
// MPEG-4 Visual form (mp4v with esds, and an iods box in moov).
extern bool isH264;

class MP4Chunk {
 public:
  static constexpr int kMaxSamples = 102400;      // samples in one file, whatever the tables hold
  static constexpr int kDefaultBufferSize = 1048576;
  static constexpr uint32_t kHeadSize = 36;       // ftyp + free + mdat head
  static constexpr uint32_t kMdatSizePos = 28;

  MP4Chunk();
  MP4Chunk(int entries, int bufferSize);

  void initWriter(int fps, int width, int height);
  int stratWrite(int sampleCount);  // sets _gopsize, then writes the file head
  int writeHeader();                // the file head: ftyp, free, mdat head
  // Records one sample at its absolute file offset. 0, or -1 when the tables
  // are full (the sample is not recorded).
  int writeChunk1(const void* ignored, uint32_t fileOffset, uint32_t size);
  // In-memory use: copies the bytes into the buffer and, unless noEntry is
  // non-zero, records them as a sample at their buffer position.
  int writeChunk(int noEntry, const uint8_t* bytes, int length);
  void setSPSandPPS(const uint8_t* sps, int spsLen, const uint8_t* pps, int ppsLen);
  void setDesInfo(const uint8_t* bytes);
  // The samples (numbered from 1, ascending) that a reader may start
  // decoding at (IDR pictures); none given: the first sample alone.
  void setSyncSamples(std::vector<uint32_t> numbers) { _syncSamples = std::move(numbers); }
  // Each sample's composition offset in frames (display time less decoding
  // time), for streams whose pictures are displayed in another order than
  // they are stored (B-frames); all zero or none given: no ctts box.
  void setCompositionOffsets(std::vector<uint32_t> offsets) { _ctts = std::move(offsets); }
  int endWrite();
  int writeTailer();
  void resetChunk();
  const uint8_t* getChunkBuf() const { return _chunkBuf.data(); }
  int getChunkSize() const { return _bufIndex; }
  int getFPS() const { return IFps; }
  int writePacket() { return 0; }
  int updateSize(int startPos);
  // False once a write did not fit the buffer (the bytes were dropped).
  bool ok() const { return !_overflow; }
  // Samples that can still be recorded.
  int sampleRoom() const;

  // Byte writers at the write position; a write past the buffer is dropped.
  void put_byte(uint8_t b);
  void put_be16(uint32_t v);
  void put_be24(uint32_t v);
  void put_be32(uint32_t v);
  void put_le16(uint32_t v);
  void put_le24(uint32_t v);
  void put_le32(uint32_t v);
  void put_Array(const uint8_t* bytes, int n);
  void putTag(const char* tag);

  // Box writers: each appends one box and returns its size.
  int writeFtypTag();
  int writeFreeTag();
  int writeMdatTag();
  int writeMoovTag();
  int writeMvhdTag();
  int WriteIODS();
  int writeTrakTag();
  int writeTkhdTag();
  // An edit list that starts the track at its first picture shown, for a
  // track whose composition offsets delay them all; nothing (0) otherwise.
  int writeEdtsTag();
  int writeMdiaTag();
  int writeMdhdTag();
  int writeHdlrTag();
  int writeMinfTag();
  int writeVmhdTag();
  int writeSmhdTag();
  int writeDinfTag();
  int writeDrefTag();
  int writeStblTag();
  int writeStsdTag();
  int writeVidoTag();
  int writeMPEG4VideoTag();
  int writeAvccTag();
  int writeEsdsTag();
  int writeSttsTag();
  int writeCttsTag();  // nothing (0) without composition offsets
  int writeStssTag();
  int writeStscTag();
  int writeStszTag();
  int writeStcoTag();
  int writeUDta();

  int IFps = 6;        // frame rate; timescale of the movie header
  int iWidth = 320;
  int iHeight = 240;
  int _gopsize = 6;    // samples in the track; also its duration in frames
  int count = 0;
  int _mdatSizePos = 0;
  int _mdatSize = 0;   // sample bytes copied into the buffer (in-memory use)
  int _frmIndex = 0;   // entries in the sample tables
  int _bufIndex = 0;   // write position; bytes built so far
  const uint8_t* SPS = nullptr;
  const uint8_t* PPS = nullptr;
  int SPSlen = 0;
  int PPSlen = 0;
  const uint8_t* DesInfo = nullptr;
  int DesInfolen = 0;

  const std::vector<uint32_t>& frameSizes() const { return _frameSize; }
  const std::vector<uint32_t>& frameOffsets() const { return _frameIndex; }

 private:
  bool room(size_t n);
  int samplesInTrack() const;  // _gopsize, within the tables
  // The earliest composition time of the track (0 without offsets).
  uint32_t firstShownTime() const;
  void patch32(int pos, uint32_t v);

  std::vector<uint8_t> _chunkBuf;
  std::vector<uint32_t> _frameSize;
  std::vector<uint32_t> _frameIndex;  // absolute file offset of each sample
  bool _overflow = false;
  std::vector<uint32_t> _syncSamples;
  std::vector<uint32_t> _ctts;
};
