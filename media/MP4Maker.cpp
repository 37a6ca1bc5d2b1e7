/*
 * Frames are converted, written at explicit offsets and indexed as they arrive; the index itself
 * reaches the file only at the end. startEx opens the file and writes the head, addH264FrameEx
 * appends a sample and then enters it in the chunk's tables and in _order, and stopEx patches the
 * mdat size and puts the moov behind the last sample. _framesSize ties these steps together, since
 * the next sample's offset, the mdat size and the moov's position all derive from it. The free
 * functions at the end are separate helpers for raw H.264 buffers.
 */
#include "media/MP4Maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "npc/runtime/NPC_LOG_Log.h"

using npc::InfoF;
using npc::LogF;

namespace {

constexpr int kTableEntries = MP4Chunk::kMaxSamples;
// The whole moov is built in this buffer before any of it is written; if it does not fit,
// _writeMP4Tailer writes none of it.
constexpr int kBufferSize = 4194304;
constexpr int kMaxParameterSet = 0xFFFF;  // avcC stores 16-bit lengths
constexpr size_t kGetOneNalMax = 304128;

std::string DateFileName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::strftime(name, sizeof name, "%Y%m%d-%H%M%S.mp4", &tm);
  return name;
}

}  // namespace

// A chunk exists from the start so that initMP4Ex may run before startEx, which replaces it.
MP4Maker::MP4Maker() : _mp4Chunk(std::make_unique<MP4Chunk>()) {}

MP4Maker::~MP4Maker() { closeFile(); }

void MP4Maker::closeFile() {
  if (_fd >= 0) {
    ::close(_fd);
    // -1 marks the file as closed, so the destructor does nothing after stopEx has already closed
    // it.
    _fd = -1;
  }
}

