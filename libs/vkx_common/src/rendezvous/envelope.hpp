// The envelope of every rendezvous message: a one-of of 24 payload kinds, each a
// length-delimited field numbered 6 to 29, plus the unrecognised fields as read.
#pragma once

#include <memory>
#include <span>

#include "net_common/byte_buffer.hpp"
#include "net_common/error.hpp"
#include "rendezvous/messages.hpp"

namespace rendezvous {

namespace kind {
// Stands for an empty envelope, since 0 is not a valid protobuf field number.
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kServerListUpdate = 14;
inline constexpr std::uint32_t kNatProbeRequest = 20;
inline constexpr std::uint32_t kNatProbeResponse = 21;
inline constexpr std::uint32_t kKexMessage = 25;
inline constexpr std::uint32_t kTunneledHttpRequest = 27;
inline constexpr std::uint32_t kTunneledHttpReply = 28;
}  // namespace kind

class RendezvousEnvelope : public pb::Message {
 public:
  RendezvousEnvelope() : pb::Message(descriptor()) {}
  static const pb::MessageDesc& descriptor();

  // Moves the payload to the heap and hands it to set_payload. The field number must match a table
  // row for M: with(14, KexMessage) throws std::invalid_argument, because row 14 expects
  // ServerListUpdate.
  template <class M>
  static RendezvousEnvelope with(std::uint32_t field, M payload) {
    RendezvousEnvelope e;
    e.set_payload(field, std::make_unique<M>(std::move(payload)));
    return e;
  }
  static RendezvousEnvelope with(KexMessage m) { return with(kind::kKexMessage, std::move(m)); }
  static RendezvousEnvelope with(NatProbeRequest m) { return with(kind::kNatProbeRequest, std::move(m)); }
  static RendezvousEnvelope with(NatProbeResponse m) { return with(kind::kNatProbeResponse, std::move(m)); }
  static RendezvousEnvelope with(TunneledHttpRequest m) { return with(kind::kTunneledHttpRequest, std::move(m)); }
  static RendezvousEnvelope with(TunneledHttpReply m) { return with(kind::kTunneledHttpReply, std::move(m)); }

  static net::Result<RendezvousEnvelope, pb::ParseError> parse(std::span<const std::uint8_t> frame);
  // Not const, because sizing stores a cached size in each nested message.
  net::Result<net::Bytes, net::Error> serialize() { return pb::Message::serialize(); }

  // The payload kind: its field number, 0 when empty.
  std::uint32_t kind() const { return oneof_case(); }
  // The kind() test is needed: get_sub(0) would throw, as no row has number 0. The envelope keeps
  // ownership of the result.
  const pb::Message* payload() const { return kind() ? get_sub(kind()) : nullptr; }
  // Replaces a payload of another kind. A null pointer clears only the given field, so a payload
  // held under a different number stays.
  void set_payload(std::uint32_t field, std::unique_ptr<pb::Message> m) { set_sub(field, std::move(m)); }
  // Passes ownership to the caller and leaves kind() at 0; unrecognised fields stay in the
  // envelope.
  std::unique_ptr<pb::Message> take_payload() { return kind() ? release_sub(kind()) : nullptr; }

  const KexMessage* kex_message() const { return typed<KexMessage>(kind::kKexMessage); }
  const NatProbeRequest* nat_probe_request() const { return typed<NatProbeRequest>(kind::kNatProbeRequest); }
  const NatProbeResponse* nat_probe_response() const { return typed<NatProbeResponse>(kind::kNatProbeResponse); }
  const TunneledHttpRequest* tunneled_http_request() const { return typed<TunneledHttpRequest>(kind::kTunneledHttpRequest); }
  const TunneledHttpReply* tunneled_http_reply() const { return typed<TunneledHttpReply>(kind::kTunneledHttpReply); }

 private:
  // Returns null unless the held kind is exactly this field. M must be the class named in the
  // table row for the field, which set_sub and the parser both enforce for the stored message.
  template <class M>
  const M* typed(std::uint32_t field) const { return kind() == field ? sub_as<M>(field) : nullptr; }
};

}  // namespace rendezvous
