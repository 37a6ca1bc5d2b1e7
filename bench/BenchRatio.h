// For the Google Benchmark programs: a console reporter that also keeps each
// run's figures, so that main() can print, as the program's last line, the
// ratio of a measured case against its anchor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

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
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figures of the run of that exact name (as the console shows it), or
  // nullptr when it did not run (filtered out, or it failed).
  const RunFigures* Find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, RunFigures> runs_;
};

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
