// FramedTcpStream::connect: resolve, then try each address within the limit.
#include <fmt/format.h>

#include <charconv>

#include "net_common/byte_stream.hpp"
#include "net_common/deadline.hpp"
#include "stream/transport_stream.hpp"
#include "tcp/socket.hpp"

namespace stream {

namespace asio = net::asio;
using net::Error;
using net::Result;

namespace {

// Accepts only "v4:port" or "[v6]:port" with a numeric address. A nullopt means "not a literal"
// rather than an error, so resolve_address still gets to treat the text as a name.
std::optional<Endpoint> literal_endpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    // A second colon outside brackets means a bare IPv6 address, where the port's start is
    // ambiguous.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // Brackets and address family must agree: a bracketed IPv4 address is turned down here, and an
  // unbracketed IPv6 one on the next check.
  if (!text.empty() && text[0] == '[' && !addr.is_v6()) return std::nullopt;
  if (text[0] != '[' && !addr.is_v4()) return std::nullopt;
  std::uint16_t p = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The 16-bit target makes "65536" an overflow error, and the end-pointer test rejects trailing
  // text such as "80x".
  if (err != std::errc() || ptr != port.data() + port.size() || port.empty()) return std::nullopt;
  return Endpoint(addr, p);
}

}  // namespace

Task<Result<std::vector<Endpoint>, Error>> resolve_address(std::string remote) {
  using Out = Result<std::vector<Endpoint>, Error>;
  if (auto ep = literal_endpoint(remote)) co_return Out(std::vector<Endpoint>{*ep});
  // The last colon splits the text, so an unbracketed "::1:80" that failed as a literal becomes
  // host "::1" and port "80".
  auto colon = remote.rfind(':');
  if (colon == std::string::npos) co_return net::fail(Error("invalid socket address"));
  std::string host = remote.substr(0, colon);
  std::string port = remote.substr(colon + 1);
  std::uint16_t p = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (err != std::errc() || ptr != port.data() + port.size() || port.empty())
    co_return net::fail(Error("invalid port value"));
  // The lookup wants the bare host: "[localhost]:80" is not a literal but reaches the resolver as
  // "localhost".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Asio runs the system lookup on its own thread, so the runtime is not blocked.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port is already known to be digits, so no service name lookup is needed. as_tuple delivers
  // a failed lookup in ec instead of throwing.
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return net::fail(Error::from_system(net::to_std(ec)));
  std::vector<Endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return Out(std::move(out));
}

Task<Result<FramedTcpStream, Error>> FramedTcpStream::connect(std::string remote,
                                                              std::optional<Endpoint> local,
                                                              std::uint64_t limit_ms) {
  // The temporary Resolver is passed by reference; it lives until this co_await finishes, which
  // covers the whole inner coroutine.
  co_return co_await connect(std::move(remote), local, limit_ms, Resolver(resolve_address));
}

Task<Result<FramedTcpStream, Error>> FramedTcpStream::connect(std::string remote,
                                                              std::optional<Endpoint> local,
                                                              std::uint64_t limit_ms,
                                                              const Resolver& resolve) {
  auto addrs = co_await resolve(remote);
  if (!addrs) co_return net::fail(addrs.take_error());
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs.value()) {
    // Without a given local address, bind to the wildcard of the target's own family, since an
    // IPv4 socket cannot connect to an IPv6 address. Port 0 lets the system choose.
    Endpoint from = local ? *local
                          : Endpoint(addr.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                            : asio::ip::address(asio::ip::address_v6::any()),
                                     0);
    auto sock = tcp::new_socket(ex, from);
    if (!sock) continue;
    // The deadline is made anew for each address, so two silent addresses at 300 ms take about 600
    // ms. The lookup above is not counted in it.
    auto done = co_await net::time_limited(
        net::deadline_after(limit_ms),
        sock->async_connect(addr, asio::as_tuple(asio::use_awaitable)));
    // An empty result means time ran out; otherwise element 0 is the connect's own error code.
    // Both move on to the next address.
    if (!done || std::get<0>(*done)) continue;
    boost::system::error_code ec;
    sock->set_option(asio::ip::tcp::no_delay(true), ec);
    // Read after connecting, so the wildcard and port 0 have become the real address and port. A
    // failure here ends the call instead of trying further addresses.
    Endpoint here = sock->local_endpoint(ec);
    if (ec) co_return net::fail(Error::from_system(net::to_std(ec)));
    auto io = std::make_unique<net::SocketByteStream<asio::ip::tcp::socket>>(std::move(sock.value()));
    co_return FramedTcpStream(std::move(io), here);
  }
  // Also reached when the resolver returned an empty list. The errors of single addresses are not
  // kept.
  co_return net::fail(Error("Failed to connect to " + remote));
}

}  // namespace stream
