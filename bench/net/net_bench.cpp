// Throughput of the sealed, framed TCP stream over loopback: the writer thread
// seals, frames and writes, the reader thread reads, deframes and opens.
//
// Baselines in the same run:
//  - raw crypto_secretbox_easy on the same bytes (one thread, sealing only);
//  - a raw loopback socket copy of the same sizes (writer thread sends, reader
//    thread receives, nothing else);
//  - the sealed socket: the same bytes on the wire as the stream, with the same
//    thread layout as the stream (the writer thread seals then sends, the reader
//    thread receives then opens), written with raw secretbox and socket calls.
//
// The stream's threads each do crypto and a socket copy one after the other, so
// neither single-stage baseline bounds it: even the raw sealed socket stays below
// min(secretbox, socket). The target compares like with like: the stream reaches
// at least 0.80 of the sealed socket. The single-stage ratios are printed too.
//
// Noise from other load shifts single runs; compare medians of interleaved runs:
//   bench_net --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "bytes_codec/frame_codec.hpp"
#include "loopback.hpp"
#include "stream/transport_stream.hpp"

namespace {

namespace asio = net::asio;
using korvane::bench::accept_framed;
using korvane::bench::bench_key;
using korvane::bench::connect_framed;
using korvane::bench::loopback_pair;
using korvane::bench::recv_all;
using korvane::bench::run;
using korvane::bench::send_all;
using net::Bytes;

void BM_Baseline_Secretbox(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes plain(n, 0x5A), out(n + crypto_secretbox_MACBYTES);
  auto key = bench_key();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = tcp::frame_nonce(++counter);
    crypto_secretbox_easy(out.data(), plain.data(), n, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// CPU time of the writer thread per frame it wrote (the reader's is the CPU
// column): shows which side of a pipeline is the bottleneck, and is less shaken
// by other load than real time.
class WriterCpu {
 public:
  WriterCpu() { start_ = now(); }
  void frame() { ++frames_; }
  void report(benchmark::State& state) const {
    if (frames_) state.counters["writer_cpu_us"] = (end_ - start_) / 1e3 / static_cast<double>(frames_);
  }
  void stop() { end_ = now(); }

 private:
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  double start_ = 0, end_ = 0;
  std::uint64_t frames_ = 0;
};

void BM_Baseline_RawSocket(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [rfd, wfd] = loopback_pair(io, acc);
  std::atomic<bool> stop{false};
  WriterCpu cpu;
  std::thread writer([&, wfd = wfd] {
    Bytes chunk(n, 0x5A);
    cpu = WriterCpu();
    while (!stop && send_all(wfd, chunk.data(), n)) cpu.frame();
    cpu.stop();
  });
  Bytes in(n);
  for (auto _ : state) {
    (void)recv_all(rfd, in.data(), n);
    benchmark::DoNotOptimize(in.data());
  }
  stop = true;
  ::shutdown(rfd, SHUT_RDWR);
  writer.join();
  ::close(rfd);
  ::close(wfd);
  cpu.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The same bytes on the wire as the sealed stream, written by hand with blocking
// sockets: the writer thread seals into one buffer behind the header and sends it,
// the reader thread receives a frame and opens it in place.
void BM_Baseline_SealedSocket(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [rfd, wfd] = loopback_pair(io, acc);
  std::size_t sealed_len = n + crypto_secretbox_MACBYTES;
  std::uint8_t head[4];
  std::size_t hlen = bytes_codec::encode_header(sealed_len, head);
  std::size_t frame_len = hlen + sealed_len;
  std::atomic<bool> stop{false};
  WriterCpu cpu;
  std::thread writer([&, wfd = wfd] {
    auto key = bench_key();
    Bytes plain(n, 0x5A), frame(frame_len);
    std::memcpy(frame.data(), head, hlen);
    std::uint64_t counter = 0;
    cpu = WriterCpu();
    while (!stop) {
      auto nonce = tcp::frame_nonce(++counter);
      crypto_secretbox_easy(frame.data() + hlen, plain.data(), n, nonce.data(), key.data());
      if (!send_all(wfd, frame.data(), frame_len)) break;
      cpu.frame();
    }
    cpu.stop();
  });
  auto key = bench_key();
  Bytes in(frame_len);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    (void)recv_all(rfd, in.data(), frame_len);
    auto nonce = tcp::frame_nonce(++counter);
    if (crypto_secretbox_open_easy(in.data() + hlen, in.data() + hlen, sealed_len, nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
  }
  stop = true;
  ::shutdown(rfd, SHUT_RDWR);
  writer.join();
  ::close(rfd);
  ::close(wfd);
  cpu.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void framed_stream(benchmark::State& state, bool sealed) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::atomic<bool> stop{false};
  WriterCpu cpu;
  std::thread writer([&] {
    asio::io_context wio;
    auto s = connect_framed(wio, port);
    if (!s.ok()) return;
    stream::TransportStream ts(std::move(s.value()));
    if (sealed) (void)ts.install_key(bench_key(), true, {});
    Bytes payload(n, 0x5A);
    cpu = WriterCpu();
    run(wio, [&]() -> net::Task<bool> {
      while (!stop) {
        auto st = co_await ts.tcp()->send_bytes(std::span<const std::uint8_t>(payload));
        if (!st) break;
        cpu.frame();
      }
      co_return true;
    }());
    cpu.stop();
  });
  stream::TransportStream reader = accept_framed(acc);
  if (sealed) (void)reader.install_key(bench_key(), false, {});
  for (auto _ : state) {
    auto r = run(io, reader.recv());
    if (!r.ok() || !r.value() || r.value()->size() != n) {
      state.SkipWithError("bad frame");
      break;
    }
  }
  stop = true;
  reader.tcp()->framed().io().close();
  writer.join();
  cpu.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_SealedFramedStream(benchmark::State& state) { framed_stream(state, true); }
// The same stream without a key: the framing and runtime cost alone.
void BM_PlainFramedStream(benchmark::State& state) { framed_stream(state, false); }

BENCHMARK(BM_Baseline_Secretbox)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Baseline_RawSocket)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Baseline_SealedSocket)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealedFramedStream)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainFramedStream)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Prints throughput ratios (baseline time over stream time) from the medians of
// the runs of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string key = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[key] = r.GetAdjustedRealTime();
      } else {
        times_[key].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"65536", "1048576"}) {
      auto t = [&](const char* name) { return median(std::string(name) + "/" + size + "/real_time"); };
      double framed = t("BM_SealedFramedStream"), plain = t("BM_PlainFramedStream"),
             box = t("BM_Baseline_Secretbox"), sock = t("BM_Baseline_RawSocket"),
             sealed_sock = t("BM_Baseline_SealedSocket");
      if (framed > 0 && sealed_sock > 0)
        std::printf("%-8s framed/sealed-socket %.2f (target >= 0.80)\n", size, sealed_sock / framed);
      if (plain > 0 && sock > 0) std::printf("%-8s plain-framed/raw-socket %.2f\n", size, sock / plain);
      if (box > 0 && sock > 0) {
        double slower = std::max(box, sock);
        if (framed > 0)
          std::printf("%-8s framed/secretbox %.2f  framed/raw-socket %.2f  framed/min(both) %.2f\n", size,
                      box / framed, sock / framed, slower / framed);
        if (sealed_sock > 0)
          std::printf("%-8s sealed-socket/min(both) %.2f (single-stage bound, not reachable)\n", size,
                      slower / sealed_sock);
      }
    }
  }

 private:
  double median(const std::string& key) const {
    if (auto it = medians_.find(key); it != medians_.end()) return it->second;
    auto it = times_.find(key);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(isatty(STDOUT_FILENO) ? RatioReporter::OO_Color : RatioReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
