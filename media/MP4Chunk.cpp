/*
 * Builds an MP4 file with one video track in a memory buffer: ftyp, free and the mdat header
 * first, then the samples, then a moov box that describes them. The calls go initWriter,
 * stratWrite with the number of samples, writeChunk for each sample, endWrite; resetChunk readies
 * the buffer for another round. writeChunk notes the size and offset of a sample, and the table
 * writers under writeMoovTag read them back. A box of unknown length is opened with a zero size,
 * which updateSize fills in once the content is written.
 */
#include "media/MP4Chunk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "media/H264Syntax.h"
#include "npc/runtime/NPC_LOG_Log.h"

using npc::LogF;

// Shared by all MP4Chunk objects: it picks the sample entry (avc1 or mp4v) and whether an iods box
// is written, so it must hold the right value when endWrite() runs.
bool isH264 = true;

namespace {
// Identity transform: the first two ones are 16.16 fixed point, the last is 2.30, hence
// 0x40000000.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
}

MP4Chunk::MP4Chunk() : MP4Chunk(kMaxSamples, kDefaultBufferSize) {}

MP4Chunk::MP4Chunk(int entries, int bufferSize)
    : _chunkBuf(static_cast<size_t>(std::max(bufferSize, 0))),
      _frameSize(static_cast<size_t>(std::max(entries, 0))),
      _frameIndex(static_cast<size_t>(std::max(entries, 0))) {}

void MP4Chunk::initWriter(int fps, int width, int height) {
  IFps = fps;
  iWidth = width;
  iHeight = height;
}

// The count given here, not the number of samples written, decides how many samples moov describes
// and how long the track is, so it has to equal the samples that follow.
int MP4Chunk::stratWrite(int sampleCount) {
  _gopsize = sampleCount;
  return writeHeader();
}

// From an empty buffer this is 20 + 8 + 8 = 36 bytes, so the first sample starts at offset 36.
int MP4Chunk::writeHeader() {
  const int start = _bufIndex;
  writeFtypTag();
  writeFreeTag();
  writeMdatTag();
  return _bufIndex - start;
}

int MP4Chunk::sampleRoom() const {
  const int cap = std::min<int>(kMaxSamples, static_cast<int>(_frameSize.size()));
  return std::max(0, cap - _frmIndex);
}

int MP4Chunk::writeChunk1(const void*, uint32_t fileOffset, uint32_t size) {
  if (sampleRoom() <= 0) {
    LogF(2, "mp4: sample table full (%d samples); sample dropped", _frmIndex);
    return -1;
  }
  _frameSize[static_cast<size_t>(_frmIndex)] = size;
  _frameIndex[static_cast<size_t>(_frmIndex)] = fileOffset;
  ++_frmIndex;
  return 0;
}

// The recorded offset is the position in this buffer, which holds for the file only when the
// buffer is written from the file's start. Room is tested before the table entry is made, so a
// sample that does not fit leaves no entry behind. A nonzero noEntry adds the bytes to mdat
// without an entry.
int MP4Chunk::writeChunk(int noEntry, const uint8_t* bytes, int length) {
  if (bytes == nullptr || length <= 0) return 0;
  if (!room(static_cast<size_t>(length))) return -1;
  if (noEntry == 0 && writeChunk1(nullptr, static_cast<uint32_t>(_bufIndex),
                                  static_cast<uint32_t>(length)) != 0) {
    return -1;
  }
  put_Array(bytes, length);
  _mdatSize += length;
  return 0;
}

// The pointers are kept, not copied: the caller's bytes must live until endWrite() has written
// them. Lengths are held to 16 bits, the width of their fields in avcC.
void MP4Chunk::setSPSandPPS(const uint8_t* sps, int spsLen, const uint8_t* pps, int ppsLen) {
  SPS = sps;
  SPSlen = sps != nullptr ? std::clamp(spsLen, 0, 0xFFFF) : 0;
  PPS = pps;
  PPSlen = pps != nullptr ? std::clamp(ppsLen, 0, 0xFFFF) : 0;
}

void MP4Chunk::setDesInfo(const uint8_t* bytes) { DesInfo = bytes; }

int MP4Chunk::endWrite() { return writeTailer(); }

int MP4Chunk::writeTailer() {
  // The size of a box counts its own 8-byte header: 1000 bytes of samples give 1008.
  patch32(_mdatSizePos, static_cast<uint32_t>(_mdatSize) + 8);
  return writeMoovTag();
}

void MP4Chunk::resetChunk() {
  _mdatSize = 0;
  _bufIndex = 0;
  _frmIndex = 0;
  _overflow = false;
}

