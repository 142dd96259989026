/*
 * Asks the configuration for a proxy on every call and takes one of two paths that both end in a
 * framed TCP stream. An error on the proxy path is returned as it is, without a direct attempt.
 */
#include "socket_client/open_tcp.hpp"

#include "config/config.hpp"
#include "proxy/route_connect.hpp"

namespace socket_client {

net::Task<net::Result<stream::TransportStream, net::Error>> open_tcp_from_local(
    std::string target, std::optional<stream::Endpoint> local, std::uint64_t limit_ms) {
  using Out = net::Result<stream::TransportStream, net::Error>;
  auto setting = config::Config::get_socks();
  if (!setting) {
    auto direct = co_await stream::FramedTcpStream::connect(std::move(target), local, limit_ms);
    if (!direct) co_return net::fail(direct.take_error());
    co_return Out(stream::TransportStream(std::move(direct.value())));
  }
  // The time limit travels inside the route; proxy::connect takes none.
  auto route = proxy::ProxyRoute::from_setting(*setting, limit_ms);
  if (!route) co_return net::fail(net::Error(route.error()));
  auto conn = co_await proxy::connect(route.value(), target, local);
  if (!conn) co_return net::fail(conn.take_error());
  co_return Out(stream::TransportStream(stream::FramedTcpStream(std::move(conn->stream), conn->local)));
}

}  // namespace socket_client
