/*
 * Opens a websocket by running attempts, each under a deadline of its own, until one succeeds or
 * no fallback is left. connect() seeds the parameters from what the TLS cache holds for the URL;
 * connect_attempt() runs one_attempt() and lets the kind of its Failure decide whether another
 * attempt with changed parameters follows. Within an attempt the byte stream is handed on by
 * ownership, from socket to TLS session to Connection, so an early exit drops whatever was opened.
 * The parameters only point at the URL, which must stay alive until the last attempt has finished.
 */
#include "websocket/connect.hpp"

#include "log/log.hpp"
#include "net_common/deadline.hpp"
#include "net_common/log_targets.hpp"
#include "stream/transport_stream.hpp"
#include "tcp/socket.hpp"
#include "tls/stream.hpp"
#include "verifier/verifier.hpp"

namespace websocket {
namespace {

namespace asio = net::asio;
using net::log_target::kWebsocket;
using TcpSocket = asio::ip::tcp::socket;

// How one attempt ended before the fallback rules apply.
struct Failure {
  // Only Failed reaches the fallback rules in connect_attempt(). Immediate hands its text straight
  // to the caller, and TimedOut becomes the general timeout error, so its ClientError stays
  // default-made.
  enum class Kind { Immediate, TimedOut, Failed } kind;
  ClientError error;
};
using AttemptResult = net::Result<Opened, Failure>;

std::string_view label(tls::TlsType t) {
  return t == tls::TlsType::SystemTls ? net::tls_label::kSystem : net::tls_label::kStandalone;
}

Failure failed(ClientError e) { return {Failure::Kind::Failed, std::move(e)}; }

// The TLS client gets the name without the URL's brackets: "[::1]" becomes "::1", "example.com"
// passes unchanged. The size test also keeps front() and back() off an empty string.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Resolution, TCP, TLS and the opening handshake, all under the caller's deadline.
net::Task<AttemptResult> open_under_deadline(const Target& target, bool scheme_ok, tls::TlsType choice,
                                             const verifier::ClientConfig& config) {
  // The host keeps its IPv6 brackets here, so the port stays separable: "[::1]:443".
  auto addrs = co_await stream::resolve_address(target.host + ":" + std::to_string(target.port));
  if (!addrs) co_return net::fail(failed(ClientError{ClientError::Kind::Io, "IO error: " + addrs.error().text()}));
  auto ex = co_await asio::this_coro::executor;
  std::optional<TcpSocket> sock;
  // Reported as it stands when the address list is empty; otherwise each failed connect overwrites
  // it, and the caller sees the error of the last address tried.
  ClientError last{ClientError::Kind::Io, "IO error: no address to connect to"};
  for (const auto& addr : addrs.value()) {
    TcpSocket s(ex);
    auto [ec] = co_await s.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      sock.emplace(std::move(s));
      break;
    }
    last = ClientError::io(net::to_std(ec));
  }
  if (!sock) co_return net::fail(failed(last));
  boost::system::error_code ec;
  const Endpoint peer = sock->remote_endpoint(ec);
  // Skipped when the first lookup failed, because a second call would overwrite its error code.
  // Either lookup can fail if the socket is no longer connected.
  const Endpoint local = ec ? Endpoint() : sock->local_endpoint(ec);
  if (ec) co_return net::fail(failed(ClientError::io(net::to_std(ec))));
  // Checked only once TCP is up, so an unreachable host reports its connection error even when the
  // scheme is wrong too.
  if (!scheme_ok) co_return net::fail(failed(ClientError{ClientError::Kind::Url, "URL error: URL scheme not supported"}));

