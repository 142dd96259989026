/*
 * Walks over an HTTP/1.x response head once, front to back, with a single index, and returns the
 * code, the reason and the header pairs. Input that stops early is not an error: the result holds
 * what was read so far, with complete still false. A byte that cannot stand where it does ends the
 * parse with an HttpFault. Reason, names and values are views, so the input text must outlive the
 * result.
 */
#include "proxy/http_head.hpp"

namespace proxy {

namespace {

bool is_token(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61. Bytes from 0x80 up
  // stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
// Bytes from 0x80 up pass, so UTF-8 in a value is kept; control bytes other than tab are refused.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
bool is_reason_byte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

}  // namespace

net::Result<ResponseHead, HttpFault> parse_response_head(std::string_view in, std::size_t slots) {
  using net::fail;
  ResponseHead head;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto partial = [&] { return head; };

  // Empty lines before the status line are skipped.
  while (p < n) {
    if (in[p] == '\n') {
      ++p;
    } else if (in[p] == '\r') {
      // The "\n" may still be to come, so a final "\r" counts as cut off, not as wrong.
      if (p + 1 == n) return partial();
      if (in[p + 1] != '\n') return fail(HttpFault::NewLine);
      p += 2;
    } else {
      break;
    }
  }
  // "HTTP/1.0" or "HTTP/1.1", then one space.
  constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t i = 0; i < kVersion.size(); ++i, ++p) {
    if (p == n) return partial();
    if (in[p] != kVersion[i]) return fail(HttpFault::Version);
  }
  if (p == n) return partial();
  if (in[p] != '0' && in[p] != '1') return fail(HttpFault::Version);
  ++p;
  if (p == n) return partial();
  if (in[p] != ' ') return fail(HttpFault::Version);
  ++p;
  // Three digits.
  unsigned code = 0;
  for (int i = 0; i < 3; ++i, ++p) {
    if (p == n) return partial();
    if (in[p] < '0' || in[p] > '9') return fail(HttpFault::Status);
    // Three digits give at most 999, so the cast to 16 bits below loses nothing.
    code = code * 10 + static_cast<unsigned>(in[p] - '0');
  }
  // The reason phrase is optional.
  if (p == n) return partial();
  std::string_view reason;
  if (in[p] == ' ') {
    std::size_t start = ++p;
    for (;;) {
      if (p == n) return partial();
      unsigned char c = static_cast<unsigned char>(in[p]);
      if (c == '\r') {
        if (p + 1 == n) return partial();
        if (in[p + 1] != '\n') return fail(HttpFault::Status);
        reason = in.substr(start, p - start);
        p += 2;
        break;
      }
      if (c == '\n') {
        reason = in.substr(start, p - start);
        ++p;
        break;
      }
      if (!is_reason_byte(c)) return fail(HttpFault::Status);
      ++p;
    }
  } else if (in[p] == '\r') {
    if (p + 1 == n) return partial();
    if (in[p + 1] != '\n') return fail(HttpFault::Status);
    p += 2;
  } else if (in[p] == '\n') {
    ++p;
  } else {
    return fail(HttpFault::Status);
  }
  // Set only after the line end was seen: "HTTP/1.1 200" cut off right there returns no code at
  // all.
  head.code = static_cast<std::uint16_t>(code);
  head.reason = reason;

  for (;;) {
    if (p == n) return partial();
    if (in[p] == '\r') {
      if (p + 1 == n) return partial();
      if (in[p + 1] != '\n') return fail(HttpFault::NewLine);
      head.complete = true;
      return head;
    }
    if (in[p] == '\n') {
      head.complete = true;
      return head;
    }
    // Tested when another header begins, so with the default slots 16 headers pass and the first
    // byte of a 17th fails.
    if (head.headers.size() == slots) return fail(HttpFault::TooManyHeaders);
    std::size_t name_start = p;
    for (;;) {
      if (p == n) return partial();
      unsigned char c = static_cast<unsigned char>(in[p]);
      if (c == ':') break;
      // A space is no token byte, so a continuation line that starts with one, or a space before
      // ":", fails here.
      if (!is_token(c)) return fail(HttpFault::HeaderName);
      ++p;
    }
    if (p == name_start) return fail(HttpFault::HeaderName);
    auto name = in.substr(name_start, p - name_start);
    ++p;
    while (p < n && (in[p] == ' ' || in[p] == '\t')) ++p;
    std::size_t value_start = p;
    std::string_view value;
    for (;;) {
      if (p == n) return partial();
      unsigned char c = static_cast<unsigned char>(in[p]);
      if (c == '\r') {
        if (p + 1 == n) return partial();
        if (in[p + 1] != '\n') return fail(HttpFault::HeaderValue);
        value = in.substr(value_start, p - value_start);
        p += 2;
        break;
      }
      if (c == '\n') {
        value = in.substr(value_start, p - value_start);
        ++p;
        break;
      }
      if (!is_value_byte(c)) return fail(HttpFault::HeaderValue);
      ++p;
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.emplace_back(name, value);
  }
}

}  // namespace proxy
