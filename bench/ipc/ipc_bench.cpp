// Throughput of the IPC JSON writer and reader, each as a ratio to nlohmann-json
// parsing the same text in the same run (counter "x_nlohmann": above 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

ipc::Data sync_config() {
  config::Config c;
  c.id = "123456789";
  c.enc_id = "00aGVsbG8gd29ybGQgdGhpcyBpcyBzZWFsZWQ=";
  c.password = "00cGFzc3dvcmQgc2VhbGVk\"x";
  c.salt = "abcdefghijklmnopqrstuvwxyz012345";
  c.key_pair = {ipc::Bytes(64, 0xA5), ipc::Bytes(32, 0x17)};
  c.key_confirmed = true;
  for (int i = 0; i < 20; ++i) c.keys_confirmed["host-" + std::to_string(i)] = i % 2;
  config::Config2 c2;
  c2.rendezvous_server = "rs.example.test:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "1234";
  c2.trusted_devices = "00dHJ1c3RlZCBkZXZpY2Vz";
  c2.socks = config::Socks5Server{"127.0.0.1:1080", "user", "pass"};
  for (int i = 0; i < 200; ++i)
    c2.options["option-key-" + std::to_string(i)] = "value \xc3\xa9 " + std::to_string(i * 7919);
  return ipc::data::SyncConfig{std::pair{c, c2}};
}

ipc::Bytes mib() {
  ipc::Bytes b(1 << 20);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

ipc::Data fs_block() { return ipc::data::FS{ipc::fs::WriteBlock{1, 2, mib(), false}}; }
ipc::Data raw_block() { return ipc::data::RawMessage{mib()}; }

// nlohmann::json::parse of `text`, in ns per parse, measured once per text.
double nlohmann_ns(const std::string& text) {
  static std::map<std::string, double> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  int n = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (n < 3 || elapsed < std::chrono::milliseconds(300)) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    ++n;
    elapsed = Clock::now() - start;
  }
  double ns = std::chrono::duration<double, std::nano>(elapsed).count() / n;
  cache.emplace(text, ns);
  return ns;
}

template <class F>
void timed(benchmark::State& state, const std::string& text, F&& op) {
  const double baseline = nlohmann_ns(text);
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    op();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["x_nlohmann"] = baseline / (total * 1e9 / static_cast<double>(state.iterations()));
}

void Encode(benchmark::State& state, ipc::Data (*make)()) {
  const ipc::Data d = make();
  const std::string text = ipc::encode_data(d);
  timed(state, text, [&] {
    std::string out = ipc::encode_data(d);
    benchmark::DoNotOptimize(out);
  });
}

// The full message decoded into its Data value.
void Decode(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  if (!ipc::de::decode_data(text)) {
    state.SkipWithError("message does not decode");
    return;
  }
  timed(state, text, [&] {
    auto d = ipc::de::decode_data(text);
    benchmark::DoNotOptimize(d);
  });
}

// The whole text read into a buffered value tree, as nlohmann builds its tree.
void BufferedTree(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  timed(state, text, [&] {
    auto v = ipc::de::parse_buffered(text);
    benchmark::DoNotOptimize(v);
  });
}

// The whole text checked as one skipped value.
void Skip(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  timed(state, text, [&] {
    bool ok = ipc::de::is_json_text(text);
    benchmark::DoNotOptimize(ok);
  });
}

}  // namespace

BENCHMARK_CAPTURE(Encode, SyncConfig, sync_config)->UseManualTime();
BENCHMARK_CAPTURE(Encode, FS_WriteBlock_1MiB, fs_block)->UseManualTime();
BENCHMARK_CAPTURE(Decode, RawMessage_1MiB, raw_block)->UseManualTime();
BENCHMARK_CAPTURE(BufferedTree, SyncConfig, sync_config)->UseManualTime();
BENCHMARK_CAPTURE(BufferedTree, FS_WriteBlock_1MiB, fs_block)->UseManualTime();
BENCHMARK_CAPTURE(Skip, SyncConfig, sync_config)->UseManualTime();
BENCHMARK_CAPTURE(Skip, FS_WriteBlock_1MiB, fs_block)->UseManualTime();

BENCHMARK_MAIN();
