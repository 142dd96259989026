// A JSON POST that walks the TLS choices until one works and remembers the winner
// for the TLS URL's host, so that later requests to that host make one attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "net_common/asio.hpp"
#include "tls/cache.hpp"
#include "vkxs_http/http_client.hpp"

namespace common {

// The bounds of every POST below: the time for the whole walk over the TLS choices,
// and the longest (decoded) answer body.
struct PostLimits {
  std::chrono::milliseconds total{std::chrono::seconds(30)};
  std::size_t max_body = 4 << 20;
};
PostLimits post_limits();
// Replaces the bounds for the process (tests that cannot wait for the real ones).
void set_post_limits(PostLimits limits);

// `header` is "" or one header written as its name, ": " and its value; any other
// text adds no header. "Content-Type: application/json" is always sent. With no
// choice given the standalone TLS comes first, then the system TLS; an absent flag
// means strict first, then (only after every strict choice failed) without
// certificate checks. The response of the first attempt that got one, or the error
// of the last attempt (an error that is not the connection's own ends the walk, and
// so does the end of the POST's time).
net::Task<http_client::Result> post_trying_tls_choices(std::string url, std::string tls_url, std::string body,
                                                       std::string header, std::optional<tls::TlsType> tls,
                                                       std::optional<bool> accept_invalid,
                                                       std::optional<bool> first_accept_invalid);

// True when the path of `url` ends with "/api/heartbeat": such requests log their
// failures through a throttle.
bool is_heartbeat_url(const std::string& url);

}  // namespace common
