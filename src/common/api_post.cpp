#include "common/api_post.hpp"

#include "common/api_server.hpp"
#include "common/tls_choices.hpp"
#include "common/url_host.hpp"
#include "config/config.hpp"
#include "tls/cache.hpp"
#include "url/url.hpp"

namespace common {

namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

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
