/*
 * Builds STUN Binding requests and reads the replies on byte buffers alone; sending and waiting
 * are left to the caller. The caller draws a transaction id, puts it into the request and passes
 * the same id to the parser, which refuses a reply carrying another. The parser checks the header,
 * walks the attributes by their padded lengths, and picks the error text or the address only after
 * the walk, so an overrun in a late attribute still refuses the whole message. Numbers are
 * assembled byte by byte in big-endian order, whatever the host uses.
 */
#include "reachability/stun.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>

namespace reachability::stun {

namespace {

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kHeader = 20;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

using Refused = net::Result<Endpoint, std::string>;

// An address attribute's value; with `xor_key` (cookie ‖ transaction id) the
// XOR-MAPPED form.
Refused read_address(std::span<const std::uint8_t> v, const std::uint8_t* xor_key, std::string_view name) {
  // Four bytes cover the family and port; the full length is checked per family, 8 bytes for IPv4
  // and 20 for IPv6.
  if (v.size() < 4) return net::fail(fmt::format("STUN {} attribute too short", name));
  std::uint8_t family = v[1];
  std::uint16_t port = be16(&v[2]);
  // The port is masked with the cookie's upper half, 0x2112: port 3478 (0x0D96) travels as 0x2C84.
  if (xor_key) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return net::fail(fmt::format("STUN {} attribute of wrong length", name));
    boost::asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return Endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return net::fail(fmt::format("STUN {} attribute of wrong length", name));
    boost::asio::ip::address_v6::bytes_type b;
    // All 16 key bytes are used here, so the transaction id takes part as well as the cookie.
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return Endpoint(boost::asio::ip::address_v6(b), port);
  }
  return net::fail(fmt::format("STUN {} attribute of unknown address family {}", name, family));
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TransactionId random_transaction_id() {
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::vector<std::uint8_t> binding_request(const TransactionId& id, std::string_view software) {
  if (software.size() > 763) software = software.substr(0, 763);
  // Rounds up to a multiple of four. For "Korvane" the attribute length says 7, the padded value
  // takes 8 bytes, the message length is 12 and the whole request 32 bytes.
  std::size_t padded = (software.size() + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> out;
  out.reserve(kHeader + 4 + padded);
  put16(out, kBindingRequest);
  put16(out, static_cast<std::uint16_t>(4 + padded));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kSoftware);
  put16(out, static_cast<std::uint16_t>(software.size()));
  out.insert(out.end(), software.begin(), software.end());
  out.resize(kHeader + 4 + padded, 0);
  return out;
}

net::Result<Endpoint, std::string> parse_binding_response(std::span<const std::uint8_t> d,
                                                          const TransactionId& id) {
  if (d.size() < kHeader) return net::fail(std::string("STUN response too short"));
  std::uint16_t type = be16(&d[0]);
  std::uint16_t length = be16(&d[2]);
  if ((type & 0xC000) != 0 || be32(&d[4]) != kMagicCookie)
    return net::fail(std::string("not a STUN message"));
  // The length field leaves out the 20 header bytes, and bytes after the message are refused too.
  if (length % 4 != 0 || kHeader + length != d.size())
    return net::fail(std::string("STUN message length does not match the datagram"));
  if (!std::equal(id.begin(), id.end(), d.begin() + 8))
    return net::fail(std::string("STUN response for another transaction"));
  if (type != kBindingSuccess && type != kBindingError)
    return net::fail(fmt::format("unexpected STUN message type 0x{:04x}", type));

  std::uint8_t xor_key[16];
  for (std::size_t i = 0; i < 4; ++i) xor_key[i] = d[4 + i];
  std::copy(id.begin(), id.end(), xor_key + 4);

  std::optional<Refused> xor_mapped, mapped;
  std::optional<std::string> error_text;
  std::size_t pos = kHeader;
  while (pos < d.size()) {
    // Comparing with what is left, rather than adding to pos, keeps each read inside the datagram.
    if (d.size() - pos < 4) return net::fail(std::string("STUN attribute truncated"));
    std::uint16_t attr = be16(&d[pos]);
    std::size_t len = be16(&d[pos + 2]);
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (d.size() - pos - 4 < padded) return net::fail(std::string("STUN attribute truncated"));
    auto value = d.subspan(pos + 4, len);
    if (attr == kFingerprint) {
      // The last attribute by definition, over everything before it.
      if (len != 4 || pos + 8 != d.size()) return net::fail(std::string("STUN FINGERPRINT misplaced"));
      // The checksum covers the header as sent, whose length field already counts this attribute.
      if ((crc32(d.first(pos)) ^ kFingerprintXor) != be32(value.data()))
        return net::fail(std::string("STUN FINGERPRINT does not match"));
    } else if (attr == kXorMappedAddress && !xor_mapped) {
      // The first one wins. A malformed address is kept as its refusal, so an error response can
      // still report its own text, and a good MAPPED-ADDRESS does not replace it.
      xor_mapped = read_address(value, xor_key, "XOR-MAPPED-ADDRESS");
    } else if (attr == kMappedAddress && !mapped) {
      mapped = read_address(value, nullptr, "MAPPED-ADDRESS");
    } else if (attr == kErrorCode && !error_text) {
      if (len < 4) return net::fail(std::string("STUN ERROR-CODE attribute too short"));
      // Hundreds and remainder come in separate bytes: 4 and 20 make 420.
      unsigned code = (value[2] & 0x07u) * 100u + value[3];
      // The reason is the server's text; only printable ASCII of it reaches our logs.
      std::string reason;
      for (auto c : value.subspan(4)) reason.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
      error_text = fmt::format("{} {} {}", kErrorResponseText, code, reason);
    }
    pos += 4 + padded;
  }
  // The message type decides: an ERROR-CODE inside a success response is read but has no effect.
  if (type == kBindingError)
    return net::fail(error_text.value_or(fmt::format("{} without ERROR-CODE", kErrorResponseText)));
  if (xor_mapped) return std::move(*xor_mapped);
  if (mapped) return std::move(*mapped);
  return net::fail(std::string("STUN response without a mapped address"));
}

}  // namespace reachability::stun
