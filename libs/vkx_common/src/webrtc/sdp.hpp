// A strict SDP line parser (RFC 8866 line grammar): enough structure to find
// attributes at session level and per media section. Malformed input is refused
// with a reason rather than skipped, since the result names a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net_common/result.hpp"

namespace webrtc::sdp {

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // absent for a property attribute ("a=name")
};

struct Media {
  std::string media;  // first field of the "m=" line ("application", "audio", ...)
  std::vector<Attribute> attributes;
};

struct Description {
  std::vector<Attribute> attributes;  // session level
  std::vector<Media> media;
};

// Errors read "SDP parse error: " and the reason with the line number.
net::Result<Description, std::string> parse(std::string_view text);

}  // namespace webrtc::sdp
