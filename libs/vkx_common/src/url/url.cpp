/*
 * Turns the text of an absolute URL into its parts and a normalised serialisation. A state machine
 * walks the cleaned input byte by byte, gathers pieces in one shared buffer and passes host text
 * to a parser that knows bracketed IPv6, opaque hosts, IPv4 and domains. Stepping the index back
 * makes the next state read the same byte again, and one extra round past the end lets the current
 * state finish its piece. The first bad piece ends the parse with an error; otherwise the parts
 * are joined into the href.
 */
#include "url/url.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace url {

namespace {

using net::fail;
using Out = net::Result<Url, ParseError>;

// Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside: '@' becomes '`',
// just below 'a', and '[' becomes '{', just above 'z'.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Needs a byte that passed is_hex. For 'F' the letter branch gives 'f' - 'a' + 10 = 15.
int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(unsigned char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

// Expects a lower-case scheme, which the Scheme state supplies. An empty result makes parse keep
// whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" is named apart because it has no default port yet follows the special rules, such as a
// backslash counting as a slash.
bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Percent-encode sets, each a superset of the one before.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
// Control bytes and those above '~' are encoded whichever set is chosen, so the cases deal with
// printable ASCII alone. '%' is in none of them, so an escape already in the input, such as %20,
// does not turn into %2520.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}
// Works on single bytes, so a two-byte UTF-8 character such as C3 A9 comes out as "%C3%A9".
void encode_into(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) out += fmt::format("%{:02X}", c);
  else out += static_cast<char>(c);
}

// Decodes in one pass: "%2541" gives "%41", not "A". The result can hold arbitrary bytes, zero
// included, so the caller has to check it afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 is the index of the second digit and must lie inside the text. "%41" passes at i = 0;
    // a cut-off "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// '%' is not listed, so an opaque host may keep its escapes; forbidden_domain adds it.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// A '%' still present after decoding means a broken or doubled escape, and the host is refused
// rather than decoded again.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which makes parse_ipv4 refuse "1..2".
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached by a bare "0x", which counts as zero. A lone "0" is too short for either prefix and
  // stays decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > (1ull << 40)) v = 1ull << 40;  // far beyond any valid part; keeps it from wrapping
  }
  return v;
}

// The parts are views into the caller's text, which must outlive them. There is at least one part,
// so callers may use back(): "" gives one empty part, and "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Looks at the last part, ignoring one trailing dot. A yes commits parse_host to IPv4, so
// "1.2.3.4.5" is then an error and not a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    // Plain digits count even where ipv4_number refuses them: "08" is bad octal, yet a host ending
    // in it must fail as IPv4 instead of passing as a domain.
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

// With fewer than four parts the last one fills the remaining bytes: "127.1" is (127 << 24) + 1,
// which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The limit is 256 to the power of the bytes left for the last part: a shift of 8 with four
  // parts, of 32 with one. The constant has to be 64 bits wide for that last shift.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Takes the text without brackets. Pieces are stored from the left, compress remembers where "::"
// stood, and the pieces after it move to the end last. Without "::" exactly eight pieces are
// required, so empty text fails.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Gives -1 past the end, which no byte can equal after the cast, so the code can look ahead
  // without bounds checks.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The index moves on by one because "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal of an embedded IPv4 address, so they
      // are read again.
      p -= length;
      // The four decimals fill two pieces, so index 6 is the last possible start.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimals share a piece: 192 and then 168 give 192 * 256 + 168 = 0xc0a8. Hence the
        // index moves after the second and the fourth.
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 256 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. In "1::" the second colon is still
      // there and is taken as compression in the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "1::2" the pieces are 1, 0, 2 with compress = 2 and piece = 3, so one swap exchanges
    // index 2 with index 7. Working from the back keeps the order of the moved pieces.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and starting from length 1 leaves a
    // lone zero written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before has already written its colon, so one more completes "::". At index 0
      // there is no such piece and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct Host {
  std::string text;
  HostKind kind;
};

