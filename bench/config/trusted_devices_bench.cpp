// Removing trusted devices by hwid, as a RemoveTrustedDevices message asks (its list of
// hwids has no bound), against the pairwise comparison of every device with every hwid,
// measured in the same run. Prints the ratios at the end.
#include "config/trusted_devices.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Hwid = std::vector<std::uint8_t>;

constexpr std::size_t kDevices = 7000;

// One draw of the generator for each byte, of which the low eight bits are kept.
Hwid random_hwid(std::mt19937& rng) {
  Hwid h(32);
  for (auto& b : h) b = static_cast<std::uint8_t>(rng());
  return h;
}

struct Input {
  std::vector<config::TrustedDevice> list;
  std::vector<Hwid> hwids;  // every 100th device's hwid among hwids no device has
};

// Builds the input once for each count and keeps it, so both benchmarks work on the same data.
// References into a std::map stay valid when another count is added later.
const Input& input(std::size_t hwid_count) {
  static std::map<std::size_t, Input> made;
  auto [it, fresh] = made.try_emplace(hwid_count);
  if (!fresh) return it->second;
  // The fixed seed makes the data the same in every run.
  std::mt19937 rng(7);
  Input& in = it->second;
  for (std::size_t i = 0; i < kDevices; ++i)
    in.list.push_back({random_hwid(rng), 1'800'000'000'000, std::to_string(i), "name", "Linux"});
  // Every 100th entry is taken from a device: i = 300 gives 3 * 7 = 21, the hwid of device 21. So
  // 1,000 hwids match 10 devices and 100,000 match 1,000, all different ones.
  for (std::size_t i = 0; i < hwid_count; ++i)
    in.hwids.push_back(i % 100 == 0 && i / 100 < kDevices ? in.list[i / 100 * 7 % kDevices].hwid
                                                          : random_hwid(rng));
  return in;
}

// A device that matches nothing is compared with the whole list, so 100,000 hwids cost close to
// 700 million comparisons.
void remove_pairwise(std::vector<config::TrustedDevice>& list, const std::vector<Hwid>& hwids) {
  std::erase_if(list, [&](const config::TrustedDevice& d) {
    for (const Hwid& h : hwids)
      if (h == d.hwid) return true;
    return false;
  });
}

template <class Remove>
void run(benchmark::State& state, Remove remove) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  std::size_t left = 0;
  for (auto _ : state) {
    // Removal changes the list, so each iteration needs a fresh copy, made while the clock stands
    // still.
    state.PauseTiming();
    std::vector<config::TrustedDevice> list = in.list;
    state.ResumeTiming();
    remove(list, in.hwids);
    left = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  // Should be equal for both methods at the same size: 6,990 devices after 1,000 hwids and 6,000
  // after 100,000.
  state.counters["left"] = static_cast<double>(left);
}

void BM_Baseline_Pairwise(benchmark::State& state) { run(state, remove_pairwise); }
void BM_RemoveByHwid(benchmark::State& state) { run(state, config::remove_by_hwid); }

BENCHMARK(BM_Baseline_Pairwise)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveByHwid)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using korvane::bench::RatioReporter;
  // The names carry no suffix, as none of these benchmarks asks for real time. The SetOption pairs
  // refer to those registered in bench/config/store_bench.cpp.
  RatioReporter reporter(RatioReporter::Show::Cost,
                         {
                             {"BM_RemoveByHwid/1000", "BM_Baseline_Pairwise/1000"},
                             {"BM_RemoveByHwid/100000", "BM_Baseline_Pairwise/100000"},
                             {"SetOption/10", "RawAtomicWrite/10"},
                             {"SetOption/1000", "RawAtomicWrite/1000"},
                             {"SetOption/7000", "RawAtomicWrite/7000"},
                         },
                         RatioReporter::Measure::CpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
