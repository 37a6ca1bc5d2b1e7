// Fuzz target: the recorder's H.264 syntax readers (parameter sets and the
// slice head up to the picture order count) on NAL units from a device. The
// first byte picks the unit kind; the rest is the unit after its header
// byte. A slice is read against the last SPS and PPS that parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/H264Syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static H264Sps sps;
  static H264Pps pps;
  std::vector<uint8_t> nal(data, data + size);
  switch (data[0] & 3) {
    case 0:
      nal[0] = 0x67;
      ParseH264Sps(nal.data(), nal.size(), &sps);
      break;
    case 1:
      nal[0] = 0x68;
      ParseH264Pps(nal.data(), nal.size(), &pps);
      break;
    default: {
      nal[0] = (data[0] & 1) ? 0x65 : 0x41;
      int ppsId = 0;
      H264SliceHead head;
      if (ParseH264SlicePpsId(nal.data(), nal.size(), &ppsId))
        ParseH264SliceHead(nal.data(), nal.size(), sps, &head);
      break;
    }
  }
  return 0;
}
