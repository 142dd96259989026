// The STUN Binding exchange (RFC 5389) that the IPv6 discovery needs: the request,
// and a strict reading of the reply that refuses anything it cannot vouch for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net_common/result.hpp"

namespace reachability::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

using TransactionId = std::array<std::uint8_t, 12>;
using Endpoint = boost::asio::ip::udp::endpoint;

TransactionId random_transaction_id();

// A Binding request carrying a SOFTWARE attribute with `software` (at most 763 bytes).
std::vector<std::uint8_t> binding_request(const TransactionId& id, std::string_view software);

// The refusal text of an error response begins with this.
inline constexpr std::string_view kErrorResponseText = "STUN error response";

// The mapped address of a Binding success response to the request `id`: the
// XOR-MAPPED-ADDRESS when present, else the MAPPED-ADDRESS. Refused, with a text
// saying why: a datagram that is not one whole STUN message, another transaction,
// an attribute that overruns the message or has the wrong length for its kind, a
// FINGERPRINT that does not match, an error response, or no address at all.
net::Result<Endpoint, std::string> parse_binding_response(std::span<const std::uint8_t> datagram,
                                                          const TransactionId& id);

// The CRC-32 (ISO 3309) of `bytes`, as FINGERPRINT uses it before its XOR.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace reachability::stun
