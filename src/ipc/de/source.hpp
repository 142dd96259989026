// One value source, two forms: the message text itself (payload after its kind)
// or a buffered value (payload that came before its kind). Every payload reader
// is a template over the source, so both paths share one implementation and
// differ only where the source says so (kBuffered).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/json.hpp"

namespace ipc::de {

// A refusal with its text and the byte offset where it was detected (npos on a
// buffered value, which has no position).
struct TextRefusal : Refusal {
  std::string message;
  std::size_t pos = std::string::npos;
};
[[noreturn]] void fail_text(Fault f, std::string message, std::size_t pos);
// The same for a fixed text; out of line and cold, so that the readers' hot
// paths carry no string building.
[[noreturn, gnu::cold]] void fail_fixed(Fault f, const char* message, std::size_t pos);

// The message of a refusal that carries no text of its own (the JSON reader's).
std::string_view fault_text(Fault f);

enum class Tok : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };

// Describes a number as found ("integer `5`", "floating point `7.0`").
std::string describe_number(const Number& n);
// A decoded text as found: "string \"...\"" with escapes.
std::string describe_string(std::string_view s);

class TextSrc {
 public:
  static constexpr bool kBuffered = false;
  struct ArrayCursor {
    bool first = true;
  };
  struct ObjectCursor {
    bool first = true;
  };

  explicit TextSrc(Reader& r) : r_(r) {}
  // For the readers that take the text itself (the configuration pair).
  Reader& reader() { return r_; }

  std::size_t pos() const { return r_.pos(); }
  [[noreturn]] void error(Fault f, std::string msg) { fail_text(f, std::move(msg), r_.pos()); }
  [[noreturn]] void error(Fault f, const char* msg) { fail_fixed(f, msg, r_.pos()); }

  // Inline: called for every value and element.
  Tok peek() {
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    const char c = cur();
    switch (c) {
      case 'n': return Tok::Null;
      case 't':
      case 'f': return Tok::Bool;
      case '"': return Tok::String;
      case '[': return Tok::Array;
      case '{': return Tok::Object;
      default: return c == '-' || (c >= '0' && c <= '9') ? Tok::Number : Tok::Other;
    }
  }
  // peek() == Tok::Number, without the full classification (every byte-list element).
  bool at_number() {
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    const char c = cur();
    return c == '-' || (c >= '0' && c <= '9');
  }
  // Each after peek() said so.
  void null() { literal("null"); }
  bool boolean();
  Number number() { return r_.read_number(); }
  // Valid until the next string is read from this source.
  std::string_view string_view() { return r_.read_string(); }
  std::string string() {
    std::string s;
    r_.read_string_into(s);
    return s;
  }

  ArrayCursor array_begin() {
    enter();
    r_.advance();
    return {};
  }
  bool array_next(ArrayCursor& c) {
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a list");
    if (cur() == ']') return false;
    if (c.first) {
      c.first = false;
      return true;
    }
    if (cur() != ',') error(Fault::Syntax, "expected `,` or `]`");
    r_.advance();
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    if (cur() == ']') error(Fault::Syntax, "trailing comma");
    return true;
  }
  // The fixed-length end check: a further element is "trailing characters".
  void array_end(ArrayCursor& c, std::string_view expected_len);

  ObjectCursor object_begin() {
    enter();
    r_.advance();
    return {};
  }
  // The next member's key (valid until the next string is read) with the
  // position at its value; false at the closing brace.
  bool object_next(ObjectCursor& c, std::string_view& key);
  void object_end(ObjectCursor&) {
    r_.advance();
    r_.leave();
  }
  void skip() { r_.skip_value(); }
  BufferedValue buffer() { return read_buffered_value(r_); }
  // Inside a byte list, at an element boundary: reads on while each element is a
  // plain integer 0 to 255 with its separator, and stops before anything else
  // (the closing bracket included) without consuming it, so that reading element
  // by element goes on from there exactly as it would have from the start.
  void small_int_run(ArrayCursor& c, std::vector<std::uint8_t>& out);

  // The one-key object of a name form: the key read as a variant name (a
  // non-string is a wrong type with `expected`), then the colon; the value
  // follows at the position.
  struct SingleKey {};
  SingleKey single_begin() {
    enter();
    r_.advance();
    return {};
  }
  std::string_view single_key(SingleKey&, std::string_view expected);
  void single_end(SingleKey&);