// Closes a box opened with a zero size at startPos. The size runs from that field to the write
// position, children included, so a parent must be closed after its children.
int MP4Chunk::updateSize(int startPos) {
  const int size = _bufIndex - startPos;
  patch32(startPos, static_cast<uint32_t>(size));
  return size;
}

// A block from put_Array is refused whole, not cut short. Only the first refusal is logged, as
// _overflow stays set until resetChunk().
bool MP4Chunk::room(size_t n) {
  if (_bufIndex < 0 || static_cast<size_t>(_bufIndex) + n > _chunkBuf.size()) {
    if (!_overflow) LogF(2, "mp4: box buffer of %zu bytes is full", _chunkBuf.size());
    _overflow = true;
    return false;
  }
  return true;
}

void MP4Chunk::patch32(int pos, uint32_t v) {
  if (pos < 0 || static_cast<size_t>(pos) + 4 > _chunkBuf.size()) return;
  uint8_t* p = _chunkBuf.data() + pos;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void MP4Chunk::put_byte(uint8_t b) {
  if (!room(1)) return;
  _chunkBuf[static_cast<size_t>(_bufIndex++)] = b;
}
void MP4Chunk::put_be16(uint32_t v) {
  put_byte(static_cast<uint8_t>(v >> 8));
  put_byte(static_cast<uint8_t>(v));
}
// The multi-byte writers build on one another, each dropping the bits above its width: 0x010203
// goes out here as 01 02 03.
void MP4Chunk::put_be24(uint32_t v) {
  put_be16(v >> 8);
  put_byte(static_cast<uint8_t>(v));
}
void MP4Chunk::put_be32(uint32_t v) {
  put_be16(v >> 16);
  put_be16(v);
}
void MP4Chunk::put_le16(uint32_t v) {
  put_byte(static_cast<uint8_t>(v));
  put_byte(static_cast<uint8_t>(v >> 8));
}
void MP4Chunk::put_le24(uint32_t v) {
  put_le16(v);
  put_byte(static_cast<uint8_t>(v >> 16));
}
void MP4Chunk::put_le32(uint32_t v) {
  put_le16(v);
  put_le16(v >> 16);
}
void MP4Chunk::put_Array(const uint8_t* bytes, int n) {
  if (bytes == nullptr || n <= 0 || !room(static_cast<size_t>(n))) return;
  std::memcpy(_chunkBuf.data() + _bufIndex, bytes, static_cast<size_t>(n));
  _bufIndex += n;
}
void MP4Chunk::putTag(const char* tag) {
  if (tag == nullptr) return;
  put_Array(reinterpret_cast<const uint8_t*>(tag), static_cast<int>(std::strlen(tag)));
}

int MP4Chunk::writeFtypTag() {
  put_be32(20);
  putTag("ftyp");
  putTag("isom");
  put_be32(512);
  putTag("mp41");
  return 20;
}

int MP4Chunk::writeFreeTag() {
  put_be32(8);
  putTag("free");
  return 8;
}

int MP4Chunk::writeMdatTag() {
  _mdatSizePos = _bufIndex;
  put_be32(0);
  putTag("mdat");
  return 8;
}

int MP4Chunk::writeMoovTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("moov");
  writeMvhdTag();
  if (!isH264) WriteIODS();
  writeTrakTag();
  return updateSize(start);
}

int MP4Chunk::writeMvhdTag() {
  put_be32(108);
  putTag("mvhd");
  put_be32(0);  // version and flags
  put_be32(0);  // creation time
  put_be32(0);  // modification time
  // The frame rate serves as the timescale, so one time unit is one frame and the duration is
  // simply the sample count: 50 samples at 25 give 2 seconds.
  put_be32(static_cast<uint32_t>(IFps));
  put_be32(static_cast<uint32_t>(samplesInTrack()));
  put_be32(0x00010000);  // rate
  put_be16(0x0100);      // volume
  for (int i = 0; i < 10; ++i) put_byte(0);
  for (uint32_t m : kMatrix) put_be32(m);
  for (int i = 0; i < 6; ++i) put_be32(0);
  put_be32(2);  // next track id
  return 108;
}

int MP4Chunk::WriteIODS() {
  static const uint8_t kBody[12] = {0x10, 0x80, 0x80, 0x80, 0x07, 0x00,
                                    0x4F, 0xFF, 0xFF, 0x0F, 0xF5, 0xFF};
  put_be32(24);
  putTag("iods");
  put_be32(0);
  put_Array(kBody, sizeof kBody);
  return 24;
}

