// Facade of the stream parsers: detects the container on the first chunks
// and from then on feeds every chunk to the matching parser.
#pragma once

#include <cstdint>
#include <memory>

#include "media/streamparser/StreamParser.h"

enum DH_STREAM_TYPE {
  DH_STREAM_UNKNOWN = 0,
  DH_STREAM_MPEG4 = 1,   // raw MPEG-4 elementary stream, or AVI
  DH_STREAM_NEW = 4,     // 0x000001FA..0x000001FE
  DH_STREAM_SH = 5,      // 0x000001F2
  DH_STREAM_NEW_F0 = 6,  // 0x000001F0
  DH_STREAM_PS = 7,
  DH_STREAM_DHSTD = 8,   // "DHAV"
  DH_STREAM_ASF = 9,
};

class DhStreamParser {
 public:
  DhStreamParser(int = 0, int = 0);
  virtual ~DhStreamParser();
  DhStreamParser(const DhStreamParser&) = delete;
  DhStreamParser& operator=(const DhStreamParser&) = delete;

  // 0 when the chunk went to a parser, -1 when it was dropped.
  int InputData(unsigned char* data, unsigned long length);
  int AutoScanStream(unsigned char* data, unsigned long length);
  DH_FRAME_INFO* GetNextFrame();
  DH_FRAME_INFO* GetNextKeyFrame();
  int Reset(int level, int kind);
  int SetStreamType(int type);
  int GetStreamType() const { return m_nStreamType; }

 private:
  std::unique_ptr<StreamParser> m_pParser;
  int m_nStreamType = DH_STREAM_UNKNOWN;
  int m_nMpeg4Count = 0;
  std::unique_ptr<uint8_t[]> m_pWorkBuf;  // shared by whichever parser is current
};
