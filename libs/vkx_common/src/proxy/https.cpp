/*
 * Gets a tunnel through a proxy that speaks TLS, in at most three attempts. Each attempt opens a
 * TCP connection unless it was given one, does the TLS handshake, runs the CONNECT exchange inside
 * it and reports an Outcome. In the standalone procedure only Failed can lead on to another
 * attempt; TimedOut and Fatal end it with their error. A success is stored under cache_url with
 * the TLS type and certificate setting that worked. The request holds route and target as plain
 * pointers, so both must live until the task ends.
 */
#include "proxy/https.hpp"

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "tls/cache.hpp"
#include "tls/stream.hpp"
#include "verifier/verifier.hpp"

namespace proxy {

namespace asio = net::asio;
using net::Error;
using net::fail;

namespace {

// One attempt: a tunnel, a failure (with its debug form for the log), a time-out,
// or a TCP failure that ends the whole procedure.
struct Attempt {
  // Failed covers errors after TCP was up, where another TLS setup may help. Fatal means the TCP
  // connect itself failed, which no TLS setup changes.
  enum class Outcome { Ok, Failed, TimedOut, Fatal } outcome;
  std::unique_ptr<net::ByteStream> stream;
  Error error;
  std::string debug;

  static Attempt failed(const ProxyFailure& f) { return {Outcome::Failed, nullptr, Error(f), f.debug()}; }
  static Attempt failed_io(const std::string& text) {
    return {Outcome::Failed, nullptr, Error(text), "IoError(Other, \"" + text + "\")"};
  }
};

bool is_ip_literal(std::string_view name) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec;
}

net::Task<Attempt> tls_and_connect(const HttpsRequest& req, TcpSocket sock, bool standalone, bool accept_invalid) {
  auto name = req.route->host_name();
  // Only the standalone side tests the name beforehand. The second test is what lets IP addresses
  // in, as is_dns_name() refuses them.
  if (standalone && !is_dns_name(name) && !is_ip_literal(name))
    co_return Attempt::failed(ProxyFailure::resolution_failed("invalid dns name"));
  auto config = standalone ? verifier::client_config(accept_invalid) : tls::system_client_config(accept_invalid);
  if (!config) {
    co_return standalone ? Attempt::failed_io(config.error()) : Attempt::failed(ProxyFailure::native_tls(config.error()));
  }
  auto inner = std::make_unique<net::SocketByteStream<TcpSocket>>(std::move(sock));
  auto session = tls::TlsStream::client(config.value(), std::move(inner), name);
  if (!session) {
    co_return standalone ? Attempt::failed_io(session.error()) : Attempt::failed(ProxyFailure::native_tls(session.error()));
  }
  auto shaken = co_await session.value()->handshake();
  if (!shaken) {
    co_return standalone ? Attempt::failed_io(shaken.error()) : Attempt::failed(ProxyFailure::native_tls(shaken.error()));
  }
  auto tunnel = co_await http_connect(std::move(session.value()), *req.route, *req.target);
  if (!tunnel) co_return Attempt::failed(tunnel.error());
  co_return Attempt{Attempt::Outcome::Ok, std::move(tunnel.value()), {}, {}};
}

net::Task<Attempt> attempt(const HttpsRequest& req, std::optional<TcpSocket> given, bool standalone,
                           bool accept_invalid) {
  std::optional<TcpSocket> sock = std::move(given);
  if (!sock) {
    auto fresh = co_await timed_tcp_connect(req.local, req.proxy, req.route->limit_ms());
    if (!fresh) co_return Attempt{Attempt::Outcome::Fatal, nullptr, fresh.take_error(), {}};
    sock.emplace(std::move(fresh.value()));
  }
  // The limit starts anew here, after the TCP connect had its own: with 5000 ms an attempt can
  // take about 10 seconds.
  auto done = co_await net::time_limited(net::deadline_after(req.route->limit_ms()),
                                         tls_and_connect(req, std::move(*sock), standalone, accept_invalid));
  if (!done) co_return Attempt{Attempt::Outcome::TimedOut, nullptr, Error::timed_out(), {}};
  co_return std::move(*done);
}

}  // namespace

bool is_dns_name(std::string_view name) {
  // The length is taken before a trailing dot is cut, so that dot counts towards the 253 bytes.
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  bool all_numeric = true;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_numeric = true;
    for (unsigned char c : label) {
      bool digit = c >= '0' && c <= '9';
      all_numeric = all_numeric && digit;
      if (!digit && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_numeric;  // a last label of digits only would read as an address
}

net::Task<Tunnel> connect_https_proxy(HttpsRequest req, std::optional<TcpSocket> first) {
  const bool invalid_ok = req.accept_invalid.value_or(false);
  // This attempt uses up first, so the later ones open their own connection.
  auto a = co_await attempt(req, std::move(first), true, invalid_ok);
  switch (a.outcome) {
    case Attempt::Outcome::Ok:
      tls::remember_backend(req.cache_url, tls::TlsType::StandaloneTls, invalid_ok);
      co_return std::move(a.stream);
    case Attempt::Outcome::TimedOut:
    case Attempt::Outcome::Fatal:
      co_return fail(a.error);
    case Attempt::Outcome::Failed:
      break;
  }
  // Runs only while accept_invalid is unset. The retry sets it and so cannot come here again,
  // which keeps the recursion one level deep.
  if (!req.accept_invalid) {
    KLOG_WARN(net::log_target::kProxy, "Falling back to {} (accept invalid cert) for HTTPS proxy server.",
              net::tls_label::kStandalone);
    // The copy keeps remembered_standalone and system_accept_invalid, which decide what follows if
    // the retry fails too.
    HttpsRequest again = req;
    again.accept_invalid = true;
    co_return co_await connect_https_proxy(again, std::nullopt);
  }
  // With this flag set there is no system attempt, so the failure is final.
  if (req.remembered_standalone) {
    KLOG_ERROR(net::log_target::kProxy, "Failed to connect to HTTPS proxy server with {}: {}.",
               net::tls_label::kStandalone, a.debug);
    co_return fail(a.error);
  }
  KLOG_WARN(net::log_target::kProxy, "Falling back to {} for HTTPS proxy server.", net::tls_label::kSystem);
  co_return co_await connect_https_proxy_system_tls(req);
}

net::Task<Tunnel> connect_https_proxy_system_tls(HttpsRequest req) {
  const bool invalid_ok = req.system_accept_invalid.value_or(false);
  auto a = co_await attempt(req, std::nullopt, false, invalid_ok);
  // Failed ends it here as well, since no other attempt follows.
  if (a.outcome != Attempt::Outcome::Ok) co_return fail(a.error);
  tls::remember_backend(req.cache_url, tls::TlsType::SystemTls, invalid_ok);
  co_return std::move(a.stream);
}

}  // namespace proxy
