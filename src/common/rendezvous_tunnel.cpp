/*
 * Carries one HTTP request to the rendezvous server inside its own message format.
 * tunnel_http_request reduces the URL to path and query, builds the message and runs exchange
 * under a total time limit. exchange opens a TCP stream, secures it with the key from this
 * process's own store, sends one envelope and reads one back. Other callers can get the key from a
 * registered source, which is shared by the process and guarded by a mutex.
 */
#include "common/rendezvous_tunnel.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "net_common/deadline.hpp"
#include "socket_client/address.hpp"
#include "socket_client/open_tcp.hpp"
#include "url/url.hpp"
#include "vkxs_http/log_throttle.hpp"

namespace common {

namespace {

constexpr const char* kTarget = "zidizezaro::common";

// Folds A to Z alone, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using Reply = net::Result<rendezvous::TunneledHttpReply, net::Error>;

// Steps from opening the stream to the reply; the stream closes with the frame.
net::Task<Reply> exchange(std::string target, rendezvous::TunneledHttpRequest request, TunnelLimits limits) {
  auto opened = co_await socket_client::open_tcp_from_local(target, std::nullopt, limits.connect_ms);
  if (!opened) co_return net::fail(opened.error());
  stream::TransportStream s = std::move(*opened);
  // The request is sent after the key exchange has succeeded; a failed exchange ends here, before
  // any of it is written.
  auto secured = co_await secure_rendezvous_stream(s, rendezvous_server_key(), false, limits.kex);
  if (!secured) co_return net::fail(secured.error());
  auto envelope = rendezvous::RendezvousEnvelope::with(std::move(request));
  auto sent = co_await s.send_envelope(std::move(envelope));
  if (!sent) co_return net::fail(sent.error());
  auto got = co_await s.recv();
  if (!got.ok()) co_return net::fail(net::Error(fmt::format("TCP proxy read error: {}", got.error().text)));
  if (!got.value()) co_return net::fail(net::Error("TCP proxy connection closed without response"));
  auto parsed = rendezvous::RendezvousEnvelope::parse(*got.value());
  if (!parsed.ok()) co_return net::fail(net::Error(parsed.error().cause));
  // One message is read and no more, so an envelope of another kind is an error and is not
  // skipped.
  if (const auto* reply = parsed->tunneled_http_reply()) co_return Reply(*reply);
  co_return net::fail(net::Error("Unexpected response from TCP proxy"));
}

}  // namespace

namespace {

std::string key_or_builtin(std::string key) { return key.empty() ? std::string(KORVANE_PUBLIC_RENDEZVOUS_KEY) : key; }

std::mutex key_source_mutex;
// Hands out a reference to the shared source, so callers hold key_source_mutex while they read or
// replace it.
DaemonKeySource& key_source() {
  static DaemonKeySource source;
  return source;
}

}  // namespace

std::string rendezvous_server_key() { return key_or_builtin(config::Config::get_option("key")); }

void set_daemon_key_source(DaemonKeySource source) {
  std::lock_guard lock(key_source_mutex);
  key_source() = std::move(source);
}

net::Task<std::string> rendezvous_server_key(bool local) {
  DaemonKeySource source;
  if (!local) {
    std::lock_guard lock(key_source_mutex);
    // The copy lets the lock go before the co_await below: the coroutine may resume on another
    // thread, and a source replaced meanwhile lives on here until it has answered.
    source = key_source();
  }
  if (!source) co_return rendezvous_server_key();
  co_return key_or_builtin(co_await source());
}

net::Task<net::Status<net::Error>> secure_rendezvous_stream(stream::TransportStream& s, std::string server_key,
                                                            bool log_success, stream::KexLimits limits) {
  auto r = co_await stream::run_key_exchange(s, server_key, limits);
  if (r && log_success) KLOG_INFO(kTarget, "Connection secured");
  co_return r;
}

std::vector<TunnelHeader> tunnel_headers(const std::string& header) {
  std::vector<TunnelHeader> out;
  auto sep = header.find(": ");
  // Accepts exactly one ": ". "X-Id: 7" gives Content-Type and X-Id, while "X-Note: a: b" or a
  // text with no separator gives Content-Type alone.
  if (!header.empty() && sep != std::string::npos && header.find(": ", sep + 2) == std::string::npos) {
    out.push_back({header.substr(0, sep), header.substr(sep + 2)});
    if (ascii_iequals(out.front().name, "content-type")) return out;
  }
  out.insert(out.begin(), TunnelHeader{"Content-Type", "application/json"});
  return out;
}

net::Task<net::Result<rendezvous::TunneledHttpReply, net::Error>> tunnel_http_request(
    std::string method, std::string url, std::vector<TunnelHeader> headers, std::string body, TunnelLimits limits) {
  const std::string target = socket_client::with_default_port(config::Config::get_rendezvous_server(), 21116);
  auto u = url::parse(url);
  if (!u) co_return net::fail(net::Error(std::string(url::error_text(u.error()))));
  std::string path = u->path;
  std::string request_url = u->query ? path + "?" + *u->query : path;

  if (path.ends_with("/api/heartbeat")) {
    // Static, so that all heartbeats of the process share one throttle. Both log branches write
    // the path without the query.
    static vkxs_http::LogThrottle throttle;
    if (auto n = throttle.check())
      KLOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}{}", method, path, target, vkxs_http::repeat_suffix(*n));
  } else {
    KLOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}", method, path, target);
  }

  rendezvous::TunneledHttpRequest request;
  request.set_method(method);
  request.set_url(request_url);
  for (auto& h : headers) {
    auto& out = request.add_header();
    out.set_name(std::move(h.name));
    out.set_value(std::move(h.value));
  }
  request.set_body(std::move(body));
  // The limit spans connecting, key exchange and reply together. An empty outer result means that
  // time ran out, while a failure inside exchange comes back as the inner Reply.
  auto r = co_await net::time_limited(net::deadline_after(limits.total_ms),
                                      exchange(target, std::move(request), limits));
  if (!r) co_return net::fail(net::Error::timed_out());
  co_return std::move(*r);
}

}  // namespace common
