// The STUN Binding reply reader against the RFC 5769 sample messages and a table of
// damaged replies; the request as a Python reader sees it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include "reachability/stun.hpp"
#include "support/temp_home.hpp"

namespace {

using reachability::stun::parse_binding_response;
using reachability::stun::TransactionId;
using Bytes = std::vector<std::uint8_t>;

// The same 12 bytes stand at offsets 8 to 19 of both samples, and response() writes them into the
// messages it builds, so one ID serves every call of the parser here.
const TransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.3: the sample IPv6 response.
const Bytes kSampleIpv6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// RFC 5769 2.2: the sample IPv4 response.
const Bytes kSampleIpv4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// Turns either outcome into one string, so that a table row can expect an address or a refusal in
// the same field. IPv6 addresses get brackets to keep the port apart.
std::string text_of(const Bytes& b) {
  auto r = parse_binding_response(b, kSampleId);
  if (!r) return "refused: " + r.error();
  if (r->address().is_v6()) return "[" + r->address().to_string() + "]:" + std::to_string(r->port());
  return r->address().to_string() + ":" + std::to_string(r->port());
}

// A response to the sample transaction: `attrs` as given, then a FINGERPRINT over it
// computed with zlib's CRC-32 when `fingerprint`.
Bytes response(std::uint16_t type, const Bytes& attrs, bool fingerprint = true) {
  Bytes m;
  // 28 is the 20-byte header plus the 8 bytes of a FINGERPRINT attribute.
  m.reserve(28 + attrs.size());
  for (std::uint8_t b : {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), std::uint8_t{0},
                         std::uint8_t{0}, std::uint8_t{0x21}, std::uint8_t{0x12}, std::uint8_t{0xa4}, std::uint8_t{0x42}})
    m.push_back(b);
  for (auto b : kSampleId) m.push_back(b);
  m.insert(m.end(), attrs.begin(), attrs.end());
  // The length leaves out the 20-byte header but counts the FINGERPRINT still to come. It has to
  // be in place before the CRC is taken, because the CRC covers the header too. With 8 bytes of
  // attributes and a fingerprint, it is 16.
  std::size_t len = attrs.size() + (fingerprint ? 8 : 0);
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  if (fingerprint) {
    // STUN defines the fingerprint as the CRC-32 of all the bytes before the attribute, XORed with
    // this constant and stored with the high byte first.
    auto crc = static_cast<std::uint32_t>(::crc32(0, m.data(), static_cast<uInt>(m.size()))) ^ 0x5354554E;
    Bytes f = {0x80, 0x28, 0, 4, static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
               static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    m.insert(m.end(), f.begin(), f.end());
  }
  return m;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The sample's XOR-MAPPED-ADDRESS attribute (IPv6).
Bytes sample_xor_v6() { return Bytes(kSampleIpv6.begin() + 36, kSampleIpv6.begin() + 60); }

// Port and address are stored XORed with the magic cookie 0x2112a442. The port bytes a1 47 XOR 21
// 12 give 0x8055, which is 32853, and the IPv4 bytes e1 12 a6 43 give c0 00 02 01, which is
// 192.0.2.1. For IPv6, the bytes after the first four are XORed with the transaction ID.
TEST(StunReply, DecodesTheSampleResponsesExactly) {
  EXPECT_EQ(text_of(kSampleIpv6), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_EQ(text_of(kSampleIpv4), "192.0.2.1:32853");
}

TEST(StunReply, RefusesDamagedReplies) {
  struct Row {
    std::string what;
    Bytes bytes;
    std::string expect;
  };
  // Both helpers take the message by value, so the shared samples stay intact from row to row.
  auto cut = [](Bytes b, std::size_t n) { b.resize(b.size() - n); return b; };
  auto set = [](Bytes b, std::size_t at, std::uint8_t v) { b[at] = v; return b; };
  // Offset 19 is the last byte of the transaction ID, so this reply differs from the expected one
  // in a single bit.
  auto other_id = set(kSampleIpv6, 19, 0xaf);
  // The family byte says IPv6 (2), but the length is 8, which fits an IPv4 address; an IPv6 value
  // needs 20 bytes.
  Bytes xor_short = {0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa};
  Bytes family9 = sample_xor_v6();
  family9[5] = 9;
  Bytes overrun = sample_xor_v6();
  // The attribute now claims 0x30, or 48, bytes of value while only 20 follow. The message length
  // in the header is still right, so the refusal has to come from the attribute walk.
  overrun[3] = 0x30;
  // A MAPPED-ADDRESS is not XORed: port 0x1234 reads as 4660, and the address bytes 0 to 15 appear
  // as they are.
  Bytes mapped_v6 = {0x00, 0x01, 0x00, 0x14, 0x00, 0x02, 0x12, 0x34};
  for (int i = 0; i < 16; ++i) mapped_v6.push_back(static_cast<std::uint8_t>(i));
  // Three bytes of text and one zero of padding: attributes are filled up to a multiple of four,
  // and the length field leaves the padding out.
  Bytes software = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};
  // Class 4 and number 1 make the code 401. The reason ends in the control byte 0x07, which the
  // error text must show as a question mark.
  Bytes error_code = {0x00, 0x09, 0x00, 0x08, 0, 0, 4, 1, 'B', 'a', 'd', 0x07};
  // Each row pins the exact refusal, and so also which check comes first. A changed address byte
  // is caught by the fingerprint, and a FINGERPRINT with a made-up value before another attribute
  // is reported as misplaced, not as a mismatch. In the last row the plain address stands first,
  // so the choice cannot depend on the order.
  const std::vector<Row> rows = {
      {"empty", {}, "refused: STUN response too short"},
      {"header only, cut", cut(kSampleIpv6, kSampleIpv6.size() - 19), "refused: STUN response too short"},
      {"cut by one", cut(kSampleIpv6, 1), "refused: STUN message length does not match the datagram"},
      {"cut inside the address", cut(kSampleIpv6, 40), "refused: STUN message length does not match the datagram"},
      {"length not a multiple of 4", set(kSampleIpv6, 3, 0x47), "refused: STUN message length does not match the datagram"},
      {"length too big", set(kSampleIpv6, 3, 0x4c), "refused: STUN message length does not match the datagram"},
      {"bad cookie", set(kSampleIpv6, 4, 0x22), "refused: not a STUN message"},
      {"top bits set", set(kSampleIpv6, 0, 0x41), "refused: not a STUN message"},
      {"another transaction", other_id, "refused: STUN response for another transaction"},
      {"a request, not a response", set(kSampleIpv6, 0, 0x00), "refused: unexpected STUN message type 0x0001"},
      {"garbled address byte", set(kSampleIpv6, 50, 0x00), "refused: STUN FINGERPRINT does not match"},
      {"garbled fingerprint", set(kSampleIpv6, kSampleIpv6.size() - 1, 0x4d), "refused: STUN FINGERPRINT does not match"},
      {"attribute overruns the message", response(0x0101, overrun, false), "refused: STUN attribute truncated"},
      {"attribute header cut", response(0x0101, {0x00, 0x20, 0x00, 0x00, 0x80, 0x22}, false),
       "refused: STUN message length does not match the datagram"},
      {"IPv6 address of IPv4 length", response(0x0101, xor_short),
       "refused: STUN XOR-MAPPED-ADDRESS attribute of wrong length"},
      {"unknown family", response(0x0101, family9),
       "refused: STUN XOR-MAPPED-ADDRESS attribute of unknown address family 9"},
      {"fingerprint not last", response(0x0101, join({{0x80, 0x28, 0, 4, 1, 2, 3, 4}, software}), false),
       "refused: STUN FINGERPRINT misplaced"},
      {"no address", response(0x0101, software), "refused: STUN response without a mapped address"},
      {"error response", response(0x0111, error_code), "refused: STUN error response 401 Bad?"},
      {"plain MAPPED-ADDRESS", response(0x0101, mapped_v6), "[1:203:405:607:809:a0b:c0d:e0f]:4660"},
      {"XOR-MAPPED wins over MAPPED", response(0x0101, join({mapped_v6, sample_xor_v6()})),
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_of(r.bytes), r.expect) << r.what;
  }
}

}  // namespace

namespace {

TEST(StunReply, Crc32AgreesWithZlib) {
  // The inputs cover no bytes at all, short texts and a long run of 0xff, where a byte widened
  // with its sign would index a lookup table wrongly.
  for (const std::string& text : std::vector<std::string>{"", "a", "123456789", std::string(1000, static_cast<char>(0xff))}) {
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(reachability::stun::crc32(b),
              static_cast<std::uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size()))))
        << text.size();
  }
}

