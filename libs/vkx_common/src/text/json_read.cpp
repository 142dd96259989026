/*
 * Reads JSON straight from a string view, either building values or only checking them. Both ways
 * share string_run for the plain bytes of strings and lex_number for number syntax, so they keep
 * to the same grammar there. The position only moves forward, and a fault leaves through fail as a
 * thrown Refusal, with the position left where the fault was found. is_json_text turns those
 * throws into false, and checks UTF-8 itself because the reader's methods here do not.
 */
#include "text/json_read.hpp"

#include "text/utf8.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>
#include <vector>

namespace text::json {

void fail(Fault f) { throw Refusal{f}; }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decides overflow against underflow where from_chars reports both alike.
double strtod_c(const std::string& s) {
  // Created once and kept for the life of the process. The fixed "C" locale keeps '.' as the
  // decimal point whatever locale the program sets.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

inline bool Reader::string_run(std::size_t& run_end) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  while (pos_ < n) {
    auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++pos_;
  }
  run_end = pos_;
  if (pos_ >= n) fail(Fault::Eof);
  const char c = data[pos_];
  if (c == '"') {
    ++pos_;
    return true;
  }
  if (c != '\\') fail(Fault::Control);
  // A backslash that ends the text fails here, so after a false result callers may read the escape
  // letter without a bounds check.
  if (++pos_ >= n) fail(Fault::Eof);
  return false;
}

// At the opening quotation mark; stops after the closing one.
void Reader::string_body(std::string& out) {
  ++pos_;  // the quotation mark
  const char* data = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    const std::size_t start = pos_;
    std::size_t end;
    const bool closed = string_run(end);
    // Plain bytes are copied a run at a time, so a string without escapes takes a single append.
    out.append(data + start, end - start);
    if (closed) return;
    char e = data[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          // pos_ is never past n here, so the unsigned subtraction cannot wrap.
          if (n - pos_ < 4) fail(Fault::Eof);
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(data[pos_++]);
            if (d < 0) fail(Fault::Escape);
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        // A low half may only follow a high half, which the next branch reads together with it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail(Fault::Surrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n - pos_ < 2 || data[pos_] != '\\' || data[pos_ + 1] != 'u')
            fail(Fault::Surrogate);
          pos_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail(Fault::Surrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default:
        fail(Fault::Escape);
    }
  }
}

std::string_view Reader::read_string() {
  if (peek() != '"') fail(Fault::Type);
  scratch_.clear();
  string_body(scratch_);
  return scratch_;
}

// If the string is refused part way, out has lost its old content and holds the part read so far.
void Reader::read_string_into(std::string& out) {
  if (peek() != '"') fail(Fault::Type);
  out.clear();
  string_body(out);
}

void Reader::skip_string(bool full) {
  // Only string_body pairs surrogates, so the full check decodes into scratch_ and overwrites
  // whatever an earlier read_string returned.
  if (full) {
    scratch_.clear();
    string_body(scratch_);
    return;
  }
  ++pos_;
  const char* data = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t end;
    if (string_run(end)) return;
    char e = data[pos_++];
    // strchr below also finds the literal's terminating NUL, so a zero byte after the backslash
    // needs its own test.
    if (e == 'u') {
      if (n - pos_ < 4) fail(Fault::Eof);
      for (int k = 0; k < 4; ++k)
        if (hex_digit(data[pos_++]) < 0) fail(Fault::Escape);
    } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
      fail(Fault::Escape);
    }
  }
}

// Returns the end of the integer digits whether or not a fraction follows. For "-12.5e3" at
// position 0 it returns 3, sets both flags and leaves pos_ at 7.
std::size_t Reader::lex_number(bool& negative, bool& fraction) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  negative = false;
  fraction = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) fail(Fault::Eof);
  // A leading zero ends the integer part: "012" lexes as 0, and the "12" is left for the next read
  // to refuse.
  if (data[pos_] == '0') {
    ++pos_;
  } else if (data[pos_] >= '1' && data[pos_] <= '9') {
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
  } else {
    fail(Fault::Syntax);
  }
  std::size_t int_end = pos_;
  if (pos_ < n && data[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (pos_ >= n) fail(Fault::Eof);
    if (!is_digit(data[pos_])) fail(Fault::Syntax);
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail(Fault::Eof);
    if (!is_digit(data[pos_])) fail(Fault::Syntax);
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
  }
  return int_end;
}

