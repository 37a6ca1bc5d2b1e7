// Helpers of the stream parser tests: feeding chunks, copying frames out,
// building heads from the format tables, and the ffmpeg/ffprobe runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "media/streamparser/DhStreamParser.h"
#include "tests/media/MediaTestUtil.h"

namespace npc::test::sp {

using Bytes = std::vector<uint8_t>;

// A parsed frame with its payload copied out.
struct Frame {
  DH_FRAME_INFO info{};
  Bytes payload;
};
Frame Copy(const DH_FRAME_INFO* f);

// Feeds data in chunks of the given sizes (the last one repeats), pulling
// every frame after each chunk.
std::vector<Frame> FeedSizes(DhStreamParser& p, const Bytes& data, const std::vector<size_t>& sizes);
// Feeds data in chunks of random sizes in [lo, hi] (a fixed seed), after a
// first chunk of `first` bytes.
std::vector<Frame> FeedRandom(DhStreamParser& p, const Bytes& data, size_t first, size_t lo, size_t hi,
                              unsigned seed);
// Pulls every frame the parser holds now.
std::vector<Frame> Drain(DhStreamParser& p);

// A "DHAV" frame: 24-byte head (checksum right unless badSum), extension,
// payload, "dhav" trailer with the length.
Bytes Dhav(uint8_t type, uint32_t seq, const Bytes& ext, const Bytes& payload, bool badSum = false,
           uint32_t timeWord = 0);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Pattern(size_t n, uint8_t seed);

// Folder for this program's generated files; null (the test then fails in
// CI and is skipped elsewhere) when ffmpeg, ffprobe or python3 is missing.
const std::string* ToolDir();
#define SP_REQUIRE_TOOLS(dir)                                                  \
  const std::string* dir = ::npc::test::sp::ToolDir();                         \
  if (!dir) {                                                                  \
    if (std::getenv("CI")) FAIL() << "ffmpeg, ffprobe or python3 missing";     \
    GTEST_SKIP() << "ffmpeg, ffprobe or python3 missing";                      \
  }

// Runs tests/media/streamparser/gen_streams.py with the arguments.
bool Generate(const std::string& args);
// "<kind> <key> <offset> <length>" lines of a generator index.
struct IndexEntry {
  char kind;
  bool key;
  size_t offset;
  size_t length;
};
std::vector<IndexEntry> ReadIndex(const std::string& path);

// ffprobe's packets of a file: codec type ('v'/'a'), size, key flag, in
// file order.
struct ProbePacket {
  char kind;
  size_t size;
  bool key;
  long long pos;
};
std::vector<ProbePacket> ProbePackets(const std::string& path, const std::string& inputOptions);
// Runs ffmpeg with the arguments (quiet); true on success.
bool Ffmpeg(const std::string& args);

}  // namespace npc::test::sp
