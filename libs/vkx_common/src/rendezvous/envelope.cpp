/*
 * Describes the envelope's payload kinds as rows of one field table and parses a frame against it.
 * Each row ties a field number to the descriptor of its message class and marks it as part of the
 * one-of, so at most one payload is held. A frame goes through the generic parser of the base
 * class, which looks up these rows.
 */
#include "rendezvous/envelope.hpp"

namespace rendezvous {

namespace {
using T = pb::Type;
template <class M>
const pb::MessageDesc* sub() {
  return &M::descriptor();
}
}  // namespace

const pb::MessageDesc& RendezvousEnvelope::descriptor() {
  // Numbers 17 and 26 share SingleStringMessage, so the payload's class alone doesn't tell the
  // kind; the field number does.
  static const pb::FieldDesc fields[] = {
      {6, T::Message, &sub<RendezvousKind06>, true},   {7, T::Message, &sub<RendezvousKind07>, true},
      {8, T::Message, &sub<RendezvousKind08>, true},   {9, T::Message, &sub<RendezvousKind09>, true},
      {10, T::Message, &sub<RendezvousKind10>, true},  {11, T::Message, &sub<RendezvousKind11>, true},
      {12, T::Message, &sub<RendezvousKind12>, true},  {13, T::Message, &sub<RendezvousKind13>, true},
      {14, T::Message, &sub<ServerListUpdate>, true},  {15, T::Message, &sub<RendezvousKind15>, true},
      {16, T::Message, &sub<RendezvousKind16>, true},  {17, T::Message, &sub<SingleStringMessage>, true},
      {18, T::Message, &sub<RendezvousKind18>, true},  {19, T::Message, &sub<RendezvousKind19>, true},
      {20, T::Message, &sub<NatProbeRequest>, true},   {21, T::Message, &sub<NatProbeResponse>, true},
      {22, T::Message, &sub<RendezvousKind22>, true},  {23, T::Message, &sub<RendezvousKind23>, true},
      {24, T::Message, &sub<RendezvousKind24>, true},  {25, T::Message, &sub<KexMessage>, true},
      {26, T::Message, &sub<SingleStringMessage>, true}, {27, T::Message, &sub<TunneledHttpRequest>, true},
      {28, T::Message, &sub<TunneledHttpReply>, true}, {29, T::Message, &sub<RendezvousKind29>, true},
  };
  static const pb::MessageDesc desc{"RendezvousEnvelope", fields,
                                    []() -> pb::Message* { return new RendezvousEnvelope; }};
  return desc;
}

net::Result<RendezvousEnvelope, pb::ParseError> RendezvousEnvelope::parse(
    std::span<const std::uint8_t> frame) {
  RendezvousEnvelope e;
  pb::ParseError err;
  // The qualified call is needed because the static parse hides the base one. An empty frame
  // succeeds with kind() 0.
  if (!e.pb::Message::parse(frame, &err)) return net::fail(std::move(err));
  return e;
}

}  // namespace rendezvous
