// Values the core hands to the UI, the call error, and the result converters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace korvane::bridge {

struct Value;
using Array = std::vector<Value>;

// A typed list: either copied into UI memory on receipt, or left in native memory
// (external) and released through the core's callback when the last holder drops it.
struct TypedList {
  enum class Kind { Uint8, Int32 };
  Kind kind = Kind::Uint8;
  std::shared_ptr<const void> keep;
  const void* data = nullptr;
  std::size_t length = 0;  // elements
  bool external = false;

  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data); }
  const int32_t* ints() const { return static_cast<const int32_t*>(data); }
  std::vector<uint8_t> toBytes() const;
  std::vector<int32_t> toInts() const;
};

// A message object of a kind the UI cannot read; reading it fails.
struct InvalidKind {
  int32_t type;
};

struct Value {
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Array, TypedList,
               InvalidKind>
      v;

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  bool isInt() const {
    return std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v);
  }
  int64_t asInt() const;  // type error unless an integer
  const std::string& asString() const;
  const Array& asArray() const;
  bool asBool() const;
  const TypedList& asTypedList(TypedList::Kind kind) const;
  // Short text form used in error messages ("[0, abc]").
  std::string debugText() const;
  const char* kindName() const;
};

// The error of a failed core call: code, message, details (any value, or none).
class CoreCallError : public std::runtime_error {
 public:
  CoreCallError(std::string code, std::string message, std::optional<Value> details = {});
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<Value>& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<Value> details_;
};

// A result of the wrong kind, or a message that cannot be read.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A symbol the process image lacks.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The core closed the port of an async call ([2]).
class StreamClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Unit = std::monostate;

// A List<String> result: the kind of each item is tested when the item is read.
class StringList {
 public:
  StringList() = default;
  explicit StringList(Array items) : items_(std::move(items)) {}
  std::size_t size() const { return items_.size(); }
  std::string at(std::size_t i) const;
  std::vector<std::string> toVector() const;

 private:
  Array items_;
};

struct CursorShape {
  int64_t hotx = 0, hoty = 0, width = 0, height = 0;
  std::vector<uint8_t> colors;
  bool operator==(const CursorShape&) const = default;
};

struct EventToUI_Event {
  std::string field0;
  bool operator==(const EventToUI_Event&) const = default;
};
struct EventToUI_Rgba {
  int64_t field0 = 0;
  bool operator==(const EventToUI_Rgba&) const = default;
};
struct EventToUI_Texture {
  int64_t field0 = 0;
  bool field1 = false;
  bool operator==(const EventToUI_Texture&) const = default;
};
struct EventToUI_Cursor {
  std::string id;
  int64_t hotx = 0, hoty = 0, width = 0, height = 0;
  std::vector<uint8_t> colors;
  bool operator==(const EventToUI_Cursor&) const = default;
};
using EventToUI = std::variant<EventToUI_Event, EventToUI_Rgba, EventToUI_Texture, EventToUI_Cursor>;

std::string toString(const EventToUI& e);
std::size_t hashOf(const EventToUI& e);

// Largest side of a frame or cursor image that is decoded.
inline constexpr int64_t kMaxImageSide = 16384;
// True when `size` bytes make a width x height image of 4 bytes per pixel (64-bit
// arithmetic, both sides > 0 and within the cap); else false with the reason.
bool imageSizeMatches(uint64_t size, int64_t width, int64_t height, std::string* error);

// Result converters.
Unit _wire2api_unit(const Value& v);
std::string _wire2api_String(const Value& v);
std::optional<std::string> _wire2api_opt_String(const Value& v);
bool _wire2api_bool(const Value& v);
std::optional<bool> _wire2api_opt_box_autoadd_bool(const Value& v);
int32_t _wire2api_i32(const Value& v);
int64_t _wire2api_i64(const Value& v);
uint64_t _wire2api_usize(const Value& v);
std::optional<int32_t> _wire2api_opt_box_autoadd_i32(const Value& v);
double _wire2api_f64(const Value& v);
StringList _wire2api_StringList(const Value& v);
std::optional<std::vector<int32_t>> _wire2api_opt_int_32_list(const Value& v);
CursorShape _wire2api_cursor_shape(const Value& v);
std::optional<CursorShape> _wire2api_opt_box_autoadd_cursor_shape(const Value& v);
EventToUI _wire2api_event_to_ui(const Value& v);

}  // namespace korvane::bridge

template <>
struct std::hash<korvane::bridge::EventToUI> {
  std::size_t operator()(const korvane::bridge::EventToUI& e) const {
    return korvane::bridge::hashOf(e);
  }
};
