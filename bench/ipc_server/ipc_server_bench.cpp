// Round trips of a SyncConfig fetch with the daemon's server on "_service" (this
// process serves and asks, so the peer checks pass when it runs as root), against
// a bare Unix-socket echo that moves the same request and answer byte counts in
// the same run, and the rate of 1 MiB frames through an IPC connection against
// the bare frame reader. Prints the ratios at the end, with and without
// repetitions.
// Runs in a temporary HOME and root prefix, removed at the end.
#include "bytes_codec/framed.hpp"
#include "config/config.hpp"
#include "ipc/connection.hpp"
#include "ipc/server/server.hpp"
#include "paths/root.hpp"
#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

// GCC 12 reports Asio's coroutine frame allocator as mismatched for some frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;

std::size_t g_request_bytes = 0, g_answer_bytes = 0;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// One frame's length for a payload of `n` bytes (header of 1 to 4 bytes).
std::size_t framed(std::size_t n) { return n + (n < 64 ? 1 : n < 16384 ? 2 : n < 4194304 ? 3 : 4); }

bool fetch(asio::io_context& io, ipc::Connection& c) {
  if (!run(io, c.send(ipc::Data(ipc::data::SyncConfig{})))) return false;
  auto answer = run(io, c.next());
  return answer && answer.value() && std::get_if<ipc::data::SyncConfig>(&*answer.value());
}

void BM_SyncConfigFetch(benchmark::State& state) {
  asio::io_context io;
  auto conn = run(io, ipc::connect(1000, "_service"));
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!fetch(io, conn.value())) {
      state.SkipWithError("fetch failed (peer check refused? run as root)");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Each fetch on a new connection: accept, the peer checks and the first frame.
void BM_SyncConfigFetchNewConnection(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto conn = run(io, ipc::connect(1000, "_service"));
    if (!conn || !fetch(io, conn.value())) {
      state.SkipWithError("fetch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same byte counts through a socket pair and an echo thread that answers
// each request with an answer of the fetch's size.
void BM_Baseline_UnixEcho(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::size_t req = g_request_bytes, ans = g_answer_bytes;
  std::thread echo([&] {
    std::string in(req, '\0'), out(ans, 'x');
    for (;;) {
      std::size_t got = 0;
      while (got < req) {
        ssize_t n = ::read(sv[1], in.data() + got, req - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(sv[1], out.data(), ans) != static_cast<ssize_t>(ans)) return;
    }
  });
  std::string request(req, 'r'), answer(ans, '\0');
  for (auto _ : state) {
    if (::write(sv[0], request.data(), req) != static_cast<ssize_t>(req)) break;
    std::size_t got = 0;
    while (got < ans) {
      ssize_t n = ::read(sv[0], answer.data() + got, ans - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}

// Large frames streamed by a writer thread into one end of a socket pair. Their
// payload is no message (its first byte is not UTF-8), so decoding stops at once and
// what is left is the reader's own cost.
constexpr std::size_t kBigFrame = 1 << 20;

class FrameFeed {
 public:
  FrameFeed() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return;
    ::fcntl(sv_[0], F_SETFL, ::fcntl(sv_[0], F_GETFL) | O_NONBLOCK);
    std::uint8_t head[4];
    const std::size_t len = bytes_codec::encode_header(kBigFrame, head);
    std::string frame(reinterpret_cast<const char*>(head), len);
    frame += '\xff';
    frame.resize(len + kBigFrame, 'x');
    writer_ = std::thread([fd = sv_[1], frame = std::move(frame)] {
      for (;;) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
          ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~FrameFeed() {
    ::shutdown(sv_[0], SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    ::close(sv_[1]);
  }
  bool ok() const { return writer_.joinable(); }
  // The reading end, handed over to a stream that closes it.
  ipc::UnixStream take(asio::io_context& io) {
    ipc::UnixStream s(io);
    s.assign(asio::local::stream_protocol(), sv_[0]);
    return s;
  }

 private:
  int sv_[2] = {-1, -1};
  std::thread writer_;
};

// Frames through the IPC connection's reader (each one judged by the message decoder).
void BM_BigFramesThroughConnection(benchmark::State& state) {
  asio::io_context io;
  FrameFeed feed;
  if (!feed.ok()) return state.SkipWithError("socketpair failed");
  ipc::Connection conn(feed.take(io));
  for (auto _ : state) {
    auto r = run(io, conn.next());
    if (!r || r.value()) return state.SkipWithError("expected an undecodable frame");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFrame));
}

// The same frames through the bare frame reader, each one left in its buffer and dropped.
void BM_Baseline_BigFramesInPlace(benchmark::State& state) {
  asio::io_context io;
  FrameFeed feed;
  if (!feed.ok()) return state.SkipWithError("socketpair failed");
  bytes_codec::Framed framed(std::make_unique<net::SocketByteStream<ipc::UnixStream>>(feed.take(io)));
  // The frame's length, 0 at the end of the stream.
  const auto ready = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await framed.ready();
    co_return r && r.value() ? *r.value() : 0;
  };
  for (auto _ : state) {
    const std::size_t n = run(io, ready());
    if (n == 0) return state.SkipWithError("stream ended");
    benchmark::DoNotOptimize(framed.frame(n).data());
    framed.consume(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFrame));
}

BENCHMARK(BM_Baseline_UnixEcho)->UseRealTime();
BENCHMARK(BM_Baseline_BigFramesInPlace)->UseRealTime();
BENCHMARK(BM_BigFramesThroughConnection)->UseRealTime();
BENCHMARK(BM_SyncConfigFetch)->UseRealTime();
BENCHMARK(BM_SyncConfigFetchNewConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/korvane-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir(tmpl);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "root/tmp");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  paths::set_root_prefix((dir / "root").string());
  config::PRODUCT_NAME.set("KorvBench" + std::to_string(::getpid()));

  std::thread([] { (void)ipc::start("_service"); }).detach();
  // Wait (bounded) for the listener, then size the echo after a real fetch.
  asio::io_context io;
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    auto conn = run(io, ipc::connect(1000, "_service"));
    if (conn) {
      g_request_bytes = framed(ipc::encode_data(ipc::Data(ipc::data::SyncConfig{})).size());
      if (!run(io, conn->send(ipc::Data(ipc::data::SyncConfig{})))) break;
      auto answer = run(io, conn->next());
      if (answer && answer.value()) g_answer_bytes = framed(ipc::encode_data(*answer.value()).size());
      ready = g_answer_bytes > 0;
      break;
    }
    ::usleep(10'000);
  }
  int rc = 0;
  if (!ready) {
    std::fprintf(stderr, "the server did not answer a fetch (run as root)\n");
    rc = 1;
  } else {
    std::printf("request %zu bytes, answer %zu bytes\n", g_request_bytes, g_answer_bytes);
    benchmark::Initialize(&argc, argv);
    using korvane::bench::RatioReporter;
    RatioReporter reporter(RatioReporter::Show::Speed,
                           {{"BM_SyncConfigFetch/real_time", "BM_Baseline_UnixEcho/real_time"},
                            {"BM_SyncConfigFetchNewConnection/real_time", "BM_Baseline_UnixEcho/real_time"},
                            {"BM_BigFramesThroughConnection/real_time", "BM_Baseline_BigFramesInPlace/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  ::_exit(rc);  // the server thread never returns
}