int MP4Chunk::writeTrakTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("trak");
  writeTkhdTag();
  writeEdtsTag();
  writeMdiaTag();
  writeUDta();
  return updateSize(start);
}

int MP4Chunk::writeTkhdTag() {
  put_be32(92);
  putTag("tkhd");
  put_be32(0x0000000F);  // version 0, flags: enabled, in movie, in preview, in poster
  put_be32(0);
  put_be32(0);
  put_be32(1);  // track id
  put_be32(0);
  put_be32(static_cast<uint32_t>(samplesInTrack()));
  put_be32(0);
  put_be32(0);
  put_be16(0);  // layer
  put_be16(0);  // alternate group
  put_be16(0);  // volume
  put_be16(0);
  for (uint32_t m : kMatrix) put_be32(m);
  // Width and height are 16.16 fixed point: 640 becomes 0x02800000.
  put_be32(static_cast<uint32_t>(iWidth) * 65536u);
  put_be32(static_cast<uint32_t>(iHeight) * 65536u);
  return 92;
}

// Finds the earliest display time, the smallest sum of decode index and composition offset.
// Offsets 1, 3, 0, 0 give the times 1, 4, 2, 3 and so 1. All samples are searched because frames
// may be stored in another order than they are shown. The sums are 64-bit so that a large offset
// cannot wrap.
uint32_t MP4Chunk::firstShownTime() const {
  const size_t n = std::min(_ctts.size(), static_cast<size_t>(samplesInTrack()));
  if (n == 0) return 0;
  uint64_t first = UINT64_MAX;
  for (size_t i = 0; i < n; ++i) first = std::min<uint64_t>(first, i + uint64_t{_ctts[i]});
  return static_cast<uint32_t>(std::min<uint64_t>(first, UINT32_MAX));
}

int MP4Chunk::writeEdtsTag() {
  const uint32_t first = firstShownTime();
  // When display starts at 0 no edit is needed. Otherwise the edit list makes the presentation
  // begin at that media time, so the video does not start late.
  if (first == 0) return 0;
  put_be32(36);
  putTag("edts");
  put_be32(28);
  putTag("elst");
  put_be32(0);  // version and flags
  put_be32(1);  // entry count
  // The segment spans the whole media; movie and media share the timescale
  // (one unit a frame), so its duration in movie units is the frame count.
  const uint64_t segment = static_cast<uint64_t>(samplesInTrack());
  put_be32(static_cast<uint32_t>(std::min<uint64_t>(segment, UINT32_MAX)));
  put_be32(first);  // media time of its start
  put_be32(0x00010000);                               // rate 1
  return 36;
}

int MP4Chunk::writeMdiaTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("mdia");
  writeMdhdTag();
  writeHdlrTag();
  writeMinfTag();
  return updateSize(start);
}

int MP4Chunk::writeMdhdTag() {
  put_be32(32);
  putTag("mdhd");
  put_be32(0);
  put_be32(0);
  put_be32(0);
  // One unit a frame at the recording's rate, as the movie's: the file plays
  // at the camera's speed.
  put_be32(static_cast<uint32_t>(std::max(IFps, 1)));
  put_be32(static_cast<uint32_t>(samplesInTrack()));
  put_be16(0);  // language
  put_be16(0);
  return 32;
}

int MP4Chunk::writeHdlrTag() {
  // 8 header, 4 flags, 4 zero, 4 for the handler type, 12 reserved and 13 for the name with its
  // zero byte make 45; another name needs another size.
  put_be32(45);
  putTag("hdlr");
  put_be32(0);
  put_be32(0);
  putTag("vide");
  put_be32(0);
  put_be32(0);
  put_be32(0);
  putTag("VideoHandler");
  put_byte(0);
  return 45;
}

int MP4Chunk::writeMinfTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("minf");
  writeVmhdTag();
  writeDinfTag();
  writeStblTag();
  return updateSize(start);
}

int MP4Chunk::writeVmhdTag() {
  put_be32(20);
  putTag("vmhd");
  put_be32(1);  // version 0, flags 1
  put_be16(0);  // graphics mode
  put_be16(0);
  put_be16(0);
  put_be16(0);
  return 20;
}

int MP4Chunk::writeSmhdTag() {
  put_be32(16);
  putTag("smhd");
  put_be32(0);
  put_be16(0);  // balance
  put_be16(0);
  return 16;
}

int MP4Chunk::writeDinfTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("dinf");
  writeDrefTag();
  return updateSize(start);
}

int MP4Chunk::writeDrefTag() {
  put_be32(28);
  putTag("dref");
  put_be32(0);
  put_be32(1);  // entry count
  put_be32(12);
  putTag("url ");
  put_be32(1);  // the media is in this file
  return 28;
}

