// Fuzz target for the stream parser facade: the input is a control byte and
// then chunks, each a 16-bit little-endian length and that many bytes. Every
// chunk is fed from a heap copy of its own that is freed after the frames are
// read, so a frame that points outside its chunk or the parser's buffers is
// caught. Every payload byte of every frame is read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/streamparser/DhStreamParser.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

volatile uint32_t g_sink;

void Touch(const DH_FRAME_INFO* f) {
  uint32_t s = uint32_t(f->nType) + uint32_t(f->nWidth) + uint32_t(f->nHeight);
  if (f->pContent)
    for (uint32_t i = 0; i < f->nLength; ++i) s += f->pContent[i];
  g_sink = s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parsers log what they drop; no log file lands in the current folder.
  static const bool quiet = (NPC_F_LOG_SR_SetIfWriteLogToFile(0), NPC_F_LOG_SR_SetIfShowLog(0), true);
  (void)quiet;
  if (size < 1) return 0;
  uint8_t control = data[0];
  size_t pos = 1;
  DhStreamParser parser;
  switch (control & 3) {
    case 1: parser.SetStreamType(0); break;  // "DHAV" without detection
    case 2: parser.Reset(0, 4); break;       // the framed stream without detection
    default: break;
  }
  int chunkNo = 0;
  while (pos + 2 <= size) {
    size_t n = size_t(data[pos]) | (size_t(data[pos + 1]) << 8);
    pos += 2;
    if (n > size - pos) n = size - pos;
    if (n == 0) continue;
    std::vector<uint8_t> chunk(data + pos, data + pos + n);
    pos += n;
    parser.InputData(chunk.data(), chunk.size());
    bool keys = (control & 4) && (chunkNo & 1);
    while (DH_FRAME_INFO* f = keys ? parser.GetNextKeyFrame() : parser.GetNextFrame()) Touch(f);
    ++chunkNo;
    if ((control & 8) && chunkNo == 3) parser.Reset(chunkNo & 1 ? 1 : 0, 0);
  }
  return 0;
}
