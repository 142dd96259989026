// What the network layer needs of a WebRTC peer connection to end it. The stack
// adapter's peer connections implement it; tests use in-memory ones.
#pragma once

#include "net_common/asio.hpp"
#include "net_common/error.hpp"

namespace webrtc {

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Closes the connection; may be called from any thread, completes once closed.
  virtual net::Task<net::Status<net::Error>> close() = 0;
};

}  // namespace webrtc
