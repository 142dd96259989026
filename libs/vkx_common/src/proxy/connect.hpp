// The shared steps of a proxied connect: the timed TCP connect to the proxy and
// the HTTP CONNECT exchange over any byte stream (TCP, or TLS to the proxy).
#pragma once

#include <memory>

#include "net_common/byte_stream.hpp"
#include "net_common/deadline.hpp"
#include "proxy/io.hpp"
#include "proxy/proxy.hpp"

namespace proxy {

using TcpSocket = net::asio::ip::tcp::socket;

// The answer may not grow beyond this many bytes, counted while it is read.
inline constexpr std::size_t kMaxAnswerHead = 4096;
inline constexpr std::size_t kTunnelBuffer = 8192;

// A socket bound to `local`, connected to `proxy` within the limit, TCP_NODELAY on.
net::Task<net::Result<TcpSocket, net::Error>> timed_tcp_connect(Endpoint local, Endpoint proxy,
                                                                 std::uint64_t limit_ms);

// Sends the CONNECT request for `target` and reads the answer head. On success the
// stream reads first whatever the proxy sent after the head.
net::Task<net::Result<std::unique_ptr<PrefixedStream>, ProxyFailure>> http_connect(
    std::unique_ptr<net::ByteStream> io, const ProxyRoute& route, const ProxyTarget& target);

}  // namespace proxy
