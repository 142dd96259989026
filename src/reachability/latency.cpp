/*
 * Measures how long a stream to each configured rendezvous server takes to open and hands the
 * figures to the config store. A detached thread drives an io_context of its own, where one
 * coroutine starts a probe per server and waits on a shared countdown. That context has a single
 * thread, so the countdown needs no lock. Latencies are reset once the last probe has finished.
 */
#include "reachability/latency.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "socket_client/address.hpp"
#include "socket_client/open_tcp.hpp"

namespace common {

namespace asio = net::asio;

void start_latency_test() {
  try {
    std::thread(run_latency_test).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void run_latency_test() {
  asio::io_context io(1);
  asio::co_spawn(io, probe_all_rendezvous_servers(), asio::detached);
  io.run();
}

net::Task<void> probe_all_rendezvous_servers() {
  auto servers = config::Config::get_rendezvous_servers();
  if (servers.size() < kLatencyMinServers) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Every probe runs on this thread; the last to finish wakes the test.
  struct Pending {
    // The timer serves as an event: set to the largest time point, it ends by cancel() rather than
    // by expiry.
    explicit Pending(asio::any_io_executor e, std::size_t n) : done(e, asio::steady_timer::time_point::max()), left(n) {}
    asio::steady_timer done;
    std::size_t left;
  };
  auto pending = std::make_shared<Pending>(ex, servers.size());
  for (auto& server : servers) {
    // The exception is ignored, so a probe that throws still counts down and cannot leave the test
    // waiting.
    asio::co_spawn(ex, probe_rendezvous_latency(server), [pending](std::exception_ptr) {
      if (--pending->left == 0) pending->done.cancel();
    });
  }
  // Cancelling yields an error code; as_tuple returns it as a value instead of throwing past the
  // reset.
  co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
  config::Config::reset_server_latencies();
}

net::Task<void> probe_rendezvous_latency(std::string server) {
  auto start = std::chrono::steady_clock::now();
  auto target = socket_client::with_default_port(server);
  auto stream = co_await socket_client::open_tcp_from_local(target, std::nullopt, kLatencyConnectLimitMs);
  std::int64_t value = -1;
  if (stream) {
    auto took = std::chrono::steady_clock::now() - start;
    value = took.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  }
  config::Config::update_server_latency(server, value);
}

}  // namespace common
