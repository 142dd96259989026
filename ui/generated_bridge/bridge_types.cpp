/*
 * Turns the tagged values of a core message into typed results, with a TypeError for a value of
 * the wrong kind. A converter calls the Value accessor for the kind it expects, and the accessors
 * raise mismatches through one shared helper, so the error texts stay uniform. Converters for
 * optional results test for null before they delegate. The remaining code checks image dimensions
 * against a byte count and gives the event variant its text and hash.
 */
#include "generated_bridge/bridge_types.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace korvane::bridge {

// The result is a copy, so it stays valid after the list's memory is released. The kind is not
// tested here; the converters get their list from asTypedList, which does that.
std::vector<uint8_t> TypedList::toBytes() const {
  return std::vector<uint8_t>(bytes(), bytes() + length);
}

// The pointer is already typed, so length counts integers: a length of 3 copies 12 bytes.
std::vector<int32_t> TypedList::toInts() const {
  return std::vector<int32_t>(ints(), ints() + length);
}

// The case numbers are the positions of the alternatives in Value's variant, here and in
// debugText. Reordering that variant means renumbering both switches.
const char* Value::kindName() const {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "int32";
    case 3: return "int64";
    case 4: return "double";
    case 5: return "String";
    case 6: return "List";
    case 7: return std::get<TypedList>(v).kind == TypedList::Kind::Uint8 ? "Uint8List" : "Int32List";
    default: return "invalid";
  }
}

namespace {
[[noreturn]] void invalid(const Value& v) {
  throw TypeError(fmt::format("Can't read invalid data type {}", std::get<InvalidKind>(v.v).type));
}
// An unreadable value is reported first through invalid(), because kindName() would only say
// "invalid" and lose its type number.
[[noreturn]] void wrongKind(const Value& v, const char* want) {
  if (std::holds_alternative<InvalidKind>(v.v)) invalid(v);
  throw TypeError(fmt::format("type '{}' is not a subtype of type '{}'", v.kindName(), want));
}
}  // namespace

// Both integer widths are accepted and widened to 64 bits. A bool or a double is a type error,
// since get_if matches the exact alternative.
int64_t Value::asInt() const {
  if (auto* p = std::get_if<int32_t>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return *p;
  wrongKind(*this, "int");
}

const std::string& Value::asString() const {
  if (auto* p = std::get_if<std::string>(&v)) return *p;
  wrongKind(*this, "String");
}

const Array& Value::asArray() const {
  if (auto* p = std::get_if<Array>(&v)) return *p;
  wrongKind(*this, "List");
}

bool Value::asBool() const {
  if (auto* p = std::get_if<bool>(&v)) return *p;
  wrongKind(*this, "bool");
}

// The element kind must match as well: an Int32 list requested as Uint8 fails with "type
// 'Int32List' is not a subtype of type 'Uint8List'".
const TypedList& Value::asTypedList(TypedList::Kind kind) const {
  if (auto* p = std::get_if<TypedList>(&v); p && p->kind == kind) return *p;
  wrongKind(*this, kind == TypedList::Kind::Uint8 ? "Uint8List" : "Int32List");
}

// Lists recurse into their items. Strings are written without quotes, so the string "1" and the
// integer 1 look the same in the text.
std::string Value::debugText() const {
  switch (v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return std::to_string(std::get<int32_t>(v));
    case 3: return std::to_string(std::get<int64_t>(v));
    case 4: return fmt::format("{}", std::get<double>(v));
    case 5: return std::get<std::string>(v);
    case 6: {
      std::string out = "[";
      const auto& a = std::get<Array>(v);
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + a[i].debugText();
      return out + "]";
    }
    case 7: {
      const auto& t = std::get<TypedList>(v);
      std::string out = "[";
      for (std::size_t i = 0; i < t.length; ++i) {
        out += i ? ", " : "";
        out += t.kind == TypedList::Kind::Uint8 ? std::to_string(t.bytes()[i])
                                                 : std::to_string(t.ints()[i]);
      }
      return out + "]";
    }
    default: return fmt::format("<invalid {}>", std::get<InvalidKind>(v).type);
  }
}

// The base class is initialised before the members, so what() is formatted while the three
// arguments are still intact; only then are they moved. Absent details and a null Value both print
// as "null".
CoreCallError::CoreCallError(std::string code, std::string message, std::optional<Value> details)
    : std::runtime_error(fmt::format("CoreCallError({}, {}, {})", code, message,
                                     details ? details->debugText() : "null")),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

// A bad index gives std::out_of_range, while an item that is not a string gives a TypeError.
std::string StringList::at(std::size_t i) const {
  if (i >= items_.size()) throw std::out_of_range("StringList index out of range");
  return items_[i].asString();
}

// Reads every item, so a single item of the wrong kind fails the whole conversion.
std::vector<std::string> StringList::toVector() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) out.push_back(at(i));
  return out;
}

// On success *error is left untouched, and error may be null if the reason is not needed.
bool imageSizeMatches(uint64_t size, int64_t width, int64_t height, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  // Must come before the multiplication: with both sides capped at 16384 the product is at most
  // 1073741824, so it cannot wrap. A 2x3 image needs 24 bytes.
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
    return fail(fmt::format("invalid image size {}x{}", width, height));
  uint64_t want = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  if (size != want)
    return fail(fmt::format("{} bytes do not make a {}x{} image ({} bytes)", size, width, height, want));
  return true;
}