// Expects the host without credentials or port. The bracket form is tried first for both kinds of
// scheme, since the other routes refuse '['. Empty text is a valid empty host for a non-special
// scheme and an error for a special one.
net::Result<Host, ParseError> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // For a lone "[" the front and back are the same byte, so it fails here and size - 2 below
    // cannot wrap.
    if (in.back() != ']') return fail(ParseError::InvalidIpv6Address);
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return fail(ParseError::InvalidIpv6Address);
    return Host{ipv6_text(*v6), HostKind::Ipv6};
  }
  if (!special) {
    std::string out;
    for (unsigned char c : in) {
      if (forbidden_host(c)) return fail(ParseError::InvalidDomainCharacter);
      encode_into(out, c, Set::C0);
    }
    return Host{out, out.empty() ? HostKind::Empty : HostKind::Opaque};
  }
  // Decoding comes before the checks so that escapes obey the same rules as plain text:
  // "EX%41MPLE" becomes "example", and "a%2Fb" is refused for its slash.
  std::string domain = percent_decode(in);
  for (auto& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(ParseError::IdnaError);
    c = lower(static_cast<unsigned char>(c));
  }
  if (domain.empty()) return fail(ParseError::EmptyHost);
  for (unsigned char c : domain)
    if (forbidden_domain(c)) return fail(ParseError::InvalidDomainCharacter);
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return fail(ParseError::InvalidIpv4Address);
    return Host{ipv4_text(*v4), HostKind::Ipv4};
  }
  return Host{domain, HostKind::Domain};
}

// The Path state leaves existing escapes alone, so an escaped dot arrives here as written and must
// be recognised in both cases.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(static_cast<unsigned char>(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// normalized means that '|' no longer counts. The first path segment of a file URL is stored with
// ':', so shorten can ask for that form.
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}
// OpaquePath serves text like "mailto:a@b", where no slash follows a non-special scheme; such a
// URL has no host and no segments.
enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
  Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

// There is no default label, so a compiler can warn when an enumerator is left out. The empty
// string covers values outside the enum.
std::string_view error_name(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "EmptyHost";
    case ParseError::IdnaError: return "IdnaError";
    case ParseError::InvalidPort: return "InvalidPort";
    case ParseError::InvalidIpv4Address: return "InvalidIpv4Address";
    case ParseError::InvalidIpv6Address: return "InvalidIpv6Address";
    case ParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case ParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
    case ParseError::SetHostOnCannotBeABaseUrl: return "SetHostOnCannotBeABaseUrl";
    case ParseError::Overflow: return "Overflow";
  }
  return "";
}

std::string_view error_text(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "";
}

