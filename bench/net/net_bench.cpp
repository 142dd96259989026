// Throughput of the sealed, framed TCP stream (seal + frame + write on one thread,
// read + deframe + open on the other, over loopback) against two baselines in the
// same run: raw crypto_secretbox_easy on the same bytes, and a raw loopback socket
// copy of the same sizes. Prints framed/baseline throughput ratios at the end; the
// target is at least 0.80 of the slower baseline.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "stream/transport_stream.hpp"

namespace {

namespace asio = net::asio;
using net::Bytes;

template <class T>
T run(asio::io_context& io, net::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

tcp::SecretKey bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  return tcp::SecretKey(std::span<const std::uint8_t, 32>(k));
}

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

// A connected loopback pair: fds [0] (reader side) and [1] (writer side).
std::pair<int, int> loopback_pair(asio::io_context& io, asio::ip::tcp::acceptor& acc) {
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  return {server.release(), client.release()};
}

void BM_Baseline_RawSocket(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [rfd, wfd] = loopback_pair(io, acc);
  std::atomic<bool> stop{false};
  std::thread writer([&, wfd = wfd] {
    Bytes chunk(n, 0x5A);
    while (!stop) {
      std::size_t off = 0;
      while (off < n) {
        ssize_t w = ::send(wfd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
  });
  Bytes in(n);
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(rfd, in.data() + off, n - off, 0);
      if (r <= 0) break;
      off += static_cast<std::size_t>(r);
    }
    benchmark::DoNotOptimize(in.data());
  }
  stop = true;
  ::shutdown(rfd, SHUT_RDWR);
  writer.join();
  ::close(rfd);
  ::close(wfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void framed_stream(benchmark::State& state, bool sealed) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto addr = acc.local_endpoint();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    asio::io_context wio;
    auto s = run(wio, stream::FramedTcpStream::connect(
                          addr.address().to_string() + ":" + std::to_string(addr.port()), std::nullopt, 2000));
    if (!s.ok()) return;
    stream::TransportStream ts(std::move(s.value()));
    if (sealed) (void)ts.install_key(bench_key(), true, {});
    Bytes payload(n, 0x5A);
    run(wio, [&]() -> net::Task<bool> {
      while (!stop) {
        auto st = co_await ts.tcp()->send_bytes(payload);
        if (!st) break;
      }
      co_return true;
    }());
  });
  asio::ip::tcp::socket sock = acc.accept();
  auto local = sock.local_endpoint();
  stream::TransportStream reader(stream::FramedTcpStream(
      std::make_unique<net::SocketByteStream<asio::ip::tcp::socket>>(std::move(sock)), local));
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_SealedFramedStream(benchmark::State& state) { framed_stream(state, true); }
// The same stream without a key: the framing and runtime cost alone.
void BM_PlainFramedStream(benchmark::State& state) { framed_stream(state, false); }

BENCHMARK(BM_Baseline_Secretbox)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Baseline_RawSocket)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealedFramedStream)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainFramedStream)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"65536", "1048576"}) {
      auto t = [&](const char* name) {
        auto it = times_.find(std::string(name) + "/" + size + "/real_time");
        return it == times_.end() ? 0.0 : it->second;
      };
      double plain = t("BM_PlainFramedStream");
      if (plain > 0 && t("BM_Baseline_RawSocket") > 0)
        std::printf("%-8s plain-framed/raw-socket %.2f\n", size, t("BM_Baseline_RawSocket") / plain);
      double framed = t("BM_SealedFramedStream"), box = t("BM_Baseline_Secretbox"),
             sock = t("BM_Baseline_RawSocket");
      if (framed <= 0 || box <= 0 || sock <= 0) continue;
      // Throughput ratios: baseline time over framed time.
      std::printf("%-8s framed/secretbox %.2f  framed/raw-socket %.2f  framed/min(both) %.2f (target >= 0.80)\n",
                  size, box / framed, sock / framed, std::max(box, sock) / framed);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
