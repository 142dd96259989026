/*
 * Sends JSON POSTs to the API server by two routes and picks between them. The entry is post_json:
 * it tries direct_post and, for the private API server, turns to tunnel_post when the direct try
 * fails or answers 5xx. Whether that second route is open depends on is_api_server_url, which
 * reads the option snapshot. Fallback log lines are built with url_for_log and debug_result, and
 * warn_fallback thins them out for heartbeats.
 */
#include "common/api_post.hpp"

#include <fmt/format.h>

#include "common/api_server.hpp"
#include "common/rendezvous_tunnel.hpp"
#include "common/tls_choices.hpp"
#include "common/url_host.hpp"
#include "config/config.hpp"
#include "tls/cache.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"
#include "vkxs_http/log_throttle.hpp"

namespace common {

namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

constexpr const char* kTarget = "zidizezaro::common";

// A result as debugging output writes it: Ok(status) or Err("text").
std::string debug_result(const net::Result<DirectReply, std::string>& r) {
  // Only the status is written, so a 503 reads Ok(503) and its body stays out of the log.
  if (r) return fmt::format("Ok({})", r->status);
  std::string out = "Err(\"";
  for (unsigned char c : r.error()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// Heartbeats write each fallback line at most once per window, with the count.
template <class... Args>
void warn_fallback(bool heartbeat, vkxs_http::LogThrottle& throttle, fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  // Other requests bypass the throttle, so they neither lose a line nor use up the heartbeats'
  // window.
  if (!heartbeat) {
    KLOG_WARN(kTarget, "{}", line);
  } else if (auto n = throttle.check()) {
    KLOG_WARN(kTarget, "{}{}", line, vkxs_http::repeat_suffix(*n));
  }
}

}  // namespace

net::Task<net::Result<std::string, std::string>> tunnel_post(std::string url, std::string body, std::string header) {
  auto headers = tunnel_headers(header);
  std::string method = "POST";
  auto reply = co_await tunnel_http_request(method, std::move(url), std::move(headers), std::move(body));
  if (!reply) co_return net::fail(reply.error().text());
  // A reply can arrive and still report a failure; its error text alone decides that here.
  if (!reply->error().empty()) co_return net::fail(fmt::format("TCP proxy error: {}", reply->error()));
  co_return text::utf8::lossy(reply->body());
}

net::Task<net::Result<std::string, std::string>> post_json(std::string url, std::string body, std::string header) {
  const bool websocket = config::Config::get_option("allow-websocket") == "Y";
  const bool api_server = is_api_server_url(url);
  if (builtin_option("use-raw-tcp-for-api") == "Y" && !websocket && api_server)
    co_return co_await tunnel_post(std::move(url), std::move(body), std::move(header));

  // Passes copies, because the fallback below may need all three again.
  auto r = co_await direct_post(url, body, header);
  // A 404 also ends here: its body is returned as a success and the tunnel is not tried.
  if (r && r->status < 500) co_return std::move(r->body);
  if (websocket || !api_server) {
    if (r) co_return std::move(r->body);
    co_return net::fail(r.error());
  }

  const bool heartbeat = [&] {
    auto u = url::parse(url);
    return u && u->path.ends_with("/api/heartbeat");
  }();
  // Shared by all calls in the process, one for each message, so that neither line uses up the
  // other's window.
  static vkxs_http::LogThrottle fallback_throttle, failed_throttle;
  warn_fallback(heartbeat, fallback_throttle, "HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback",
                "POST", url_for_log(url), debug_result(r));
  auto t = co_await tunnel_post(url, std::move(body), std::move(header));
  if (t) co_return std::move(*t);
  warn_fallback(heartbeat, failed_throttle, "TCP proxy fallback also failed: {}", t.error());
  // When both routes fail the direct outcome wins: a 5xx body is still returned as a success, and
  // the tunnel's error is only logged.
  if (r) co_return std::move(r->body);
  co_return net::fail(r.error());
}

net::Task<net::Result<DirectReply, std::string>> direct_post(std::string url, std::string body, std::string header) {
  auto socks = config::Config::get_socks();
  bool plain_target = url.starts_with("ws://") || url.starts_with("http://");
  std::string tls_url = plain_target && socks && socks->proxy.starts_with("https://") ? socks->proxy : url;
  auto tls = tls::cached_backend_for(tls_url);
  auto accept_invalid = tls::cached_accept_invalid_for(tls_url);
  auto r = co_await post_trying_tls_choices(url, tls_url, std::move(body), std::move(header), tls, accept_invalid,
                                            accept_invalid);
  if (!r) co_return net::fail(r.error().text());
  co_return DirectReply{r->status, std::move(r->body)};
}

bool is_api_server_url(const std::string& url) {
  auto api = api_server_url(ui_interface::cached_option("api-server"),
                            ui_interface::cached_option("custom-rendezvous-server"));
  if (api.empty() || is_maker_public_server(api)) return false;
  auto a = url_host(url), b = url_host(api);
  if (!a || !b || a->empty() || b->empty()) return false;
  return ascii_lower(*a) == ascii_lower(*b);
}

std::string url_for_log(const std::string& url) {
  auto u = url::parse(url);
  if (!u || !u->host || u->host->empty()) return "<invalid-url>";
  std::string out = u->scheme + "://" + *u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  return out + u->path;
}

}  // namespace common
