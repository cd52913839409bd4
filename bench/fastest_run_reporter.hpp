// A console reporter that also remembers the fastest real time per iteration
// of each benchmark, so a program can print ratios between benchmarks that
// ran in the same process. The fastest repetition is the one least disturbed
// by other work on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace velmoran_bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        const double t = run.GetAdjustedRealTime();
        auto [it, fresh] = times_.emplace(run.run_name.function_name, t);
        if (!fresh && t < it->second) {
          it->second = t;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Fastest time of the first benchmark whose name starts with `prefix`; 0 when none ran.
  [[nodiscard]] double fastest(const std::string& prefix) const {
    for (const auto& [name, t] : times_) {
      if (name.rfind(prefix, 0) == 0) {
        return t;
      }
    }
    return 0;
  }

  [[nodiscard]] const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace velmoran_bench
