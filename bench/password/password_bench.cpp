// One keystroke of the set-password dialog: the text typed so far is estimated (libzxcvbn)
// and checked against the four rules. The estimate's cost is set against the rules' check
// alone; the goal is an estimate well under a frame (< 5 ms) at every length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/widgets/custom_password.hpp"
#include "ratio_reporter.hpp"

namespace {

using korvane::passwordRules;
using korvane::ZxcvbnStrengthEstimator;

// A typed text of n characters: words, digits, capitals and signs mixed.
QString typed(int n) {
  static const QString words[] = {"horse", "7", "Battery", "#", "staple", "42", "Qz", "!", "correct", "x"};
  QString s;
  for (int i = 0; s.size() < n; ++i) s += words[i % 10];
  return s.left(n);
}

void BM_Rules(benchmark::State& state) {
  const QString text = typed(int(state.range(0)));
  const auto rules = passwordRules();
  for (auto _ : state) {
    int met = 0;
    for (auto& r : rules) met += r->validate(text);
    benchmark::DoNotOptimize(met);
  }
}

void BM_Strength(benchmark::State& state) {
  const QString text = typed(int(state.range(0)));
  const ZxcvbnStrengthEstimator estimator;
  (void)estimator.strength("warm-up");
  for (auto _ : state) benchmark::DoNotOptimize(estimator.strength(text));
}

BENCHMARK(BM_Rules)->Arg(8)->Arg(32)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Strength)->Arg(8)->Arg(32)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using korvane::bench::RatioReporter;
  std::vector<RatioReporter::Rule> rules;
  for (std::string n : {"8", "32", "100", "1000"}) rules.push_back({"BM_Strength/" + n, "BM_Rules/" + n});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(RatioReporter::Show::Cost, rules, RatioReporter::Measure::CpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
