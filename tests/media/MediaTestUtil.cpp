/*
 * Runs the ffmpeg and ffprobe command lines through the shell to make H.264 test streams and to
 * read back what those tools make of a file. Paths pass through Quote, then a command goes either
 * to RunShell, where the exit status decides, or to RunOutput, whose text is parsed line by line.
 * Failures come back as empty strings, empty vectors or untouched defaults, so callers check for
 * those. State that outlives a call is the scratch folder, the table of streams already encoded
 * and a counter for temporary file names.
 */
#include "tests/media/MediaTestUtil.h"

#include "tests/support/TestPaths.h"

#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

namespace npc::test::media {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int RunShell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc == -1) return -1;
  // system() returns a wait status, not the exit code: on Linux an exit code of 1 arrives as 256.
  // A shell ended by a signal has no exit code and gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The exit status is dropped, so a failing command yields whatever it printed before it ended.
std::string RunOutput(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that cannot be opened reads as empty.
Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string EncodeStream(const std::string& dir, const std::string& name,
                         const std::string& source, int frames, const std::string& extra) {
  const std::string path = dir + "/" + name + ".h264";
  // extra stands behind the defaults because ffmpeg lets the last of a repeated option win:
  // "-preset fast -bf 3" replaces ultrafast and 0. It is left unquoted so that the shell splits it
  // into separate options.
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + Quote(source) +
                          " -frames:v " + std::to_string(frames) +
                          " -c:v libx264 -preset ultrafast -bf 0 -g 25 " + extra + " -f h264 " +
                          Quote(path);
  if (RunShell(cmd) != 0) return "";
  return path;
}

const std::string* ToolScratchDir(const std::string& name) {
  static const bool tools = npc::test::HaveTool("ffmpeg") && npc::test::HaveTool("ffprobe");
  // Set up once, after tools, which it depends on. The name of the first call decides the folder;
  // later names have no effect.
  static const std::string dir = tools ? npc::test::MakeScratchDir(name) : "";
  return tools ? &dir : nullptr;
}

std::string CachedStream(const std::string& dir, const std::string& name,
                         const std::string& source, int frames, const std::string& extra) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  // Held during the encoding too, so that two threads asking for the same stream do not write one
  // file at once.
  std::lock_guard<std::mutex> lock(mu);
  // The key leaves out source, frames and extra: a name used again with other settings returns the
  // first stream.
  std::string& p = made[dir + "/" + name];
  // A failed encoding leaves the entry empty, so the next call tries again.
  if (p.empty()) p = EncodeStream(dir, name, source, frames, extra);
  return p;
}

std::vector<Bytes> CutAccessUnits(const std::string& h264Path) {
  const Bytes all = ReadAll(h264Path);
  const std::string out = RunOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                    "packet=pos,size -of compact=p=0 " + Quote(h264Path));
  std::vector<Bytes> units;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Both start at -1 so that a line lacking either field is told apart from a packet at offset
    // 0.
    long pos = -1;
    long size = -1;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      if (kv.rfind("pos=", 0) == 0) pos = std::atol(kv.c_str() + 4);
      if (kv.rfind("size=", 0) == 0) size = std::atol(kv.c_str() + 5);
    }
    // One unusable line discards the whole result, so callers never get a list with a unit
    // silently left out.
    if (pos < 0 || size <= 0 || static_cast<size_t>(pos + size) > all.size()) return {};
    units.emplace_back(all.begin() + pos, all.begin() + pos + size);
  }
  return units;
}

Bytes ReferenceYuyv(const std::string& path) {
  const std::string out = path + ".ref.yuyv";
  // One scaler thread: sliced scaling changes the chroma rows at slice edges.
  const std::string cmd = "ffmpeg -nostdin -v error -y -filter_threads 1 -i " + Quote(path) +
                          " -sws_flags fast_bilinear -pix_fmt yuyv422 -f rawvideo " + Quote(out);
  if (RunShell(cmd) != 0) return {};
  return ReadAll(out);
}

Bytes ReferenceYuyvScaled(const std::string& path, int w, int h) {
  // The size is part of the name, so references of one stream at several sizes do not overwrite
  // each other.
  const std::string out = path + "." + std::to_string(w) + "x" + std::to_string(h) + ".ref.yuyv";
  const std::string cmd = "ffmpeg -nostdin -v error -y -filter_threads 1 -i " + Quote(path) +
                          " -vf " +
                          Quote("scale=" + std::to_string(w) + ":" + std::to_string(h) +
                                ":flags=bilinear,format=yuyv422") +
                          " -f rawvideo " + Quote(out);
  if (RunShell(cmd) != 0) return {};
  return ReadAll(out);
}

Bytes PaneRgbReference(const std::string& dir, const uint8_t* yuyv, int w, int h, int outW,
                       int outH) {
  // Numbers the files so that calls sharing a folder keep their input and output apart, from
  // several threads as well.
  static std::atomic<int> serial{0};
  const std::string base = dir + "/pane-ref-" + std::to_string(serial++);
  {
    // The inner scope closes the stream, which flushes it, before ffmpeg opens the file.
    std::ofstream f(base + ".yuyv", std::ios::binary);
    // Two pixels share 4 bytes and an odd width is rounded up to a full pair: 5x2 gives 3 * 4 * 2
    // = 24 bytes.
    f.write(reinterpret_cast<const char*>(yuyv),
            static_cast<std::streamsize>(static_cast<size_t>((w + 1) / 2) * 4 *
                                         static_cast<size_t>(h)));
  }
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuyv422 -s " + size + " -i " +
      Quote(base + ".yuyv") + " -vf " +
      Quote("scale=" + std::to_string(outW) + ":" + std::to_string(outH) +
            ":flags=bilinear+full_chroma_int+full_chroma_inp+accurate_rnd:in_h_chr_pos=0:"
            "in_v_chr_pos=0,format=rgb24") +
      " -f rawvideo " + Quote(base + ".rgb");
  if (RunShell(cmd) != 0) return {};
  return ReadAll(base + ".rgb");
}

std::vector<std::string> FrameMd5(const std::string& path) {
  const std::string out =
      RunOutput("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -f framemd5 -");
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last column. Timestamps and sizes before it are dropped, so a raw stream and
    // its MP4 recording compare equal when their pictures do.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string h = line.substr(comma + 1);
    while (!h.empty() && (h.front() == ' ')) h.erase(h.begin());
    hashes.push_back(h);
  }
  return hashes;
}

Probe ProbeFile(const std::string& path) {
  const std::string out = RunOutput(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames,r_frame_rate,duration -of default=nw=1 " +
      Quote(path));
  // Keys that ffprobe does not print keep their defaults, so a failed probe shows as frames -1 and
  // size 0x0.
  Probe p;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const std::string v = line.substr(eq + 1);
    if (k == "codec_name") p.codec = v;
    if (k == "width") p.width = std::atoi(v.c_str());
    if (k == "height") p.height = std::atoi(v.c_str());
    if (k == "nb_read_frames") p.frames = std::atol(v.c_str());
    if (k == "r_frame_rate") p.rFrameRate = v;
    if (k == "duration") p.duration = v;
  }
  return p;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  // Nothing compared counts as the worst score, not as a perfect match.
  if (n == 0) return 0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
  }
  // Identical buffers would divide by zero below.
  if (se == 0) return INFINITY;
  // Peak squared over the mean squared error, in dB. Four bytes with one off by 2 give se = 4, a
  // mean of 1 and about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

}  // namespace npc::test::media
