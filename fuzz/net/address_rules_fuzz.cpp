// The address-text matchers agree with the regular expressions they were written
// from, on inputs short enough for std::regex's recursive matcher.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "socket_client/address.hpp"

namespace {

constexpr std::size_t kMaxInput = 256;

// Hex groups of one to four digits joined by one or two colons, bare or in brackets with a port:
// "1:2" and "[fe80::1]:80" match, "::1" does not, because a group must begin with a digit.
const std::regex& ipv6_oracle() {
  static const std::regex re(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return re;
}
const std::regex& ipv4_oracle() {
  static const std::regex re(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Returning -1 tells libFuzzer to leave the input out of its corpus.
  if (size > kMaxInput) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (socket_client::is_ipv6_literal(text) != std::regex_match(text.begin(), text.end(), ipv6_oracle()))
    std::abort();
  if (socket_client::is_ipv4_literal(text) != std::regex_match(text.begin(), text.end(), ipv4_oracle()))
    std::abort();
  return 0;
}
