/*
 * Turns a websocket connection into a stream of frames, which are sealed and opened once `cipher`
 * is set. The timed receives wrap recv() in a deadline, and the sends all end in send_binary(),
 * which applies the send limit. `ended_` is the lasting end mark shared by both directions: a
 * fatal read or a timed-out send sets it, and from then on receives yield nothing. The Carrier at
 * the end puts the stream behind the transport's interface and installs its keys.
 */
#include "websocket/stream.hpp"

#include "log/log.hpp"
#include "net_common/log_targets.hpp"

namespace websocket {

using net::log_target::kWebsocket;

net::Task<RecvResult> WebSocketStream::recv() {
  for (;;) {
    if (ended_) co_return std::optional<Bytes>();
    auto m = co_await connection_.read();
    if (!m) {
      const ClientError& e = m.error();
      // Only an abandoned wait leaves the connection open; its result goes nowhere.
      if (!connection_.closed()) co_return net::fail(net::IoError{net::IoKind::Other, e.text});
      // Set before the error is returned, so a failure is logged and reported once and the next
      // receive sees a plain end.
      ended_ = true;
      if (e.kind == ClientError::Kind::Closed) co_return std::optional<Bytes>();
      KLOG_ERROR(kWebsocket, "{}", e.text);
      co_return net::fail(net::IoError{net::IoKind::Other, "WebSocket protocol error: " + e.text});
    }
    switch (m->kind) {
      case Message::Kind::Close:
        // `ended_` is left alone here: the next read() answers with kind Closed, which sets it
        // above.
        co_return std::optional<Bytes>();
      case Message::Kind::Text:
        // Text never goes through the cipher, so after a key it is refused rather than passed on
        // unopened. The connection stays open, and the next receive goes on with the following
        // message.
        if (cipher)
          co_return net::fail(net::IoError{net::IoKind::InvalidData,
                                           "WebSocket text frame received after encryption was enabled"});
        co_return std::optional<Bytes>(std::move(m->payload));
      case Message::Kind::Binary:
        if (cipher) {
          // Opens the payload in place, so what is moved out below is the plaintext. A failure
          // costs this frame only.
          if (auto opened = cipher->open(m->payload); !opened) co_return net::fail(opened.take_error());
        }
        co_return std::optional<Bytes>(std::move(m->payload));
    }
  }
}

net::Task<std::optional<RecvResult>> WebSocketStream::recv_until(net::Deadline deadline) {
  co_return co_await net::time_limited(deadline, recv());
}

net::Task<RecvResult> WebSocketStream::recv_timeout(std::uint64_t limit_ms) {
  auto r = co_await recv_until(net::deadline_after(limit_ms));
  // A passed limit and the end of the stream look the same to this caller; recv_until() keeps them
  // apart by an empty outer optional.
  if (!r) co_return std::optional<Bytes>();
  co_return std::move(*r);
}

net::Task<net::Status<net::Error>> WebSocketStream::send_bytes(Bytes bytes) {
  // Sealing comes before the timed write, so the send counter has moved on even when the write
  // then fails.
  if (cipher) bytes = cipher->seal(bytes);
  co_return co_await send_binary(std::move(bytes));
}

net::Task<net::Status<net::Error>> WebSocketStream::send_binary(Bytes bytes) {
  net::Status<ClientError> sent;
  if (send_timeout_ms == 0) {
    sent = co_await connection_.write_binary(bytes);
  } else {
    // The write only views `bytes`, which this frame owns until the wait is over.
    auto done = co_await net::time_limited(net::deadline_after(send_timeout_ms), connection_.write_binary(bytes));
    if (!done) {
      connection_.poison();
      ended_ = true;
      co_return net::fail(net::Error::timed_out());
    }
    sent = std::move(*done);
  }
  if (!sent) co_return net::fail(net::Error(sent.error().text));
  co_return net::Status<net::Error>{};
}

net::Task<net::Status<net::Error>> WebSocketStream::send_envelope(rendezvous::RendezvousEnvelope envelope) {
  auto bytes = envelope.serialize();
  if (!bytes) co_return net::fail(bytes.take_error());
  co_return co_await send_bytes(std::move(bytes.value()));
}

namespace {

class Carrier final : public stream::Carrier {
 public:
  explicit Carrier(WebSocketStream s) : s_(std::move(s)) {}
  net::Task<RecvResult> recv() override { return s_.recv(); }
  net::Task<std::optional<RecvResult>> recv_until(net::Deadline deadline) override {
    return s_.recv_until(deadline);
  }
  net::Task<net::Status<net::Error>> send_bytes(Bytes payload) override { return s_.send_bytes(std::move(payload)); }
  // The new cipher is made before the old one is dropped, so a failure leaves the current keys in
  // place.
  net::Status<net::Error> install_key(tcp::SecretKey session, bool initiator,
                                      const tcp::KexTranscript& t) override {
    auto cipher = stream::cipher_for(std::move(session), initiator, t);
    if (!cipher) return net::fail(cipher.take_error());
    s_.cipher.reset();
    s_.cipher.emplace(std::move(cipher.value()));
    return {};
  }
  stream::Endpoint local_addr() const override { return s_.local_addr(); }

 private:
  WebSocketStream s_;  // its keys are wiped as it is dropped
};

}  // namespace

std::unique_ptr<stream::Carrier> into_carrier(WebSocketStream s) { return std::make_unique<Carrier>(std::move(s)); }

}  // namespace websocket
