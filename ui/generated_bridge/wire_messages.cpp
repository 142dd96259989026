// Copies native message objects into UI values (Qt-free, shared with the fuzz target).
#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "generated_bridge/bridge_types.hpp"
#include "generated_bridge/wire_messages.hpp"

namespace korvane::bridge {

namespace {

// Runs the core's release callback once, when the last shared holder lets go. Copying is disabled
// because a second copy would release the same peer again.
struct ExternalRelease {
  ExternalRelease(void* p, kv_release_fn fn) : peer(p), callback(fn) {}
  ExternalRelease(const ExternalRelease&) = delete;
  ExternalRelease& operator=(const ExternalRelease&) = delete;
  ~ExternalRelease() {
    if (callback) callback(peer);
  }
  void* peer;
  kv_release_fn callback;
};

// Limits the recursion. The outermost value is at depth 0, so 64 nested arrays are copied and an
// array inside the 64th becomes an InvalidKind.
constexpr int kMaxDepth = 64;

// A part that cannot be represented turns into an InvalidKind in its place instead of throwing, so
// the rest of the message is still copied and the error surfaces when that part is decoded.
Value copyAt(const kv_cobject* obj, int depth) {
  if (!obj) return Value{};
  switch (obj->type) {
    case kv_Null: return Value{};
    case kv_Bool: return Value{obj->value.as_bool};
    case kv_Int32: return Value{obj->value.as_int32};
    case kv_Int64: return Value{obj->value.as_int64};
    case kv_Double: return Value{obj->value.as_double};
    case kv_String:
      // Building a std::string from a null pointer is undefined, so null text becomes an empty
      // string.
      return Value{std::string(obj->value.as_string ? obj->value.as_string : "")};
    case kv_Array: {
      Array a;
      const auto& arr = obj->value.as_array;
      // The sign is checked before the cast below: -1 as a size_t would ask for an enormous
      // reservation.
      if (depth >= kMaxDepth || arr.length < 0) return Value{InvalidKind{obj->type}};
      a.reserve(static_cast<std::size_t>(arr.length));
      for (intptr_t i = 0; i < arr.length; ++i) a.push_back(copyAt(arr.values[i], depth + 1));
      return Value{std::move(a)};
    }
    case kv_TypedData: {
      const auto& t = obj->value.as_typed_data;
      if (t.length < 0 || (t.kind != kv_TypedUint8 && t.kind != kv_TypedInt32))
        return Value{InvalidKind{obj->type}};
      TypedList list;
      list.kind = t.kind == kv_TypedUint8 ? TypedList::Kind::Uint8 : TypedList::Kind::Int32;
      std::size_t n = static_cast<std::size_t>(t.length);
      if (list.kind == TypedList::Kind::Uint8) {
        // The list points into this heap buffer and shares its ownership, so copies of the list
        // stay valid once the native message is gone.
        auto buf = std::make_shared<std::vector<uint8_t>>(t.values, t.values + n);
        list.data = buf->data();
        list.keep = buf;
      } else {
        auto buf = std::make_shared<std::vector<int32_t>>(n);
        // The length counts elements, not bytes: 3 integers copy 12 bytes. An empty list skips the
        // copy, so its source pointer is not used.
        if (n) std::memcpy(buf->data(), t.values, n * sizeof(int32_t));
        list.data = buf->data();
        list.keep = buf;
      }
      list.length = n;
      return Value{std::move(list)};
    }
    case kv_ExternalTypedData: {
      const auto& t = obj->value.as_external_typed_data;
      // Released through the core's callback when the last holder drops the list.
      auto release = std::make_shared<ExternalRelease>(t.peer, t.callback);
      // The release holder already exists at this point, so a list rejected here still gives its
      // peer back to the core on return.
      if (t.length < 0 || (t.kind != kv_TypedUint8 && t.kind != kv_TypedInt32))
        return Value{InvalidKind{obj->type}};
      TypedList list;
      list.kind = t.kind == kv_TypedUint8 ? TypedList::Kind::Uint8 : TypedList::Kind::Int32;
      // External data is not copied. The list reads the core's memory directly, which is valid
      // only while `keep` is held.
      list.data = t.data;
      list.length = static_cast<std::size_t>(t.length);
      list.keep = release;
      list.external = true;
      return Value{std::move(list)};
    }
    default: return Value{InvalidKind{obj->type}};
  }
}

}  // namespace

Value copyMessage(const kv_cobject* obj) { return copyAt(obj, 0); }

// Element 0 selects the outcome: 0 returns the value after it, 1 throws the core's error, 2
// reports the end of a stream. The result is a reference into `message`, so the caller must keep
// the message alive while using it. An array too short for its action, such as [0], falls through
// to the unsupported error.
const Value& decodeAnswer(const Value& message) {
  const Array* a = std::get_if<Array>(&message.v);
  if (a && !a->empty() && (*a)[0].isInt()) {
    int64_t action = (*a)[0].asInt();
    if (action == 0 && a->size() >= 2) return (*a)[1];
    if (action == 1 && a->size() >= 3) {
      // A null code or text becomes an empty string, not the printed form of null.
      std::string code = (*a)[1].isNull() ? "" : (*a)[1].debugText();
      std::string msg = (*a)[2].isNull() ? "" : (*a)[2].debugText();
      std::optional<Value> details;
      // Details are optional: both [1, code, text] and a null fourth element leave them unset.
      if (a->size() >= 4 && !(*a)[3].isNull()) details = (*a)[3];
      throw CoreCallError(std::move(code), std::move(msg), std::move(details));
    }
    if (action == 2) throw StreamClosedError("Stream closed by the core");
    throw TypeError(
        fmt::format("Unsupported message, action={} raw={}", action, message.debugText()));
  }
  // Asking an invalid value for its array raises that kind's own error, which takes the place of
  // the general message below.
  if (std::holds_alternative<InvalidKind>(message.v)) (void)message.asArray();  // throws
  throw TypeError(fmt::format("Unsupported message, action={} raw={}",
                              a && !a->empty() ? (*a)[0].debugText() : "null",
                              message.debugText()));
}

// Syntax errors and valid JSON that is not an object both come out as TypeError. The second names
// only the JSON type, so "[1]" reports 'array' without quoting the content.
nlohmann::ordered_json decodeGlobalEvent(const std::string& text) {
  nlohmann::ordered_json event;
  try {
    event = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's message quotes what it read: peers' data, texts of the account.
    throw TypeError("malformed event at byte " + std::to_string(e.byte));
  }
  if (!event.is_object())
    throw TypeError("type '" + std::string(event.type_name()) +
                    "' is not a subtype of type 'Map<String, dynamic>'");
  return event;
}

}  // namespace korvane::bridge
