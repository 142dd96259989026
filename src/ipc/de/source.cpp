#include "ipc/de/source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ipc::de {

void fail_text(Fault f, std::string message, std::size_t pos) {
  TextRefusal e;
  e.fault = f;
  e.message = std::move(message);
  e.pos = pos;
  throw e;
}

void fail_fixed(Fault f, const char* message, std::size_t pos) { fail_text(f, message, pos); }

void fail_at(Fault f, std::string msg, std::size_t pos) { fail_text(f, std::move(msg), pos); }

void bad_number(Fault f, const Number& n, std::string_view expected, std::size_t pos) {
  fail_text(f,
            (f == Fault::Type ? "invalid type: " : "invalid value: ") + describe_number(n) +
                ", expected " + std::string(expected),
            pos);
}

std::string_view fault_text(Fault f) {
  switch (f) {
    case Fault::Eof: return "EOF while parsing a value";
    case Fault::Syntax: return "expected value";
    case Fault::Utf8: return "invalid unicode code point";
    case Fault::Escape: return "invalid escape";
    case Fault::Surrogate: return "lone leading surrogate in hex escape";
    case Fault::Control: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::NumberRange: return "number out of range";
    case Fault::Budget: return "recursion limit exceeded";
    case Fault::Trailing: return "trailing characters";
    default: return "invalid message";
  }
}

std::string describe_number(const Number& n) {
  char buf[64];
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

// Not the JSON escaping of text::json::write_string: a refusal shows a string
// with \u{x} for control characters and DEL, as its fixed texts do.
std::string describe_string(std::string_view s) {
  std::string o = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          o += b;
        } else {
          o.push_back(static_cast<char>(c));
        }
    }
  }
  o.push_back('"');
  return o;
}

float to_f32(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  // Beyond the largest float plus half its spacing the nearest value is infinite.
  if (std::fabs(n.f) >= 0x1.ffffffp127)
    return n.f > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.f);
}

void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count,
                     std::size_t pos) {
  std::string m = "unknown variant `" + std::string(name) + "`, expected ";
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) {
    m += q(names[0]);
  } else if (count == 2) {
    m += q(names[0]) + " or " + q(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < count; ++i) m += (i ? ", " : "") + q(names[i]);
  }
  fail_text(Fault::UnknownName, std::move(m), pos);
}

// ---- text source ----

void TextSrc::enter() {
  try {
    r_.enter();
  } catch (const Refusal&) {
    error(Fault::Budget, "recursion limit exceeded");
  }
}

void TextSrc::literal(std::string_view lit) {
  for (char ch : lit) {
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    if (cur() != ch) error(Fault::Syntax, "expected ident");
    r_.advance();
  }
}

bool TextSrc::boolean() {
  if (cur() == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

void TextSrc::array_end(ArrayCursor&, std::string_view) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing a list");
  if (cur() == ']') {
    r_.advance();
    r_.leave();
    return;
  }
  const std::size_t at = r_.pos();
  if (cur() == ',') {
    r_.advance();
    skip_ws();
    if (!at_end() && cur() == ']') error(Fault::Syntax, "trailing comma");
  }
  fail_text(Fault::Length, "trailing characters", at);
}

namespace {

bool is_digit(char ch) { return static_cast<unsigned char>(ch - '0') < 10; }

// The bytes a run reader's window looks at (a multiple of 16).
constexpr int kRunWindow = 64;
bool is_ws(char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; }

// One element with its separator (unless first) at `p`, whitespace allowed:
// its end, or null when it is not a plain integer 0 to 255.
const char* plain_element(const char* p, const char* end, bool first, unsigned& v) {
  if (!first) {
    while (p != end && is_ws(*p)) ++p;
    if (p == end || *p != ',') return nullptr;
    ++p;
  }
  while (p != end && is_ws(*p)) ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  v = static_cast<unsigned>(*p++ - '0');
  if (p != end && is_digit(*p)) {
    if (v == 0) return nullptr;  // a leading zero
    v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (p != end && is_digit(*p)) {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (v > 255 || (p != end && is_digit(*p))) return nullptr;
    }
  }
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;  // not an integer
  return p;
}

}  // namespace

void TextSrc::small_int_run(ArrayCursor& c, std::vector<std::uint8_t>& out) {
  const char* const begin = r_.text().data();
  const char* const end = begin + r_.text().size();
  const char* p = begin + r_.pos();
  bool first = c.first;
  // Written through plain pointers: a store through the vector would make every
  // byte written alias the vector itself.
  std::size_t n = out.size();
  std::uint8_t* dst = out.data() + n;
  std::uint8_t* cap = dst;
  // Room for at least `k` more bytes.
  const auto room = [&](std::size_t k) {
    if (static_cast<std::size_t>(cap - dst) >= k) return;
    n = static_cast<std::size_t>(dst - out.data());
    out.resize(std::max<std::size_t>({64, n + k, 2 * out.size()}));
    dst = out.data() + n;
    cap = out.data() + out.size();
  };
  for (;;) {
#if defined(__SSE2__)
    // The compact form (",d,dd,ddd") 64 bytes at a time: the commas mark the
    // elements, so each is read on its own without a chain of branches on
    // lengths (file data has every length mixed), and a window holds about 17
    // of them, so the loop's one unpredictable exit is rare. Anything else, and
    // the last element of a window, goes to the next window or the careful step.
    while (!first && end - p >= kRunWindow + 4 && p[0] == ',') {
      std::uint64_t commas = 0, digits = 0;
      for (int k = 0; k < kRunWindow; k += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        commas |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(','))))) << k;
        digits |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
                      _mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1))))))
                  << k;
      }
      // Only the bytes before the first that is neither.
      const std::uint64_t other = ~(commas | digits);
      std::uint64_t rest = commas & ~std::uint64_t{1};
      if (other) rest &= (other & (0 - other)) - 1;
      room(kRunWindow / 2);
      unsigned at = 0;  // the comma before the element
      while (rest) {
        const auto next = static_cast<unsigned>(__builtin_ctzll(rest));
        const unsigned len = next - at - 1;
        std::uint32_t w;
        std::memcpy(&w, p + at + 1, 4);
        // The digits moved to the top bytes, the last one in byte 3 (a length
        // beyond 3 gives nonsense here and is refused below).
        const std::uint64_t d = static_cast<std::uint64_t>(w - 0x30303030u) << ((32u - 8u * len) & 63u);
        const auto v = static_cast<unsigned>((d >> 8 & 0xFF) * 100 + (d >> 16 & 0xFF) * 10 + (d >> 24 & 0xFF));
        // Bitwise, as the length itself is unpredictable.
        const bool misfit = (len - 1 >= 3) | ((len > 1) & ((w & 0xFF) == '0')) | (v > 255);
        if (misfit) break;
        *dst++ = static_cast<std::uint8_t>(v);
        at = next;
        rest &= rest - 1;
      }
      if (at == 0) break;
      p += at;
    }
