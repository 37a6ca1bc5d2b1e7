/*
 * Pushes byte streams through a DhStreamParser, builds test input, and runs ffmpeg, ffprobe and
 * the Python generator. FeedRandom only draws a list of sizes for FeedSizes, which hands over one
 * chunk at a time and then drains the parser through Copy, so the results don't depend on memory
 * of the parser or the chunk. ToolDir settles once per process whether the tools exist. The
 * argument strings reach a shell as they are, so callers must quote what needs it.
 */
#include "tests/media/streamparser/StreamParserTestUtil.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/TestPaths.h"

namespace npc::test::sp {

using npc::test::media::Quote;
using npc::test::media::RunOutput;
using npc::test::media::RunShell;

// The pointers are cleared so that a test can't read parser memory through a kept frame. nLength
// stays as reported even when there is no content to copy.
Frame Copy(const DH_FRAME_INFO* f) {
  Frame out;
  out.info = *f;
  if (f->pContent && f->nLength) out.payload.assign(f->pContent, f->pContent + f->nLength);
  out.info.pHeader = nullptr;
  out.info.pContent = nullptr;
  return out;
}

std::vector<Frame> Drain(DhStreamParser& p) {
  std::vector<Frame> out;
  while (DH_FRAME_INFO* f = p.GetNextFrame()) out.push_back(Copy(f));
  return out;
}

// sizes must not be empty and its last entry must not be 0, or the loop would never end. Sizes {4,
// 3} cut 10 bytes into 4, 3 and 3.
std::vector<Frame> FeedSizes(DhStreamParser& p, const Bytes& data, const std::vector<size_t>& sizes) {
  std::vector<Frame> out;
  size_t pos = 0, i = 0;
  while (pos < data.size()) {
    size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], data.size() - pos);
    ++i;
    Bytes chunk(data.begin() + long(pos), data.begin() + long(pos + n));  // the caller's memory goes away
    p.InputData(chunk.data(), chunk.size());
    pos += n;
    for (Frame& f : Drain(p)) out.push_back(std::move(f));
  }
  return out;
}

// The sizes add up to at least the data, so FeedSizes cuts the last one short and doesn't have to
// repeat it.
std::vector<Frame> FeedRandom(DhStreamParser& p, const Bytes& data, size_t first, size_t lo, size_t hi,
                              unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> d(lo, hi);
  std::vector<size_t> sizes{first};
  size_t total = first;
  while (total < data.size()) {
    sizes.push_back(d(rng));
    total += sizes.back();
  }
  return FeedSizes(p, data, sizes);
}

Bytes Dhav(uint8_t type, uint32_t seq, const Bytes& ext, const Bytes& payload, bool badSum, uint32_t timeWord) {
  // The length covers the 24-byte head, extension, payload and 8-byte trailer: 100 payload bytes
  // without extension give 132. The extension's size must fit one byte.
  uint32_t flen = uint32_t(24 + ext.size() + payload.size() + 8);
  Bytes h = {'D', 'H', 'A', 'V', type, 0, 0, 0};
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
  };
  le32(seq);
  le32(flen);
  le32(timeWord);
  h.push_back(0);
  h.push_back(0);
  h.push_back(uint8_t(ext.size()));
  // The checksum is the sum, modulo 256, of the 23 head bytes in front of it, so it must be taken
  // before anything else is appended.
  uint8_t sum = 0;
  for (uint8_t b : h) sum = uint8_t(sum + b);
  h.push_back(badSum ? uint8_t(sum + 1) : sum);
  h.insert(h.end(), ext.begin(), ext.end());
  h.insert(h.end(), payload.begin(), payload.end());
  h.insert(h.end(), {'d', 'h', 'a', 'v'});
  le32(flen);
  return h;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Bytes run from 0x10 to 0x3F and repeat every 48. The seed shifts the start (seed 1 begins with
// 0x11, seed 2 with 0x12), so neighbouring seeds give different data.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // No 00 00 01 and no "DHAV" can appear: every byte is at least 0x10 and
  // no byte is 'D'.
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = uint8_t(0x10 + (seed + i * 7) % 0x30);
    b[i] = v == 'D' ? 'E' : v;
  }
  return b;
}

const std::string* ToolDir() {
  static const bool tools = HaveTool("ffmpeg") && HaveTool("ffprobe") && HaveTool("python3");
  // One folder per test program: the programs run in parallel.
  static const std::string dir = tools ? MakeScratchDir(std::string("streamparser_") + program_invocation_short_name) : "";
  return tools ? &dir : nullptr;
}

bool Generate(const std::string& args) {
  std::string cmd = "python3 " + Quote(SourceDir() + "/tests/media/streamparser/gen_streams.py") + " " + args;
  return RunShell(cmd) == 0;
}

bool Ffmpeg(const std::string& args) { return RunShell("ffmpeg -nostdin -v error -y " + args) == 0; }

std::vector<IndexEntry> ReadIndex(const std::string& path) {
  std::vector<IndexEntry> out;
  std::ifstream f(path);
  std::string kind;
  int key;
  size_t off, len;
  while (f >> kind >> key >> off >> len) out.push_back({kind[0], key != 0, off, len});
  return out;
}

std::vector<ProbePacket> ProbePackets(const std::string& path, const std::string& inputOptions) {
  std::string out = RunOutput("ffprobe -v error " + inputOptions +
                              " -show_entries packet=codec_type,size,flags,pos -of csv=p=0 " + Quote(path) +
                              " 2>/dev/null");
  std::vector<ProbePacket> pk;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) f.push_back(x);
    if (f.size() < 4) continue;
    ProbePacket p{};
    p.kind = f[0] == "video" ? 'v' : f[0] == "audio" ? 'a' : '?';
    p.size = std::stoul(f[1]);
    // The position is the third field and the flags the fourth, although the command names flags
    // first: ffprobe prints fields in its own order.
    p.pos = f[2] == "N/A" ? -1 : std::stoll(f[2]);
    p.key = f[3].find('K') != std::string::npos;
    pk.push_back(p);
  }
  return pk;
}

}  // namespace npc::test::sp
