// Fuzz target: the recorder's H.264 syntax readers and the recorder itself.
// The first input byte picks the use: the rest as one NAL unit for the SPS,
// PPS and slice-header readers (the slice read against the SPS the unit
// itself gives, when it is one, else a default), or as frames (each behind
// a two-byte length) for a recording made in memory (or the current
// folder) and completed. Nothing may fault, and no field read passes its
// width.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/H264Syntax.h"
#include "media/MP4Maker.h"
#include "npc/runtime/NPC_LOG_Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    H264Sps sps;
    H264Pps pps;
    H264SliceHead head;
    int ppsId = -1;
    const bool isSps = ParseH264Sps(data, size, &sps);
    if (isSps && (sps.log2MaxFrameNum < 4 || sps.log2MaxFrameNum > 16 || sps.log2MaxPocLsb < 4 ||
                  sps.log2MaxPocLsb > 16))
      std::abort();
    ParseH264Pps(data, size, &pps);
    if (ParseH264SlicePpsId(data, size, &ppsId)) {
      H264Sps with = sps;
      if (!isSps) {
        with.log2MaxFrameNum = 4 + (mode >> 1) % 13;
        with.log2MaxPocLsb = 4 + (mode >> 4) % 13;
        with.frameMbsOnly = (mode & 0x80) == 0;
      }
      if (ParseH264SliceHead(data, size, with, &head) &&
          (head.frameNum >= (1 << with.log2MaxFrameNum) || head.pocLsb >= (1 << with.log2MaxPocLsb)))
        std::abort();
    }
    // One converter for all inputs (a recorder's buffers take long to make).
    static MP4Maker probe;
    std::vector<uint8_t> out;
    probe.getSPSandPPS(data, size, out);
    return 0;
  }
  // In memory where the system has it: the recorder syncs the file it completes.
  static const std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "";
  const std::string path = dir + "fuzz_h264_syntax_" + std::to_string(getpid()) + ".mp4";
  {
    MP4Maker rec;
    rec.startEx(path);
    rec.initMP4Ex(1 + (mode >> 1) % 60, 16 * (1 + (mode >> 3)), 16 * (1 + (mode >> 4)));
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = size_t(data[pos]) << 8 | data[pos + 1];
      pos += 2;
      if (len > size - pos) len = size - pos;
      rec.addH264FrameEx(data + pos, uint32_t(len));
      pos += len;
    }
    rec.stopEx();
  }
  ::unlink(path.c_str());
  return 0;
}
