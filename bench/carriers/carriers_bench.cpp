// Sealed frames of 64 KiB through a TransportStream over each carrier on loopback,
// one way (a writer thread sends, the benchmark thread receives), as a speed ratio
// to a raw loopback TCP copy of the same bytes in the same run:
//  - TCP: the framed stream, sealed;
//  - websocket: our client receiving from an in-process Boost.Beast server that
//    seals each message with the same key;
//  - WebRTC: our answering side receiving from a python3-aiortc peer on 127.0.0.1
//    (STUN from coturn on loopback); the channel's DTLS seals, so no frame key is
//    installed. The sender is Python's SCTP, so this row measures it as much as us;
//  - WebRTC, both ends ours: two webrtcbin peers of the project's stack in this process,
//    one data channel on host candidates of 127.0.0.1, messages of 64 KiB; the bound the
//    stack itself sets on the carrier.
// Noise from other load shifts single runs; compare medians of interleaved runs:
//   bench_carriers --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "log/log.hpp"
#include "loopback.hpp"
#include "net_common/deadline.hpp"
#include "ratio_reporter.hpp"
#include "stream/transport_stream.hpp"
#include "socket_client/open_stream/open_stream.hpp"
#include "support/child_process.hpp"
#include "webrtc_stack/session.hpp"
#include "webrtc_stack/stack.hpp"
#include "websocket/connect.hpp"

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
// 65,536 bytes, the unit each row multiplies by its iterations to report bytes, so it has to be
// the same in all of them for the ratios to hold.
constexpr std::size_t kFrame = 64 << 10;

