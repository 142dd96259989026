/*
 * Opens the way to a proxy in two steps: a TCP connect under a time limit, then the CONNECT
 * exchange over whichever byte stream the caller hands in. The route builds the request, the
 * answer is gathered line by line and given to the head parser, and only code 200 yields a stream.
 * That stream owns the one passed in and first replays the bytes read past the head, so nothing
 * the far end sent early is lost. The exchange sets no time limit of its own; a caller that wants
 * one has to wrap it.
 */
#include "proxy/connect.hpp"

#include <sodium.h>

#include "config/utf8.hpp"
#include "proxy/http_head.hpp"
#include "tcp/socket.hpp"

namespace proxy {

namespace asio = net::asio;
using net::fail;

net::Task<net::Result<TcpSocket, net::Error>> timed_tcp_connect(Endpoint local, Endpoint proxy,
                                                                 std::uint64_t limit_ms) {
  auto sock = tcp::new_socket(co_await asio::this_coro::executor, local);
  if (!sock) co_return fail(net::Error(sock.error()));
  auto done = co_await net::time_limited(net::deadline_after(limit_ms),
                                         sock->async_connect(proxy, asio::as_tuple(asio::use_awaitable)));
  if (!done) co_return fail(net::Error::timed_out());
  if (auto ec = std::get<0>(*done)) co_return fail(net::Error::from_system(net::to_std(ec)));
  boost::system::error_code ignored;
  // A socket that refuses the option is still returned; only the connect result decides.
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(sock.value());
}

net::Task<net::Result<std::unique_ptr<PrefixedStream>, ProxyFailure>> http_connect(
    std::unique_ptr<net::ByteStream> io, const ProxyRoute& route, const ProxyTarget& target) {
  auto [host, port] = target.host_and_port();
  std::string request = route.connect_request(host, port);
  auto sent = co_await write_all(*io, std::span(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                request.size()));
  sodium_memzero(request.data(), request.size());  // it may hold the proxy password
  if (!sent) co_return fail(ProxyFailure::io(sent.error().text));

  // Line by line; the size bound holds inside a line too, so a proxy that never
  // sends "\n" cannot make the answer grow past it.
  net::ByteBuffer buf(kTunnelBuffer);
  std::string answer;
  std::size_t scanned = 0;  // bytes of buf already searched for "\n"
  for (;;) {
    const auto* data = reinterpret_cast<const char*>(buf.data());
    std::string_view pending(data, buf.size());
    auto nl = pending.find('\n', scanned);
    if (nl == std::string_view::npos) {
      // Both parts count: 4000 gathered and 97 pending bytes fail with 4097, while exactly 4096
      // pass.
      if (answer.size() + buf.size() > kMaxAnswerHead)
        co_return fail(ProxyFailure::header_too_long(answer.size() + buf.size()));
      scanned = buf.size();
      buf.reserve(kTunnelBuffer / 2);
      auto w = buf.writable();
      auto n = co_await read_some(*io, w.first(std::min(w.size(), kTunnelBuffer)));
      if (!n) co_return fail(ProxyFailure::io(n.error().text));
      if (*n == 0) co_return fail(ProxyFailure::end_of_file());
      buf.commit(*n);
      continue;
    }
    auto line = pending.substr(0, nl + 1);
    // Checked on whole lines, since a read may end in the middle of a multi-byte character.
    if (!config::utf8::valid(line)) co_return fail(ProxyFailure::io("stream did not contain valid UTF-8"));
    // Copied before the consume below, as line only views the bytes of buf.
    answer += line;
    buf.consume(line.size());
    scanned = 0;
    if (answer.size() > kMaxAnswerHead) co_return fail(ProxyFailure::header_too_long(answer.size()));
    // A proxy that sends nothing but these four bytes gets past here and fails below with
    // no_http_code, because the parser skips leading empty lines.
    if (answer.size() >= 4 && answer.ends_with("\r\n\r\n")) break;
  }

  auto head = parse_response_head(answer);
  if (!head) co_return fail(ProxyFailure::http_parse(head.error()));
  if (!head->code) co_return fail(ProxyFailure::no_http_code());
  if (*head->code != 200) co_return fail(ProxyFailure::http_code(*head->code));
  co_return std::make_unique<PrefixedStream>(std::move(io), std::move(buf));
}

}  // namespace proxy
