// Parse and write of a typical 4 KB XM configuration answer, and MD5
// throughput against OpenSSL's MD5 in the same run (the ratio is printed).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "npc/runtime/NPC_TOOLS_Json.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"

namespace {

// Times the JSON reader and the MD5 code in two stages. The registered benchmarks run first: the
// JSON ones share one text, read from disk on first use and kept for the process, and the digest
// ones share a template, so both MD5 implementations pass through the same loop. main then times
// both digests again by hand over one buffer and prints the ratio of those two figures.
const std::string& ConfigText() {
  static const std::string text = [] {
    // NPC_BENCH_DATA_DIR must expand to a string literal, since it is joined to the file name at
    // compile time. A file that cannot be opened raises no error here and leaves the text empty.
    std::ifstream f(NPC_BENCH_DATA_DIR "/xm_config_4k.json", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = ConfigText();
  for (auto _ : state) {
    NPC_HANDLE doc = NPC_F_JSON_READER_CreateJsonReader(text.c_str());
    if (!doc) {
      state.SkipWithError("the configuration does not parse");
      return;
    }
    benchmark::DoNotOptimize(doc);
    // Destroying the document inside the loop makes the timed figure cover parsing and freeing
    // together.
    NPC_F_JSON_READER_DestroyJsonReader(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonWrite(benchmark::State& state) {
  NPC_HANDLE doc = NPC_F_JSON_READER_CreateJsonReader(ConfigText().c_str());
  if (!doc) {
    state.SkipWithError("the configuration does not parse");
    return;
  }
  size_t n = 0;
  for (auto _ : state) {
    const char* out = NPC_F_JSON_READER_OutputJsonDoc(doc);
    benchmark::DoNotOptimize(out);
    // The length scan runs inside the timed loop, so it counts towards the write time. The last
    // pass's length stands for every pass in the byte total below.
    n = std::char_traits<char>::length(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  NPC_F_JSON_READER_DestroyJsonReader(doc);
}
BENCHMARK(BM_JsonWrite);

void BM_JsonReadByPath(benchmark::State& state) {
  NPC_HANDLE doc = NPC_F_JSON_READER_CreateJsonReader(ConfigText().c_str());
  for (auto _ : state) {
    NPC_INT bitrate = 0;
    NPC_F_JSON_READER_GetValueInt(doc, "Simplify.Encode[3]/MainFormat/Video/BitRate", &bitrate);
    benchmark::DoNotOptimize(bitrate);
  }
  NPC_F_JSON_READER_DestroyJsonReader(doc);
}
BENCHMARK(BM_JsonReadByPath);

std::vector<unsigned char> Payload(size_t n) {
  std::vector<unsigned char> v(n);
  // The cast keeps the low 8 bits: 7, 138, then 269 - 256 = 13. As 131 is odd, the pattern takes
  // all 256 values before it repeats.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

void OurMd5(const std::vector<unsigned char>& data, unsigned char* digest) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, data.data(), unsigned(data.size()));
  MD5Final(digest, &ctx);
}

void OpensslMd5(const std::vector<unsigned char>& data, unsigned char* digest) {
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
}

template <void (*Digest)(const std::vector<unsigned char>&, unsigned char*)>
void BM_Digest(benchmark::State& state) {
  const auto data = Payload(size_t(state.range(0)));
  unsigned char d[16];
  for (auto _ : state) {
    Digest(data, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Digest<OurMd5>)->Name("BM_Md5")->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Digest<OpensslMd5>)->Name("BM_OpensslMd5")->Arg(64)->Arg(4096)->Arg(1 << 20);

template <typename F>
double MegabytesPerSecond(F f, const std::vector<unsigned char>& data) {
  unsigned char d[16];
  const auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  // The clock is checked only between blocks, so the last one may end after 500 ms; the rate
  // therefore uses the elapsed time measured afterwards.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    f(data, d);
    benchmark::DoNotOptimize(d);
    bytes += data.size();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Decimal megabytes: 500 blocks of 1 MiB in 0.5 s give about 1048.6.
  return double(bytes) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto data = Payload(1 << 20);
  const double ours = MegabytesPerSecond(OurMd5, data);
  const double theirs = MegabytesPerSecond(OpensslMd5, data);
  std::printf("MD5 over 1 MiB blocks: ours %.0f MB/s, OpenSSL %.0f MB/s, ratio %.2f\n", ours,
              theirs, ours / theirs);
  std::printf("ratio: MD5 throughput over 1 MiB blocks, ours / OpenSSL %.2f (above 1: ours faster)\n",
              ours / theirs);
  return 0;
}
