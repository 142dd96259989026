// The HTTP/1.x response-head parser of the CONNECT exchange: a fixed number of
// header slots, strict about line ends, tokens and the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net_common/result.hpp"
#include "proxy/proxy.hpp"

namespace proxy {

struct ResponseHead {
  bool complete = false;  // the blank line ending the head was reached
  std::optional<std::uint16_t> code;  // set once the status line was read whole
  std::string_view reason;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // views into the input
};

inline constexpr std::size_t kHeaderSlots = 16;

net::Result<ResponseHead, HttpFault> parse_response_head(std::string_view in,
                                                         std::size_t slots = kHeaderSlots);

}  // namespace proxy
