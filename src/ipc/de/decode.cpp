/*
 * Turns one text frame into a Data value, or into a fault with a text and position where known.
 * The outer object or array is walked here, the kind's name becomes an index, and that index picks
 * a function from one of three tables built at compile time: read straight from the text, read
 * from a buffered value, or make a value without content. The buffered route serves messages whose
 * "c" comes before "t", because the payload's type is unknown until the kind is. Readers refuse by
 * throwing, and decode_data_reason turns what they throw into a result, whereas visit_data and
 * visit_buffered let it pass to their caller.
 */
#include "ipc/de/decode.hpp"

#include <array>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>

#include "ipc/config_pair.hpp"
#include "ipc/de/payloads.hpp"
#include "ipc/de/source.hpp"
#include "ipc/de/value_kinds.hpp"
#include "text/utf8.hpp"
#include "ipc/type_traits.hpp"

namespace ipc::de {
namespace {

using traits::is_optional;
using traits::is_vector;
// Pairs and tuples both work with std::get and std::tuple_size, so one branch of generic_value can
// read either.
template <class T>
struct is_tuple_like
    : std::bool_constant<traits::is_pair<T>::value || traits::is_tuple<T>::value> {};

// C++ counts bool, char and char32_t as integral types. Without these exclusions a char payload
// would pass as generic and be read as a number named "i8" or "u8".
template <class T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                          !std::is_same_v<T, char> && !std::is_same_v<T, char32_t>;

// Payload types whose reading the generic rules settle completely.
template <class T>
struct generic : std::bool_constant<std::is_same_v<T, Unit> || std::is_same_v<T, bool> ||
                                    is_int_v<T> || std::is_same_v<T, std::string> ||
                                    std::is_same_v<T, StringMap>> {};
// A wrapper is generic exactly when its contents are, and the rule recurses: an optional vector of
// pairs qualifies only if both members of the pair do.
template <class T>
struct generic<std::optional<T>> : generic<T> {};
template <class T>
struct generic<std::vector<T>> : generic<T> {};
template <class A, class B>
struct generic<std::pair<A, B>> : std::bool_constant<generic<A>::value && generic<B>::value> {};
// The fold over an empty pack is true, so an empty tuple counts as generic too.
template <class... A>
struct generic<std::tuple<A...>> : std::bool_constant<(generic<A>::value && ...)> {};

// What a generic payload type is called in a refusal (no text built per value).
template <class T>
constexpr std::string_view expectation() {
  if constexpr (is_int_v<T>) {
    constexpr std::array<std::string_view, 4> kSigned{"i8", "i16", "i32", "i64"};
    constexpr std::array<std::string_view, 4> kUnsigned{"u8", "u16", "u32", "u64"};
    // Maps the width in bytes to a table slot: a 4-byte type gives 2, hence "i32" or "u32". Sizes
    // other than 1, 2 and 4 take the last slot.
    constexpr std::size_t w = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? kSigned[w] : kUnsigned[w];
  } else if constexpr (is_tuple_like<T>::value) {
    constexpr std::array<std::string_view, 7> kTuples{
        "a tuple of size 0", "a tuple of size 1", "a tuple of size 2", "a tuple of size 3",
        "a tuple of size 4", "a tuple of size 5", "a tuple of size 6"};
    // Seven texts cover sizes 0 to 6. A payload tuple of seven elements stops the build here until
    // the table is extended.
    static_assert(std::tuple_size_v<T> < kTuples.size());
    return kTuples[std::tuple_size_v<T>];
  } else {
    return "a map";
  }
}

// A payload of a generic type, over either value source.
template <class T, class S>
T generic_value(S& s) {
  if constexpr (std::is_same_v<T, Unit>) {
    unit_variant(s, "unit");
    return Unit{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean(s);
  } else if constexpr (is_int_v<T>) {
    return integer<T>(s, expectation<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(s);
  } else if constexpr (is_optional<T>::value) {
    return option(s, [](S& v) { return generic_value<typename T::value_type>(v); });
  } else if constexpr (is_tuple_like<T>::value) {
    // The elements start default-constructed and are then assigned one at a time, so each element
    // type must allow both.
    T t;
    constexpr std::string_view e = expectation<T>();
    // The text e is passed twice, as the expectation for a value that is no array and for an array
    // of the wrong length.
    fixed_array(s, std::tuple_size_v<T>, e, e, [&](std::size_t i) {
      // std::get needs a constant index but i is known only at run time, so the fold compares i
      // with each I. For a pair and i = 1, I = 0 does nothing and I = 1 reads and stores the
      // second element, so each call consumes one value.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (void)(std::get<I>(t) = generic_value<std::tuple_element_t<I, T>>(s)) : void()), ...);
      }(std::make_index_sequence<std::tuple_size_v<T>>{});
    });
    return t;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Tested ahead of the vector branch, so Bytes goes to byte_list and not through the element
    // loop below.
    return byte_list(s);
  } else if constexpr (is_vector<T>::value) {
    if (s.peek() != Tok::Array) wrong_type(s, "a sequence");
    T out;
    auto c = s.array_begin();
    while (s.array_next(c)) out.push_back(generic_value<typename T::value_type>(s));
    s.array_end(c, "a sequence");
    return out;
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return text_map(s);
  } else {
    // The condition depends on T, so it fires only when a type that no branch above accepts is
    // instantiated.
    static_assert(!sizeof(T), "no generic reader for this payload type");
  }
}

// The payload of a kind with a reader of its own or of a generic type.
template <class K, class S>
K kind_value(S& s) {
  if constexpr (std::is_same_v<K, data::SyncConfig>) {
    if (s.peek() == Tok::Null) {
      s.null();
      return K{};
    }
    // The two sources need different readers. The buffered one can come back empty, which becomes
    // a Type fault here; the text one's result is wrapped as it is.
    if constexpr (S::kBuffered) {
      auto pair = config_pair::read_json_buffered(s.buffer());
      if (!pair) fail(Fault::Type);
      return K{std::move(pair)};
    } else {
      return K{config_pair::read_json_text(s.reader())};
    }
  } else if constexpr (std::is_same_v<K, data::RemoveTrustedDevices>) {
    // Read by hand because each element goes through byte_buffer, while generic_value would send a
    // Bytes element to byte_list.
    if (s.peek() != Tok::Array) wrong_type(s, "a sequence");
    K k;
    auto c = s.array_begin();
    while (s.array_next(c)) k.c.push_back(byte_buffer(s));
    s.array_end(c, "a sequence");
    return k;
  } else {
    using P = typename K::payload_type;
    if constexpr (generic<P>::value) {
      return K{generic_value<P>(s)};
    } else {
      // An optional payload given as null is absent whatever its inner type.
      if constexpr (is_optional<P>::value) {
        if (s.peek() == Tok::Null) {
          s.null();
          return K{};
        }
      }
      // Reached by a payload type outside the generic rules, once null has been handled for an
      // optional one.
      fail(Fault::Unsupported);
    }
  }
}

// ---- per-kind dispatch ----

template <class K>
constexpr bool is_tagged_v = requires { K::index; };

// The tests run in order of priority: a kind claimed by has_payload_reader goes there even if it
// would also match a later branch.
template <std::size_t I>
Data direct_kind(Reader& r) {
  using K = std::variant_alternative_t<I, Data>;
  if constexpr (has_payload_reader(I)) {
    return payload_direct(I, r);
  } else if constexpr (std::is_same_v<K, data::Socks>) {
    return K{socks_payload(r)};
  } else if constexpr (std::is_same_v<K, data::SocksWs>) {
    return K{socks_ws_payload(r)};
  } else if constexpr (std::is_same_v<K, data::SwitchSidesUuid>) {
    return K{switch_sides_uuid_payload(r)};
  } else if constexpr (is_tagged_v<K> || std::is_same_v<K, data::SyncConfig> ||
                       std::is_same_v<K, data::RemoveTrustedDevices>) {
    TextSrc s(r);
    return kind_value<K>(s);
  } else {
    fail(Fault::Unsupported);
  }
}

// Makes the same choices as direct_kind and has to stay in step with it. Otherwise a kind could be
// accepted with "t" first and refused with "c" first.
template <std::size_t I>
Data buffered_kind(BufferedValue&& v) {
  using K = std::variant_alternative_t<I, Data>;
  if constexpr (has_payload_reader(I)) {
    return payload_buffered(I, std::move(v));
  } else if constexpr (std::is_same_v<K, data::Socks>) {
    return K{socks_payload(std::move(v))};
  } else if constexpr (std::is_same_v<K, data::SocksWs>) {
    return K{socks_ws_payload(std::move(v))};
  } else if constexpr (std::is_same_v<K, data::SwitchSidesUuid>) {
    return K{switch_sides_uuid_payload(std::move(v))};
  } else if constexpr (is_tagged_v<K> || std::is_same_v<K, data::SyncConfig> ||
                       std::is_same_v<K, data::RemoveTrustedDevices>) {
    // The source reads from a named value, so the content is moved into a local that outlives s.
    BufferedValue own = std::move(v);
    BufSrc s(own);
    return kind_value<K>(s);
  } else {
    fail(Fault::Unsupported);
  }
}

// A message whose "c" is missing: a unit kind, an absent optional, or a failure.
template <std::size_t I>
Data absent_kind() {
  using K = std::variant_alternative_t<I, Data>;
  // Kinds without K::index cannot omit their content and fall through to Missing, as do tagged
  // kinds with a required payload such as a bool.
  if constexpr (is_tagged_v<K>) {
    using P = typename K::payload_type;
    if constexpr (std::is_same_v<P, Unit> || is_optional<P>::value) return K{};
  }
  fail(Fault::Missing);
}

template <std::size_t... I>
constexpr auto direct_table(std::index_sequence<I...>) {
  return std::array<Data (*)(Reader&), sizeof...(I)>{&direct_kind<I>...};
}
template <std::size_t... I>
constexpr auto buffered_table(std::index_sequence<I...>) {
  return std::array<Data (*)(BufferedValue&&), sizeof...(I)>{&buffered_kind<I>...};
}
template <std::size_t... I>
constexpr auto absent_table(std::index_sequence<I...>) {
  return std::array<Data (*)(), sizeof...(I)>{&absent_kind<I>...};
}
constexpr auto kDirect = direct_table(std::make_index_sequence<kDataKinds>{});
constexpr auto kBuffered = buffered_table(std::make_index_sequence<kDataKinds>{});
constexpr auto kAbsent = absent_table(std::make_index_sequence<kDataKinds>{});

// The value of "t", from its colon: the name, or {"Name":null}.
std::size_t read_tag(Reader& r) {
  r.expect(':');
  char c = r.peek();
  if (c == '"') return data_variant_from_name(r);
  // A tag that is neither a string nor an object is a wrong type, not a syntax error.
  if (c != '{') fail(Fault::Type);
  r.enter();
  r.advance();
  if (r.peek() != '"') fail(Fault::Syntax);
  std::size_t kind = data_variant_from_name(r);
  r.expect(':');
  // Looking at the first letter separates a value of another type, such as 1, which is a Type
  // fault, from a misspelt null, which read_literal refuses.
  if (r.peek() != 'n') fail(Fault::Type);
  r.read_literal("null");
  // The closing brace must follow at once, so a second key in the tag object is refused.
  r.expect('}');
  r.leave();
  return kind;
}

// Accepts the keys in any order. kind, early_c and result record how far the message has got:
// content seen after the kind is decoded at once, content seen before it waits in early_c.
Data object_form(Reader& r) {
  r.enter();
  r.advance();
  std::optional<std::size_t> kind;
  std::optional<BufferedValue> early_c;
  std::optional<Data> result;
  bool have_c = false;
  if (r.peek() == '}') fail(Fault::Missing);
  for (;;) {
    // Also checked after each comma, so a trailing comma before the closing brace is a syntax
    // error.
    if (r.peek() != '"') fail(Fault::Syntax);
    std::string_view key = r.read_string();
    if (key == "t") {
      if (kind) fail(Fault::Duplicate);
      kind = read_tag(r);
      // For {"c":5,"t":"X"}, the 5 was buffered in the first round and is decoded now that the
      // kind is known.
      if (early_c) {
        result = kBuffered[*kind](std::move(*early_c));
        early_c.reset();
      }
    } else if (key == "c") {
      if (have_c) fail(Fault::Duplicate);
      have_c = true;
      if (kind) {
        r.expect(':');
        result = kDirect[*kind](r);
      } else {
        // Unlike the other branches, no colon is consumed first: read_buffered_content starts at
        // the colon.
        early_c = read_buffered_content(r);
      }
    } else {
      // Unknown keys are passed over and not remembered, so they may repeat, whereas a second "t"
      // or "c" is a Duplicate fault.
      r.expect(':');
      r.skip_value();
    }
    char c = r.peek();
    r.advance();
    if (c == '}') break;
    if (c != ',') fail(Fault::Syntax);
  }
  r.leave();
  if (!kind) fail(Fault::Missing);
  if (!have_c) return kAbsent[*kind]();
  // Both keys were seen, so whichever came second has filled result and the dereference is valid.
  return std::move(*result);
}

// Takes exactly a name and a content. Unlike the object form, it never consults kAbsent, so ["X"]
// is Missing even for a unit kind.
Data array_form(Reader& r) {
  r.enter();
  r.advance();
  if (r.peek() != '"') fail(r.peek() == ']' ? Fault::Missing : Fault::Type);
  std::size_t kind = data_variant_from_name(r);
  if (r.peek() != ',') fail(Fault::Missing);
  r.advance();
  // A comma with nothing after it, as in ["X",], is refused here before a payload reader sees the
  // bracket.
  if (r.peek() == ']') fail(Fault::Syntax);
  Data d = kDirect[kind](r);
  // A third element, as in ["X",1,2], ends up here as a Length fault.
  if (r.peek() != ']') fail(Fault::Length);
  r.advance();
  r.leave();
  return d;
}

}  // namespace

std::size_t data_variant_from_name(Reader& r) {
  std::string_view name = r.read_string();
  for (std::size_t i = 0; i < kDataNames.size(); ++i)
    if (kDataNames[i] == name) return i;
  fail(Fault::UnknownName);
}

Data visit_data(std::size_t kind, Reader& r) {
  // The index comes from the caller and the array access below does not check it, so the bound is
  // enforced here.
  if (kind >= kDataKinds) fail(Fault::UnknownName);
  return kDirect[kind](r);
}

Data visit_buffered(std::size_t kind, BufferedValue&& v) {
  if (kind >= kDataKinds) fail(Fault::UnknownName);
  return kBuffered[kind](std::move(v));
}

// Success shows in data alone: fault keeps its default, Syntax, when a message was decoded.
DecodeResult decode_data_reason(std::string_view frame) {
  DecodeResult res;
  if (!text::utf8::valid(frame)) {
    res.fault = Fault::Utf8;
    return res;
  }
  Reader r(frame);
  auto place = [&](std::size_t pos) {
    // A position past the end of the frame leaves line and column at 0, meaning no place is known.
    if (pos > frame.size()) return;
    res.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i)
      if (frame[i] == '\n') {
        ++res.line;
        line_start = i + 1;
      }
    res.column = pos - line_start + 1;
  };
  try {
    char c = r.peek();
    // fail throws, so the Data{} after the comma is never built; it gives the conditional's last
    // arm the type Data.
    Data d = c == '{' ? object_form(r) : c == '[' ? array_form(r) : (fail(Fault::Type), Data{});
    // Checked before data is set, so text after a complete message refuses the whole frame.
    r.expect_end();
    res.data = std::move(d);
  } catch (const TextRefusal& f) {
    // This exception brings its own text and position. A plain Refusal below gets the standard
    // text of its fault and the place where the reader stopped.
    res.fault = f.fault;
    res.message = f.message;
    place(f.pos);
  } catch (const Refusal& f) {
    res.fault = f.fault;
    res.message = fault_text(f.fault);
    place(r.pos());
  } catch (...) {
    // bad_alloc and the like: the frame yields no message either.
    res.fault = Fault::Resource;
  }
  return res;
}

std::optional<Data> decode_data(std::string_view frame) {
  return decode_data_reason(frame).data;
}

}  // namespace ipc::de