net::Result<Url, ParseError> parse(std::string_view raw) {
  if (raw.size() > 0xffffffffull) return fail(ParseError::Overflow);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The states step back by byte counts, so the bytes to ignore must be gone before the walk
  // starts.
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url u;
  std::optional<std::string> host;
  std::vector<std::string> path;
  std::string opaque;
  bool has_opaque_path = false;
  // Holds raw bytes for authority, host, port and query, but already encoded bytes for a path
  // segment.
  std::string buffer;
  bool at_sign = false, inside_brackets = false, password_token = false;
  bool special = false;
  State state = State::SchemeStart;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto shorten = [&] {
    if (u.scheme == "file" && path.size() == 1 && windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  };

  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : -1;
    // Call it with a real byte at p. At the end p + 1 exceeds the size and substr would throw.
    auto rest = [&] { return std::string_view(in).substr(static_cast<std::size_t>(p + 1)); };
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && is_alpha(static_cast<unsigned char>(c))) {
          buffer += lower(static_cast<unsigned char>(c));
          state = State::Scheme;
        } else {
          return fail(ParseError::RelativeUrlWithoutBase);
        }
        break;
      case State::Scheme:
        if (c != -1 && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
                        c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<unsigned char>(c));
        } else if (c == ':') {
          u.scheme = buffer;
          buffer.clear();
          special = is_special(u.scheme);
          if (u.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (rest().starts_with("/")) {
            state = State::PathOrAuthority;
            // Skips the slash that rest() saw, so the next state looks at the byte behind it.
            ++p;
          } else {
            has_opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return fail(ParseError::RelativeUrlWithoutBase);
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && rest().starts_with("/")) ++p;
        else --p;
        state = State::SpecialAuthorityIgnoreSlashes;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // The earlier '@' turns out to belong to the credentials and is put back escaped:
          // "a@b@host" has the user name "a%40b".
          if (at_sign) buffer.insert(0, "%40");
          at_sign = true;
          for (unsigned char b : buffer) {
            // The first colon splits name from password; later ones are encoded as part of the
            // password.
            if (b == ':' && !password_token) {
              password_token = true;
              continue;
            }
            encode_into(password_token ? u.password : u.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign && buffer.empty()) return fail(ParseError::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(ParseError::EmptyHost);
          auto h = parse_host(buffer, special);
          if (!h) return fail(h.error());
          host = h->text;
          u.host_kind = h->kind;
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail(ParseError::EmptyHost);
          auto h = parse_host(buffer, special);
          if (!h) return fail(h.error());
          host = h->text;
          u.host_kind = h->kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (c != -1 && is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<unsigned long>(d - '0');
              // Testing after each digit keeps v small however long the text is. Leading zeros do
              // no harm: "00080" is 80.
              if (v > 65535) return fail(ParseError::InvalidPort);
            }
            // A scheme without a default compares unequal to whatever number was given, so its
            // port is kept; 443 is dropped for https but kept for http.
            if (default_port(u.scheme) != static_cast<std::uint16_t>(v)) u.port = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(ParseError::InvalidPort);
        }
        break;
      case State::File:
        host = "";
        u.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer becomes the first path segment
            break;
          } else if (buffer.empty()) {
            host = "";
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, true);
            if (!h) return fail(h.error());
            host = h->text == "localhost" ? "" : h->text;
            u.host_kind = host->empty() ? HostKind::Empty : h->kind;
            state = State::PathStart;
          }
          buffer.clear();
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u.query = "";
          state = State::Query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the end leaves an empty segment to keep the trailing slash: "/a/b/.."
          // gives "/a/". With a slash behind it, the next segment supplies that itself.
          if (double_dot(buffer)) {
            shorten();
            if (!slash) path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            path.emplace_back();
          } else if (!single_dot(buffer)) {
            // '|' is not in the Path set, so "C|" is still two bytes here and can be changed in
            // place to "C:".
            if (u.scheme == "file" && path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u.query = "";
            state = State::Query;
          } else if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          u.query = "";
          state = State::Query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          encode_into(opaque, static_cast<unsigned char>(c), Set::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == -1) {
          // The state that switched to Query has set u.query to an empty string, so the
          // dereference is valid. "?" with nothing behind it stays a present but empty query.
          for (unsigned char b : buffer) encode_into(*u.query, b, special ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            u.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != -1) encode_into(*u.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
  }

  // Serialise.
  u.host = host;
  std::string& h = u.href;
  h = u.scheme + ":";
  if (host) {
    h += "//";
    if (!u.username.empty() || !u.password.empty()) {
      h += u.username;
      if (!u.password.empty()) h += ":" + u.password;
      h += "@";
    }
    // Both offsets count bytes written so far. Text inserted before the host later on would make
    // them wrong.
    u.host_start = h.size();
    h += *host;
    u.host_end = h.size();
    if (u.port) h += fmt::format(":{}", *u.port);
  }
  if (has_opaque_path) {
    u.path = opaque;
  } else {
    if (!host && path.size() > 1 && path[0].empty()) h += "/.";
    for (const auto& seg : path) u.path += "/" + seg;
  }
  h += u.path;
  if (u.query) h += "?" + *u.query;
  if (u.fragment) h += "#" + *u.fragment;
  if (!host) u.host_start = u.host_end = 0;
  return u;
}

}  // namespace url
