// One unrelated option stored while the record file holds a growing trusted-device list,
// against the raw atomic write of the same bytes, measured in the same run: the store's
// own work (reading back what the file keeps, sealing, serialising) over the disk's.
#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "config/trusted_devices.hpp"
#include "platform/atomic_file.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<config::TrustedDevice> devices(std::size_t count) {
  std::mt19937 rng(11);
  std::vector<config::TrustedDevice> list;
  for (std::size_t i = 0; i < count; ++i) {
    config::Bytes hwid(12);  // 7,000 of them stay under the list's 1 MiB limit
    for (auto& b : hwid) b = static_cast<std::uint8_t>(rng());
    list.push_back({std::move(hwid), 4'000'000'000'000, std::to_string(100000000 + i),
                    "D" + std::to_string(i), "Linux"});
  }
  return list;
}

// A home holding a record with `count` trusted devices.
struct Store {
  explicit Store(std::size_t count) {
    korvane::testing::write_file(config::hardware_uuid_path(), "8E3A1F52-7C44-4B9D-A0E6-93D2C71B5F08");
    config::test_support::reset_process_state();
    config::Config::set_trusted_devices(devices(count));
    config::Config::set_option("bench-option", "0");
  }
  ~Store() { config::test_support::reset_process_state(); }
  korvane::testing::TempHome home;
};

void SetOption(benchmark::State& state) {
  Store store(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) config::Config::set_option("bench-option", std::to_string(++n));
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(config::config_file_path("2")));
}

void RawAtomicWrite(benchmark::State& state) {
  Store store(static_cast<std::size_t>(state.range(0)));
  const std::filesystem::path path = config::config_file_path("2");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  for (auto _ : state) {
    if (platform::write_file_atomically(path, bytes, 0600)) state.SkipWithError("write failed");
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

BENCHMARK(SetOption)->Arg(10)->Arg(1000)->Arg(7000)->Unit(benchmark::kMillisecond);
BENCHMARK(RawAtomicWrite)->Arg(10)->Arg(1000)->Arg(7000)->Unit(benchmark::kMillisecond);
