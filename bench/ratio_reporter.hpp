// The console report of a benchmark program, followed by one line per benchmark
// that sets its time against each of its baselines measured in the same run.
// A run is known by its name without the aggregate suffix, and with repetitions
// the mean of the repetitions stands for it, so the lines come out alike with
// and without --benchmark_repetitions and --benchmark_report_aggregates_only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // How a line reads: the time over the baseline's (a cost, lower is better) or
  // the baseline's time over this one's (a speed, higher is better).
  enum class Show { Cost, Speed };
  struct Rule {
    std::string name;      // as the report prints it, e.g. "Decode/Raw/real_time"
    std::string baseline;  // the same for the run it is set against
  };

  // Which time of a run counts: the wall clock, or for work on one thread its
  // CPU time, which a loaded machine disturbs less.
  enum class Measure { RealTime, CpuTime };

  RatioReporter(Show show, std::vector<Rule> rules, Measure measure = Measure::RealTime)
      : show_(show), measure_(measure), rules_(std::move(rules)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Real time where the benchmark asks for it (UseRealTime, UseManualTime).
      const bool cpu = measure_ == Measure::CpuTime && r.run_name.time_type.empty();
      const double per_iteration = cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      const double seconds = per_iteration / benchmark::GetTimeUnitMultiplier(r.time_unit);
      Time& t = times_[key(r)];
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "mean") t.mean = seconds;
      } else {
        t.sum += seconds;
        ++t.count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Rule& rule : rules_) {
      const double t = seconds(rule.name), base = seconds(rule.baseline);
      if (t <= 0 && base <= 0) continue;  // neither was run (--benchmark_filter)
      if (t <= 0 || base <= 0) {
        std::printf("%-44s no ratio: %s not run\n", rule.name.c_str(),
                    (t <= 0 ? rule.name : rule.baseline).c_str());
        continue;
      }
      if (show_ == Show::Cost)
        std::printf("%-44s %8.2f x the time of %s\n", rule.name.c_str(), t / base, rule.baseline.c_str());
      else
        std::printf("%-44s %8.2f x the speed of %s\n", rule.name.c_str(), base / t, rule.baseline.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Time {
    double mean = 0, sum = 0;
    int count = 0;
  };

  // The name as printed for a single run: no aggregate suffix, no repetitions.
  static std::string key(const Run& r) {
    benchmark::BenchmarkName n = r.run_name;
    n.repetitions.clear();
    return n.str();
  }

  double seconds(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return 0;
    if (it->second.mean > 0) return it->second.mean;
    return it->second.count ? it->second.sum / it->second.count : 0;
  }

  Show show_;
  Measure measure_;
  std::vector<Rule> rules_;
  std::map<std::string, Time> times_;
};

}  // namespace korvane::bench
