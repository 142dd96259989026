/*
 * Picks the carrier from the target's text, trying the WebRTC prefix first, then a websocket URL,
 * and leaving TCP for the rest. A carrier that fails ends the call with its error; no other
 * carrier is tried. Each successful connect is wrapped so the caller gets the same TransportStream
 * type.
 */
#include "socket_client/open_stream/open_stream.hpp"

#include "socket_client/address.hpp"
#include "socket_client/open_tcp.hpp"
#include "websocket/connect.hpp"
#include "webrtc/endpoint.hpp"
#include "webrtc_stack/session.hpp"

namespace socket_client {

namespace {
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
}  // namespace

net::Task<net::Result<stream::TransportStream, net::Error>> open_stream(std::string target, std::uint64_t limit_ms) {
  using Out = net::Result<stream::TransportStream, net::Error>;
  if (starts_with(target, webrtc::kEndpointPrefix)) {
    auto s = co_await webrtc::connect(target, limit_ms, false);
    if (!s) co_return net::fail(s.take_error());
    co_return Out(stream::TransportStream(webrtc::into_carrier(std::move(s.value()))));
  }
  std::string url = websocket_url_for(target);
  // An endpoint that comes back unchanged, such as "H:21116" with websockets not allowed, falls
  // through to TCP.
  if (starts_with(url, "ws://") || starts_with(url, "wss://")) {
    auto s = co_await websocket::connect(std::move(url), limit_ms);
    if (!s) co_return net::fail(s.take_error());
    co_return Out(stream::TransportStream(websocket::into_carrier(std::move(s.value()))));
  }
  co_return co_await open_tcp_from_local(std::move(target), std::nullopt, limit_ms);
}

net::Task<net::Result<stream::TransportStream, net::Error>> open_stream(std::string_view target,
                                                                        std::uint64_t limit_ms) {
  // This overload is no coroutine, so the copy is made before it returns and the caller's text
  // need not outlive the task.
  return open_stream(std::string(target), limit_ms);
}

}  // namespace socket_client
