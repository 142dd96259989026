// A TCP-kind stream to a target text, directly or through the configured proxy.
#pragma once

#include <optional>
#include <string>

#include "stream/transport_stream.hpp"

namespace socket_client {

// Without a proxy setting: FramedTcpStream::connect. With one: the proxied connect,
// and a framed stream over its tunnel with the local end of the proxy connection.
net::Task<net::Result<stream::TransportStream, net::Error>> open_tcp_from_local(
    std::string target, std::optional<stream::Endpoint> local, std::uint64_t limit_ms);

}  // namespace socket_client
