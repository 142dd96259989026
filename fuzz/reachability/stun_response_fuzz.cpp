// A datagram as a STUN Binding reply to the transaction it names itself: read within
// its bounds, and an accepted reply is refused for any other transaction.
#include "reachability/stun.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> d(data, size);
  reachability::stun::TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  auto r = reachability::stun::parse_binding_response(d, id);
  if (r) {
    auto other = id;
    other[0] ^= 1;
    auto again = reachability::stun::parse_binding_response(d, other);
    if (again || again.error() != "STUN response for another transaction") std::abort();
    if (!r->address().is_v4() && !r->address().is_v6()) std::abort();
  }
  return 0;
}
