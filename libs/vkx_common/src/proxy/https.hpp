// Tunnels through an HTTPS proxy: TLS to the proxy, then the CONNECT exchange
// inside it, with the fallbacks between the two TLS profiles and, when the user
// allows it, without certificate checks. The winner is remembered per proxy.
#pragma once

#include <memory>
#include <optional>

#include "proxy/connect.hpp"

namespace proxy {

struct HttpsRequest {
  const ProxyRoute* route;
  std::string cache_url;  // "https://" + the route's host and port
  Endpoint proxy;
  Endpoint local;
  const ProxyTarget* target;
  bool remembered_standalone = false;
  std::optional<bool> accept_invalid;         // for standalone attempts
  std::optional<bool> system_accept_invalid;  // for the system attempt
};

using Tunnel = net::Result<std::unique_ptr<net::ByteStream>, net::Error>;

// The first standalone attempt runs over `first` when given.
net::Task<Tunnel> connect_https_proxy(HttpsRequest request, std::optional<TcpSocket> first);
// One system attempt, no fallback.
net::Task<Tunnel> connect_https_proxy_system_tls(HttpsRequest request);

// A valid DNS name (labels of letters, digits, "-" and "_", up to 63 bytes each).
bool is_dns_name(std::string_view name);

}  // namespace proxy
