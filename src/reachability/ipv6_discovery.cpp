/*
 * Finds this machine's public IPv6 address and keeps the latest one, without its port, in a
 * process-wide record guarded by a mutex. A test first asks the system which source address it
 * would use towards a public target, then sends STUN requests to all servers at once; the first
 * valid answer overwrites the local finding and ends the other queries. Tests are limited to one
 * per interval, counted from their start. The blocking entry point runs the same test on an event
 * loop of its own, and a single server can also be queried without touching the record.
 */
#include "reachability/ipv6_discovery.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "net_common/deadline.hpp"
#include "platform/clock.hpp"
#include "reachability/stun.hpp"
#include "webrtc/ice_servers.hpp"

namespace common {

namespace asio = net::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "zidizezaro::common";

// The mutex guards all the fields and is held only for short reads and writes, never across a
// network wait. Without explicit targets the defaults apply.
struct DiscoveryState {
  std::mutex m;
  std::optional<Ipv6Endpoint> public_address;
  std::optional<std::chrono::steady_clock::time_point> last_test_start;
  std::optional<Ipv6DiscoveryTargets> targets;
};

DiscoveryState& state() {
  static auto* s = new DiscoveryState;  // lives until the process ends
  return *s;
}

Ipv6DiscoveryTargets targets() {
  // Returns a copy, so callers can work through the servers without holding the lock.
  std::lock_guard lock(state().m);
  return state().targets ? *state().targets : default_ipv6_discovery_targets();
}

void store_public(Ipv6Endpoint address) {
  // The port belonged to a short-lived probe socket and means nothing to later users, so only the
  // address is kept. The parameter is a copy, and the caller's endpoint keeps its port.
  address.port(0);
  std::lock_guard lock(state().m);
  state().public_address = address;
}

std::string bracketed(const Ipv6Endpoint& e) {
  return fmt::format("[{}]:{}", e.address().to_string(), e.port());
}

std::string socket_address_text(const Ipv6Endpoint& e) {
  if (e.address().is_v6()) return bracketed(e);
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The local probe: the source address towards the route-probe target.
net::Result<Ipv6Endpoint, std::string> route_source(const Ipv6Endpoint& target) {
  // Connecting a UDP socket sends nothing: it makes the system choose a route, and with it the
  // source address that is read back here. One error code runs through all the steps, so the first
  // failure skips the rest and is the one reported.
  boost::system::error_code ec;
  asio::io_context io;
  udp::socket s(io);
  s.open(udp::v6(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) s.connect(target, ec);
  udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) return net::fail(net::system_text(ec));
  return local;
}

// "host:port" or "[v6]:port" to host and port texts.
std::optional<std::pair<std::string, std::string>> split_server(const std::string& text) {
  std::size_t colon;
  std::string host;
  if (!text.empty() && text[0] == '[') {
    // For "[ab]:53" the bracket closes at index 3, so the host is the 2 characters from index 1,
    // the colon is at 4 and the port is "53". The host loses its brackets, as the resolver
    // expects.
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
  }
  std::string port = text.substr(colon + 1);
  // The port has to be plain digits, since the resolver would also accept a service name.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::pair{host, port};
}

// The queries of one search, so that the first answer can end the others.
struct Race {
  // The timer doubles as a signal: the search waits on it, and cancelling it wakes the search
  // before the time limit.
  explicit Race(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  // Weak references, because each query owns its socket. One that has finished is already gone and
  // is skipped when the race stops.
  std::vector<std::weak_ptr<udp::socket>> sockets;
  std::size_t pending = 0;
  std::optional<StunAnswer> winner;
  std::optional<net::Error> last_failure;
  bool over = false;

  void stop() {
    // Set before the sockets are closed. The queries woken by the closing then see that the race
    // is over and leave, instead of taking the abort for a real failure.
    over = true;
    for (auto& w : sockets)
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
  }
};

// Takes its arguments by value because a coroutine may go on after the caller's variables are
// gone. The race is null for a single query, which then ends only by its own result or time limit.
net::Task<net::Result<StunAnswer, net::Error>> query(std::string server, std::shared_ptr<Race> race) {
  using Out = net::Result<StunAnswer, net::Error>;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v6(), ec);
  if (!ec) sock->bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return net::fail(net::Error::from_system(ec));
  // Registered before the first wait, so stopping the race reaches this socket at any later point.
  if (race) race->sockets.push_back(sock);

  auto hp = split_server(server);
  if (!hp) co_return net::fail(net::Error("invalid socket address"));
  udp::resolver resolver(ex);
  // Asio runs the system lookup on a thread of its own.
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  // Closing the socket does not interrupt a name lookup, so a query that was still resolving
  // learns only here that the race is over.
  if (race && race->over) co_return net::fail(net::Error::timed_out());
  if (rec) co_return net::fail(net::Error::from_system(rec));
  std::optional<udp::endpoint> to;
  for (const auto& r : results)
    if (r.endpoint().address().is_v6()) {
      to = r.endpoint();
      break;
    }
  if (!to) co_return net::fail(net::Error(fmt::format("Failed to resolve STUN ipv6 server address: {}", server)));

  // All resends carry the same transaction id, so a late answer to an earlier copy is still
  // accepted.
  auto id = reachability::stun::random_transaction_id();
  auto request = reachability::stun::binding_request(id, kStunSoftware);
  auto give_up = net::Clock::now() + kStunQueryLimit;
  std::optional<std::string> refused;
  std::array<std::uint8_t, 1500> buf;
  while (net::Clock::now() < give_up) {
    auto [sec, sent] = co_await sock->async_send_to(asio::buffer(request), *to, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (race && race->over) co_return net::fail(net::Error::timed_out());
    if (sec) co_return net::fail(net::Error::from_system(sec));
    // The cap keeps the last wait from running past the limit of the whole query.
    auto resend = std::min(net::Clock::now() + kStunResend, give_up);
    while (net::Clock::now() < resend) {
      udp::endpoint from;
      auto got = co_await net::time_limited(
          resend, sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)));
      if (race && race->over) co_return net::fail(net::Error::timed_out());
      if (!got) break;  // time to send again
      auto [rec2, n] = *got;
      if (rec2) co_return net::fail(net::Error::from_system(rec2));
      // Goes on listening until the same resend time; a stray datagram neither ends the query nor
      // extends the wait.
      if (from != *to) continue;  // not our server's datagram
      auto mapped = reachability::stun::parse_binding_response(std::span(buf.data(), n), id);
      if (!mapped) {
        // An error response is the server's final word; other refused replies are
        // dropped, since the real one may still come.
        if (mapped.error().starts_with(reachability::stun::kErrorResponseText))
          co_return net::fail(net::Error(mapped.error()));
        // Kept so that a query that runs out of time can report why a reply was refused instead of
        // a bare timeout.
        refused = mapped.error();
        continue;
      }
      auto a = mapped->address();
      // An IPv4-mapped address has the form of IPv6 but stands for an IPv4 host, so it is refused
      // as well.
      if (!a.is_v6() || a.to_v6().is_v4_mapped())
        co_return net::fail(net::Error(fmt::format("STUN server returned non-IPv6 address: {}",
                                                   socket_address_text(*mapped))));
      co_return Out(StunAnswer{server, *mapped});
    }
  }
  co_return net::fail(net::Error(refused ? *refused : std::string("STUN request timed out")));
}

}  // namespace