// Receives frames of the stream for the benchmark's iterations while `writer`
// sends until told to stop.
void receive_frames(benchmark::State& state, asio::io_context& io, stream::TransportStream& reader,
                    std::atomic<bool>& stop, std::thread& writer) {
  for (auto _ : state) {
    // Each iteration takes exactly one frame. The size is checked because the byte count at the
    // end assumes kFrame bytes an iteration.
    auto r = run(io, reader.recv_timeout(60000));
    if (!r.ok() || !r.value() || r.value()->size() != kFrame) {
      // Tested in the same order as the condition above: an error first, then a missing value, and
      // only then the size, which can be read only when there is a value.
      const std::string why = !r.ok() ? r.error().text : !r.value() ? "the stream ended" : "a frame of another size";
      state.SkipWithError(why.c_str());
      break;
    }
  }
  // Has to be set before the drain below: a writer that still went on sending would leave no pause
  // for the drain to end on.
  stop = true;
  // Drains what is in flight so that a writer blocked on a full pipe finishes its frame,
  // sees `stop` and ends; a pause of 100 ms means it has.
  for (;;) {
    auto r = run(io, reader.recv_timeout(100));
    if (!r.ok() || !r.value()) break;
  }
  // The writers capture the caller's locals by reference, so the thread has to end here, before
  // the caller returns and destroys them.
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_RawTcp(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto [rfd, wfd] = loopback_pair(io, acc);
  std::atomic<bool> stop{false};
  // The init capture gives the thread its own copy of the descriptor number; the rest, such as the
  // stop flag, is shared by reference.
  std::thread writer([&, wfd = wfd] {
    Bytes chunk(kFrame, 0x5A);
    while (!stop && send_all(wfd, chunk.data(), kFrame)) {
    }
  });
  Bytes in(kFrame);
  for (auto _ : state) {
    (void)recv_all(rfd, in.data(), kFrame);
    benchmark::DoNotOptimize(in.data());
  }
  stop = true;
  ::shutdown(rfd, SHUT_RDWR);
  // The descriptors are closed only after the join, because the writer uses its copy of the number
  // until its loop ends, and a closed number can be handed out again.
  writer.join();
  ::close(rfd);
  ::close(wfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_Tcp(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before the thread starts. The acceptor is already listening, so the writer's connection
  // can complete in the kernel's queue before this thread gets to accept it.
  const auto addr = acc.local_endpoint();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer drives its own io_context, so that its sends and the benchmark's receives run on
    // separate threads and neither waits for the other's loop.
    asio::io_context wio;
    auto s = connect_framed(wio, addr.port());
    if (!s.ok()) return;
    stream::TransportStream ts(std::move(s.value()));
    (void)ts.install_key(bench_key(), true, {});
    Bytes payload(kFrame, 0x5A);
    // Ends on the stop flag or on the first failed send. A send can wait on a full socket, which
    // is why receive_frames keeps reading after it has set the flag.
    while (!stop && run(wio, ts.tcp()->send_bytes(payload)).ok()) {
    }
  });
  stream::TransportStream reader = accept_framed(acc);
  (void)reader.install_key(bench_key(), false, {});
  receive_frames(state, io, reader, stop, writer);
}

void BM_Websocket(benchmark::State& state) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::atomic<bool> stop{false};
  // Plays the server with blocking calls: it accepts one connection, answers the websocket
  // handshake, then seals and writes one message after another.
  std::thread writer([&] {
    boost::system::error_code ec;
    auto sock = acc.accept(ec);
    if (ec) return;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    // Sealed bytes are not valid UTF-8, which a text message, the default in Beast, would have to
    // be.
    ws.binary(true);
    // Made with the key the reader installs, and kept for the whole connection instead of being
    // made anew for each message.
    tcp::FrameCipher cipher(bench_key());
    Bytes payload(kFrame, 0x5A);
    while (!stop) {
      auto sealed = cipher.seal(payload);
      ws.write(asio::buffer(sealed), ec);
      if (ec) return;
    }
    // Closes the TCP socket under the websocket. A blocking websocket close would wait for the
    // other side to answer its close frame.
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

std::uint16_t free_udp_port() {
  asio::io_context io;
  // Port 0 lets the kernel choose an unused port. The socket closes on return, which leaves the
  // number for coturn to bind.
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Collects candidates until the queue gives an empty value or the time runs out. The pointer is
// taken by value so that the queue lives as long as the suspended coroutine.
net::Task<std::vector<std::string>> gathered(std::shared_ptr<webrtc::CandidateQueue> q) {
  std::vector<std::string> out;
  // One deadline for the whole collection: the 60 seconds do not start again with each candidate.
  const auto deadline = net::deadline_after(60000);
  for (;;) {
    auto next = co_await net::time_limited(deadline, q->next());
    if (!next || !*next) co_return out;
    out.push_back(std::move(**next));
  }
}

// coturn as the STUN server on loopback, so that no candidate search leaves the machine.
struct LoopbackStun {
  // Declared before coturn because members are initialised in this order and the process is
  // started with this address.
  std::string url = "stun:127.0.0.1:" + std::to_string(free_udp_port());
  korvane::testing::ChildProcess coturn{start(url)};

  static korvane::testing::ChildProcess start(const std::string& url) {
    // HOME is the folder main made for this run, so the log and the pid file go away with it at
    // the end.
    const std::filesystem::path home = std::getenv("HOME");
    const std::string log = (home / "turnserver.log").string();
    // The exec replaces the shell with turnserver, so the child process held here is the server
    // itself. The port is what follows the last colon of the address.
    return korvane::testing::ChildProcess(
        {"/bin/sh", "-c",
         "exec turnserver -n --stun-only --listening-ip=127.0.0.1 --listening-port=" + url.substr(url.rfind(':') + 1) +
             " --no-tls --no-dtls --no-cli --pidfile='" + (home / "turnserver.pid").string() + "' --log-file='" + log +
             "' --no-stdout-log --simple-log 2>>'" + log + "'"},
        {});
  }
};

void BM_WebRtc(benchmark::State& state) {
  using korvane::testing::ChildProcess;
  const std::filesystem::path home = std::getenv("HOME");
  LoopbackStun loopback_stun;
  const std::string& stun = loopback_stun.url;
  // Set before the stream is opened below, so that the answering side finds the loopback server
  // when it reads the option.
  config::OVERRIDE_OPTIONS.insert("ice-servers", stun);
  webrtc::testing::set_session_stack(webrtc_stack::gstreamer_stack(), {"127.0.0.1"});
  // The function runs again for each repetition, and an answer left from the last one could be
  // taken by the new peer as its own.
  std::filesystem::remove(home / "answer.json");
  ChildProcess peer({KORVANE_SYSTEM_PYTHON, KORVANE_AIORTC_OFFER, home.string(), stun, "send-frames"}, {});
  auto offer = peer.line(std::chrono::seconds(60));
  // A search that starts at position 0 and must match there is a test for the prefix.
  if (!offer || offer->rfind("offer webrtc://", 0) != 0) {
    state.SkipWithError("the aiortc peer made no offer (python3-aiortc installed?)");
    return;
  }
  asio::io_context io;
  auto opened = run(io, socket_client::open_stream(offer->substr(6), 18000));
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  stream::TransportStream reader = std::move(opened.value());
  auto* dc = webrtc::data_channel_stream(reader);
  // All candidates are gathered before the answer is handed over, because they travel with it in
  // one file and nothing is sent later.
  auto candidates = run(io, gathered(dc->candidates));
  nlohmann::json handed{{"answer", *dc->local_endpoint}, {"candidates", candidates}};
  {
    // The inner block closes the stream, and so writes out its buffer, before the rename.
    std::ofstream(home / "answer.json.tmp") << handed.dump();
  }
  // A rename within one folder is atomic, so the peer finds either no answer.json or a complete
  // one.
  std::filesystem::rename(home / "answer.json.tmp", home / "answer.json");
  std::atomic<bool> stop{false};
  // This thread sends nothing, as the frames come from the Python process; it is here because
  // receive_frames needs a writer to join.
  std::thread writer([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  receive_frames(state, io, reader, stop, writer);
}

// Two peers of our own stack on loopback; the offerer's channel sends, the answerer's
// receives. The writer keeps at most 8 MiB queued in the stack.
void BM_WebRtcOwnStack(benchmark::State& state) {
  constexpr std::size_t kMessage = 64 << 10;
  // 8,388,608 bytes, or 128 messages of 64 KiB.
  constexpr std::uint64_t kQueued = 8 << 20;
  // What the stack's callbacks and the benchmark thread share. The handlers hold it through a
  // shared_ptr, so it stays valid for a callback that comes after an early return below.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t received = 0;
    bool open = false, answerer_channel = false;
    std::shared_ptr<webrtc_stack::DataChannel> remote;
  };
  auto shared = std::make_shared<Shared>();
  LoopbackStun stun;
  webrtc_stack::Settings settings;
  settings.ice_servers = webrtc::parse_ice_servers(stun.url);
  settings.local_addresses = {"127.0.0.1"};
  auto stack = webrtc_stack::gstreamer_stack();
  auto made_offerer = stack->create_peer(settings);
  auto made_answerer = stack->create_peer(settings);
  if (!made_offerer.ok() || !made_answerer.ok()) {
    state.SkipWithError("the stack made no peer");
    return;
  }
  auto offerer = made_offerer.value();
  auto answerer = made_answerer.value();
  // Each peer's handler passes candidates to the other peer. Strong pointers would make a cycle in
  // which the two keep each other alive.
  std::weak_ptr<webrtc_stack::Peer> to_answerer = answerer, to_offerer = offerer;
  offerer->set_handlers({
      [to_answerer](std::uint32_t mline, std::string c) {
        if (auto p = to_answerer.lock()) (void)p->add_remote_candidate(mline, c);
      },
      nullptr, nullptr, nullptr});
  answerer->set_handlers({
      [to_offerer](std::uint32_t mline, std::string c) {
        if (auto p = to_offerer.lock()) (void)p->add_remote_candidate(mline, c);
      },
      nullptr, nullptr,
      [shared](std::shared_ptr<webrtc_stack::DataChannel> d) {
        // The handlers are set before the channel is stored, inside the callback that announces
        // it.
        d->set_handlers({nullptr,
                         [shared](Bytes b) {
                           {
                             // The count changes under the mutex its waiter tests it with, so a
                             // wake-up cannot fall between that test and the wait. The
                             // notification comes after the unlock, so the woken thread need not
                             // wait for the mutex.
                             std::lock_guard l(shared->m);
                             shared->received += b.size();
                           }
                           shared->cv.notify_all();
                         },
                         nullptr});
        std::lock_guard l(shared->m);
        shared->remote = std::move(d);
        shared->answerer_channel = true;
      }});
  // Created before the offer, because an offer describes a data channel section only when a
  // channel already exists.
  auto made_channel = offerer->create_data_channel("bench");
  if (!made_channel.ok()) {
    state.SkipWithError(made_channel.error().text().c_str());
    return;
  }
  auto channel = made_channel.value();
  // Set before the descriptions are exchanged, so that the opening cannot happen unseen.
  channel->set_handlers({[shared] {
                           {
                             std::lock_guard l(shared->m);
                             shared->open = true;
                           }
                           shared->cv.notify_all();
                         },
                         nullptr, nullptr});
  // The order is fixed by the offer and answer exchange: the answerer can answer only once it has
  // the offer as its remote description. The first step that fails ends the sequence with false.
  const bool described = [&] {
    auto offer = offerer->create_offer();
    if (!offer.ok() || !offerer->set_local_description(*offer).ok() || !answerer->set_remote_description(*offer).ok())
      return false;
    auto answer = answerer->create_answer();
    return answer.ok() && answerer->set_local_description(*answer).ok() && offerer->set_remote_description(*answer).ok();
  }();
  {
    std::unique_lock l(shared->m);
    // A failed exchange is reported at once, without the wait of 60 seconds. No writer runs yet,
    // so returning here leaves no thread to join.
    if (!described || !shared->cv.wait_for(l, std::chrono::seconds(60), [&] { return shared->open; })) {
      state.SkipWithError("the two peers did not open their channel");
      return;
    }
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Bytes payload(kMessage, 0x5A);
    while (!stop) {
      // Sending only queues the message, so without this limit a writer faster than the channel
      // would fill memory.
      if (channel->buffered_amount() >= kQueued) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (!channel->send(payload).ok()) return;
    }
  });
  // A running total: the third iteration waits for 196,608 bytes. Messages may arrive in bursts,
  // and an iteration whose bytes are already there ends without waiting.
  std::uint64_t wanted = 0;
  for (auto _ : state) {
    wanted += kFrame;
    std::unique_lock l(shared->m);
    if (!shared->cv.wait_for(l, std::chrono::seconds(60), [&] { return shared->received >= wanted; })) {
      state.SkipWithError("the channel stopped delivering");
      break;
    }
  }
  stop = true;
  writer.join();
  // Nothing else runs on this context; it only drives the two closing tasks to their end.
  asio::io_context io;
  (void)run(io, offerer->close());
  (void)run(io, answerer->close());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

// UseRealTime adds "/real_time" to the name, and the pairs in main have to match the full result.
// Wall time is needed because much of the work happens on other threads or in another process.
BENCHMARK(BM_RawTcp)->Name("Carrier/RawTcp/64KiB")->UseRealTime();
BENCHMARK(BM_Tcp)->Name("Carrier/Tcp/64KiB")->UseRealTime();
BENCHMARK(BM_Websocket)->Name("Carrier/Websocket/64KiB")->UseRealTime();
BENCHMARK(BM_WebRtc)->Name("Carrier/WebRtc/64KiB")->UseRealTime();
BENCHMARK(BM_WebRtcOwnStack)->Name("Carrier/WebRtcOwnStack/64KiB")->UseRealTime();

}  // namespace

// KORVANE_BENCH_LOG=1 shows the network layer's log on stderr.
struct StderrSink : klog::Sink {
  bool enabled(klog::Level, std::string_view) const override { return true; }
  void write(const klog::Record& r) override {
    // The lengths are passed because a string view need not end in a zero byte; the precision
    // argument has to be an int.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }
};

int main(int argc, char** argv) {
  if (std::getenv("KORVANE_BENCH_LOG")) klog::set_sink(std::make_shared<StderrSink>());
  // Any option read comes from a store of its own, never the user's.
  auto home = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
  // The process number in the name keeps runs at the same time apart. The folder has to exist
  // before the benchmarks put the server's log and the answer file in it.
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using korvane::bench::RatioReporter;
  RatioReporter reporter(RatioReporter::Show::Speed,
                         {
                             {"Carrier/Tcp/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                             {"Carrier/Websocket/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                             {"Carrier/WebRtc/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                             {"Carrier/WebRtcOwnStack/64KiB/real_time", "Carrier/RawTcp/64KiB/real_time"},
                         });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // With an error code the removal does not throw, so a file that cannot be deleted does not turn
  // a finished run into a failed one.
  std::filesystem::remove_all(home, ec);
}
