// A TCP connection through the configured proxy to a target text.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "proxy/https.hpp"

namespace proxy {

struct ProxiedConnection {
  std::unique_ptr<net::ByteStream> stream;  // the tunnel
  Endpoint local;  // the local end of the first connection to the proxy
};

// Resolves the proxy, reads the target, connects to the proxy and asks it for the
// tunnel (CONNECT, TLS then CONNECT, or SOCKS5), each step within the route's limit.
net::Task<net::Result<ProxiedConnection, net::Error>> connect(const ProxyRoute& route, std::string_view target,
                                                              std::optional<Endpoint> local,
                                                              const NameLookup& lookup = system_lookup);

}  // namespace proxy