Ipv6DiscoveryTargets default_ipv6_discovery_targets() {
  Ipv6DiscoveryTargets t;
  // Only the "stun:" scheme is used; its 5 characters are cut off, so "stun:host:99" becomes
  // "host:99", the form that the query splits.
  for (auto url : webrtc::DEFAULT_STUN_SERVERS)
    if (url.starts_with("stun:")) t.stun_servers.emplace_back(url.substr(5));
  // A public resolver's global-unicast address; a UDP connect only picks the route.
  t.route_probe = Ipv6Endpoint(asio::ip::make_address_v6("2001:4860:4860::8888"), 53);
  return t;
}

// Passing no value brings the defaults back.
void set_ipv6_discovery_targets(std::optional<Ipv6DiscoveryTargets> targets) {
  std::lock_guard lock(state().m);
  state().targets = std::move(targets);
}

std::optional<Ipv6Endpoint> public_ipv6() {
  std::lock_guard lock(state().m);
  return state().public_address;
}

// Forgets the address and the time of the last test, so the next test runs at once. Targets that
// were set stay in force.
void reset_ipv6_discovery_state() {
  std::lock_guard lock(state().m);
  state().public_address.reset();
  state().last_test_start.reset();
}

void discover_public_ipv6() {
  asio::io_context io(1);
  asio::co_spawn(io, test_ipv6(), asio::detached);
  // Blocks the calling thread until the test and the queries it started have finished.
  io.run();
}