#endif
    unsigned v = 0;
    const char* q = plain_element(p, end, first, v);
    if (!q) break;
    room(1);
    *dst++ = static_cast<std::uint8_t>(v);
    p = q;
    first = false;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  c.first = first;
  const auto stop = static_cast<std::size_t>(p - begin);
  while (r_.pos() < stop) r_.advance();
}

bool TextSrc::object_next(ObjectCursor& c, std::string_view& key) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() == '}') return false;
  if (c.first) {
    c.first = false;
  } else {
    if (cur() != ',') error(Fault::Syntax, "expected `,` or `}`");
    r_.advance();
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    if (cur() == '}') error(Fault::Syntax, "trailing comma");
  }
  if (cur() != '"') error(Fault::Syntax, "key must be a string");
  key = r_.read_string();
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != ':') error(Fault::Syntax, "expected `:`");
  r_.advance();
  return true;
}

std::string_view TextSrc::single_key(SingleKey&, std::string_view expected) {
  if (peek() != Tok::String) wrong_type(*this, expected);
  std::string_view k = r_.read_string();
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != ':') error(Fault::Syntax, "expected `:`");
  r_.advance();
  return k;
}

void TextSrc::single_end(SingleKey&) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != '}') error(Fault::Syntax, "expected value");
  r_.advance();
  r_.leave();
}

// ---- buffered source ----

Tok BufSrc::peek() const {
  return std::visit(
      [](const auto& v) -> Tok {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return Tok::Null;
        else if constexpr (std::is_same_v<T, bool>) return Tok::Bool;
        else if constexpr (std::is_same_v<T, std::string>) return Tok::String;
        else if constexpr (std::is_same_v<T, List>) return Tok::Array;
        else if constexpr (std::is_same_v<T, Entries>) return Tok::Object;
        else return Tok::Number;
      },
      cur_->get());
}

Number BufSrc::number() const {
  Number n{Number::Kind::Float};
  if (auto* u = cur_->as<std::uint64_t>()) {
    n.kind = Number::Kind::Unsigned;
    n.u = *u;
  } else if (auto* i = cur_->as<std::int64_t>()) {
    n.kind = Number::Kind::Signed;
    n.i = *i;
  } else {
    n.f = *cur_->as<double>();
  }
  return n;
}

void BufSrc::array_end(ArrayCursor& c, std::string_view expected_len) {
  if (c.idx < c.list->size()) wrong_length(*this, c.list->size(), expected_len);
}

BufSrc::SingleKey BufSrc::single_begin() {
  auto* e = cur_->as<Entries>();
  if (!e || e->empty()) error(Fault::Syntax, "expected value");
  return {e};
}

}  // namespace ipc::de
