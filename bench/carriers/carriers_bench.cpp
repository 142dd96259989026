// Sealed frames of 64 KiB through a TransportStream over each carrier on loopback,
// one way (a writer thread sends, the benchmark thread receives), as a speed ratio
// to a raw loopback TCP copy of the same bytes in the same run:
//  - TCP: the framed stream, sealed;
//  - websocket: our client receiving from an in-process Boost.Beast server that
//    seals each message with the same key;
// Noise from other load shifts single runs; compare medians of interleaved runs:
//   bench_carriers --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "log/log.hpp"
#include "net_common/deadline.hpp"
#include "ratio_reporter.hpp"
#include "stream/transport_stream.hpp"
#include "websocket/connect.hpp"

namespace {

namespace asio = net::asio;
using net::Bytes;
constexpr std::size_t kFrame = 64 << 10;

template <class T>
net::Task<void> into(std::optional<T>& out, net::Task<T> task) {
  T v = co_await std::move(task);
  out.emplace(std::move(v));
}

template <class T>
T run(asio::io_context& io, net::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

tcp::SecretKey bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  return tcp::SecretKey(std::span<const std::uint8_t, 32>(k));
}

// Receives frames of the stream for the benchmark's iterations while `writer`
// sends until told to stop.
void receive_frames(benchmark::State& state, asio::io_context& io, stream::TransportStream& reader,
                    std::atomic<bool>& stop, std::thread& writer) {
  for (auto _ : state) {
    auto r = run(io, reader.recv_timeout(60000));
    if (!r.ok() || !r.value() || r.value()->size() != kFrame) {
      const std::string why = !r.ok() ? r.error().text : !r.value() ? "the stream ended" : "a frame of another size";
      state.SkipWithError(why.c_str());
      break;
    }
  }
  stop = true;
  (void)run(io, reader.recv_timeout(100));  // unblocks a writer waiting on a full pipe
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_RawTcp(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  int rfd = server.release(), wfd = client.release();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Bytes chunk(kFrame, 0x5A);
    while (!stop) {
      std::size_t off = 0;
      while (off < kFrame) {
        ssize_t w = ::send(wfd, chunk.data() + off, kFrame - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
  });
  Bytes in(kFrame);
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < kFrame) {
      ssize_t r = ::recv(rfd, in.data() + off, kFrame - off, 0);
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_Tcp(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = acc.local_endpoint();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    asio::io_context wio;
    auto s = run(wio, stream::FramedTcpStream::connect("127.0.0.1:" + std::to_string(addr.port()), std::nullopt, 2000));
    if (!s.ok()) return;
    stream::TransportStream ts(std::move(s.value()));
    (void)ts.install_key(bench_key(), true, {});
    Bytes payload(kFrame, 0x5A);
    while (!stop && run(wio, ts.tcp()->send_bytes(payload)).ok()) {
    }
  });
  asio::ip::tcp::socket sock = acc.accept();
  auto local = sock.local_endpoint();
  stream::TransportStream reader(stream::FramedTcpStream(
      std::make_unique<net::SocketByteStream<asio::ip::tcp::socket>>(std::move(sock)), local));
  (void)reader.install_key(bench_key(), false, {});
  receive_frames(state, io, reader, stop, writer);
}

void BM_Websocket(benchmark::State& state) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    boost::system::error_code ec;
    auto sock = acc.accept(ec);
    if (ec) return;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    ws.binary(true);
    tcp::FrameCipher cipher(bench_key());
    Bytes payload(kFrame, 0x5A);
    while (!stop) {
      auto sealed = cipher.seal(payload);
      ws.write(asio::buffer(sealed), ec);
      if (ec) return;
    }
    ws.next_layer().close(ec);
  });
  asio::io_context io;
  auto s = run(io, websocket::connect("ws://127.0.0.1:" + std::to_string(port), 5000));
  if (!s.ok()) {
    state.SkipWithError(s.error().text().c_str());
    stop = true;
    acc.close();
    writer.join();
    return;
  }
  stream::TransportStream reader(websocket::into_carrier(std::move(s.value())));
  (void)reader.install_key(bench_key(), false, {});
  receive_frames(state, io, reader, stop, writer);
}

BENCHMARK(BM_RawTcp)->Name("Carrier/RawTcp/64KiB")->UseRealTime();
BENCHMARK(BM_Tcp)->Name("Carrier/Tcp/64KiB")->UseRealTime();
BENCHMARK(BM_Websocket)->Name("Carrier/Websocket/64KiB")->UseRealTime();

}  // namespace

// KORVANE_BENCH_LOG=1 shows the network layer's log on stderr.
struct StderrSink : klog::Sink {
  bool enabled(klog::Level, std::string_view) const override { return true; }
  void write(const klog::Record& r) override {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }
};

int main(int argc, char** argv) {
  if (std::getenv("KORVANE_BENCH_LOG")) klog::set_sink(std::make_shared<StderrSink>());
  // Any option read comes from a store of its own, never the user's.
  auto home = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using korvane::bench::RatioReporter;
  RatioReporter reporter(RatioReporter::Show::Speed,
                         {
                             {"Carrier/Tcp/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                             {"Carrier/Websocket/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                         });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
