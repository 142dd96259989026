/*
 * Opens a tunnel to a target text through the configured proxy. One coroutine resolves the proxy,
 * parses the target and makes the TCP connection, then branches on the route's kind to the
 * handshake for http, https or socks5. Failures from each stage end up as one net::Error, and
 * success pairs the tunnel stream with the local endpoint.
 */
#include "proxy/route_connect.hpp"

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "proxy/socks5.hpp"
#include "tls/cache.hpp"

// GCC 12 reports Asio's coroutine frame allocator as mismatched for some frames
// (a known false positive of its coroutine lowering).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace proxy {

namespace asio = net::asio;
using net::Error;
using net::fail;

// The coroutine keeps references to `route` and `lookup` and a view of the target, so they must
// outlive the task. A defaulted `lookup` is a temporary, so await the call in the same expression.
net::Task<net::Result<ProxiedConnection, net::Error>> connect(const ProxyRoute& route, std::string_view target_text,
                                                              std::optional<Endpoint> local,
                                                              const NameLookup& lookup) {
  using Out = net::Result<ProxiedConnection, net::Error>;
  KLOG_TRACE(net::log_target::kProxy, "Connect to proxy server");
  KLOG_TRACE(net::log_target::kProxy, "Resolving socket address");
  auto proxy_addr = route.resolve_address(lookup);
  if (!proxy_addr) co_return fail(Error(proxy_addr.error()));
  // Parsed before a socket is opened, so a malformed target costs no connection.
  auto target = ProxyTarget::from_text(target_text);
  if (!target) co_return fail(Error(ProxyFailure::target_parse(target.error())));
  // Without a given local endpoint, bind to the unspecified address of the proxy's own family;
  // port 0 lets the system pick one.
  Endpoint from = local ? *local
                        : Endpoint(proxy_addr->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                 : asio::ip::address(asio::ip::address_v6::any()),
                                   0);
  auto sock = co_await timed_tcp_connect(from, *proxy_addr, route.limit_ms());
  if (!sock) co_return fail(sock.take_error());
  boost::system::error_code ec;
  // Read now, because the socket is moved away in the branches below.
  Endpoint here = sock->local_endpoint(ec);
  if (ec) co_return fail(Error::from_system(net::to_std(ec)));
  // A lambda, so the handshake's limit starts when the handshake does and not before the TCP
  // connect.
  const auto deadline = [&] { return net::deadline_after(route.limit_ms()); };

  switch (route.kind()) {
    case ProxyRoute::Kind::Http: {
      KLOG_TRACE(net::log_target::kProxy, "Connect to remote http proxy server: {}", endpoint_text(*proxy_addr));
      auto io = std::make_unique<net::SocketByteStream<TcpSocket>>(std::move(sock.value()));
      // Two layers of result: an empty outer one means the deadline passed, an inner failure is
      // http_connect's own.
      auto t = co_await net::time_limited(deadline(), http_connect(std::move(io), route, target.value()));
      if (!t) co_return fail(Error::timed_out());
      if (!t->ok()) co_return fail(Error(t->error()));
      co_return Out(ProxiedConnection{std::move(t->value()), here});
    }
    case ProxyRoute::Kind::Https: {
      KLOG_TRACE(net::log_target::kProxy, "Connect to remote https proxy server: {}", endpoint_text(*proxy_addr));
      HttpsRequest req{&route, "https://" + route.host_and_port(), *proxy_addr, from, &target.value()};
      auto backend = tls::cached_backend_for(req.cache_url);
      auto invalid = tls::cached_accept_invalid_for(req.cache_url);
      req.accept_invalid = req.system_accept_invalid = invalid;
      // Whatever is neither Plain nor SystemTls takes the last branch, so this flag tells
      // connect_https_proxy whether StandaloneTls really came from the cache.
      req.remembered_standalone = backend == tls::TlsType::StandaloneTls;
      Tunnel t = fail(Error());
      if (backend == tls::TlsType::Plain) {
        co_return fail(Error("Unreachable, TlsType::Plain in HTTPS proxy"));
      } else if (backend == tls::TlsType::SystemTls) {
        // The connection made above stays open, unused, until this call ends.
        t = co_await connect_https_proxy_system_tls(req);
      } else {
        t = co_await connect_https_proxy(req, std::move(sock.value()));
      }
      if (!t) co_return fail(t.take_error());
      co_return Out(ProxiedConnection{std::move(t.value()), here});
    }
    case ProxyRoute::Kind::Socks5: {
      KLOG_TRACE(net::log_target::kProxy, "Connect to remote socket5 proxy server: {}", endpoint_text(*proxy_addr));
      auto io = std::make_unique<net::SocketByteStream<TcpSocket>>(std::move(sock.value()));
      auto t = co_await net::time_limited(deadline(), socks5_connect(std::move(io), target.value(), route.auth()));
      if (!t) co_return fail(Error::timed_out());
      // socks5_connect already fails with a net::Error, so it is passed on without the conversion
      // the Http case needs.
      if (!t->ok()) co_return fail(t->take_error());
      co_return Out(ProxiedConnection{std::move(t->value()), here});
    }
  }
  co_return fail(Error("unknown proxy kind"));
}

}  // namespace proxy