void MP4Maker::startEx(const std::string& path) {
  InfoF("Path %s", path.c_str());
  std::filesystem::path dest(path);
  // "/rec" becomes "/rec/20240131-120000.mp4", while "/rec/a.mp4" stays as it is. The folder is
  // not created here, so it has to exist for the open to succeed.
  if (dest.extension().empty()) dest /= DateFileName();
  InfoF("destinationPath %s", dest.c_str());
  closeFile();
  _filePath = dest.string();
  // A file of the same name is replaced: samples are indexed by their offset
  // behind the 36-byte head.
  _fd = ::open(_filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed open is not returned to the caller: _fd stays -1, later frames are dropped, and
  // stopEx answers with an empty path.
  if (_fd < 0) {
    LogF(2, "mp4: cannot open %s: %s", _filePath.c_str(), std::strerror(errno));
  }
  _framesCount = 0;
  _framesSize = 0;
  _order.clear();
  _prevPocMsb = 0;
  _prevPocLsb = 0;
  _lastPoc = 0;
  _writeMP4Header();
}

void MP4Maker::initMP4Ex(int fps, int width, int height) {
  if (fps == 0 || width == 0 || height == 0) return;
  // Kept in members as well, because _writeMP4Header builds a new chunk for each recording and
  // initialises it from them.
  _fps = fps;
  _width = width;
  _height = height;
  _mp4Chunk->initWriter(fps, width, height);
}

// pwrite may take fewer bytes than asked, hence the loop. On false, part of the data may already
// be in the file; addH264FrameEx cuts that part off again.
bool MP4Maker::writeAt(uint64_t offset, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(_fd, bytes, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool MP4Maker::getSPSandPPS(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  if (data == nullptr || size < 4) return false;
  // Start codes: 00 00 01 at position i (a 4-byte one is a zero byte and a
  // 3-byte one). A unit runs to the next start code, its trailing zero bytes
  // (the leading zero of a 4-byte start code among them) left out.
  auto nextStart = [&](size_t from) -> size_t {
    for (size_t i = from; i + 2 < size;) {
      // A byte above 1 can belong to no start code beginning at i, i + 1 or i + 2, so all three
      // positions are skipped. A 0 may still be part of one, so the scan then moves by a single
      // byte.
      if (data[i + 2] > 1) {
        i += 3;
      } else if (data[i + 2] == 1 && data[i + 1] == 0 && data[i] == 0) {
        return i;
      } else {
        ++i;
      }
    }
    return size;
  };
  size_t sc = nextStart(0);
  _frame = FrameInfo{};
  if (sc == size) return false;
  // A 3-byte start code grows into a 4-byte length, so the output can be longer than the input;
  // the margin avoids most reallocation.
  out.reserve(size + size / 64 + 8);
  while (sc < size) {
    const size_t begin = sc + 3;
    const size_t next = nextStart(begin);
    // A NAL unit never ends in a zero byte, so trimming zeros removes padding and not payload.
    size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    const size_t len = end - begin;
    if (len > 0) {
      // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5
      // (IDR slice).
      const uint8_t type = data[begin] & 0x1F;
      if (type == 7 && !isSPSGet && len <= kMaxParameterSet) {
        SPS.assign(data + begin, data + end);
        iSPSLen = static_cast<int>(len);
        isSPSGet = true;
      } else if (type == 8 && !isPPSGet && len <= kMaxParameterSet) {
        PPS.assign(data + begin, data + end);
        iPPSLen = static_cast<int>(len);
        isPPSGet = true;
      }
      // Unlike the single pair kept for the moov, these maps follow later parameter sets too,
      // since a slice names its PPS by id.
      if (type == 7) {
        H264Sps sps;
        if (ParseH264Sps(data + begin, len, &sps)) _spsById[sps.id] = sps;
      } else if (type == 8) {
        H264Pps pps;
        if (ParseH264Pps(data + begin, len, &pps)) _ppsById[pps.id] = pps;
      } else if ((type == 1 || type == 5) && !_frame.hasSlice) {
        // The first slice speaks for the picture.
        _frame.idr = type == 5;
        // The slice head can only be read with its SPS, found by way of the PPS. If a step fails,
        // hasSlice stays false and the next slice of the frame is tried.
        int ppsId = 0;
        if (ParseH264SlicePpsId(data + begin, len, &ppsId)) {
          const auto pps = _ppsById.find(ppsId);
          const auto sps =
              pps != _ppsById.end() ? _spsById.find(pps->second.spsId) : _spsById.end();
          if (sps != _spsById.end() &&
              ParseH264SliceHead(data + begin, len, sps->second, &_frame.slice)) {
            _frame.sps = sps->second;
            _frame.hasSlice = true;
          }
        }
      }
      // The length leaves out its own four bytes: a unit of 700 bytes is preceded by 00 00 02 BC.
      const uint32_t l = static_cast<uint32_t>(len);
      const uint8_t head[4] = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                               static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
      out.insert(out.end(), head, head + 4);
      out.insert(out.end(), data + begin, data + end);
    }
    sc = next;
  }
  return !out.empty();
}

void MP4Maker::addH264FrameEx(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return;
  // Conversion comes before the check for an open file, so parameter sets seen while no file is
  // open are still remembered.
  if (!getSPSandPPS(data, length, _sample)) {
    LogF(2, "mp4: frame of %u bytes holds no H.264 start code; not recorded", length);
    return;
  }
  if (_fd < 0) return;
  if (_mp4Chunk->sampleRoom() <= 0) {
    LogF(2, "mp4: %s holds %u samples, the most a file takes; frame not recorded",
         _filePath.c_str(), _framesCount);
    return;
  }
  // After samples of 1000 and 500 bytes the next one starts at 36 + 1500 = 1536. The sum is 64-bit
  // so that the limit check below cannot wrap.
  const uint64_t offset = uint64_t{MP4Chunk::kHeadSize} + _framesSize;
  // Offsets (stco) and the mdat size are 32-bit.
  if (offset + _sample.size() > std::numeric_limits<uint32_t>::max()) {
    LogF(2, "mp4: %s is full (4 GiB); frame not recorded", _filePath.c_str());
    return;
  }
  if (!writeAt(offset, _sample.data(), _sample.size())) {
    LogF(2, "mp4: write to %s failed: %s; frame not recorded", _filePath.c_str(),
         std::strerror(errno));
    // The counters have not moved yet, so after the cut the next frame is written at this same
    // offset.
    if (::ftruncate(_fd, static_cast<off_t>(offset)) != 0) {
      LogF(2, "mp4: cannot cut %s back: %s", _filePath.c_str(), std::strerror(errno));
    }
    return;
  }
  const auto size = static_cast<uint32_t>(_sample.size());
  _mp4Chunk->writeChunk1(nullptr, static_cast<uint32_t>(offset), size);
  _framesSize += size;
  ++_framesCount;
  // Called for recorded frames only, which keeps _order[i] matched to sample i + 1.
  notePictureOrder();
}

void MP4Maker::notePictureOrder() {
  SampleOrder o;
  o.idr = _frame.idr;
  if (_frame.idr) {
    _prevPocMsb = 0;
    _prevPocLsb = 0;
  }
  if (_frame.hasSlice && _frame.sps.pocType == 0) {
    // Picture order count type 0: the lsb sent, the msb followed from the
    // previous reference picture.
    const int64_t max = int64_t{1} << _frame.sps.log2MaxPocLsb;
    const int lsb = _frame.slice.pocLsb;
    // With max 16 and a previous lsb of 14, an lsb of 2 has wrapped: 12 is at least 8, so msb
    // rises by 16 and the count is 18. A jump from 2 up to 14 goes the other way and lowers msb by
    // 16.
    int64_t msb = _prevPocMsb;
    if (lsb < _prevPocLsb && _prevPocLsb - lsb >= max / 2) {
      msb = _prevPocMsb + max;
    } else if (lsb > _prevPocLsb && lsb - _prevPocLsb > max / 2) {
      msb = _prevPocMsb - max;
    }
    o.poc = msb + lsb;
    // Only reference pictures move the base for the next frame; a non-reference picture is counted
    // from it but leaves it alone.
    if (_frame.slice.nalRefIdc != 0) {
      _prevPocMsb = msb;
      _prevPocLsb = lsb;
    }
  } else {
    // Other types (or no slice read) are shown in the order they come.
    o.poc = _frame.idr || _order.empty() ? 0 : _lastPoc + 2;
  }
  // Set in both branches, so a frame without a readable slice counts on from the one before it.
  _lastPoc = o.poc;
  _order.push_back(o);
}

void MP4Maker::sampleTiming(std::vector<uint32_t>* offsets, std::vector<uint32_t>* sync) const {
  const size_t n = _order.size();
  offsets->assign(n, 0);
  sync->clear();
  // Display times: within each run from an IDR picture to the next, the
  // samples in order of their picture order count (equal counts in the
  // order stored) take the run's frame slots.
  std::vector<int64_t> display(n, 0);
  size_t runStart = 0;
  // The extra turn at i == n closes the last run. The test i > runStart keeps an IDR picture at
  // the very start from closing an empty one.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && _order[i].idr) sync->push_back(static_cast<uint32_t>(i + 1));
    if (i == n || (i > runStart && _order[i].idr)) {
      std::vector<size_t> idx;
      for (size_t k = runStart; k < i; ++k) idx.push_back(k);
      std::stable_sort(idx.begin(), idx.end(),
                       [&](size_t a, size_t b) { return _order[a].poc < _order[b].poc; });
      for (size_t r = 0; r < idx.size(); ++r) display[idx[r]] = static_cast<int64_t>(runStart + r);
      runStart = i;
    }
  }
  // Offsets are unsigned: every display time moves back by the deepest
  // reordering, so that no picture is shown before it is decoded.
  int64_t delay = 0;
  // Counts 0, 6, 2, 4 give display slots 0, 3, 1, 2. The third and fourth samples are shown one
  // slot before their index, so delay is 1 and the offsets become 1, 3, 0, 0. Without reordering
  // they are all zero.
  for (size_t i = 0; i < n; ++i) delay = std::max(delay, static_cast<int64_t>(i) - display[i]);
  for (size_t i = 0; i < n; ++i) {
    (*offsets)[i] = static_cast<uint32_t>(display[i] + delay - static_cast<int64_t>(i));
  }
}

std::string MP4Maker::stopEx() {
  // Remembered now because closeFile resets _fd before the outcome is judged.
  const bool opened = _fd >= 0;
  _writeMP4TrackLength();
  _writeMP4Tailer();
  if (_fd >= 0) {
    if (::fsync(_fd) != 0) LogF(2, "mp4: fsync %s: %s", _filePath.c_str(), std::strerror(errno));
    closeFile();
  }
  // A file no reader can play is no recording.
  const char* why = nullptr;
  if (!opened) {
    why = "the file could not be opened";
  } else if (_framesCount == 0) {
    why = "no frame was recorded";
  } else if (!isSPSGet || !isPPSGet) {
    why = "the stream brought no SPS and PPS";
  }
  if (why == nullptr) return _filePath;
  LogF(2, "mp4: recording %s failed: %s", _filePath.c_str(), why);
  // Only a file this recording opened is removed; after a failed open, whatever lies at the path
  // is left alone.
  if (opened) {
    std::error_code ec;
    std::filesystem::remove(_filePath, ec);
    if (ec) LogF(2, "mp4: cannot remove %s: %s", _filePath.c_str(), ec.message().c_str());
  }
  return std::string();
}

void MP4Maker::_writeMP4Header() {
  _mp4Chunk = std::make_unique<MP4Chunk>(kTableEntries, kBufferSize);
  _mp4Chunk->initWriter(_fps, _width, _height);
  _mp4Chunk->resetChunk();
  // The sample count is not known yet; _writeMP4Tailer sets _gopsize once it is.
  _mp4Chunk->stratWrite(0);
  if (_fd >= 0) {
    if (!writeAt(0, _mp4Chunk->getChunkBuf(), static_cast<size_t>(_mp4Chunk->getChunkSize()))) {
      LogF(2, "mp4: cannot write the head of %s: %s", _filePath.c_str(), std::strerror(errno));
    }
    _mp4Chunk->resetChunk();
    _framesCount = 0;
    _framesSize = 0;
  }
}

void MP4Maker::_writeMP4TrackLength() {
  if (_fd < 0) return;
  // The box header adds 8: 1500 sample bytes give 1508, stored as 00 00 05 E4. The size limit in
  // addH264FrameEx keeps this sum within 32 bits.
  const uint32_t v = _framesSize + 8;
  const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (!writeAt(MP4Chunk::kMdatSizePos, be, 4)) {
    LogF(2, "mp4: cannot write the mdat size of %s: %s", _filePath.c_str(), std::strerror(errno));
  }
}

void MP4Maker::_writeMP4Tailer() {
  if (_fd < 0) return;
  _mp4Chunk->resetChunk();
  // Sample count, parameter sets, offsets and sync samples must all be set before endWrite, which
  // builds the moov from them.
  _mp4Chunk->_gopsize = static_cast<int>(_framesCount);
  _mp4Chunk->setSPSandPPS(isSPSGet ? SPS.data() : nullptr, iSPSLen,
                          isPPSGet ? PPS.data() : nullptr, iPPSLen);
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> sync;
  sampleTiming(&offsets, &sync);
  _mp4Chunk->setCompositionOffsets(std::move(offsets));
  _mp4Chunk->setSyncSamples(std::move(sync));
  _mp4Chunk->endWrite();
  if (!_mp4Chunk->ok()) {
    LogF(2, "mp4: the moov of %s did not fit its buffer", _filePath.c_str());
    return;
  }
  // This is exactly where mdat ends: with 1500 sample bytes, 28 + 1508 = 36 + 1500 = 1536.
  const uint64_t end = uint64_t{MP4Chunk::kHeadSize} + _framesSize;
  if (!writeAt(end, _mp4Chunk->getChunkBuf(), static_cast<size_t>(_mp4Chunk->getChunkSize()))) {
    LogF(2, "mp4: cannot write the moov of %s: %s", _filePath.c_str(), std::strerror(errno));
  }
}

void VXMP4Maker::start(const std::string& path) {
  _path = path;
  // Set whether or not the file opens; isOpen tells that. _path keeps the path as given, while
  // filePath has the resolved name.
  _isRecording = true;
  startEx(path);
}

void VXMP4Maker::writeH264Frame(const uint8_t* data, uint32_t length) {
  addH264FrameEx(data, length);
}

std::string VXMP4Maker::stop() {
  std::string p = stopEx();
  // Cleared last, so isRecording remains true while the file is being completed.
  _isRecording = false;
  return p;
}

int getNalLen(const unsigned char* buf, int pos, int length) {
  if (buf == nullptr || pos < 0 || pos >= length) return 0;
  // Starting at pos + 4 steps over the unit's own start code. In 00 00 00 01 67 AA 00 00 00 01 68,
  // pos 0 gives 6 and pos 6 gives the remaining 5.
  for (int p = pos + 4; p + 4 <= length; ++p) {
    if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 0 && buf[p + 3] == 1) return p - pos;
  }
  return length - pos;
}

int getFirstNalu(const unsigned char* buf, int length) {
  if (buf == nullptr) return length;
  for (int p = 0; p + 4 <= length; ++p) {
    if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 0 && buf[p + 3] == 1) return p;
  }
  return length;
}