int MP4Chunk::writeStblTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("stbl");
  writeStsdTag();
  writeSttsTag();
  writeCttsTag();
  writeStssTag();
  writeStscTag();
  writeStszTag();
  writeStcoTag();
  return updateSize(start);
}

int MP4Chunk::writeStsdTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("stsd");
  put_be32(0);
  put_be32(1);  // entry count
  if (isH264) {
    writeVidoTag();
  } else {
    writeMPEG4VideoTag();
  }
  return updateSize(start);
}

namespace {
// The 78 bytes of a visual sample entry after its box header.
void PutVisualEntry(MP4Chunk& c) {
  for (int i = 0; i < 6; ++i) c.put_byte(0);
  c.put_be16(1);  // data reference index
  for (int i = 0; i < 16; ++i) c.put_byte(0);
  c.put_be16(static_cast<uint32_t>(c.iWidth) & 0xFFFF);
  c.put_be16(static_cast<uint32_t>(c.iHeight) & 0xFFFF);
  c.put_be32(0x00480000);
  c.put_be32(0x00480000);
  c.put_be32(0);
  c.put_be16(1);  // frame count
  for (int i = 0; i < 32; ++i) c.put_byte(0);
  c.put_be16(0x0018);
  c.put_be16(0xFFFF);
}
}  // namespace

int MP4Chunk::writeVidoTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("avc1");
  PutVisualEntry(*this);
  writeAvccTag();
  return updateSize(start);
}

int MP4Chunk::writeMPEG4VideoTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("mp4v");
  PutVisualEntry(*this);
  writeEsdsTag();
  return updateSize(start);
}

int MP4Chunk::writeAvccTag() {
  const int start = _bufIndex;
  put_be32(0);
  putTag("avcC");
  put_byte(1);  // configuration version
  // Profile, compatibility and level as the SPS states them.
  if (SPS != nullptr && SPSlen >= 4) {
    // SPS[0] is the NAL header, so the profile is byte 1: the SPS must be given without a start
    // code.
    put_byte(SPS[1]);
    put_byte(SPS[2]);
    put_byte(SPS[3]);
  } else {
    // Without a usable SPS the record states Baseline profile (66) at level 2.0 (20).
    put_byte(66);
    put_byte(0xE0);
    put_byte(20);
  }
  // Six reserved ones, then the length size minus one, 3. The samples given to writeChunk() must
  // therefore carry a 4-byte length before each NAL unit, not a start code.
  put_byte(0xFF);  // 4-byte NAL lengths
  put_byte(0xE1);  // one SPS
  put_be16(static_cast<uint32_t>(SPSlen));
  put_Array(SPS, SPSlen);
  put_byte(1);  // one PPS
  put_be16(static_cast<uint32_t>(PPSlen));
  put_Array(PPS, PPSlen);
  // Beyond Baseline, Main and Extended the record goes on with the chroma
  // format and bit depths of the SPS, and no SPS extensions.
  H264Sps sps;
  if (SPS != nullptr && SPSlen >= 4 && SPS[1] != 66 && SPS[1] != 77 && SPS[1] != 88) {
    if (!ParseH264Sps(SPS, static_cast<size_t>(SPSlen), &sps)) {
      sps = H264Sps{};  // what a High profile stream most often is: 4:2:0, 8 bits
    }
    // The high bits are reserved ones: 4:2:0 gives 0xFC | 1 = 0xFD, and 8-bit depth gives 0xF8.
    put_byte(static_cast<uint8_t>(0xFC | (sps.chromaFormatIdc & 3)));
    put_byte(static_cast<uint8_t>(0xF8 | (sps.bitDepthLumaMinus8 & 7)));
    put_byte(static_cast<uint8_t>(0xF8 | (sps.bitDepthChromaMinus8 & 7)));
    put_byte(0);
  }
  return updateSize(start);
}

