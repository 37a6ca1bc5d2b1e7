// Test streams made with ffmpeg/libx264 at test time, cut into access units
// with ffprobe, and reference outputs of the same tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npc::test::media {

using Bytes = std::vector<uint8_t>;

std::string Quote(const std::string& s);
// Runs a shell command; its exit status (-1 when it could not run).
int RunShell(const std::string& cmd);
// Runs a shell command and returns what it printed on standard output.
std::string RunOutput(const std::string& cmd);
Bytes ReadAll(const std::string& path);

// Encodes `frames` frames of a lavfi source ("testsrc2=size=640x480:rate=25")
// to a raw H.264 stream at dir/name.h264 without B-frames. extra: more
// ffmpeg output options (pixel format, x264 parameters).
std::string EncodeStream(const std::string& dir, const std::string& name,
                         const std::string& source, int frames, const std::string& extra = "");
// The scratch folder of this test program, made on first use; null when
// ffmpeg or ffprobe is missing.
const std::string* ToolScratchDir(const std::string& name);
// EncodeStream, made once per name within the program.
std::string CachedStream(const std::string& dir, const std::string& name,
                         const std::string& source, int frames, const std::string& extra = "");
// The stream's access units, cut where ffprobe's packets lie.
std::vector<Bytes> CutAccessUnits(const std::string& h264Path);
// ffmpeg's YUYV pictures of the stream (fast bilinear scaler), one after the other.
Bytes ReferenceYuyv(const std::string& path);
// ffmpeg's RGB (rgb24) of a packed YUYV picture shown at outW x outH the way
// the video pane shows it: BT.601 video range, luma and chroma filtered
// bilinearly, each pair's chroma on its even pixel. Empty on failure.
// ffmpeg's YUYV pictures of the stream scaled down to w x h with its bilinear
// scaler (the decoder's scaling for a smaller pane).
Bytes ReferenceYuyvScaled(const std::string& path, int w, int h);
Bytes PaneRgbReference(const std::string& dir, const uint8_t* yuyv, int w, int h, int outW,
                       int outH);
// The picture hashes of ffmpeg's framemd5 of a file, in order.
std::vector<std::string> FrameMd5(const std::string& path);

struct Probe {
  std::string codec;
  int width = 0;
  int height = 0;
  long frames = -1;
  std::string rFrameRate;
  std::string duration;
};
Probe ProbeFile(const std::string& path);

double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace npc::test::media