 private:
  void enter();
  void literal(std::string_view lit);
  void skip_ws() { r_.skip_ws(); }
  bool at_end() const { return r_.at_end(); }
  char cur() const { return r_.text()[r_.pos()]; }

  Reader& r_;
};

class BufSrc {
 public:
  static constexpr bool kBuffered = true;
  struct ArrayCursor {
    List* list;
    std::size_t idx = 0;
  };
  struct ObjectCursor {
    Entries* entries;
    std::size_t idx = 0;
  };

  explicit BufSrc(BufferedValue& v) : cur_(&v) {}

  std::size_t pos() const { return std::string::npos; }
  [[noreturn]] void error(Fault f, std::string msg) {
    fail_text(f, std::move(msg), std::string::npos);
  }
  [[noreturn]] void error(Fault f, const char* msg) { fail_fixed(f, msg, std::string::npos); }

  Tok peek() const;
  bool at_number() const { return peek() == Tok::Number; }
  void null() {}
  bool boolean() { return *cur_->as<bool>(); }
  Number number() const;
  std::string_view string_view() { return *cur_->as<std::string>(); }
  std::string string() { return std::move(*cur_->as<std::string>()); }

  ArrayCursor array_begin() { return {cur_->as<List>()}; }
  bool array_next(ArrayCursor& c) {
    if (c.idx >= c.list->size()) return false;
    cur_ = &(*c.list)[c.idx++];
    return true;
  }
  // A held array with elements left over is too long.
  void array_end(ArrayCursor& c, std::string_view expected_len);

  ObjectCursor object_begin() { return {cur_->as<Entries>()}; }
  bool object_next(ObjectCursor& c, std::string_view& key) {
    if (c.idx >= c.entries->size()) return false;
    Member& m = (*c.entries)[c.idx++];
    key = m.key;
    cur_ = &m.value;
    return true;
  }
  void object_end(ObjectCursor&) {}
  void skip() {}
  BufferedValue buffer() { return std::move(*cur_); }

  // Read in the text's order: the first key and its value, then a second key
  // is refused where the text would want the closing brace.
  struct SingleKey {
    Entries* entries;
  };
  SingleKey single_begin();
  std::string_view single_key(SingleKey& c, std::string_view) {
    Member& m = c.entries->front();
    cur_ = &m.value;
    return m.key;
  }
  void single_end(SingleKey& c) {
    if (c.entries->size() > 1) error(Fault::Syntax, "expected value");
  }

  // True when the current value is an object without members.
  bool empty_object() const {
    auto* e = cur_->as<Entries>();
    return e && e->empty();
  }

 private:
  BufferedValue* cur_;
};

// ---- shared readers over either source ----

[[noreturn]] void fail_at(Fault f, std::string msg, std::size_t pos);

// "invalid type: <found>, expected <expected>", the found value read to describe it.
template <class S>
[[noreturn, gnu::cold, gnu::noinline]] void wrong_type(S& s, std::string_view expected) {
  Tok t = s.peek();
  const std::size_t p = s.pos();
  std::string found;
  switch (t) {
    case Tok::Null: s.null(); found = "unit value"; break;
    case Tok::Bool: found = s.boolean() ? "boolean `true`" : "boolean `false`"; break;
    case Tok::Number: found = describe_number(s.number()); break;
    case Tok::String: found = describe_string(s.string_view()); break;
    case Tok::Array: found = "sequence"; break;
    case Tok::Object: found = "map"; break;
    case Tok::Other: fail_at(Fault::Syntax, "expected value", p);
  }
  fail_at(Fault::Type, "invalid type: " + found + ", expected " + std::string(expected), p);
}

