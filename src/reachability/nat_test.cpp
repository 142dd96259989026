/*
 * Decides whether the NAT keeps one public port for a local port, by comparing the ports two TCP
 * probes bring back, and stores the verdict in the config. A change of the direct condition starts
 * two detached threads, one for the IPv6 discovery and one for this test. The test thread holds a
 * process-wide flag while it works, asks the main peer for its proxy settings, then repeats the
 * attempt with growing pauses until a type is known. Coroutines run to their end on short-lived
 * io_contexts, so the thread itself is plain blocking code.
 */
#include "reachability/nat_test.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "ipc/client/requests.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "reachability/ipv6_discovery.hpp"
#include "rendezvous/messages.hpp"
#include "socket_client/address.hpp"
#include "socket_client/open_tcp.hpp"

namespace common {

namespace asio = net::asio;

namespace {

constexpr std::string_view kTarget = "zidizezaro::common";

bool direct_now() {
  return !config::Config::get_socks() && config::Config::get_option("allow-websocket") != "Y";
}

// Precision 3 without a type letter means significant digits: 1,234,567 µs gives 1.23s and 12,345
// µs gives 12.3ms.
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us >= 1'000'000) return fmt::format("{:.3}s", static_cast<double>(us) / 1e6);
  if (us >= 1000) return fmt::format("{:.3}ms", static_cast<double>(us) / 1e3);
  return fmt::format("{}µs", us);
}

template <class F>
void run_on_own_runtime(F&& body) {
  asio::io_context io(1);
  // A lambda coroutine reads its captures through the lambda object, which the caller keeps alive
  // until run() has returned.
  asio::co_spawn(io, std::forward<F>(body)(), asio::detached);
  io.run();
}

}  // namespace

std::string_view nat_type_name(std::int32_t type) {
  switch (type) {
    case ASYMMETRIC: return "ASYMMETRIC";
    case SYMMETRIC: return "SYMMETRIC";
    default: return "UNKNOWN_NAT";
  }
}

std::atomic<bool>& nat_test_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Starting from 0 the pauses are 1, 3, 7, 15, 31, 63, 127, 255 and then 300 seconds for good, as
// 511 is over the cap.
std::int64_t next_nat_pause(std::int64_t seconds) {
  auto next = 2 * seconds + 1;
  return next >= kNatLongestPauseSeconds ? kNatLongestPauseSeconds : next;
}

void start_nat_test(bool was_direct) {
  if (direct_now() == was_direct) return;
  std::thread(discover_public_ipv6).detach();
  std::thread(nat_test_thread).detach();
}

void nat_test_thread() {
  // A second thread leaves here, before Clear exists, so it cannot reset the flag of the one still
  // running.
  if (nat_test_running().exchange(true)) return;
  struct Clear {
    ~Clear() { nat_test_running() = false; }
  } clear;
  // Takes over the main peer's proxy setting and websocket choice when it answers.
  run_on_own_runtime([]() -> net::Task<void> { (void)co_await ipc::get_socks_ws_async(); });
  if (!direct_now()) {
    // With a proxy or websocket in use the type is set to SYMMETRIC without any probe.
    config::Config::set_nat_type(SYMMETRIC);
    return;
  }
  std::int64_t pause = 0;
  for (;;) {
    // Stays empty when the attempt throws, since the detached spawn drops the exception; the loop
    // then goes on as after an undecided attempt.
    std::optional<net::Result<bool, net::Error>> outcome;
    run_on_own_runtime([&]() -> net::Task<void> { outcome.emplace(co_await run_nat_test()); });
    if (outcome && !outcome->ok()) KLOG_ERROR(kTarget, "test nat: {}", outcome->error().text());
    if (outcome && outcome->ok() && outcome->value()) return;
    if (config::Config::get_nat_type() != 0) return;
    pause = next_nat_pause(pause);
    platform::clock().sleep_for(std::chrono::seconds(pause));
  }
}

// Reads at most two frames, so one key-exchange message may precede the answer; a second one gives
// nothing. The limit applies to each frame, not to the pair.
net::Task<std::optional<rendezvous::RendezvousEnvelope>> next_non_kex_envelope(
    stream::TransportStream& stream, std::optional<std::uint64_t> timeout_ms) {
  for (int frame = 0; frame < 2; ++frame) {
    auto got = co_await stream.recv_timeout(timeout_ms.value_or(kNatStepLimitMs));
    if (!got || !got->has_value()) co_return std::nullopt;
    auto& bytes = got->value();
    auto envelope = rendezvous::RendezvousEnvelope::parse(std::span(bytes.data(), bytes.size()));
    if (!envelope) co_return std::nullopt;
    if (envelope->kind() == rendezvous::kind::kKexMessage) continue;  // never answered here
    co_return std::move(envelope.value());
  }
  co_return std::nullopt;
}

net::Task<net::Result<bool, net::Error>> run_nat_test() {
  using Out = net::Result<bool, net::Error>;
  KLOG_INFO(kTarget, "Testing nat ...");
  auto start = std::chrono::steady_clock::now();
  std::string targets[2];
  targets[0] = config::Config::get_rendezvous_server();
  targets[1] = socket_client::shift_port(targets[0], -1);
  auto serial = config::Config::get_serial();

  std::int32_t ports[2] = {0, 0};
  std::optional<stream::Endpoint> local;
  for (int i = 0; i < 2; ++i) {
    // The first round leaves the local end to the system and the second reuses it: the two public
    // ports can be compared only if they belong to one local port.
    auto conn = co_await socket_client::open_tcp_from_local(targets[i], local, kNatStepLimitMs);
    if (!conn) co_return net::fail(conn.take_error());
    auto& s = conn.value();
    if (i == 0) {
      local = s.local_addr();
      config::Config::set_option("local-ip-addr", local->address().to_string());
    }
    rendezvous::NatProbeRequest request;
    request.set_serial(serial);
    auto sent = co_await s.send_envelope(rendezvous::RendezvousEnvelope::with(std::move(request)));
    if (!sent) co_return net::fail(sent.take_error());
    auto reply = co_await next_non_kex_envelope(s);
    if (!reply) break;
    if (const auto* response = reply->nat_probe_response()) {
      KLOG_DEBUG(kTarget, "Got nat response from {}: port={}", targets[i], response->port());
      ports[i] = response->port();
      // The probe is not key-exchanged, so whoever answers on the path could name
      // servers here; server lists are taken only from an authenticated stream.
      if (response->server_list())
        KLOG_DEBUG(kTarget, "server list in the nat response ignored (unauthenticated)");
    }
  }
  // Zero marks a probe without an answer, and then nothing is stored. Ports 40001 and 40001 give
  // ASYMMETRIC, 40001 and 40002 give SYMMETRIC.
  if (ports[0] > 0 && ports[1] > 0) {
    std::int32_t type = ports[0] == ports[1] ? ASYMMETRIC : SYMMETRIC;
    config::Config::set_nat_type(type);
    KLOG_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(type),
              elapsed_text(std::chrono::steady_clock::now() - start));
    co_return Out(true);
  }
  co_return Out(false);
}

}  // namespace common
