// The few H.264 syntax elements the recorder needs from a stream: parameter
// set fields for the sample description and the slice header fields that
// give a picture's order of display (picture order count). Bounded readers
// over NAL units without start code; emulation prevention bytes removed.
#pragma once

#include <cstddef>
#include <cstdint>

struct H264Sps {
  int profileIdc = 0;
  int constraintFlags = 0;
  int levelIdc = 0;
  int id = 0;
  int chromaFormatIdc = 1;  // 4:2:0 unless the profile says otherwise
  int bitDepthLumaMinus8 = 0;
  int bitDepthChromaMinus8 = 0;
  bool separateColourPlane = false;
  int log2MaxFrameNum = 4;
  int pocType = 0;
  int log2MaxPocLsb = 4;
  bool frameMbsOnly = true;
};

struct H264Pps {
  int id = 0;
  int spsId = 0;
  bool bottomFieldPicOrderInFramePresent = false;
};

struct H264SliceHead {
  int nalType = 0;     // 1 or 5
  int nalRefIdc = 0;
  int sliceType = 0;
  int ppsId = 0;
  int frameNum = 0;
  bool fieldPic = false;
  bool bottomField = false;
  int pocLsb = 0;      // picture order count type 0 only
};

// Whether the profile's SPS carries chroma format and bit depths (the High
// profiles and their kin); their avcC carries them too.
bool H264ProfileHasChromaInfo(int profileIdc);

// nal: the whole NAL unit, its header byte first. False for a unit that is
// not of the kind or is cut short or out of range.
bool ParseH264Sps(const uint8_t* nal, size_t length, H264Sps* out);
bool ParseH264Pps(const uint8_t* nal, size_t length, H264Pps* out);
// The slice header up to pic_order_cnt_lsb; sps and pps are those the slice
// names (its pps id first read with ParseH264SlicePpsId).
bool ParseH264SlicePpsId(const uint8_t* nal, size_t length, int* ppsId);
bool ParseH264SliceHead(const uint8_t* nal, size_t length, const H264Sps& sps,
                        H264SliceHead* out);
