/*
 * Works out which container a stream is in and hands its chunks to the matching parser. InputData
 * scans a chunk while the type is unknown or DH_STREAM_NEW_F0; the scan collects signs across the
 * chunk and then picks one parser by a fixed priority. With another type set, chunks skip the scan
 * and go straight to the parser. The parsers share one work buffer, so one is current at a time,
 * and replacing it frees the frame records it still owns.
 */
#include "media/streamparser/DhStreamParser.h"

#include <climits>
#include <cstring>

#include "media/streamparser/asfstream.h"
#include "media/streamparser/dhstdstream.h"
#include "media/streamparser/newstream.h"
#include "media/streamparser/psstream.h"
#include "media/streamparser/rwstream.h"
#include "media/streamparser/shstream.h"
#include "npc/runtime/NPC_ByteOrder.h"

namespace {

// Past this many bytes the scan ends once a sign other than ASF or AVI has been seen; without one
// it runs to the end of the chunk.
constexpr size_t kScanStopAfter = 51200;

// The remaining 12 bytes of the identifiers whose first 4 bytes the scan
// window matches.
const uint8_t kAsfHeaderRest[12] = {0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfMediaRest[12] = {0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// Index of the first occurrence of a 4-byte tag in p[0..n), or -1.
int64_t FindTag(const uint8_t* p, size_t n, const char* tag) {
  if (n < 4) return -1;
  for (size_t i = 0; i + 4 <= n; ++i)
    if (p[i] == uint8_t(tag[0]) && std::memcmp(p + i, tag, 4) == 0) return int64_t(i);
  return -1;
}

// Stream information of an AVI from the bytes after "RIFF".
DH_FRAME_INFO ReadAviInfo(const uint8_t* p, size_t n) {
  DH_FRAME_INFO info{};
  int64_t a = FindTag(p, n, "avih");
  if (a >= 0) {
    size_t last = size_t(a) + 3;  // the last letter
    // A 4-byte chunk size follows the tag, so the data starts at last + 5. The height ends at last
    // + 44, hence the bound. A period of 40000 microseconds gives 25 frames/s.
    if (last + 45 <= n) {
      uint32_t usPerFrame = npc::RdLe32(p + last + 5);
      // A header that states no frame period gets the common 25 frames/s.
      info.nFrameRate = usPerFrame ? 1000000u / usPerFrame : 25u;
      info.nWidth = int32_t(npc::RdLe32(p + last + 37));
      info.nHeight = int32_t(npc::RdLe32(p + last + 41));
    }
  }
  int32_t rate = 0;
  int32_t bits = 8;
  int64_t auds = FindTag(p, n, "auds");
  if (auds >= 0) {
    size_t from = size_t(auds) + 4;
    int64_t s = FindTag(p + from, n - from, "strf");
    if (s >= 0) {
      size_t last = from + size_t(s) + 3;
      if (n - last - 1 > 20) {
        rate = int32_t(npc::RdLe32(p + last + 9));
        // The block align stands in for the sample size: 2 gives 16 bits, 1 gives 8, and larger
        // values fall back to 8.
        uint16_t align = npc::RdLe16(p + last + 17);
        bits = (align == 1 || align == 2) ? 8 * align : 8;
      }
    }
  }
  info.nSamplesPerSecond = (rate >= 4000 && rate <= 48000) ? rate : 8000;
  info.nBitsPerSample = bits;
  return info;
}

}  // namespace

// Both arguments are ignored. The buffer survives a change of parser because a StreamParser does
// not own it.
DhStreamParser::DhStreamParser(int, int) : m_pWorkBuf(new uint8_t[StreamParser::kWorkBufferSize]) {}

DhStreamParser::~DhStreamParser() = default;

int DhStreamParser::AutoScanStream(unsigned char* data, unsigned long length) {
  m_nMpeg4Count = 0;
  if (!data || length == 0) return -1;
  bool mpeg4 = false, ps = false, t6 = false, t4 = false, t5 = false, dhav = false, asf = false, avi = false;
  uint32_t asfPacketSize = 0;
  int asfVideo = 1;
  DH_FRAME_INFO aviInfo{};
  // All ones match no sign, so nothing can match before four bytes are in. The window starts
  // afresh on each call, so a sign split between two chunks goes unseen here.
  uint32_t w = 0xFFFFFFFFu;
  for (unsigned long i = 0; i < length; ++i) {
    w = (w << 8) | data[i];
    const uint8_t* o = data + i;        // offset 0: the byte just shifted in
    unsigned long left = length - i;    // including that byte
    unsigned long after = left - 1;
    if (w == 0x000001B6u) {
      ++m_nMpeg4Count;
      mpeg4 = true;
    } else if (w == 0x000001BAu) {
      ps = true;
    } else if (w == 0x000001F0u) {
      t6 = true;
    } else if (w >= 0x000001FAu && w <= 0x000001FEu) {
      if (left > 12) {
        if (w == 0x000001FBu || w == 0x000001FDu) {
          // The width byte counts units of 8 pixels, so 44 gives 352. The range checks keep four
          // chance bytes from passing as a sign.
          unsigned width = unsigned(o[3]) * 8;
          if (width >= 160 && width <= 1920 && o[4] >= 15 && o[4] <= 152 && (o[2] & 0x1F) != 0) t4 = true;
        } else {
          t4 = true;
        }
      }
    } else if (w == 0x000001F2u) {
      if (left >= 13) {
        // Width and height code share two bytes. With o[3] = 0xB0 and o[4] = 0x24, v is 0x24B0,
        // the doubled and masked value is 0x160 = 352, and the height code is 18.
        unsigned v = unsigned(o[3]) | (unsigned(o[4]) << 8);
        unsigned width = (v * 2) & 0x3F0;
        unsigned hcode = o[4] >> 1;
        if ((width == 176 || width == 352 || width == 704 || width == 720) &&
            (hcode == 9 || hcode == 15 || hcode == 18 || hcode == 30 || hcode == 36) && o[2] > 7)
          t5 = true;
      }
    } else if (w == 0x44484156u) {  // "DHAV"
      if (left >= 21) {
        // The four sign bytes add up to 0x123, of which the 8-bit sum keeps 0x23. The 19 bytes
        // behind them are added and compared with the byte after those.
        unsigned sum = 0x23;  // the sign's own bytes
        for (int k = 1; k <= 19; ++k) sum += o[k];
        if (uint8_t(sum) == o[20]) dhav = true;
      }
    } else if (w == 0x3026B275u) {  // ASF Header Object
      if (after >= 131 && std::memcmp(o + 1, kAsfHeaderRest, 12) == 0) {
        asf = true;
        asfPacketSize = npc::RdLe32(o + 119);
      }
    } else if (asf && (w == 0xC0EF19BCu || w == 0x409E69F8u)) {  // video / audio media
      if (after >= 81 && std::memcmp(o + 1, kAsfMediaRest, 12) == 0) {
        int number = o[45] & 0x7F;
        // An audio entry only rules a number out: audio on 1 makes the video 2, audio on another
        // number makes it 1.
        asfVideo = w == 0xC0EF19BCu ? number : (number == 1 ? 2 : 1);
        break;
      }
    } else if (w == 0x52494646u) {  // "RIFF"
      if (after > 8 && std::memcmp(o + 5, "AVI ", 4) == 0) {
        avi = true;
        aviInfo = ReadAviInfo(o + 1, after);
        break;
      }
    }
    if (i + 1 > kScanStopAfter && (mpeg4 || ps || t6 || t4 || t5 || dhav)) break;
  }

  uint8_t* wb = m_pWorkBuf.get();
  // Several signs may turn up in one chunk, since payload can imitate them. The order of the tests
  // below decides: SH, ASF, AVI, DHAV, NEW, PS, and bare MPEG-4 last. The 0x000001F0 sign counts
  // only when none of these was seen.
  if (mpeg4 || ps || t4 || t5 || dhav || asf || avi) {
    m_pParser.reset();
    if (t5) {
      m_pParser = std::make_unique<ShStream>(wb);
      m_nStreamType = DH_STREAM_SH;
    } else if (asf) {
      m_pParser = std::make_unique<ASFStream>(wb, asfPacketSize, asfVideo);
      m_nStreamType = DH_STREAM_ASF;
    } else if (avi) {
      m_pParser = std::make_unique<RwStream>(wb, MPEG4_AVI, &aviInfo);
      m_nStreamType = DH_STREAM_MPEG4;
    } else if (dhav) {
      m_pParser = std::make_unique<DhStdStream>(wb);
      m_nStreamType = DH_STREAM_DHSTD;
    } else if (t4) {
      m_pParser = std::make_unique<NewStream>(wb);
      m_nStreamType = DH_STREAM_NEW;
    } else if (ps) {
      m_pParser = std::make_unique<PSStream>(wb);
      m_nStreamType = DH_STREAM_PS;
    } else {
      // One picture start code is weak evidence, so three are needed within this one chunk. The
      // previous parser is already gone when this gives up.
      if (m_nMpeg4Count < 3) return -1;
      m_pParser = std::make_unique<RwStream>(wb, MPEG4_RAW);
      m_nStreamType = DH_STREAM_MPEG4;
      m_nMpeg4Count = 0;
    }
    return 0;
  }
  if (t6) {
    if (m_nStreamType != DH_STREAM_NEW_F0) {
      m_pParser = std::make_unique<NewStream>(wb);
      m_nStreamType = DH_STREAM_NEW_F0;
    } else if (!m_pParser) {
      // The type can outlast its parser, when an earlier scan dropped it and then found too few
      // MPEG-4 codes.
      m_pParser = std::make_unique<NewStream>(wb);
    }
    return 0;
  }
  return -1;
}

int DhStreamParser::InputData(unsigned char* data, unsigned long length) {
  if (!data || length == 0 || length > static_cast<unsigned long>(INT_MAX)) return -1;
  if (m_nStreamType == DH_STREAM_UNKNOWN || m_nStreamType == DH_STREAM_NEW_F0) {
    if (AutoScanStream(data, length) != 0) {
      // A chunk with no recognised sign may continue a frame, so the current parser still gets it,
      // although the result is -1.
      if (m_nStreamType == DH_STREAM_NEW_F0 && m_pParser) m_pParser->ParseData(data, int(length));
      return -1;
    }
  }
  if (!m_pParser) return -1;
  return m_pParser->ParseData(data, int(length));
}

DH_FRAME_INFO* DhStreamParser::GetNextFrame() { return m_pParser ? m_pParser->GetNextFrame() : nullptr; }

DH_FRAME_INFO* DhStreamParser::GetNextKeyFrame() { return m_pParser ? m_pParser->GetNextKeyFrame() : nullptr; }

int DhStreamParser::Reset(int level, int kind) {
  if (m_nStreamType != DH_STREAM_UNKNOWN) {
    // A nonzero level is passed on to the parser. Level 0 changes the type instead: kind 4 forces
    // a new NewStream, other kinds bring the scan back.
    if (level != 0) return m_pParser ? m_pParser->Reset(level) : -1;
    if (kind == 4) {
      m_pParser = std::make_unique<NewStream>(m_pWorkBuf.get());
      m_nStreamType = DH_STREAM_NEW;
    } else {
      m_nStreamType = DH_STREAM_UNKNOWN;  // scan the next chunk again
    }
    return 0;
  }
  if (level == 0 && kind == 4) {
    m_pParser = std::make_unique<NewStream>(m_pWorkBuf.get());
    m_nStreamType = DH_STREAM_NEW;
  }
  return -1;
}

int DhStreamParser::SetStreamType(int type) {
  // The argument is not simply a DH_STREAM_TYPE: 0 selects the DHAV parser, not DH_STREAM_UNKNOWN.
  m_pParser.reset();
  if (type == 1) {
    m_pParser = std::make_unique<RwStream>(m_pWorkBuf.get(), MPEG4_RAW);
    m_nStreamType = DH_STREAM_MPEG4;
  } else if (type == 0) {
    m_pParser = std::make_unique<DhStdStream>(m_pWorkBuf.get());
    m_nStreamType = DH_STREAM_DHSTD;
  } else {
    m_nStreamType = type;
  }
  return 1;
}
