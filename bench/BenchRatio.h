// For the Google Benchmark programs: a console reporter that also keeps each
// run's figures, so that main() can print, as the program's last line, the
// ratio of a measured case against its anchor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace npc::bench {

struct RunFigures {
  double realSec = 0;  // wall time per iteration
  double cpuSec = 0;   // CPU time per iteration
  std::map<std::string, double> counters;
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that piped output (and the closing ratio
  // line) carries no escape codes.
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
      RunFigures f;
      f.realSec = r.real_accumulated_time / double(r.iterations);
      f.cpuSec = r.cpu_accumulated_time / double(r.iterations);
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
      runs_[r.benchmark_name()] = f;
      all_[r.benchmark_name()].push_back(f);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figures of the run of that exact name (as the console shows it), or
  // nullptr when it did not run (filtered out, or it failed).
  const RunFigures* Find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

  // Every run of that name in the order they ran (a case registered once a
  // round, rounds alternating with its anchor's); empty when none ran.
  std::vector<RunFigures> FindAll(const std::string& name) const {
    auto it = all_.find(name);
    return it == all_.end() ? std::vector<RunFigures>{} : it->second;
  }

 private:
  std::map<std::string, RunFigures> runs_;
  std::map<std::string, std::vector<RunFigures>> all_;
};

// The spread of a few ratios: least, median and greatest, and how many.
struct Spread {
  double min = 0, median = 0, max = 0;
  size_t n = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return Spread{v.front(), v[v.size() / 2], v.back(), v.size()};
}

// "min/median/max 0.91/0.95/1.02 of 5".
inline std::string ShowSpread(const Spread& s) {
  if (s.n == 0) return "not run";
  char b[96];
  std::snprintf(b, sizeof b, "min/median/max %.3g/%.3g/%.3g of %zu", s.min, s.median, s.max, s.n);
  return b;
}

// Pair by pair (the i-th run of a against the i-th of b, run next to each
// other), the ratio of the figure `pick` takes from each.
template <typename Pick>
Spread PairRatios(const std::vector<RunFigures>& a, const std::vector<RunFigures>& b, Pick pick) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double den = pick(b[i]);
    if (den > 0) r.push_back(pick(a[i]) / den);
  }
  return SpreadOf(std::move(r));
}

// Runs the benchmarks chosen on the command line through `reporter`; false
// when an argument was not understood.
inline bool RunAll(int* argc, char** argv, RecordingReporter* reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  return true;
}

}  // namespace npc::bench
