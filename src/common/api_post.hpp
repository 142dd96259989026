// The daemon's JSON POST to the API server, directly and through the rendezvous
// server, the test whether a URL belongs to the configured private API server, and
// the form of URLs in logs.
#pragma once

#include <cstdint>
#include <string>

#include "net_common/asio.hpp"
#include "net_common/result.hpp"

namespace common {

struct DirectReply {
  std::uint16_t status = 0;
  std::string body;
};

// POST over HTTP with the TLS choices remembered for the request's TLS URL: the proxy
// text when a plain target goes through an HTTPS proxy, else the URL itself. Statuses
// are never errors here.
net::Task<net::Result<DirectReply, std::string>> direct_post(std::string url, std::string body, std::string header);

// The POST through the rendezvous server: the reply's body (ill-formed UTF-8
// replaced), or "TCP proxy error: ..." when the reply carries an error text.
net::Task<net::Result<std::string, std::string>> tunnel_post(std::string url, std::string body, std::string header);

// The answer body of a JSON POST: direct first; for the private API server a failure
// or a 5xx answer is tried again through the rendezvous server (unless
// "allow-websocket" is "Y"), and the built-in "use-raw-tcp-for-api" = "Y" makes the
// rendezvous route the only one. Statuses never reach the caller.
net::Task<net::Result<std::string, std::string>> post_json(std::string url, std::string body, std::string header);

// True when the host of `url` is, in ASCII lower case, the host of the configured
// private API server (from the option snapshot); never for the public server.
bool is_api_server_url(const std::string& url);

// Scheme, "://", host, ":" port when one is written (not the scheme's default) and
// path: never user-info, query or fragment. "<invalid-url>" without a host.
std::string url_for_log(const std::string& url);

}  // namespace common