template <class S>
[[noreturn]] void wrong_length(S& s, std::size_t n, std::string_view expected) {
  s.error(Fault::Length, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// "invalid type: ..." (Fault::Type) or "invalid value: ..." for a number found.
[[noreturn, gnu::cold]] void bad_number(Fault f, const Number& n, std::string_view expected,
                                        std::size_t pos);

// An integer of type Int; `expected` names the type ("i32", "u64", ...).
template <class Int, class S>
Int integer(S& s, std::string_view expected) {
  if (!s.at_number()) wrong_type(s, expected);
  const std::size_t p = s.pos();
  const Number n = s.number();
  if (n.kind == Number::Kind::Float) bad_number(Fault::Type, n, expected, p);
  bool in_range;
  if (n.kind == Number::Kind::Unsigned)
    in_range = n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  else if constexpr (std::is_unsigned_v<Int>)
    in_range = false;
  else
    in_range = n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  if (!in_range) bad_number(Fault::Value, n, expected, p);
  return n.kind == Number::Kind::Unsigned ? static_cast<Int>(n.u) : static_cast<Int>(n.i);
}

float to_f32(const Number& n);

template <class S>
float f32(S& s) {
  if (s.peek() != Tok::Number) wrong_type(s, "f32");
  return to_f32(s.number());
}

template <class S>
bool boolean(S& s) {
  if (s.peek() != Tok::Bool) wrong_type(s, "a boolean");
  return s.boolean();
}

template <class S>
std::string text(S& s) {
  if (s.peek() != Tok::String) wrong_type(s, "a string");
  return s.string();
}

// The content of a unit variant: null only.
template <class S>
void unit_variant(S& s, std::string_view expected) {
  if (s.peek() != Tok::Null) wrong_type(s, expected);
  s.null();
}

// The value in a one-key name form of a member without payload: null, and
// inside a buffered value also an empty object.
template <class S>
void unit_value(S& s) {
  if constexpr (S::kBuffered) {
    if (s.empty_object()) return;
  }
  if (s.peek() != Tok::Null) wrong_type(s, "unit");
  s.null();
}

template <bool kRuns, class S>
std::vector<std::uint8_t> read_byte_list(S& s) {
  if (s.peek() != Tok::Array) wrong_type(s, "a sequence");
  std::vector<std::uint8_t> out;
  auto c = s.array_begin();
  if constexpr (kRuns && !S::kBuffered) s.small_int_run(c, out);
  while (s.array_next(c)) out.push_back(integer<std::uint8_t>(s, "u8"));
  s.array_end(c, "a sequence");
  return out;
}

// A byte list: an array of integers 0 to 255 only. File data comes this way, so
// the text is read in one run while the elements are plain.
template <class S>
std::vector<std::uint8_t> byte_list(S& s) {
  return read_byte_list<true>(s);
}
// The same element by element only: what the run must agree with.
template <class S>
std::vector<std::uint8_t> byte_list_by_element(S& s) {
  return read_byte_list<false>(s);
}

// A byte buffer: a string (its bytes) or a byte list.
template <class S>
std::vector<std::uint8_t> byte_buffer(S& s) {
  const Tok t = s.peek();
  if (t == Tok::String) {
    std::string_view v = s.string_view();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }
  if (t != Tok::Array) wrong_type(s, "byte array");
  return byte_list(s);
}

// A fixed number of elements in an array; `each(i)` reads element i.
template <class S, class F>
void fixed_array(S& s, std::size_t n, std::string_view expected, std::string_view expected_len,
                 F&& each) {
  if (s.peek() != Tok::Array) wrong_type(s, expected);
  auto c = s.array_begin();
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.array_next(c)) wrong_length(s, i, expected_len);
    each(i);
  }
  s.array_end(c, expected_len);
}

template <class S>
[[noreturn]] void duplicate_field(S& s, std::string_view name) {
  s.error(Fault::Duplicate, "duplicate field `" + std::string(name) + "`");
}
template <class S>
[[noreturn]] void missing_field(S& s, std::string_view name) {
  s.error(Fault::Missing, "missing field `" + std::string(name) + "`");
}

// Exactly one Unicode scalar value.
template <class S>
char32_t character(S& s) {
  if (s.peek() != Tok::String) wrong_type(s, "a character");
  const std::size_t p = s.pos();
  const std::string_view v = s.string_view();
  // The text is valid UTF-8, so the lead byte gives the length.
  std::size_t len = 0;
  char32_t ch = 0;
  if (!v.empty()) {
    const auto b = static_cast<unsigned char>(v[0]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ch = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && k < v.size(); ++k)
      ch = ch << 6 | (static_cast<unsigned char>(v[k]) & 0x3F);
  }
  if (v.empty() || v.size() != len)
    fail_at(Fault::Value, "invalid value: " + describe_string(v) + ", expected a character", p);
  return ch;
}

