// Header readers for MPEG-4 visual (video object layer) and H.264 (sequence
// parameter set).
#pragma once

#include <cstdint>

// 0 with the layer's width and height, or -1.
int Mpeg4_Analyse(const uint8_t* data, int length, int* width, int* height, int* timeIncrementResolution);
// data begins at profile_idc; 1 with width, height and (when the VUI has
// timing) frame rate, or -1.
int H264_Analyse(const uint8_t* data, int length, int* width, int* height, int* frameRate);
