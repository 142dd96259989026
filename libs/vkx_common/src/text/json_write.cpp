/*
 * Appends pieces of JSON to the caller's string. Apart from write_bytes, which writes a whole
 * array, nothing here adds separators or tracks nesting, so the caller must keep the structure
 * valid. Number digits come from std::to_chars, which ignores the locale, or from a table built at
 * compile time.
 */
#include "text/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace text::json {

void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out.push_back(':');
}

void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void write_null(std::string& out) { out.append("null"); }

void write_i64(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits laid out as a JSON number: integral values keep a
// ".0", plain notation for decimal exponents -5..16, otherwise "d.ddde<exp>"
// without a plus sign or leading zeros in the exponent.
void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  // The sign goes out first, so the layout below sees only digits and negative zero becomes
  // "-0.0".
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out.append("0.0");
    return;
  }
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  // For 1234.5 the digits are "12345" and kk is 4, giving "1234.5". 1e-5 has kk -4 and gives
  // "0.00001"; 1e-6 has kk -5 and gives "1e-6".
  if (len <= kk && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_i64(out, kk - 1);
  }
}

namespace {
struct ByteText {
  char len;
  char text[4];
};
// Each entry holds a comma and the number: 7 is ",7" with len 2, and 255 is ",255" with len 4.
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int n = 0;
    char d[3];
    int v = b;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    t[b].len = static_cast<char>(n + 1);
    t[b].text[0] = ',';
    for (int i = 0; i < n; ++i) t[b].text[1 + i] = d[n - 1 - i];
  }
  return t;
}();
}  // namespace

void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('[');
  if (!bytes.empty()) {
    const std::size_t start = out.size();
    // Room for the longest entry each time lets the loop copy a fixed four bytes and step by len
    // without writing past the end.
    out.resize(start + bytes.size() * 4);
    char* p = out.data() + start;
    for (std::uint8_t b : bytes) {
      const ByteText& t = kByteText[b];
      std::memcpy(p, t.text, 4);
      p += t.len;
    }
    // Drop the comma before the first number.
    const std::size_t used = static_cast<std::size_t>(p - (out.data() + start));
    // For {7, 255} the loop uses 6 of 8 bytes, ",7,255". Erasing the comma and cutting to 5 leaves
    // "7,255".
    out.erase(start, 1);
    out.resize(start + used - 1);
  }
  out.push_back(']');
}

}  // namespace text::json
