/*
 * Moves whole messages over a stream whose carrier is either framed TCP or a Carrier object, with
 * the choice made in each TransportStream call. On TCP, sending seals into the write buffer and
 * receiving opens from the read buffer once a cipher is installed; before that, frames pass as
 * plain bytes. install_key makes that switch for later frames, so both ends have to make it at the
 * same point in the message sequence. The free functions at the end add deadlines.
 */
#include "stream/transport_stream.hpp"

#include <fmt/format.h>

namespace stream {

Task<RecvResult> FramedTcpStream::recv() { co_return take(co_await framed_.ready()); }

// The outer optional is empty when the deadline passed; the inner one is empty when the stream
// ended.
Task<std::optional<RecvResult>> FramedTcpStream::recv_until(net::Deadline deadline) {
  auto r = co_await framed_.ready_until(deadline);
  if (!r) co_return std::nullopt;
  co_return std::optional<RecvResult>(take(std::move(*r)));
}

// Opened (or copied) out of the read buffer in one pass: no intermediate frame copy.
RecvResult FramedTcpStream::take(bytes_codec::Framed::Ready ready) {
  if (!ready) return net::fail(ready.take_error());
  if (!ready.value()) return std::optional<Bytes>();
  std::size_t n = *ready.value();
  auto bytes = framed_.frame(n);
  RecvResult out = std::optional<Bytes>();
  if (cipher) {
    auto plain = cipher->open_copy(bytes);
    if (plain)
      out = std::optional<Bytes>(std::move(plain.value()));
    else
      out = net::fail(plain.take_error());
  } else {
    out = std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
  }
  // Has to come after the bytes are opened or copied, since they are a view into the read buffer.
  // It also runs when opening failed, so the bad frame is not read again.
  framed_.consume(n);
  return out;
}

Task<net::Status<net::Error>> FramedTcpStream::send_bytes(Bytes payload) {
  // Kept in this coroutine until the send completes, because the overload for borrowed bytes needs
  // them alive that long. Passing a span selects that overload.
  Bytes owned = std::move(payload);
  co_return co_await send_bytes(std::span<const std::uint8_t>(owned));
}

Task<net::Status<net::Error>> FramedTcpStream::send_bytes(std::span<const std::uint8_t> payload) {
  if (!cipher) co_return co_await send_frame(payload);
  // Sealed straight into the write buffer: no intermediate copy of the frame.
  std::optional<net::Deadline> deadline;
  // A send_timeout_ms of 0 leaves the deadline empty, so the send has no time limit.
  if (send_timeout_ms) deadline = net::deadline_after(send_timeout_ms);
  auto st = co_await framed_.send_with(
      payload.size() + 16, [&](std::span<std::uint8_t> out) { cipher->seal_into(payload, out); }, deadline);
  if (!st) co_return net::fail(net::Error(st.error()));
  co_return net::Status<net::Error>{};
}

Task<net::Status<net::Error>> FramedTcpStream::send_frame(Bytes payload) {
  Bytes owned = std::move(payload);
  co_return co_await send_frame(std::span<const std::uint8_t>(owned));
}

// Writes the bytes as they are, even when a cipher is installed; sealing happens only in
// send_bytes.
Task<net::Status<net::Error>> FramedTcpStream::send_frame(std::span<const std::uint8_t> payload) {
  std::optional<net::Deadline> deadline;
  if (send_timeout_ms) deadline = net::deadline_after(send_timeout_ms);
  auto st = co_await framed_.send(payload, deadline);
  if (!st) co_return net::fail(net::Error(st.error()));
  co_return net::Status<net::Error>{};
}

Task<net::Status<net::Error>> TransportStream::send_envelope(rendezvous::RendezvousEnvelope envelope) {
  auto bytes = envelope.serialize();
  // An envelope that cannot be serialized is reported before anything is sent.
  if (!bytes) co_return net::fail(bytes.take_error());
  if (Carrier* c = carrier()) co_return co_await c->send_bytes(std::move(bytes.value()));
  co_return co_await std::get<FramedTcpStream>(carrier_).send_bytes(std::move(bytes.value()));
}

Task<RecvResult> TransportStream::recv() {
  // Not a coroutine: it passes on the carrier's own task, so the stream has to outlive that task.
  if (Carrier* c = carrier()) return c->recv();
  return std::get<FramedTcpStream>(carrier_).recv();
}

Task<std::optional<RecvResult>> TransportStream::recv_until(net::Deadline deadline) {
  if (Carrier* c = carrier()) return c->recv_until(deadline);
  return std::get<FramedTcpStream>(carrier_).recv_until(deadline);
}

Task<RecvResult> TransportStream::recv_timeout(std::uint64_t limit_ms) {
  auto r = co_await recv_until(net::deadline_after(limit_ms));
  // A caller that must tell a time-out from the end of the stream uses recv_until instead.
  if (!r) co_return std::optional<Bytes>();
  co_return std::move(*r);
}

// Turns an agreed version into a cipher. Version 0 ignores initiator and the public keys in the
// transcript; version 1 needs both public keys at 32 bytes.
net::Result<tcp::FrameCipher, net::Error> cipher_for(tcp::SecretKey session, bool initiator,
                                                     const tcp::KexTranscript& t) {
  switch (t.version) {
    case 0:
      return tcp::FrameCipher(std::move(session));
    case 1:
      return tcp::FrameCipher::from_exchange(std::move(session), initiator, t);
    default:
      session.wipe();
      return net::fail(net::Error(fmt::format("unsupported key exchange version {}", t.version)));
  }
}

net::Status<net::Error> TransportStream::install_key(tcp::SecretKey session, bool initiator,
                                                     const tcp::KexTranscript& t) {
  if (Carrier* c = carrier()) return c->install_key(std::move(session), initiator, t);
  auto& tcp_stream = std::get<FramedTcpStream>(carrier_);
  // Built before the current cipher is touched, so an unknown version or a bad transcript leaves
  // the stream as it was.
  auto cipher = cipher_for(std::move(session), initiator, t);
  if (!cipher) return net::fail(cipher.take_error());
  // Destroys the old cipher, which wipes its keys. The new one starts with both counters at 0.
  tcp_stream.cipher.reset();
  tcp_stream.cipher.emplace(std::move(cipher.value()));
  return {};
}

Endpoint TransportStream::local_addr() const {
  if (auto* c = std::get_if<std::unique_ptr<Carrier>>(&carrier_)) return (*c)->local_addr();
  return std::get<FramedTcpStream>(carrier_).local_addr();
}

Task<std::optional<RecvResult>> recv_with_deadline(TransportStream& s, net::Deadline deadline) {
  return s.recv_until(deadline);
}

Task<net::Status<net::Error>> send_within(TransportStream& s, rendezvous::RendezvousEnvelope envelope,
                                          std::uint64_t limit_ms) {
  // An empty result means the limit passed first and becomes the time-out error; otherwise the
  // send's own status is returned, success or failure.
  auto done = co_await net::time_limited(net::deadline_after(limit_ms),
                                         s.send_envelope(std::move(envelope)));
  if (!done) co_return net::fail(net::Error::timed_out());
  co_return std::move(*done);
}

Task<net::Status<net::Error>> send_with_deadline(TransportStream& s,
                                                 rendezvous::RendezvousEnvelope envelope) {
  return send_within(s, std::move(envelope), kStepLimitMs);
}

}  // namespace stream