// null as absent, else the value `read` gives.
template <class S, class F>
auto option(S& s, F&& read) -> std::optional<decltype(read(s))> {
  if (s.peek() == Tok::Null) {
    s.null();
    return std::nullopt;
  }
  return read(s);
}

// An object read into a map; a repeated key keeps the later value.
template <class Map, class S, class F>
Map map_of(S& s, F&& value) {
  if (s.peek() != Tok::Object) wrong_type(s, "a map");
  Map out;
  auto c = s.object_begin();
  std::string_view key;
  while (s.object_next(c, key)) {
    std::string k(key);  // the key's view ends with the next string read
    out.insert_or_assign(std::move(k), value(s));
  }
  s.object_end(c);
  return out;
}

template <class S>
StringMap text_map(S& s) {
  return map_of<StringMap>(s, [](S& v) { return text(v); });
}

template <class S>
config::BoolMap bool_map(S& s) {
  return map_of<config::BoolMap>(s, [](S& v) { return boolean(v); });
}

// An array of exactly two byte lists.
template <class S>
std::pair<Bytes, Bytes> byte_list_pair(S& s) {
  std::pair<Bytes, Bytes> out;
  fixed_array(s, 2, "a tuple of size 2", "a tuple of size 2",
              [&](std::size_t i) { (i == 0 ? out.first : out.second) = byte_list(s); });
  return out;
}

// A member or element of the proxy form: its text; null, a boolean or a number
// give the empty text, and so does an array or an object inside a buffered value.
template <class S>
std::string proxy_text(S& s) {
  switch (s.peek()) {
    case Tok::String: return s.string();
    case Tok::Null: s.null(); return {};
    case Tok::Bool: (void)s.boolean(); return {};
    case Tok::Number: (void)s.number(); return {};
    case Tok::Array:
    case Tok::Object:
      if constexpr (S::kBuffered) return {};
      [[fallthrough]];
    default: wrong_type(s, "a string");
  }
}

// The proxy form: an object with "proxy", "username" and "password" (any order,
// others skipped, each at most once) or an array of at most three elements.
template <class S>
Socks5Server socks5_server(S& s) {
  Socks5Server out;
  std::string* fields[] = {&out.proxy, &out.username, &out.password};
  const Tok t = s.peek();
  if (t == Tok::Array) {
    auto c = s.array_begin();
    for (std::string* field : fields) {
      if (!s.array_next(c)) break;
      *field = proxy_text(s);
    }
    s.array_end(c, "struct Socks5Server with 3 elements");  // a fourth element fails here
    return out;
  }
  if (t != Tok::Object) wrong_type(s, "struct Socks5Server");
  static constexpr std::array<std::string_view, 3> kNames{"proxy", "username", "password"};
  bool seen[3] = {false, false, false};
  auto c = s.object_begin();
  std::string_view key;
  while (s.object_next(c, key)) {
    std::size_t k = 0;
    while (k < kNames.size() && kNames[k] != key) ++k;
    if (k == kNames.size()) {
      s.skip();
      continue;
    }
    if (seen[k]) duplicate_field(s, kNames[k]);
    seen[k] = true;
    *fields[k] = proxy_text(s);
  }
  s.object_end(c);
  return out;
}

// "unknown variant `x`, expected ..." over a name table.
[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names,
                                  std::size_t count, std::size_t pos);

template <std::size_t N>
std::size_t match_name(std::string_view name, const std::array<std::string_view, N>& names,
                       std::size_t pos) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  unknown_variant(name, names.data(), N, pos);
}

// The variant-name form: a string naming one of `names`.
template <class S, std::size_t N>
std::size_t variant_name(S& s, const std::array<std::string_view, N>& names,
                         std::string_view expected = "variant identifier") {
  if (s.peek() != Tok::String) wrong_type(s, expected);
  const std::size_t p = s.pos();
  return match_name(s.string_view(), names, p);
}

}  // namespace ipc::de
