/*
 * Defines the field table and factory of each rendezvous message, one macro line per class. The
 * generic code in pb::Message reads these tables to parse, size and write, so a message needs no
 * code of its own here. A row gives the field number, the type, and where needed the nested
 * descriptor and the one-of flag. Accessors in the class use the same numbers, so both must change
 * together.
 */
#include "rendezvous/messages.hpp"

namespace rendezvous {

namespace {
using T = pb::Type;
// Passed as a function pointer, so a nested descriptor is looked up on use and not while the outer
// table is being built.
template <class M>
const pb::MessageDesc* sub() {
  return &M::descriptor();
}
constexpr T S = T::String, B = T::Bytes, I = T::Int32, U = T::Uint32, L = T::Int64, O = T::Bool;
}  // namespace

// The statics give each class a single descriptor address, which pb::Message compares to check
// message types. The factory lambda runs only later, so the constructor's call to descriptor()
// doesn't re-enter this initialisation.
#define KV_PB_DESCRIBE(Name, ...)                                              \
  const pb::MessageDesc& Name::descriptor() {                                  \
    static const pb::FieldDesc fields[] = {__VA_ARGS__};                       \
    static const pb::MessageDesc desc{#Name, fields,                           \
                                      []() -> pb::Message* { return new Name; }}; \
    return desc;                                                               \
  }

// Row order is also the write order for fields outside a one-of. Numbers left out, such as 1 in
// RendezvousKind07, are kept as unknown fields when read.
KV_PB_DESCRIBE(SingleStringMessage, {1, S})
KV_PB_DESCRIBE(SingleInt64Message, {1, L})
KV_PB_DESCRIBE(NatProbeRequest, {1, I})
KV_PB_DESCRIBE(ServerListUpdate, {1, I}, {2, T::RepeatedString})
KV_PB_DESCRIBE(NatProbeResponse, {1, I}, {2, T::Message, &sub<ServerListUpdate>})
KV_PB_DESCRIBE(KexMessage, {1, T::RepeatedBytes}, {2, U}, {3, B})
KV_PB_DESCRIBE(TunneledHttpHeader, {1, S}, {2, S})
KV_PB_DESCRIBE(TunneledHttpRequest, {1, S}, {2, S}, {3, T::RepeatedMessage, &sub<TunneledHttpHeader>}, {4, B})
KV_PB_DESCRIBE(TunneledHttpReply, {1, I}, {2, T::RepeatedMessage, &sub<TunneledHttpHeader>}, {3, B}, {4, S})
KV_PB_DESCRIBE(RendezvousKind06, {1, S}, {2, I})
KV_PB_DESCRIBE(RendezvousKind07, {2, O})
KV_PB_DESCRIBE(RendezvousKind08, {1, S}, {2, I}, {3, S}, {4, I}, {5, S}, {6, S}, {7, I}, {8, O},
               {9, I}, {10, B}, {11, S}, {12, S})
KV_PB_DESCRIBE(RendezvousKind09, {1, B}, {2, S}, {3, I}, {4, I}, {5, O}, {6, I}, {7, B},
               {8, T::Message, &sub<SingleInt64Message>}, {9, T::Message, &sub<SingleStringMessage>},
               {10, S})
KV_PB_DESCRIBE(RendezvousKind10, {1, B}, {2, S}, {3, S}, {4, I}, {5, S}, {6, I}, {7, B}, {8, S})
KV_PB_DESCRIBE(RendezvousKind11, {1, B}, {2, B}, {3, I}, {4, S}, {5, I, nullptr, true},
               {6, O, nullptr, true}, {7, S}, {8, I}, {9, O}, {10, I}, {11, B}, {12, S})
KV_PB_DESCRIBE(RendezvousKind12, {1, B}, {2, S}, {3, B}, {4, T::Message, &sub<SingleInt64Message>},
               {5, T::Message, &sub<SingleStringMessage>})
KV_PB_DESCRIBE(RendezvousKind13, {1, B}, {2, B}, {3, S}, {4, S}, {5, S}, {6, B})
KV_PB_DESCRIBE(RendezvousKind15, {1, S}, {2, B}, {3, B}, {4, S}, {5, O})
KV_PB_DESCRIBE(RendezvousKind16, {1, I}, {2, I})
KV_PB_DESCRIBE(RendezvousKind18, {1, S}, {2, S}, {3, B}, {4, S}, {5, O}, {6, S}, {7, I}, {8, S},
               {9, T::Message, &sub<SingleInt64Message>}, {10, T::Message, &sub<SingleStringMessage>},
               {11, S})
KV_PB_DESCRIBE(RendezvousKind19, {1, B}, {2, S}, {3, S}, {4, S, nullptr, true},
               {5, B, nullptr, true}, {6, S}, {7, S}, {9, I}, {10, B}, {11, I}, {12, S})
KV_PB_DESCRIBE(RendezvousKind22, {1, S}, {2, S}, {3, S}, {4, S}, {5, S}, {6, S}, {7, S})
KV_PB_DESCRIBE(RendezvousKind23, {1, S}, {2, T::RepeatedString})
KV_PB_DESCRIBE(RendezvousKind24, {1, B})
KV_PB_DESCRIBE(RendezvousKind29, {1, S}, {2, B}, {3, S}, {4, S})
KV_PB_DESCRIBE(SignedKexParamsBody, {1, B}, {2, U})

}  // namespace rendezvous
