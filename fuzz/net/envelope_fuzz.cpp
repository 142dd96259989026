// Envelope parse -> write -> parse: what parses writes out, parses again to an equal
// envelope, and writes the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "rendezvous/envelope.hpp"
#include "stream/key_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto first = rendezvous::RendezvousEnvelope::parse(in);
  // The same bytes as signed key-exchange parameters must not crash either.
  (void)stream::parse_signed_kex_params(net::Bytes(data, data + size));
  if (!first.ok()) return 0;
  auto bytes = first->serialize();
  if (!bytes.ok() || bytes->size() != first->recorded_size()) std::abort();
  auto second = rendezvous::RendezvousEnvelope::parse(*bytes);
  if (!second.ok() || !second->equals(*first)) std::abort();
  auto again = second->serialize();
  if (!again.ok() || *again != *bytes) std::abort();
  return 0;
}