// Accepts a value of any kind, as there is nothing to read from it.
Unit _wire2api_unit(const Value&) { return {}; }
std::string _wire2api_String(const Value& v) { return v.asString(); }
// Only null becomes an empty optional; any other non-string still throws.
std::optional<std::string> _wire2api_opt_String(const Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asString();
}
bool _wire2api_bool(const Value& v) { return v.asBool(); }
std::optional<bool> _wire2api_opt_box_autoadd_bool(const Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asBool();
}
int32_t _wire2api_i32(const Value& v) {
  int64_t x = v.asInt();
  // Tested at 64 bits before narrowing, so 2147483648 is an error rather than a wrapped negative
  // number.
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
    throw TypeError(fmt::format("integer {} out of range of i32", x));
  return static_cast<int32_t>(x);
}
int64_t _wire2api_i64(const Value& v) { return v.asInt(); }
uint64_t _wire2api_usize(const Value& v) {
  int64_t x = v.asInt();
  // Without this test the cast would turn -1 into 18446744073709551615.
  if (x < 0) throw TypeError(fmt::format("integer {} out of range of usize", x));
  return static_cast<uint64_t>(x);
}
std::optional<int32_t> _wire2api_opt_box_autoadd_i32(const Value& v) {
  if (v.isNull()) return std::nullopt;
  return _wire2api_i32(v);
}
double _wire2api_f64(const Value& v) {
  if (auto* p = std::get_if<double>(&v.v)) return *p;
  wrongKind(v, "double");
}
StringList _wire2api_StringList(const Value& v) { return StringList(v.asArray()); }
std::optional<std::vector<int32_t>> _wire2api_opt_int_32_list(const Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asTypedList(TypedList::Kind::Int32).toInts();
}

// Fields are read by position, so the length must be exactly 5: four integers, then the colour
// bytes.
CursorShape _wire2api_cursor_shape(const Value& v) {
  const auto& a = v.asArray();
  if (a.size() != 5)
    throw TypeError(fmt::format("unexpected arr length: expect 5 but see {}", a.size()));
  return CursorShape{a[0].asInt(), a[1].asInt(), a[2].asInt(), a[3].asInt(),
                     a[4].asTypedList(TypedList::Kind::Uint8).toBytes()};
}

std::optional<CursorShape> _wire2api_opt_box_autoadd_cursor_shape(const Value& v) {
  if (v.isNull()) return std::nullopt;
  return _wire2api_cursor_shape(v);
}

namespace {
// Bounds-checked access that reports a short message as a TypeError. Index 3 in a list of two
// items reads "0..1: 3"; an empty list shows the range as 0..0.
const Value& elem(const Array& a, std::size_t i) {
  if (i >= a.size())
    throw TypeError(fmt::format("RangeError (index): Invalid value: Not in inclusive range 0..{}: {}",
                                a.empty() ? 0 : a.size() - 1, i));
  return a[i];
}
}  // namespace

// The first element selects the alternative and the fields follow it: [2, 7, true] becomes a
// Texture with 7 and true. Missing fields throw through elem(), and surplus elements are ignored.
EventToUI _wire2api_event_to_ui(const Value& v) {
  const auto& a = v.asArray();
  switch (elem(a, 0).asInt()) {
    case 0: return EventToUI_Event{elem(a, 1).asString()};
    case 1: return EventToUI_Rgba{elem(a, 1).asInt()};
    case 2: return EventToUI_Texture{elem(a, 1).asInt(), elem(a, 2).asBool()};
    case 3:
      return EventToUI_Cursor{elem(a, 1).asString(), elem(a, 2).asInt(), elem(a, 3).asInt(),
                              elem(a, 4).asInt(),    elem(a, 5).asInt(),
                              elem(a, 6).asTypedList(TypedList::Kind::Uint8).toBytes()};
    default: throw TypeError("unreachable");
  }
}

std::string toString(const EventToUI& e) {
  struct V {
    std::string operator()(const EventToUI_Event& x) const {
      return "EventToUI.event(field0: " + x.field0 + ")";
    }
    std::string operator()(const EventToUI_Rgba& x) const {
      return fmt::format("EventToUI.rgba(field0: {})", x.field0);
    }
    std::string operator()(const EventToUI_Texture& x) const {
      return fmt::format("EventToUI.texture(field0: {}, field1: {})", x.field0, x.field1);
    }
    std::string operator()(const EventToUI_Cursor& x) const {
      return fmt::format("EventToUI.cursor(id: {}, hotx: {}, hoty: {}, width: {}, height: {}, "
                         "colors: [{}])",
                         x.id, x.hotx, x.hoty, x.width, x.height, fmt::join(x.colors, ", "));
    }
  };
  // V needs an overload for each alternative; adding one to EventToUI without it stops the build
  // here.
  return std::visit(V{}, e);
}

// Covers the same fields as the defaulted operator==, so equal events hash equally. A field added
// to an event should be mixed in here too.
std::size_t hashOf(const EventToUI& e) {
  // Seeding with the alternative's index makes the kind of event part of the hash, not just its
  // field values.
  std::size_t h = std::hash<std::size_t>{}(e.index());
  // Each step depends on the hash so far, so the order of the fields matters: swapping width and
  // height normally changes the result.
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, EventToUI_Event>) {
          mix(std::hash<std::string>{}(x.field0));
        } else if constexpr (std::is_same_v<T, EventToUI_Rgba>) {
          mix(std::hash<int64_t>{}(x.field0));
        } else if constexpr (std::is_same_v<T, EventToUI_Texture>) {
          mix(std::hash<int64_t>{}(x.field0));
          mix(std::hash<bool>{}(x.field1));
        } else {
          mix(std::hash<std::string>{}(x.id));
          for (int64_t n : {x.hotx, x.hoty, x.width, x.height}) mix(std::hash<int64_t>{}(n));
          // Walks the whole colour buffer, so the cost of hashing a cursor grows with its image.
          for (uint8_t c : x.colors) mix(c);
        }
      },
      e);
  return h;
}

}  // namespace korvane::bridge
