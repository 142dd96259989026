// Compact JSON writing shared by the IPC message writer, the record writers that
// nest inside messages and the trusted-device list: no whitespace, exact escapes,
// shortest floats.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text::json {
namespace detail {

// 0: written raw; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace detail

// A string literal: quotes, the two-character escapes of JSON, \u00xx (lower case)
// for the other control characters; every other byte as it is. Inline, as the
// message writer is hot.
inline void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char e = detail::kEscape[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(text[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Writes `"key":`.
void write_key(std::string& out, std::string_view key);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
// Shortest decimal that reads back to `v`; null for NaN and the infinities.
void write_f32(std::string& out, float v);
// Array of decimal numbers 0 to 255.
void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes);

}  // namespace text::json
