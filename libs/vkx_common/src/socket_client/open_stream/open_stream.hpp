// Opening a stream to a target text across the three carriers: a WebRTC data channel
// for a "webrtc://" endpoint, a websocket for a websocket URL (given, or made from
// the endpoint when websockets are allowed), and TCP otherwise, through the
// configured proxy when there is one. It sits above the carriers it chooses between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "stream/transport_stream.hpp"

namespace socket_client {

// The chosen carrier's errors come back unchanged; `limit_ms` goes to its connect.
net::Task<net::Result<stream::TransportStream, net::Error>> open_stream(std::string target, std::uint64_t limit_ms);
net::Task<net::Result<stream::TransportStream, net::Error>> open_stream(std::string_view target,
                                                                        std::uint64_t limit_ms);

}  // namespace socket_client
