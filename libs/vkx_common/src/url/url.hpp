// The URL parser of the network layer: the WHATWG URL rules for absolute URLs
// (no base URL), enough for proxy texts and ICE server lists. Hosts of special
// schemes are normalised (lower case, IPv4 in every notation, IPv6 compressed);
// other schemes keep an opaque host. Non-ASCII domain names are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net_common/result.hpp"

namespace url {

enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

std::string_view error_name(ParseError e);  // "EmptyHost", ...
std::string_view error_text(ParseError e);  // "empty host", ...

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;  // percent-encoded as in the serialisation
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;
  std::optional<std::string> query, fragment;
  std::string href;  // the whole serialisation

  // Byte offsets of the host in `href` (empty range without host).
  std::size_t host_start = 0, host_end = 0;
};

net::Result<Url, ParseError> parse(std::string_view input);

}  // namespace url