net::Task<bool> test_ipv6() {
  {
    auto now = platform::clock().monotonic();
    std::lock_guard lock(state().m);
    auto& last = state().last_test_start;
    // A reading earlier than the stored one counts as no time passed.
    if (last && (now < *last || now - *last < kIpv6TestInterval)) co_return false;
    // Stored under the same lock as the check and before any waiting, so of two callers at the
    // same time only one goes on. A test that finds nothing uses up the interval too.
    last = now;
  }
  auto local = route_source(targets().route_probe);
  if (!local) {
    KLOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error());
  } else if (local->address().is_v6() && (local->address().to_v6().to_bytes()[0] & 0xE0) == 0x20) {
    // The mask keeps the top three bits, so first bytes from 0x20 to 0x3F pass, which is the
    // global unicast range. A link-local address starts with 0xFE, gives 0xE0 and is not stored.
    store_public(*local);
    KLOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", bracketed(*public_ipv6()));
  }
  // Runs even after a local finding, because the address a server sees is the better evidence; if
  // no server answers, the local one stays.
  co_await find_ipv6_via_stun();
  co_return true;
}

net::Task<void> find_ipv6_via_stun() {
  auto ex = co_await asio::this_coro::executor;
  auto servers = targets().stun_servers;
  // Shared with the queries, since some of them may still be unwinding after this function has
  // returned.
  auto race = std::make_shared<Race>(ex);
  // Counts all the servers before the first query starts, so an early failure cannot bring the
  // count to zero while others have yet to begin.
  race->pending = servers.size();
  race->wake.expires_after(kStunSearchLimit);
  for (auto& server : servers) {
    // The lambda captures nothing and gets its data as parameters, which the coroutine keeps for
    // itself. Captures would die with the temporary lambda at the first suspension.
    asio::co_spawn(
        ex,
        [](std::string s, std::shared_ptr<Race> r) -> net::Task<void> {
          auto out = co_await query(std::move(s), r);
          // A result that comes after the end is dropped, so it changes neither the winner nor the
          // counts that are read below.
          if (r->over) co_return;
          --r->pending;
          if (out) {
            r->winner = std::move(out.value());
            r->wake.cancel();
          } else {
            r->last_failure = out.take_error();
            // A failure ends the wait only when it is the last one: with three servers, the first
            // two failures leave the search waiting for the third.
            if (r->pending == 0) r->wake.cancel();
          }
        }(server, race),
        asio::detached);
  }
  // With no servers nobody would cancel the timer and the full limit would pass for nothing. The
  // pending count is then 0, which leads to the "no STUN server" error below.
  if (!servers.empty()) co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  race->stop();
  if (race->winner) {
    store_public(race->winner->address);
    KLOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->server,
               bracketed(*public_ipv6()));
  } else if (race->pending == 0) {
    KLOG_ERROR(kTarget, "Failed to get public IPv6 address: {}",
               race->last_failure ? race->last_failure->text() : std::string("no STUN server"));
  } else {
    // Reached when the timer ran out with queries still pending, so no single failure explains the
    // outcome.
    KLOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms", kStunSearchLimit.count());
  }
}

net::Task<net::Result<StunAnswer, net::Error>> query_stun_ipv6(std::string server) {
  // Without a race, the answer goes to the caller alone: the stored address does not change.
  return query(std::move(server), nullptr);
}

}  // namespace common
