/*
 * Turns the comma-separated option into a list of ICE servers. Each piece goes through the URL
 * parser, a scheme check, host and port extraction and credential decoding, and a piece that fails
 * a step is dropped without affecting the others. Accepted entries keep their order, and the
 * built-in STUN entry is put in front when no STUN server was accepted.
 */
#include "webrtc/ice_servers.hpp"

#include <optional>

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace webrtc {
namespace {

using net::log_target::kWebrtc;

// Digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the accumulator from overflowing: it is at most 65535 before
    // the next step, so it never exceeds 655359.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // Both hex digits must lie inside the text. "%41" becomes "A", while an incomplete or
    // malformed escape such as "%4" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Escapes can yield arbitrary bytes, so the result is checked after decoding and repaired if it
  // is not UTF-8.
  return text::utf8::valid(bytes) ? bytes : text::utf8::lossy(bytes);
}

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultIcePort;
};

// The host and port of a short-form entry ("stun:host:port"), from its path.
std::optional<HostPort> short_form(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so that the port can later be appended without
    // ambiguity: "[::1]:5000" gives host "[::1]" and port 5000, and "[::1]" alone keeps the
    // default port.
    HostPort r{std::string(hp.substr(0, close + 1))};
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':')
      if (auto p = port_number(rest.substr(1))) r.port = *p;
    return r;
  }
  std::size_t colons = 0;
  for (char c : hp) colons += c == ':';
  // With two or more colons and no brackets, nothing tells the address from the port: "::1:5000"
  // could be read either way.
  if (colons >= 2) {
    KLOG_WARN(kWebrtc, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", hp);
    return std::nullopt;
  }
  std::size_t colon = hp.find(':');
  if (colon == std::string_view::npos || colon == 0) return HostPort{std::string(hp)};
  auto p = port_number(hp.substr(colon + 1));
  if (!p) {
    KLOG_WARN(kWebrtc, "Ignoring ICE server {}: invalid port", hp);
    return std::nullopt;
  }
  return HostPort{std::string(hp.substr(0, colon)), *p};
}

}  // namespace

std::vector<IceServer> parse_ice_servers(std::string_view text) {
  std::vector<IceServer> out;
  bool has_stun = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // A start beyond the text's size ends the loop. The condition uses <= so that the empty piece
    // after a trailing comma is still visited.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    piece = text::utf8::valid(piece) ? text::utf8::trim_space(piece) : piece;

    auto parsed = url::parse(piece);
    if (!parsed) continue;
    const url::Url& u = *parsed;
    if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns") continue;

    HostPort hp;
    // A URL with an authority part supplies host and port directly. The short form has no host, so
    // both are taken from its path.
    if (u.host) {
      hp.host = *u.host;
      hp.port = u.port.value_or(kDefaultIcePort);
    } else {
      auto sf = short_form(u.path);
      if (!sf) continue;
      hp = std::move(*sf);
    }
    if (hp.host.empty()) continue;

    std::string user = percent_decode(u.username);
    std::string pass = percent_decode(u.password);
    const bool turn = u.scheme == "turn" || u.scheme == "turns";
    if (turn && (user.empty() || pass.empty())) {
      KLOG_WARN(kWebrtc, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
                u.scheme, hp.host, hp.port, u.scheme);
      continue;
    }
    // Set only here, after the checks, so a rejected STUN entry does not suppress the built-in
    // servers. A list of TURN servers alone still gets them.
    has_stun = has_stun || !turn;
    out.push_back(IceServer{{u.scheme + ":" + hp.host + ":" + std::to_string(hp.port)},
                            std::move(user), std::move(pass)});
  }
  if (!has_stun) {
    IceServer builtin;
    for (auto s : DEFAULT_STUN_SERVERS) builtin.urls.emplace_back(s);
    out.insert(out.begin(), std::move(builtin));
  }
  return out;
}

}  // namespace webrtc