void Reader::skip_number() {
  bool neg, frac;
  lex_number(neg, frac);
}

Number Reader::read_number() {
  skip_ws();
  if (pos_ >= text_.size()) fail(Fault::Eof);
  const char c0 = text_[pos_];
  if (c0 != '-' && !is_digit(c0)) fail(Fault::Type);
  const std::size_t start = pos_;
  bool neg, frac;
  const std::size_t int_end = lex_number(neg, frac);
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number num{Number::Kind::Float};
  if (!frac) {
    const char* digits = first + (neg ? 1 : 0);
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits, text_.data() + int_end, mag);
    // A magnitude over 64 bits, such as 18446744073709551616, falls through and is read as a
    // double.
    if (r.ec == std::errc()) {
      if (!neg) {
        num.kind = Number::Kind::Unsigned;
        num.u = mag;
        return num;
      }
      // -0 is kept out, as an integer would lose its sign, and a magnitude over 2^63 does not fit;
      // both become Float.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        num.kind = Number::Kind::Signed;
        // 2^63 has no positive int64_t to negate, so the minimum is named directly.
        num.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return num;
      }
    }
  }
  double v = 0;
  auto r = std::from_chars(first, last, v);
  // 1e400 and 1e-400 both arrive here; the first becomes infinity and fails, the second becomes 0
  // and passes.
  if (r.ec == std::errc::result_out_of_range) {
    v = strtod_c(std::string(first, last));
    if (std::isinf(v)) fail(Fault::NumberRange);
  } else if (r.ec != std::errc() || r.ptr != last) {
    fail(Fault::Syntax);
  }
  num.f = v;
  return num;
}

void Reader::read_literal(std::string_view lit) {
  // Too little text left is Eof even when the letters already differ, as with "tx".
  if (text_.size() - pos_ < lit.size()) fail(Fault::Eof);
  if (text_.compare(pos_, lit.size(), lit) != 0) fail(Fault::Syntax);
  pos_ += lit.size();
}

void Reader::skip_value(SkipRules rules) {
  // Open containers are kept on the heap, one byte each, so depth costs no stack.
  std::vector<char> open;
  auto key = [&] {
    if (peek() != '"') fail(Fault::Syntax);
    skip_string(rules.full_strings);
    expect(':');
  };
  for (;;) {
    // A value is due.
    if (open.size() >= rules.max_depth) fail(Fault::Budget);
    char c = peek();
    switch (c) {
      case '[':
        ++pos_;
        // An empty container is a finished value and is not pushed. With max_depth 3, "[[[]]]"
        // therefore passes, while "[[[1]]]" fails because the 1 is due with three containers open.
        if (peek() == ']') {
          ++pos_;
          break;
        }
        open.push_back('[');
        // continue goes back for the first element, while break in this switch means a value is
        // complete and moves on to the closing loop.
        continue;
      case '{':
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          break;
        }
        open.push_back('{');
        key();
        continue;
      case '"': skip_string(rules.full_strings); break;
      case 't': read_literal("true"); break;
      case 'f': read_literal("false"); break;
      case 'n': read_literal("null"); break;
      default:
        if (c == '-' || is_digit(c))
          skip_number();
        else
          fail(Fault::Syntax);
    }
    // After a value: close containers until one wants another element.
    for (;;) {
      if (open.empty()) return;
      char d = peek();
      ++pos_;
      if (d == ',') {
        // The comma commits to another element, so "[1,]" and {"a":1,} both fail as Syntax.
        if (open.back() == '{') key();
        break;
      }
      if (d != (open.back() == '[' ? ']' : '}')) fail(Fault::Syntax);
      open.pop_back();
    }
  }
}

bool is_json_text(std::string_view text) {
  if (!utf8::valid(text)) return false;
  try {
    Reader r(text);
    r.skip_value();
    r.expect_end();
    return true;
  } catch (const Refusal&) {
    return false;
  } catch (const std::bad_alloc&) {
    // The list of open containers grows with the nesting, so deep text can exhaust memory; that
    // counts as a refusal too.
    return false;
  }
}

}  // namespace text::json
