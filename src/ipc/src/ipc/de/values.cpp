/*
 * Turns JSON text into typed values directly from a Reader, without building a tree in between.
 * Scalar readers look at the next character to choose or refuse a type, then consume the literal.
 * Arrays and objects follow one protocol: open, ask for elements or keys with a fresh Seq until
 * nothing comes back, then close. Seq remembers whether a comma is due, and open and close keep
 * the Reader's nesting count balanced. Errors leave through fail, so no partial result is
 * returned.
 */
#include "ipc/de/values.hpp"

#include <cmath>
#include <limits>

namespace ipc::de {

namespace {

// Checked before read_number so that a string, literal or bracket is reported as a type error.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// An integer literal at the position as sign and magnitude. A number with a
// fraction or exponent, -0 and integers beyond 64 bits are floats (type errors here).
struct Integer {
  bool negative;
  std::uint64_t magnitude;  // for negative numbers: -value, 1 to 2^63
};

// For example, 7 becomes {false, 7} and -5 becomes {true, 5}. Range checks are left to the
// callers, which know the target width.
Integer integer(Reader& r) {
  if (!starts_number(r.peek())) fail(Fault::Type);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::Unsigned: return {false, n.u};
    case Number::Kind::Signed:
      // Negating the smallest 64-bit integer would overflow, so its magnitude 2^63 is given
      // directly.
      return {true, n.i == std::numeric_limits<std::int64_t>::min()
                        ? std::uint64_t{1} << 63
                        : static_cast<std::uint64_t>(-n.i)};
    case Number::Kind::Float: break;
  }
  fail(Fault::Type);
}

template <class T>
T unsigned_value(Reader& r) {
  Integer i = integer(r);
  // The sign is tested apart from the size, since -1 has magnitude 1 and would otherwise pass as
  // 1.
  if (i.negative || i.magnitude > std::numeric_limits<T>::max()) fail(Fault::Value);
  return static_cast<T>(i.magnitude);
}

template <class T>
T signed_value(Reader& r) {
  Integer i = integer(r);
  if (!i.negative) {
    if (i.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(Fault::Value);
    return static_cast<T>(i.magnitude);
  }
  // The limit is the magnitude of the minimum, built without negating the minimum itself. For 32
  // bits: -(-2147483648 + 1) is 2147483647, plus 1 is 2147483648.
  const std::uint64_t limit = static_cast<std::uint64_t>(-(std::numeric_limits<T>::min() + 1)) + 1;
  if (i.magnitude > limit) fail(Fault::Value);
  // Subtracting 1 before the cast and again after the negation keeps each step in range. Magnitude
  // 2^63 becomes 2^63 - 1, then -(2^63 - 1), then -2^63. This relies on a negative number having a
  // magnitude of at least 1.
  return static_cast<T>(-static_cast<std::int64_t>(i.magnitude - 1) - 1);
}

// An empty result means the array has ended. When T is itself optional, a null element comes back
// as a filled outer optional holding an empty one, so callers can tell the two apart.
template <class T, class F>
std::optional<T> element(Reader& r, Seq& seq, F read) {
  if (!next_element(r, seq)) return std::nullopt;
  return read(r);
}

// A proxy member or element on this path: text, or empty for null, booleans and numbers.
std::string lenient_text(Reader& r) {
  // Each accepted scalar is consumed even when its value is dropped, so the reader stands at the
  // following comma or bracket.
  switch (r.peek()) {
    case '"': return text_value(r);
    case 'n': r.read_literal("null"); return {};
    case 't': r.read_literal("true"); return {};
    case 'f': r.read_literal("false"); return {};
    case '[':
    case '{': fail(Fault::Type);
    default: (void)r.read_number(); return {};
  }
}

// Expects the first byte of a UTF-8 sequence; 0xE2, for instance, gives 3. Continuation bytes are
// not told apart.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Joins the payload bits of one UTF-8 sequence whose length the caller has checked. For C3 A9:
// 0xC3 & 0x1F is 3, shifted by 6 is 0xC0, and with 0x29 it gives 0xE9. Bytes go through unsigned
// char first so that values from 0x80 are not sign-extended.
char32_t decode_scalar(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

void open_array(Reader& r) {
  if (r.peek() != '[') fail(Fault::Type);
  // Takes a level of the nesting budget, which close_array gives back; every successful open needs
  // its matching close.
  r.enter();
  r.advance();
}

void close_array(Reader& r) {
  char c = r.peek();
  // After a loop that ran until next_element returned false, ] is certain to be here. The check
  // matters to fixed-length readers, where a surplus element leaves a comma at this point.
  if (c != ']') fail(Fault::Trailing);
  r.advance();
  r.leave();
}

void open_object(Reader& r) {
  if (r.peek() != '{') fail(Fault::Type);
  r.enter();
  r.advance();
}

void close_object(Reader& r) {
  if (r.peek() != '}') fail(Fault::Trailing);
  r.advance();
  r.leave();
}

// Moves past the separating comma and stops in front of the element, which the caller must then
// read before calling again. In [1,2] the first call consumes nothing, the second consumes the
// comma, and the third sees ] and returns false. The bracket itself is left for close_array.
bool next_element(Reader& r, Seq& seq) {
  char c = r.peek();
  if (c == ']') return false;
  if (!seq.first) {
    if (c != ',') fail(Fault::Syntax);
    r.advance();
    if (r.peek() == ']') fail(Fault::Syntax);  // trailing comma
  }
  seq.first = false;
  return true;
}

void unit_value(Reader& r) {
  if (r.peek() != 'n') fail(Fault::Type);
  r.read_literal("null");
}

bool bool_value(Reader& r) {
  switch (r.peek()) {
    case 't': r.read_literal("true"); return true;
    case 'f': r.read_literal("false"); return false;
    default: fail(Fault::Type);
  }
}

std::int32_t i32_value(Reader& r) { return signed_value<std::int32_t>(r); }
std::int64_t i64_value(Reader& r) { return signed_value<std::int64_t>(r); }
std::uint8_t u8_value(Reader& r) { return unsigned_value<std::uint8_t>(r); }
std::uint16_t u16_value(Reader& r) { return unsigned_value<std::uint16_t>(r); }
std::uint32_t u32_value(Reader& r) { return unsigned_value<std::uint32_t>(r); }
std::uint64_t u64_value(Reader& r) { return unsigned_value<std::uint64_t>(r); }

float f32_value(Reader& r) {
  if (!starts_number(r.peek())) fail(Fault::Type);
  Number n = r.read_number();
  switch (n.kind) {
    // Integers are converted straight to float; going through double first could round twice.
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  // At or beyond FLT_MAX + half an ulp the nearest single is an infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The test has to precede the cast, because converting a double far outside the float range is
  // undefined behaviour.
  if (std::fabs(n.f) >= kOverflow)
    return n.f > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.f);
}

char32_t char_value(Reader& r) {
  std::string_view s = r.read_string();
  // Accepts exactly one character: the length announced by the first byte must equal the whole
  // string. The empty check comes first because s[0] needs a byte to read.
  if (s.empty() || utf8_length(static_cast<unsigned char>(s[0])) != s.size()) fail(Fault::Value);
  return decode_scalar(s);
}

std::string text_value(Reader& r) {
  std::string out;
  r.read_string_into(out);
  return out;
}

std::optional<std::string> option_text_value(Reader& r) {
  if (r.peek() == 'n') {
    r.read_literal("null");
    return std::nullopt;
  }
  return text_value(r);
}

// A string yields its UTF-8 bytes after unescaping, not numbers parsed from it; anything else must
// be an array of integers from 0 to 255.
Bytes byte_buffer(Reader& r) {
  if (r.peek() == '"') {
    std::string_view s = r.read_string();
    return Bytes(s.begin(), s.end());
  }
  return byte_list(r);
}

Bytes byte_list(Reader& r) {
  open_array(r);
  Bytes out;
  Seq seq;
  while (auto b = next_u8_element(r, seq)) out.push_back(*b);
  close_array(r);
  return out;
}

// Too few lists fail with a length fault, whereas a third one is caught by close_array as trailing
// input.
std::pair<Bytes, Bytes> byte_list_pair(Reader& r) {
  open_array(r);
  Seq seq;
  auto first = next_byte_list_element(r, seq);
  if (!first) fail(Fault::Length);
  auto second = next_byte_list_element(r, seq);
  if (!second) fail(Fault::Length);
  close_array(r);
  return {std::move(*first), std::move(*second)};
}

// Leaves the reader just after the key, so the caller must consume the colon and the value before
// asking for the next key. The closing brace is not consumed.
std::optional<std::string> next_map_key_text(Reader& r, Seq& seq) {
  char c = r.peek();
  if (c == '}') return std::nullopt;
  if (!seq.first) {
    if (c != ',') fail(Fault::Syntax);
    r.advance();
    c = r.peek();
    if (c == '}') fail(Fault::Syntax);  // trailing comma
  }
  if (c != '"') fail(Fault::Syntax);  // key must be a string
  seq.first = false;
  return text_value(r);
}

// Later duplicates win: {"a":"1","a":"2"} gives a single entry with 2.
StringMap text_map(Reader& r) {
  open_object(r);
  StringMap out;
  Seq seq;
  while (auto key = next_map_key_text(r, seq)) out.insert_or_assign(std::move(*key), member_text(r));
  close_object(r);
  return out;
}

config::BoolMap bool_map(Reader& r) {
  open_object(r);
  config::BoolMap out;
  Seq seq;
  while (auto key = next_map_key_text(r, seq)) out.insert_or_assign(std::move(*key), member_bool(r));
  close_object(r);
  return out;
}

std::string member_text(Reader& r) {
  r.expect(':');
  return text_value(r);
}

bool member_bool(Reader& r) {
  r.expect(':');
  return bool_value(r);
}

// Takes either an array in the order proxy, username, password or an object with those keys.
// Members that are absent keep their default, so ["p"] sets just the proxy.
Socks5Server socks5_server(Reader& r) {
  Socks5Server out;
  const char c = r.peek();
  if (c == '[') {
    open_array(r);
    Seq seq;
    std::string* fields[] = {&out.proxy, &out.username, &out.password};
    for (std::string* field : fields) {
      if (!next_element(r, seq)) break;
      *field = lenient_text(r);
    }
    close_array(r);  // a fourth element fails here
    return out;
  }
  open_object(r);
  // Tracks which known keys have appeared, so a second one is an error even if the first value was
  // null or empty.
  bool seen[3] = {false, false, false};
  Seq seq;
  while (auto key = next_map_key_text(r, seq)) {
    r.expect(':');
    int k = *key == "proxy" ? 0 : *key == "username" ? 1 : *key == "password" ? 2 : -1;
    if (k < 0) {
      // An unknown key's value still has to be consumed, or the next key lookup would start in the
      // middle of it. Such keys may repeat.
      r.skip_value();
      continue;
    }
    if (seen[k]) fail(Fault::Duplicate);
    seen[k] = true;
    std::string text = lenient_text(r);
    (k == 0 ? out.proxy : k == 1 ? out.username : out.password) = std::move(text);
  }
  close_object(r);
  return out;
}

SwitchUuidAction switch_uuid_action_name(Reader& r) {
  std::string_view s = r.read_string();
  if (s == "Check") return SwitchUuidAction::Check;
  if (s == "Consume") return SwitchUuidAction::Consume;
  fail(Fault::UnknownName);
}

// Accepts a bare name or an object with that name as its one key and null as its value: "Check"
// and {"Check":null} are equal. An empty object fails the quote check, and a second key fails in
// close_object.
SwitchUuidAction switch_uuid_action(Reader& r) {
  if (r.peek() != '{') return switch_uuid_action_name(r);
  open_object(r);
  if (r.peek() != '"') fail(Fault::Syntax);
  SwitchUuidAction action = switch_uuid_action_name(r);
  r.expect(':');
  unit_value(r);
  close_object(r);
  return action;
}

std::optional<float> next_f32_element(Reader& r, Seq& seq) { return element<float>(r, seq, f32_value); }
std::optional<std::uint32_t> next_u32_element(Reader& r, Seq& seq) {
  return element<std::uint32_t>(r, seq, u32_value);
}
std::optional<std::int32_t> next_i32_element(Reader& r, Seq& seq) {
  return element<std::int32_t>(r, seq, i32_value);
}
std::optional<std::int64_t> next_i64_element(Reader& r, Seq& seq) {
  return element<std::int64_t>(r, seq, i64_value);
}
std::optional<std::uint8_t> next_u8_element(Reader& r, Seq& seq) {
  return element<std::uint8_t>(r, seq, u8_value);
}
std::optional<Bytes> next_byte_list_element(Reader& r, Seq& seq) { return element<Bytes>(r, seq, byte_list); }
std::optional<bool> next_bool_element(Reader& r, Seq& seq) { return element<bool>(r, seq, bool_value); }
std::optional<std::string> next_text_element(Reader& r, Seq& seq) {
  return element<std::string>(r, seq, text_value);
}
// A null element gives a filled result with nothing inside; only the end of the array gives an
// empty one.
std::optional<std::optional<std::string>> next_option_text_element(Reader& r, Seq& seq) {
  return element<std::optional<std::string>>(r, seq, option_text_value);
}
std::optional<std::optional<Socks5Server>> option_socks5_server(Reader& r, Seq& seq) {
  return element<std::optional<Socks5Server>>(r, seq, [](Reader& rr) -> std::optional<Socks5Server> {
    // The null test sits inside the element callback, after next_element has dealt with any comma,
    // so it sees the first character of the element itself.
    if (rr.peek() == 'n') {
      rr.read_literal("null");
      return std::nullopt;
    }
    return socks5_server(rr);
  });
}

}  // namespace ipc::de