unsigned char* LittleEdition(uint32_t value) {
  // The next call on the same thread overwrites the area, so the bytes must be used or copied
  // before then. 0x01020304 is stored as 01 02 03 04.
  thread_local unsigned char area[4];
  area[0] = static_cast<unsigned char>(value >> 24);
  area[1] = static_cast<unsigned char>(value >> 16);
  area[2] = static_cast<unsigned char>(value >> 8);
  area[3] = static_cast<unsigned char>(value);
  return area;
}

int GetOneNAL(const char* path, unsigned char* buf, size_t capacity) {
  if (path == nullptr || buf == nullptr) return 0;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  // Reads from the start of the file without looking for NAL boundaries; a longer file is cut
  // short with no sign of it.
  const size_t n = std::fread(buf, 1, std::min(capacity, kGetOneNalMax), f);
  std::fclose(f);
  return static_cast<int>(n);
}

int writeOneNAl(const unsigned char* bytes, int length, int number) {
  if (bytes == nullptr || length <= 0) return 0;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) / "npc-nal-dump";
  // Folder errors are not checked here, as they surface when fopen fails. An existing dump with
  // the same number is overwritten.
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path file = dir / (std::to_string(number) + ".264");
  std::FILE* f = std::fopen(file.c_str(), "w+b");
  if (f == nullptr) return 0;
  const size_t n = std::fwrite(bytes, 1, static_cast<size_t>(length), f);
  std::fclose(f);
  return static_cast<int>(n);
}
