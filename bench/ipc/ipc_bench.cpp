// Throughput of the IPC JSON writer and reader against nlohmann-json doing the
// same work in the same run: writing against dump() of the same document, reading
// against parse() of the same text, checking against accept(). Byte lists, the
// form of file data, are also read element by element, the reading they replace.
// Prints the speed ratios (by CPU time: all of it is work on one thread) at the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <string>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/json.hpp"
#include "ipc/de/source.hpp"
#include "ratio_reporter.hpp"

namespace {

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

// The JSON byte list of the 1 MiB block, as a message carries it.
std::string byte_list_text() {
  std::string t = "[";
  for (std::uint8_t b : mib()) t += std::to_string(b) + ",";
  t.back() = ']';
  return t;
}

void bytes_processed(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Encode(benchmark::State& state, ipc::Data (*make)()) {
  const ipc::Data d = make();
  const std::string text = ipc::encode_data(d);
  for (auto _ : state) {
    std::string out = ipc::encode_data(d);
    benchmark::DoNotOptimize(out);
  }
  bytes_processed(state, text);
}

// The same document written by nlohmann.
void NlohmannDump(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  const nlohmann::json doc = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  bytes_processed(state, text);
}

// The full message decoded into its Data value.
void Decode(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  if (!ipc::de::decode_data(text)) {
    state.SkipWithError("message does not decode");
    return;
  }
  for (auto _ : state) {
    auto d = ipc::de::decode_data(text);
    benchmark::DoNotOptimize(d);
  }
  bytes_processed(state, text);
}

// The whole text read into a buffered value tree, as nlohmann builds its tree.
void BufferedTree(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  for (auto _ : state) {
    auto v = ipc::de::parse_buffered(text);
    benchmark::DoNotOptimize(v);
  }
  bytes_processed(state, text);
}

void NlohmannParse(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  bytes_processed(state, text);
}

// The whole text checked as one skipped value.
void Skip(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  for (auto _ : state) {
    bool ok = ipc::de::is_json_text(text);
    benchmark::DoNotOptimize(ok);
  }
  bytes_processed(state, text);
}

void NlohmannAccept(benchmark::State& state, ipc::Data (*make)()) {
  const std::string text = ipc::encode_data(make());
  for (auto _ : state) {
    bool ok = nlohmann::json::accept(text);
    benchmark::DoNotOptimize(ok);
  }
  bytes_processed(state, text);
}

// The byte list alone, by the decoder's reading and by the element-wise one. The
// "payload" counter is the rate of bytes delivered (the text is about 3.6 times larger).
template <bool kByElement>
void ByteList(benchmark::State& state) {
  const std::string text = byte_list_text();
  for (auto _ : state) {
    ipc::de::Reader r(text);
    ipc::de::TextSrc s(r);
    auto bytes = kByElement ? ipc::de::byte_list_by_element(s) : ipc::de::byte_list(s);
    benchmark::DoNotOptimize(bytes);
  }
  bytes_processed(state, text);
  state.counters["payload"] = benchmark::Counter(static_cast<double>(mib().size()),
                                                 benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1024);
}

// The floor under any reader: copying the same text once.
void MemcpyText(benchmark::State& state) {
  const std::string text = byte_list_text();
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  bytes_processed(state, text);
}

std::string sync_config_text() { return ipc::encode_data(sync_config()); }
std::string fs_block_text() { return ipc::encode_data(fs_block()); }
std::string raw_block_text() { return ipc::encode_data(raw_block()); }

}  // namespace

BENCHMARK_CAPTURE(Encode, SyncConfig, sync_config);
BENCHMARK_CAPTURE(NlohmannDump, SyncConfig, sync_config);
BENCHMARK_CAPTURE(Encode, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_CAPTURE(NlohmannDump, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_CAPTURE(Decode, SyncConfig, sync_config);
BENCHMARK_CAPTURE(Decode, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_CAPTURE(Decode, RawMessage_1MiB, raw_block);
BENCHMARK_CAPTURE(BufferedTree, SyncConfig, sync_config);
BENCHMARK_CAPTURE(BufferedTree, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_CAPTURE(NlohmannParse, SyncConfig, sync_config_text);
BENCHMARK_CAPTURE(NlohmannParse, FS_WriteBlock_1MiB, fs_block_text);
BENCHMARK_CAPTURE(NlohmannParse, RawMessage_1MiB, raw_block_text);
BENCHMARK_CAPTURE(Skip, SyncConfig, sync_config);
BENCHMARK_CAPTURE(NlohmannAccept, SyncConfig, sync_config);
BENCHMARK_CAPTURE(Skip, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_CAPTURE(NlohmannAccept, FS_WriteBlock_1MiB, fs_block);
BENCHMARK_TEMPLATE(ByteList, false)->Name("ByteList/1MiB");
BENCHMARK_TEMPLATE(ByteList, true)->Name("ByteListByElement/1MiB");
BENCHMARK_CAPTURE(NlohmannParse, ByteList_1MiB, byte_list_text);
BENCHMARK(MemcpyText)->Name("MemcpyText/ByteList_1MiB");

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using korvane::bench::RatioReporter;
  RatioReporter reporter(RatioReporter::Show::Speed,
                         {
                             {"Encode/SyncConfig", "NlohmannDump/SyncConfig"},
                             {"Encode/FS_WriteBlock_1MiB", "NlohmannDump/FS_WriteBlock_1MiB"},
                             {"Decode/SyncConfig", "NlohmannParse/SyncConfig"},
                             {"Decode/FS_WriteBlock_1MiB", "NlohmannParse/FS_WriteBlock_1MiB"},
                             {"Decode/RawMessage_1MiB", "NlohmannParse/RawMessage_1MiB"},
                             {"BufferedTree/SyncConfig", "NlohmannParse/SyncConfig"},
                             {"BufferedTree/FS_WriteBlock_1MiB", "NlohmannParse/FS_WriteBlock_1MiB"},
                             {"Skip/SyncConfig", "NlohmannAccept/SyncConfig"},
                             {"Skip/FS_WriteBlock_1MiB", "NlohmannAccept/FS_WriteBlock_1MiB"},
                             {"ByteList/1MiB", "ByteListByElement/1MiB"},
                             {"ByteList/1MiB", "NlohmannParse/ByteList_1MiB"},
                             {"ByteList/1MiB", "MemcpyText/ByteList_1MiB"},
                         },
                         RatioReporter::Measure::CpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
