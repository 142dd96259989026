/*
 * Takes the host out of a URL's text without building a full URL object. url_host cleans the text,
 * reads the scheme, cuts out the authority, drops the user part, checks the port and then treats
 * the host according to the kind of scheme. It has three outcomes: nullopt for text it refuses, an
 * empty string for a URL without a host, and otherwise the host. The helpers keep no state and
 * know only ASCII letters, so the locale has no influence.
 */
#include "common/url_host.hpp"

#include <algorithm>
#include <array>

namespace common {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Gives -1 for anything but a hex digit, which percent_decode uses as its test. 'F' is lowered to
// 'f' and gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it; otherwise the '%' is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, an 'A'. The result is not decoded again, so "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c, bool opaque) {
  // The length is given because the list starts with a NUL, at which a plain literal would end.
  static constexpr std::string_view common = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  if (common.find(static_cast<char>(c)) != std::string_view::npos) return true;
  if (opaque) return false;
  return c <= 0x1F || c == '%' || c == 0x7F;
}

}  // namespace

std::optional<std::string> url_host(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  // "api.example/x" stops at the slash and is refused, but "example:8443" passes as scheme
  // "example" and ends below as a URL without a host.
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss", "ftp"};
  bool special = std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
  bool file = scheme == "file";

  auto is_slash = [&](char c) { return c == '/' || ((special || file) && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::string();
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (file) {
    // A file URL's authority is a host only; "localhost" means none.
    std::string host = percent_decode(authority);
    std::transform(host.begin(), host.end(), host.begin(), lower);
    return host == "localhost" ? std::string() : host;
  }
  // The last '@' counts, so "a@b@host" gives "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:80" splits into
  // "[::1]" and "80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes, so "host:" is accepted.
  if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  std::size_t digits = port.find_first_not_of('0');
  // Leading zeros are skipped before counting, so "000080" is 80. At most five digits reach stoul,
  // which therefore cannot overflow.
  if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
    return std::nullopt;
  if (!port.empty() && host.empty()) return std::nullopt;

  if (!host.empty() && host.front() == '[') {
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), lower);
    return h;
  }
  if (!special) {
    // Hosts of other schemes keep their case and their escapes.
    for (unsigned char c : host)
      if (forbidden_host_char(c, true)) return std::nullopt;
    return std::string(host);
  }
  if (host.empty()) return std::nullopt;
  // Decoding must come before the check: "%2F" turns into a slash and is refused, and "%41" is
  // lowered to "a".
  std::string decoded = percent_decode(host);
  std::transform(decoded.begin(), decoded.end(), decoded.begin(), lower);
  for (unsigned char c : decoded)
    if (forbidden_host_char(c, false)) return std::nullopt;
  return decoded;
}

}  // namespace common
