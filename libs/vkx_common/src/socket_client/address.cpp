/*
 * Recognises IPv4 and IPv6 literals by their shape, splits and rebuilds host and port texts, and
 * derives WebSocket URLs from endpoints. The literal tests steer the rest: an IPv6 text is full of
 * colons, so it has to be told apart before a colon can be taken as the port separator. Nothing is
 * resolved, and an address that cannot be split is returned unchanged by the functions that
 * rewrite one.
 */
#include "socket_client/address.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "config/config.hpp"

namespace socket_client {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two or more groups of one to four hex digits, each pair joined by ":" or "::".
// A hand-written scan: these texts come from outside (a synced configuration, a
// custom client file), so the matcher must not recurse with the input's length.
bool hex_groups(std::string_view s) {
  std::size_t i = 0, groups = 0;
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) return groups >= 2;
    // Stops counting at three, which is enough to refuse ":::" below.
    std::size_t colons = 0;
    while (i < s.size() && s[i] == ':' && colons < 3) ++i, ++colons;
    if (colons == 0 || colons > 2 || i == s.size()) return false;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// One dotted-quad part: one to three digits worth at most 255 (leading zeros allowed).
bool octet(std::string_view s) {
  // The length limit keeps v at 999 or less, so the sum below cannot overflow.
  if (s.empty() || s.size() > 3 || !all_digits(s)) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

// Keeps empty parts, so "a..b" gives three and a text without the separator gives one. The parts
// are views into s, which must outlive them. The separator must not be empty, or the position
// would never advance.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

// A signed 32-bit decimal greater than 0.
std::optional<std::int32_t> positive_port(std::string_view s) {
  std::int32_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // a leading plus sign is part of a signed decimal
  auto [ptr, ec] = std::from_chars(b, e, v);
  // Refuses overflow, trailing text such as "80x", an empty number and zero. from_chars takes no
  // plus sign itself, hence the skip above.
  if (ec != std::errc() || ptr != e || b == e || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

bool is_ipv6_literal(std::string_view text) {
  if (text.empty() || text[0] != '[') return hex_groups(text);
  // "[" groups "]:" port digits
  std::size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
  // all_digits is false for an empty text, so "[fe80::1]:" does not match.
  return hex_groups(text.substr(1, close - 1)) && all_digits(text.substr(close + 2));
}

bool is_ipv4_literal(std::string_view text) {
  // Four parts joined by "."; the last may carry ":" and port digits.
  std::size_t colon = text.find(':');
  // Without a colon the npos makes this the whole text.
  std::string_view quad = text.substr(0, colon);
  if (colon != std::string_view::npos && !all_digits(text.substr(colon + 1))) return false;
  auto parts = split_all(quad, ".");
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), octet);
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
  if (is_ipv6_literal(text)) {
    // A bare IPv6 literal has no port: its last group cannot be told from one.
    if (text.empty() || text[0] != '[') return std::nullopt;
    auto parts = split_all(text, "]:");
    if (parts.size() != 2) return std::nullopt;
    auto port = positive_port(parts[1]);
    if (!port) return std::nullopt;
    // Splitting at "]:" removed the bracket, so it is put back: "[fe80::1]:80" gives "[fe80::1]"
    // and 80.
    return std::pair{std::string(parts[0]) + "]", *port};
  }
  if (text.find(':') != std::string_view::npos) {
    auto parts = split_all(text, ":");
    if (parts.size() != 2) return std::nullopt;
    auto port = positive_port(parts[1]);
    if (!port) return std::nullopt;
    return std::pair{std::string(parts[0]), *port};
  }
  return std::nullopt;
}

std::string shift_port(std::string_view address, std::int32_t delta) {
  auto hp = split_host_port(address);
  if (!hp) return std::string(address);
  // Added in 64 bits, since port plus delta can leave the 32-bit range.
  std::int64_t port = std::int64_t{hp->second} + delta;
  return hp->first + ":" + std::to_string(port);
}

std::string with_default_port(std::string host, std::int32_t port) {
  if (is_ipv6_literal(host)) {
    if (!host.empty() && host[0] == '[') return host;
    // Brackets keep the port apart from the groups: "fe80::1" with 80 becomes "[fe80::1]:80".
    return "[" + host + "]:" + std::to_string(port);
  }
  if (host.find(':') != std::string::npos) return host;
  return host + ":" + std::to_string(port);
}

std::string with_default_port(std::string_view host) {
  return with_default_port(std::string(host), DEFAULT_RENDEZVOUS_PORT);
}

std::string websocket_url_for(std::string_view endpoint, bool allow_websocket,
                              std::string_view api_server, std::string_view rendezvous_server) {
  if (!allow_websocket) return std::string(endpoint);
  if (endpoint.empty()) return {};
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) return std::string(endpoint);
  auto hp = split_host_port(endpoint);
  if (!hp) return std::string(endpoint);
  auto rv = split_host_port(rendezvous_server);
  std::int64_t r = rv ? rv->second : DEFAULT_RENDEZVOUS_PORT;
  std::int64_t p = hp->second;
  // The rendezvous port r and the port below it share one WebSocket port, r + 2. With r = 100,
  // both 99 and 100 give 102, while 101 gives 103.
  std::int64_t ws_port = p == r - 1 ? p + 3 : p + 2;
  // An IP literal is reached directly on the shifted port. A host name gets no port, so the path
  // has to tell the two services apart.
  if (is_ipv4_literal(endpoint) || is_ipv6_literal(endpoint))
    return "ws://" + hp->first + ":" + std::to_string(ws_port);
  const char* path = (p == r || p == r - 1) ? "/ws/id" : "/ws/relay";
  const char* scheme = api_server.size() >= 5 && api_server.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + hp->first + path;
}

std::string websocket_url_for(std::string_view endpoint) {
  // Tested first, so the other settings are read only when WebSocket is on.
  bool allow = config::Config::get_option("allow-websocket") == "Y";
  if (!allow) return std::string(endpoint);
  return websocket_url_for(endpoint, true, config::Config::get_option("api-server"),
                           config::Config::get_rendezvous_server());
}

}  // namespace socket_client