TEST(StunRequest, ReadsAsABindingRequestWithPaddedSoftware) {
  struct Row {
    std::string software;
    std::string expect;
  };
  // The expected text gives type, total size and attributes. "Korvane" has 7 bytes and is padded
  // to 8, so the size is 20 + 4 + 8 = 32; "abcd" needs no padding and gives 28. An empty name
  // still sends the 4-byte attribute header, hence 24.
  for (const auto& r : std::vector<Row>{{"Korvane", "1 32 8022=Korvane"}, {"abcd", "1 28 8022=abcd"},
                                         {"", "1 24 8022="}}) {
    auto m = reachability::stun::binding_request(kSampleId, r.software);
    // The message goes to the script's standard input as hex text. The script checks cookie,
    // length, ID and zero padding with assertions, so the reader shares no code with the C++ side.
    std::string hex;
    for (auto c : m) hex += fmt::format("{:02x}", c);
    auto out = korvane::testing::run_python(R"(
import struct, sys
d = bytes.fromhex(sys.stdin.read())
t, ln, cookie = struct.unpack('!HHI', d[:8])
assert cookie == 0x2112A442 and ln == len(d) - 20 and d[8:20].hex() == 'b7e7a701bc34d686fa87dfae'
i, out = 20, []
while i < len(d):
    at, al = struct.unpack('!HH', d[i:i + 4])
    out.append('%04x=%s' % (at, d[i + 4:i + 4 + al].decode()))
    assert all(x == 0 for x in d[i + 4 + al:i + 4 + al + (-al % 4)])
    i += 4 + al + (-al % 4)
assert i == len(d)
print(t, len(d), ' '.join(out))
)", hex);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, r.expect) << r.software;
  }
}

}  // namespace