  std::unique_ptr<net::ByteStream> io = std::make_unique<net::SocketByteStream<TcpSocket>>(std::move(*sock));
  if (target.secure) {
    if (choice == tls::TlsType::Plain)
      co_return net::fail(failed(ClientError{ClientError::Kind::Url, "URL error: TLS support not compiled in"}));
    auto session = tls::TlsStream::client(config, std::move(io), bare_host(target.host));
    if (!session) co_return net::fail(failed(ClientError{ClientError::Kind::Tls, "TLS error: " + session.error()}));
    auto shaken = co_await session.value()->handshake();
    if (!shaken) co_return net::fail(failed(ClientError{ClientError::Kind::Tls, "TLS error: " + shaken.error()}));
    // The raw stream was moved into the session above; putting the session in its place lets the
    // opening handshake run the same way for ws and wss.
    io = std::move(session.value());
  }
  auto conn = co_await Connection::open(std::move(io), target);
  if (!conn) co_return net::fail(failed(conn.take_error()));
  co_return Opened{std::move(conn.value()), peer, local};
}

// Prepares the URL and TLS configuration before touching the network. A bad URL or a failing
// system configuration is Immediate and ends the chain, while a standalone configuration that
// cannot be made even with the default is Failed, so the system profile may still get its turn.
net::Task<AttemptResult> one_attempt(const AttemptParameters& p) {
  bool scheme_ok = false;
  auto target = parse_target(*p.url, &scheme_ok);
  if (!target) co_return net::fail(Failure{Failure::Kind::Immediate, target.take_error()});
  const bool accept_invalid = p.accept_invalid.value_or(false);
  verifier::ClientConfig config;
  if (target->secure && p.choice == tls::TlsType::SystemTls) {
    auto c = tls::system_client_config(accept_invalid);
    if (!c) co_return net::fail(Failure{Failure::Kind::Immediate, {ClientError::Kind::Tls, "TLS error: " + c.error()}});
    config = c.value();
  } else if (target->secure && p.choice == tls::TlsType::StandaloneTls) {
    auto c = verifier::client_config(accept_invalid);
    if (!c) {
      KLOG_WARN(kWebsocket, "Failed to get client config: {}, fallback to default connector", c.error());
      c = verifier::client_config(false);  // the client's own default: checks on
      if (!c) co_return net::fail(failed(ClientError{ClientError::Kind::Tls, "TLS error: " + c.error()}));
    }
    config = c.value();
  }
  // The target and the configuration are passed by reference and live in this frame while the work
  // runs. Each attempt gets the full limit again: with 20000 ms, four attempts that each fail just
  // in time take almost 80 s.
  auto done = co_await net::time_limited(net::deadline_after(p.timeout_ms),
                                         open_under_deadline(*target, scheme_ok, p.choice, config));
  if (!done) co_return net::fail(Failure{Failure::Kind::TimedOut, {}});
  co_return std::move(*done);
}

}  // namespace

// With nothing cached the chain is at most four attempts: standalone with accept_invalid unset,
// standalone with true, system with unset, system with true. Each step sets a value that its own
// condition excludes, which is what ends the recursion.
net::Task<net::Result<Opened, net::Error>> connect_attempt(AttemptParameters p) {
  auto r = co_await one_attempt(p);
  if (r) {
    tls::remember_backend(*p.url, p.choice, p.accept_invalid.value_or(false));
    co_return std::move(r.value());
  }
  Failure f = r.take_error();
  if (f.kind == Failure::Kind::TimedOut) co_return net::fail(net::Error::timed_out());
  if (f.kind == Failure::Kind::Immediate) co_return net::fail(net::Error(f.error.text));

  const std::string& url = *p.url;
  const std::string detail = f.error.debug();
  // Each next attempt is its own frame on the heap (coroutines are), so the nesting
  // costs no stack.
  if (!p.accept_invalid && p.choice != tls::TlsType::Plain) {
    KLOG_WARN(kWebsocket, "WebSocket connection with {} failed, try accept invalid certs: {}, {}", label(p.choice),
              url, detail);
    AttemptParameters next = p;
    next.accept_invalid = true;
    co_return co_await connect_attempt(next);
  }
  if (p.choice == tls::TlsType::StandaloneTls && !p.choice_from_cache) {
    KLOG_WARN(kWebsocket, "WebSocket connection with {} failed, try {}: {}, {}", net::tls_label::kStandalone,
              net::tls_label::kSystem, url, detail);
    AttemptParameters next = p;
    next.choice = tls::TlsType::SystemTls;
    // Goes back to the policy the chain began with, undoing the value set by the step above, so
    // the new profile starts from the same point as the first one did.
    next.accept_invalid = p.initial_accept_invalid;
    co_return co_await connect_attempt(next);
  }
  KLOG_ERROR(kWebsocket, "WebSocket connection failed with tls_type {}: {}, {}", tls::type_name(p.choice), url, detail);
  if (f.error.http_status && *f.error.http_status >= 300 && *f.error.http_status <= 399)
    co_return net::fail(net::Error("WebSocket connection failed (" + f.error.text +
                                   "). The server may not support WebSocket."));
  co_return net::fail(net::Error("WebSocket error: " + f.error.text));
}

net::Task<net::Result<WebSocketStream, net::Error>> connect(std::string url, std::uint64_t timeout_ms) {
  AttemptParameters p;
  p.url = &url;
  p.timeout_ms = timeout_ms;
  auto cached = tls::cached_backend_for(url);
  p.choice = cached.value_or(tls::TlsType::StandaloneTls);
  p.choice_from_cache = cached.has_value();
  p.accept_invalid = p.initial_accept_invalid = tls::cached_accept_invalid_for(url);
  auto opened = co_await connect_attempt(p);
  if (!opened) co_return net::fail(opened.take_error());
  // The connect limit lives on as the limit of each later send on the stream.
  co_return WebSocketStream(std::move(opened->connection), opened->peer, opened->local, timeout_ms);
}

}  // namespace websocket
