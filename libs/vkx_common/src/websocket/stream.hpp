// The websocket carrier of the transport stream: one frame per binary message, no
// length header, frames sealed once a session key is installed.
#pragma once

#include <cstdint>
#include <optional>

#include "bytes_codec/framed.hpp"
#include "net_common/asio.hpp"
#include "net_common/deadline.hpp"
#include "rendezvous/envelope.hpp"
#include "stream/transport_stream.hpp"
#include "tcp/frame_cipher.hpp"
#include "websocket/client.hpp"

namespace websocket {

using Endpoint = net::asio::ip::tcp::endpoint;
using bytes_codec::RecvResult;

class WebSocketStream {
 public:
  WebSocketStream(Connection connection, Endpoint peer, Endpoint local, std::uint64_t send_limit_ms)
      : send_timeout_ms(send_limit_ms), connection_(std::move(connection)), peer_addr_(peer), local_addr_(local) {}

  // A frame, nothing at the end of the stream, or an I/O error.
  net::Task<RecvResult> recv();
  // As recv(); nothing also when the limit passes first (the message on its way is
  // kept for the next receive).
  net::Task<RecvResult> recv_timeout(std::uint64_t limit_ms);
  net::Task<std::optional<RecvResult>> recv_until(net::Deadline deadline);

  net::Task<net::Status<net::Error>> send_bytes(Bytes bytes);
  // One binary message within send_timeout_ms (0: no limit). A send that passes its
  // limit may leave half a websocket frame on the wire, so it ends the carrier: later
  // sends fail and receives yield nothing.
  net::Task<net::Status<net::Error>> send_binary(Bytes bytes);
  net::Task<net::Status<net::Error>> send_envelope(rendezvous::RendezvousEnvelope envelope);

  // Memory the connection holds for its buffers (see Connection::held_bytes).
  std::size_t held_bytes() const { return connection_.held_bytes(); }
  const Endpoint& peer_addr() const { return peer_addr_; }
  const Endpoint& local_addr() const { return local_addr_; }

  std::optional<tcp::FrameCipher> cipher;
  std::uint64_t send_timeout_ms = 0;

 private:
  Connection connection_;
  Endpoint peer_addr_;
  Endpoint local_addr_;
  bool ended_ = false;
};

// The stream as the websocket carrier of a TransportStream.
std::unique_ptr<stream::Carrier> into_carrier(WebSocketStream s);

}  // namespace websocket
