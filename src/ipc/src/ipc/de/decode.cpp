/*
 * Decodes one JSON frame into a Data message made of a tag "t" and a content "c", or an array of
 * the two. The tag's name becomes an index into tables of functions, one per alternative of Data.
 * Content that follows its tag is read straight from the text; content that comes first is held as
 * a BufferedValue and converted once the tag is known. Generic readers handle plain payloads and a
 * few kinds have their own. Faults travel as exceptions up to decode_data_reason, which turns them
 * into a result with a position.
 */
#include "ipc/de/decode.hpp"

#include <array>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>

#include "config/config_pair.hpp"
#include "ipc/de/payloads.hpp"
#include "ipc/de/source.hpp"
#include "ipc/de/value_kinds.hpp"

namespace ipc::de {
namespace {

// These traits let direct and buffered choose a branch at compile time from the shape of the
// payload type.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// bool, char and char32_t count as integral in the standard library, so they are excluded here to
// keep them from being read as numbers.
template <class T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                          !std::is_same_v<T, char> && !std::is_same_v<T, char32_t>;

// Payload types whose reading the generic rules settle completely.
template <class T>
struct generic : std::bool_constant<std::is_same_v<T, Unit> || std::is_same_v<T, bool> ||
                                    is_int_v<T> || std::is_same_v<T, std::string> ||
                                    std::is_same_v<T, StringMap>> {};
// A container is generic only if what it holds is, down to the innermost type. One unsupported
// part makes the whole payload unsupported.
template <class T>
struct generic<std::optional<T>> : generic<T> {};
template <class T>
struct generic<std::vector<T>> : generic<T> {};
template <class A, class B>
struct generic<std::pair<A, B>> : std::bool_constant<generic<A>::value && generic<B>::value> {};
template <class... A>
struct generic<std::tuple<A...>> : std::bool_constant<(generic<A>::value && ...)> {};

// Shared by both paths so that they report the same faults. For std::uint8_t, 255 passes, 256 and
// -1 give Value, and 1.5 gives Type.
template <class Int>
Int integer_from(const Number& n) {
  if (n.kind == Number::Kind::Float) fail(Fault::Type);
  if (n.kind == Number::Kind::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail(Fault::Value);
    return static_cast<Int>(n.u);
  }
  if constexpr (std::is_unsigned_v<Int>) {
    fail(Fault::Value);
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) fail(Fault::Value);
    return static_cast<Int>(n.i);
  }
}

// Array element protocol: false at the closing bracket (left in place); before
// every later element a comma, and no closing bracket right after it.
bool next_element(Reader& r, bool first) {
  // The closing bracket is tested before first, so an empty array ends at once.
  char c = r.peek();
  if (c == ']') return false;
  if (first) return true;
  if (c != ',') fail(Fault::Syntax);
  r.advance();
  // Catches a trailing comma as in [1,], which would otherwise look like the start of another
  // element.
  if (r.peek() == ']') fail(Fault::Syntax);
  return true;
}

// Must be paired with close_array, which undoes the enter call.
void open_array(Reader& r) {
  if (r.peek() != '[') fail(Fault::Type);
  r.enter();
  r.advance();
}
void close_array(Reader& r) {
  // A comma here means the array has more elements than its reader wanted, hence Length; other
  // text is a Syntax fault.
  if (r.peek() != ']') fail(r.peek() == ',' ? Fault::Length : Fault::Syntax);
  r.advance();
  r.leave();
}

// ---- direct path ----

template <class T>
T direct(Reader& r);

template <class Tuple, std::size_t... I>
Tuple direct_tuple(Reader& r, std::index_sequence<I...>) {
  open_array(r);
  Tuple t;
  (([&] {
     // The fold over the comma operator runs left to right, which matches the order of elements in
     // the text. Too few elements fail here, too many in close_array.
     if (!next_element(r, I == 0)) fail(Fault::Length);
     std::get<I>(t) = direct<std::tuple_element_t<I, Tuple>>(r);
   }()),
   ...);
  close_array(r);
  return t;
}

template <class T>
T direct(Reader& r) {
  if constexpr (std::is_same_v<T, Unit>) {
    if (r.peek() != 'n') fail(Fault::Type);
    r.read_literal("null");
    return Unit{};
  } else if constexpr (std::is_same_v<T, bool>) {
    char c = r.peek();
    if (c == 't') {
      r.read_literal("true");
      return true;
    }
    if (c == 'f') {
      r.read_literal("false");
      return false;
    }
    fail(Fault::Type);
  } else if constexpr (is_int_v<T>) {
    return integer_from<T>(r.read_number());
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string s;
    r.read_string_into(s);
    return s;
  } else if constexpr (is_optional<T>::value) {
    // Only null starts with this letter in JSON, so one character decides between absent and a
    // value of the inner type.
    if (r.peek() == 'n') {
      r.read_literal("null");
      return std::nullopt;
    }
    return direct<typename T::value_type>(r);
  } else if constexpr (is_tuple_like<T>::value) {
    return direct_tuple<T>(r, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (is_vector<T>::value) {
    open_array(r);
    T out;
    for (bool first = true; next_element(r, first); first = false)
      out.push_back(direct<typename T::value_type>(r));
    close_array(r);
    return out;
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (r.peek() != '{') fail(Fault::Type);
    r.enter();
    r.advance();
    StringMap m;
    if (r.peek() == '}') {
      r.advance();
    } else {
      std::string key;
      for (;;) {
        // Also refuses a trailing comma: after {"a":"b", the loop comes back here and finds the
        // closing brace where a quote is needed.
        if (r.peek() != '"') fail(Fault::Syntax);
        r.read_string_into(key);
        r.expect(':');
        // A repeated key overwrites the earlier value. The key is passed as an lvalue and copied,
        // so the same string can be used for the next member.
        m.insert_or_assign(key, direct<std::string>(r));
        char c = r.peek();
        r.advance();
        if (c == '}') break;
        if (c != ',') fail(Fault::Syntax);
      }
    }
    r.leave();
    return m;
  } else {
    static_assert(!sizeof(T), "no generic reader for this payload type");
  }
}

// A byte buffer: a string (its UTF-8 bytes) or an array of integers 0 to 255.
Bytes bytes_or_text(Reader& r) {
  if (r.peek() == '"') {
    // Copied into Bytes at once, so the result does not depend on the view.
    std::string_view s = r.read_string();
    return Bytes(s.begin(), s.end());
  }
  return direct<Bytes>(r);
}

// ---- buffered path ----

template <class T>
T buffered(BufferedValue&& v);

template <class Tuple, std::size_t... I>
Tuple buffered_tuple(List& list, std::index_sequence<I...>) {
  if (list.size() != sizeof...(I)) fail(Fault::Length);
  // Braced initialisation evaluates its elements left to right, so with two bad elements the fault
  // of the first is reported, as in the direct path.
  return Tuple{buffered<std::tuple_element_t<I, Tuple>>(std::move(list[I]))...};
}

template <class T>
T buffered(BufferedValue&& v) {
  if constexpr (std::is_same_v<T, Unit>) {
    if (!v.as<Null>()) fail(Fault::Type);
    return Unit{};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = v.as<bool>()) return *b;
    fail(Fault::Type);
  } else if constexpr (is_int_v<T>) {
    // Starts as Float so that a double passes through unchanged and integer_from rejects it with
    // Type. Values that are not numbers fail below with the same fault.
    Number n{Number::Kind::Float};
    if (auto* u = v.as<std::uint64_t>()) {
      n.kind = Number::Kind::Unsigned;
      n.u = *u;
    } else if (auto* i = v.as<std::int64_t>()) {
      n.kind = Number::Kind::Signed;
      n.i = *i;
    } else if (!v.as<double>()) {
      fail(Fault::Type);
    }
    return integer_from<T>(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_payload(std::move(v));
  } else if constexpr (is_optional<T>::value) {
    if (v.as<Null>()) return std::nullopt;
    return buffered<typename T::value_type>(std::move(v));
  } else if constexpr (is_tuple_like<T>::value) {
    auto* list = v.as<List>();
    if (!list) fail(Fault::Type);
    return buffered_tuple<T>(*list, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (is_vector<T>::value) {
    auto* list = v.as<List>();
    if (!list) fail(Fault::Type);
    T out;
    out.reserve(list->size());
    for (auto& e : *list) out.push_back(buffered<typename T::value_type>(std::move(e)));
    return out;
  } else if constexpr (std::is_same_v<T, StringMap>) {
    auto* entries = v.as<Entries>();
    if (!entries) fail(Fault::Type);
    StringMap m;
    for (auto& e : *entries)
      m.insert_or_assign(std::move(e.key), buffered<std::string>(std::move(e.value)));
    return m;
  } else {
    static_assert(!sizeof(T), "no generic reader for this payload type");
  }
}

Bytes bytes_or_text(BufferedValue&& v) {
  if (auto* s = v.as<std::string>()) return Bytes(s->begin(), s->end());
  return buffered<Bytes>(std::move(v));
}

// ---- per-kind dispatch ----

template <class K>
constexpr bool is_tagged_v = requires { K::index; };

// Reads the content of the alternative at index I. The first matching branch wins, so a kind with
// its own payload reader never reaches the generic rules.
template <std::size_t I>
Data direct_kind(Reader& r) {
  using K = std::variant_alternative_t<I, Data>;
  if constexpr (has_payload_reader(I)) {
    return payload_direct(I, r);
  } else if constexpr (std::is_same_v<K, data::SyncConfig>) {
    if (r.peek() == 'n') {
      r.read_literal("null");
      return K{};
    }
    // read_json_text reads only the two elements, so the brackets are handled on both sides of it;
    // a third element fails in close_array with Length.
    open_array(r);
    auto pair = config::ConfigPair::read_json_text(r);
    close_array(r);
    return K{std::move(pair)};
  } else if constexpr (std::is_same_v<K, data::RemoveTrustedDevices>) {
    open_array(r);
    K k;
    for (bool first = true; next_element(r, first); first = false)
      k.c.push_back(bytes_or_text(r));
    close_array(r);
    return k;
  } else if constexpr (std::is_same_v<K, data::Socks>) {
    return K{socks_payload(r)};
  } else if constexpr (std::is_same_v<K, data::SocksWs>) {
    return K{socks_ws_payload(r)};
  } else if constexpr (std::is_same_v<K, data::SwitchSidesUuid>) {
    return K{switch_sides_uuid_payload(r)};
  } else if constexpr (is_tagged_v<K>) {
    using P = typename K::payload_type;
    // Tested before direct<P> is named, so a payload without a generic reader compiles and fails
    // only when such a message arrives, instead of tripping the static_assert.
    if constexpr (generic<P>::value) {
      return K{direct<P>(r)};
    } else {
      // An optional payload given as null is absent whatever its inner type.
      if constexpr (is_optional<P>::value) {
        if (r.peek() == 'n') {
          r.read_literal("null");
          return K{};
        }
      }
      fail(Fault::Unsupported);
    }
  } else {
    fail(Fault::Unsupported);
  }
}

// Buffered twin of direct_kind; the branches must stay in step so that a message means the same
// whichever of "t" and "c" comes first.
template <std::size_t I>
Data buffered_kind(BufferedValue&& v) {
  using K = std::variant_alternative_t<I, Data>;
  if constexpr (has_payload_reader(I)) {
    return payload_buffered(I, std::move(v));
  } else if constexpr (std::is_same_v<K, data::SyncConfig>) {
    if (v.as<Null>()) return K{};
    auto pair = config::ConfigPair::read_json_buffered(std::move(v));
    // Without this check a failed pair would be stored as an empty optional and look just like a
    // null content.
    if (!pair) fail(Fault::Type);
    return K{std::move(pair)};
  } else if constexpr (std::is_same_v<K, data::RemoveTrustedDevices>) {
    auto* list = v.as<List>();
    if (!list) fail(Fault::Type);
    K k;
    for (auto& e : *list) k.c.push_back(bytes_or_text(std::move(e)));
    return k;
  } else if constexpr (std::is_same_v<K, data::Socks>) {
    return K{socks_payload(std::move(v))};
  } else if constexpr (std::is_same_v<K, data::SocksWs>) {
    return K{socks_ws_payload(std::move(v))};
  } else if constexpr (std::is_same_v<K, data::SwitchSidesUuid>) {
    return K{switch_sides_uuid_payload(std::move(v))};
  } else if constexpr (is_tagged_v<K>) {
    using P = typename K::payload_type;
    if constexpr (generic<P>::value) {
      return K{buffered<P>(std::move(v))};
    } else {
      if constexpr (is_optional<P>::value) {
        if (v.as<Null>()) return K{};
      }
      fail(Fault::Unsupported);
    }
  } else {
    fail(Fault::Unsupported);
  }
}

// A message whose "c" is missing: a unit kind, an absent optional, or a failure.
template <std::size_t I>
Data absent_kind() {
  using K = std::variant_alternative_t<I, Data>;
  if constexpr (is_tagged_v<K>) {
    using P = typename K::payload_type;
    // For other payloads the content is required, and this instance goes on to the Missing fault.
    if constexpr (std::is_same_v<P, Unit> || is_optional<P>::value) return K{};
  }
  fail(Fault::Missing);
}

template <std::size_t... I>
constexpr auto direct_table(std::index_sequence<I...>) {
  // Entry k belongs to alternative k of Data, so the index found from a name can be used directly
  // to pick the function.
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
// Built at compile time with kDataKinds entries each, so a kind must be below that number before
// it is used as an index.
constexpr auto kDirect = direct_table(std::make_index_sequence<kDataKinds>{});
constexpr auto kBuffered = buffered_table(std::make_index_sequence<kDataKinds>{});
constexpr auto kAbsent = absent_table(std::make_index_sequence<kDataKinds>{});

// The value of "t", from its colon: the name, or {"Name":null}.
std::size_t read_tag(Reader& r) {
  r.expect(':');
  char c = r.peek();
  if (c == '"') return data_variant_from_name(r);
  if (c != '{') fail(Fault::Type);
  r.enter();
  r.advance();
  if (r.peek() != '"') fail(Fault::Syntax);
  // The object form of the tag allows exactly one member with the value null; a second member
  // fails at the expected closing brace.
  std::size_t kind = data_variant_from_name(r);
  r.expect(':');
  if (r.peek() != 'n') fail(Fault::Type);
  r.read_literal("null");
  r.expect('}');
  r.leave();
  return kind;
}

// Accepts "t" and "c" in either order and skips other keys. The caller has already seen the
// opening brace.
Data object_form(Reader& r) {
  r.enter();
  r.advance();
  std::optional<std::size_t> kind;
  std::optional<BufferedValue> early_c;
  std::optional<Data> result;
  bool have_c = false;
  if (r.peek() == '}') fail(Fault::Missing);
  for (;;) {
    if (r.peek() != '"') fail(Fault::Syntax);
    std::string_view key = r.read_string();
    if (key == "t") {
      if (kind) fail(Fault::Duplicate);
      kind = read_tag(r);
      // Content held earlier is converted as soon as the tag is known, so a misfit in it is
      // reported at a position after the tag, not inside the content.
      if (early_c) {
        result = kBuffered[*kind](std::move(*early_c));
        early_c.reset();
      }
    } else if (key == "c") {
      if (have_c) fail(Fault::Duplicate);
      have_c = true;
      // With the tag already known the value needs no buffering and goes straight to its typed
      // reader.
      if (kind) {
        r.expect(':');
        result = kDirect[*kind](r);
      } else {
        // The colon has not been consumed yet, unlike in the branch above; the call has to take it
        // as well.
        early_c = read_buffered_content(r);
      }
    } else {
      r.expect(':');
      r.skip_value();
    }
    char c = r.peek();
    r.advance();
    if (c == '}') break;
    // After a comma the loop demands a quote, so a trailing comma before the closing brace is a
    // Syntax fault.
    if (c != ',') fail(Fault::Syntax);
  }
  r.leave();
  if (!kind) fail(Fault::Missing);
  // A missing "c" is judged only after the closing brace, since it may follow any number of other
  // keys.
  if (!have_c) return kAbsent[*kind]();
  // Both orders have filled result by now: the direct branch when "c" came second, the buffered
  // one when "t" did.
  return std::move(*result);
}

// Reads ["Name",content]. The tag must be a plain string here, and the content cannot be left out
// even for a unit kind, which needs null.
Data array_form(Reader& r) {
  r.enter();
  r.advance();
  if (r.peek() != '"') fail(r.peek() == ']' ? Fault::Missing : Fault::Type);
  std::size_t kind = data_variant_from_name(r);
  // ["Name"] ends up here as Missing, whereas ["Name",] passes and fails just below as Syntax.
  if (r.peek() != ',') fail(Fault::Missing);
  r.advance();
  if (r.peek() == ']') fail(Fault::Syntax);
  Data d = kDirect[kind](r);
  if (r.peek() != ']') fail(Fault::Length);
  r.advance();
  r.leave();
  return d;
}

}  // namespace

// The returned index is used on the dispatch tables, so kDataNames must list the names in the
// order of the alternatives of Data.
std::size_t data_variant_from_name(Reader& r) {
  std::string_view name = r.read_string();
  for (std::size_t i = 0; i < kDataNames.size(); ++i)
    if (kDataNames[i] == name) return i;
  fail(Fault::UnknownName);
}

Data visit_data(std::size_t kind, Reader& r) {
  // The tables do not check their index, so a kind from a caller is tested first. Faults are
  // thrown from here, not returned.
  if (kind >= kDataKinds) fail(Fault::UnknownName);
  return kDirect[kind](r);
}

// Consumes v; like visit_data it throws on a misfit.
Data visit_buffered(std::size_t kind, BufferedValue&& v) {
  if (kind >= kDataKinds) fail(Fault::UnknownName);
  return kBuffered[kind](std::move(v));
}

DecodeResult decode_data_reason(std::string_view frame) {
  DecodeResult res;
  // Checked over the whole frame before parsing, so this fault carries no line or column.
  if (!valid_utf8(frame)) {
    res.fault = Fault::Utf8;
    return res;
  }
  Reader r(frame);
  auto place = [&](std::size_t pos) {
    // An offset equal to the size is allowed, as a frame that breaks off fails at its end.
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
    // The last arm always throws; the Data{} after the comma only gives it the type the
    // conditional needs.
    Data d = c == '{' ? object_form(r) : c == '[' ? array_form(r) : (fail(Fault::Type), Data{});
    // Must come before data is set, so that text after a complete message rejects the frame.
    r.expect_end();
    res.data = std::move(d);
  } catch (const TextFailure& f) {
    // This failure brings its own message and offset, whereas a plain Failure has only a fault, so
    // the reader's current position is used for it.
    res.fault = f.fault;
    res.message = f.message;
    place(f.pos);
  } catch (const Failure& f) {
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
  // Drops the reason; a caller who needs it must use decode_data_reason.
  return decode_data_reason(frame).data;
}

}  // namespace ipc::de
