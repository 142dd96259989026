/*
 * Turns doubles into decimal text and back without regard to the locale. Writing takes the
 * shortest digits that read back as the same value and lays them out anew, plain or with an
 * exponent; reading checks the whole grammar first, then lets from_chars convert, and settles
 * out-of-range results itself.
 */
#include "common/decimal_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>

namespace korvane {

std::string decimalText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits come from the scientific form: "d.ddde[+-]x".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "nan";
  std::string sci(buf, end);
  std::string sign;
  std::size_t at = 0;
  if (sci[0] == '-') {
    sign = "-";
    at = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = at; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // The digits now stand without their point, and exp is the power of ten of the first one: 1234.5
  // gives "12345" and 3.
  const int exp = std::atoi(sci.c_str() + e + 1);
  // Plain form covers exponents -4 to 15: 0.0001 stays "0.0001", while 0.00001 becomes "1e-05" and
  // 1e16 "1e+16".
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string e10 = std::to_string(std::abs(exp));
    if (e10.size() < 2) e10 = "0" + e10;
    return out + (exp < 0 ? "e-" : "e+") + e10;
  }
  std::string out;
  if (exp < 0) {
    // 0.0015 has digits "15" and exp -3, so two zeros go after the point.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      // Whole numbers keep a ".0": 100 has the single digit "1" and intLen 3, giving "100.0".
      out = digits + std::string(intLen - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return sign + out;
}

std::optional<double> parseDecimal(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Checked by hand: from_chars also takes "inf", "nan" and hexadecimal-free forms that a
  // decimal text never is, and refuses a leading '+'.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t start = i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass but "." and empty
  // text do not.
  std::size_t mantissa = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // Leaves the sign out; `negative` puts it back at the end, which also keeps "-0" a negative
  // zero.
  std::string body(text.substr(start));
  // from_chars wants the exponent's '+' gone.
  if (auto e = body.find_first_of("eE"); e != std::string::npos && e + 1 < body.size() && body[e + 1] == '+')
    body.erase(e + 1, 1);
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, overflow is not a finite number: which one by the place of
    // the first significant digit.
    const auto e = body.find_first_of("eE");
    const std::string_view m = std::string_view(body).substr(0, e);
    const auto point = std::min(m.find('.'), m.size());
    const auto first = m.find_first_of("123456789");
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    // Places the first nonzero digit relative to the point: 1 for "1", 3 for "123.4", -1 for
    // "0.01" (point at 1, digit at 3, less the point itself: -2).
    long long magnitude = first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point);
    long long exp = 0;
    if (e != std::string::npos) {
      std::size_t k = e + 1;
      bool neg = body[k] == '-';
      if (neg) ++k;
      // Stops growing at nine digits, so an absurdly long exponent cannot overflow the sum below.
      for (; k < body.size() && exp < 100000000; ++k) exp = exp * 10 + (body[k] - '0');
      if (neg) exp = -exp;
    }
    // "1e400" gives 1 + 400, an overflow, so no value; "1e-400" gives 1 - 400, an underflow, so
    // zero.
    if (magnitude + exp > 0) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace korvane
