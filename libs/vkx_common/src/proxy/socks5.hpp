// The SOCKS5 client handshake (RFC 1928, user name and password by RFC 1929).
// Name targets are sent as domain names and resolved by the proxy.
#pragma once

#include <memory>
#include <optional>

#include "net_common/byte_stream.hpp"
#include "proxy/proxy.hpp"

namespace proxy {

// On success the stream carries the tunnel; failures carry the client's texts
// ("Invalid response version", "Host unreachable", ...).
net::Task<net::Result<std::unique_ptr<net::ByteStream>, net::Error>> socks5_connect(
    std::unique_ptr<net::ByteStream> io, const ProxyTarget& target, const std::optional<Credentials>& auth);

}  // namespace proxy
