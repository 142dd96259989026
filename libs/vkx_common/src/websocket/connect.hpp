// Opening the websocket carrier: TCP straight to the URL's host, TLS for wss:// with
// the TLS choice remembered for the host (or the standalone profile first), the
// opening handshake, and the fallbacks between profiles and certificate policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "tls/cache.hpp"
#include "websocket/stream.hpp"

namespace websocket {

struct AttemptParameters {
  const std::string* url;
  std::uint64_t timeout_ms = 0;
  tls::TlsType choice = tls::TlsType::StandaloneTls;
  std::optional<bool> accept_invalid;
  std::optional<bool> initial_accept_invalid;
  bool choice_from_cache = false;
};

// An open connection with the addresses of the TCP socket under it.
struct Opened {
  Connection connection;
  Endpoint peer;
  Endpoint local;
};

net::Task<net::Result<WebSocketStream, net::Error>> connect(std::string url, std::uint64_t timeout_ms);

// One attempt; on a failure that has a fallback it runs the next attempt and returns
// that one's result.
net::Task<net::Result<Opened, net::Error>> connect_attempt(AttemptParameters parameters);

}  // namespace websocket
