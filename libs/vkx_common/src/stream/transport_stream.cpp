#include "stream/transport_stream.hpp"

#include <fmt/format.h>

namespace stream {

Task<RecvResult> FramedTcpStream::recv() {
  auto r = co_await framed_.next();
  if (r.ok() && r.value() && cipher) {
    auto st = cipher->open(*r.value());
    if (!st) co_return net::fail(st.take_error());
  }
  co_return r;
}

Task<std::optional<RecvResult>> FramedTcpStream::recv_until(net::Deadline deadline) {
  auto r = co_await framed_.next_until(deadline);
  if (r && r->ok() && r->value() && cipher) {
    auto st = cipher->open(*r->value());
    if (!st) co_return std::optional<RecvResult>(net::fail(st.take_error()));
  }
  co_return r;
}

Task<net::Status<net::Error>> FramedTcpStream::send_bytes(Bytes payload) {
  if (!cipher) co_return co_await send_frame(std::move(payload));
  // Sealed straight into the write buffer: no intermediate copy of the frame.
  Bytes owned = std::move(payload);
  std::optional<net::Deadline> deadline;
  if (send_timeout_ms) deadline = net::deadline_after(send_timeout_ms);
  auto st = co_await framed_.send_with(
      owned.size() + 16, [&](std::span<std::uint8_t> out) { cipher->seal_into(owned, out); }, deadline);
  if (!st) co_return net::fail(net::Error(st.error()));
  co_return net::Status<net::Error>{};
}

Task<net::Status<net::Error>> FramedTcpStream::send_frame(Bytes payload) {
  std::optional<net::Deadline> deadline;
  if (send_timeout_ms) deadline = net::deadline_after(send_timeout_ms);
  Bytes owned = std::move(payload);
  auto st = co_await framed_.send(owned, deadline);
  if (!st) co_return net::fail(net::Error(st.error()));
  co_return net::Status<net::Error>{};
}

Task<net::Status<net::Error>> TransportStream::send_envelope(rendezvous::RendezvousEnvelope envelope) {
  auto bytes = envelope.serialize();
  if (!bytes) co_return net::fail(bytes.take_error());
  co_return co_await std::get<FramedTcpStream>(carrier_).send_bytes(std::move(bytes.value()));
}

Task<RecvResult> TransportStream::recv() { return std::get<FramedTcpStream>(carrier_).recv(); }

Task<std::optional<RecvResult>> TransportStream::recv_until(net::Deadline deadline) {
  return std::get<FramedTcpStream>(carrier_).recv_until(deadline);
}

Task<RecvResult> TransportStream::recv_timeout(std::uint64_t limit_ms) {
  auto r = co_await recv_until(net::deadline_after(limit_ms));
  if (!r) co_return std::optional<Bytes>();
  co_return std::move(*r);
}

net::Status<net::Error> TransportStream::install_key(tcp::SecretKey session, bool initiator,
                                                     const tcp::KexTranscript& t) {
  auto& tcp_stream = std::get<FramedTcpStream>(carrier_);
  switch (t.version) {
    case 0:
      tcp_stream.cipher.reset();
      tcp_stream.cipher.emplace(std::move(session));
      return {};
    case 1: {
      auto c = tcp::FrameCipher::from_exchange(std::move(session), initiator, t);
      if (!c) return net::fail(c.take_error());
      tcp_stream.cipher.reset();
      tcp_stream.cipher.emplace(std::move(c.value()));
      return {};
    }
    default:
      session.wipe();
      return net::fail(net::Error(fmt::format("unsupported key exchange version {}", t.version)));
  }
}

Endpoint TransportStream::local_addr() const { return std::get<FramedTcpStream>(carrier_).local_addr(); }

Task<std::optional<RecvResult>> recv_with_deadline(TransportStream& s, net::Deadline deadline) {
  return s.recv_until(deadline);
}

Task<net::Status<net::Error>> send_within(TransportStream& s, rendezvous::RendezvousEnvelope envelope,
                                          std::uint64_t limit_ms) {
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