int MP4Chunk::writeEsdsTag() {
  const int start = _bufIndex;
  const int len = DesInfo != nullptr ? std::clamp(DesInfolen, 0, 0xFF) : 0;
  put_be32(0);
  putTag("esds");
  put_be32(0);
  put_byte(3);  // ES descriptor
  put_byte(0x80);
  put_byte(0x80);
  put_byte(0x80);
  put_byte(static_cast<uint8_t>(len + 26));
  put_be16(0);  // ES id
  put_byte(0);  // flags
  put_byte(4);  // decoder configuration descriptor
  put_byte(0x80);
  put_byte(0x80);
  put_byte(0x80);
  put_byte(static_cast<uint8_t>(len + 18));
  put_byte(0x20);  // object type: MPEG-4 Visual
  put_byte(0x11);  // stream type
  put_be24(0);     // buffer size
  put_be32(0);     // maximum bit rate
  put_be32(0);     // average bit rate
  put_byte(5);     // decoder-specific information
  put_byte(0x80);
  put_byte(0x80);
  put_byte(0x80);
  put_byte(static_cast<uint8_t>(len));
  put_Array(DesInfo, len);
  static const uint8_t kSl[6] = {0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
  put_Array(kSl, sizeof kSl);
  return updateSize(start);
}

int MP4Chunk::writeSttsTag() {
  put_be32(24);
  putTag("stts");
  put_be32(0);
  put_be32(1);  // entry count
  put_be32(static_cast<uint32_t>(samplesInTrack()));
  put_be32(1);  // sample delta
  return 24;
}

// Left out when no offset differs from zero, since decode and display times are then equal. Equal
// neighbours share an entry: 1, 3, 0, 0 become (1,1), (1,3), (2,0), a box of 16 + 3 * 8 = 40
// bytes.
int MP4Chunk::writeCttsTag() {
  const size_t n = std::min(_ctts.size(), static_cast<size_t>(samplesInTrack()));
  bool any = false;
  for (size_t i = 0; i < n; ++i) any = any || _ctts[i] != 0;
  if (!any) return 0;
  // Runs of equal offsets: sample count, offset.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (size_t i = 0; i < n; ++i) {
    if (!runs.empty() && runs.back().second == _ctts[i]) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, _ctts[i]);
    }
  }
  const int start = _bufIndex;
  put_be32(0);
  putTag("ctts");
  put_be32(0);  // version 0: unsigned offsets
  put_be32(static_cast<uint32_t>(runs.size()));
  for (const auto& [count, offset] : runs) {
    put_be32(count);
    put_be32(offset);
  }
  return updateSize(start);
}

int MP4Chunk::writeStssTag() {
  const uint32_t n = static_cast<uint32_t>(samplesInTrack());
  std::vector<uint32_t> sync;
  for (uint32_t s : _syncSamples) {
    // Keeps sample numbers, counted from 1, that lie in the track and rise strictly, as the table
    // must be ascending: with n = 60 the list 1, 31, 31, 20, 61 leaves 1, 31.
    if (s >= 1 && s <= n && (sync.empty() || s > sync.back())) sync.push_back(s);
  }
  // A present but empty stss would say that no sample is a sync sample.
  if (sync.empty()) sync.push_back(1);  // the first sample is the sync sample
  const int start = _bufIndex;
  put_be32(0);
  putTag("stss");
  put_be32(0);
  put_be32(static_cast<uint32_t>(sync.size()));
  for (uint32_t s : sync) put_be32(s);
  return updateSize(start);
}

// A single run covers all chunks, each holding one sample, which is why stco needs one offset for
// each sample.
int MP4Chunk::writeStscTag() {
  put_be32(28);
  putTag("stsc");
  put_be32(0);
  put_be32(1);
  put_be32(1);  // first chunk
  put_be32(1);  // samples per chunk
  put_be32(1);  // sample description index
  return 28;
}

int MP4Chunk::samplesInTrack() const {
  // Clamped to the allocated tables, so writeStszTag and writeStcoTag index within them whatever
  // count stratWrite() was given.
  const int cap = std::min<int>(kMaxSamples, static_cast<int>(_frameSize.size()));
  return std::clamp(_gopsize, 0, cap);
}

int MP4Chunk::writeStszTag() {
  const int n = samplesInTrack();
  const int start = _bufIndex;
  put_be32(0);
  putTag("stsz");
  put_be32(0);
  put_be32(0);  // sizes follow
  put_be32(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) put_be32(_frameSize[static_cast<size_t>(i)]);
  return updateSize(start);
}

// Offsets are 32-bit and in the same sample order as stsz, since writeChunk1() fills both tables
// at one index.
int MP4Chunk::writeStcoTag() {
  const int n = samplesInTrack();
  const int start = _bufIndex;
  put_be32(0);
  putTag("stco");
  put_be32(0);
  put_be32(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) put_be32(_frameIndex[static_cast<size_t>(i)]);
  return updateSize(start);
}

// Holds a name box with four zero bytes as content: 8 + 12 = 20 bytes.
int MP4Chunk::writeUDta() {
  put_be32(20);
  putTag("udta");
  put_be32(12);
  putTag("name");
  put_be32(0);
  return 20;
}
