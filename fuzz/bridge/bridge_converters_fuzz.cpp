// Builds a native message object from the input (any kind number, negative lengths,
// texts of arbitrary bytes, nested arrays, typed lists) and runs every converter over
// its copy; the input's tail is also decoded as a global event item. Failures must be
// errors, never crashes; image sizes must be accepted only when they agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "generated_bridge/bridge_types.hpp"
#include "generated_bridge/wire_messages.hpp"

using namespace korvane::bridge;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int32_t i32() {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | byte());
    return v;
  }
};

// Owns everything a built object points to.
struct Arena {
  std::vector<std::unique_ptr<kv_cobject>> objs;
  std::vector<std::unique_ptr<kv_cobject*[]>> arrays;
  std::deque<std::string> texts;  // stable addresses while growing
  std::deque<std::vector<uint8_t>> bufs;
};

kv_cobject* build(Reader& r, Arena& a, int depth) {
  a.objs.push_back(std::make_unique<kv_cobject>());
  kv_cobject* o = a.objs.back().get();
  uint8_t op = r.byte();
  o->type = op % 11;  // includes kinds 9 and 10, which no reader knows
  switch (o->type) {
    case kv_Bool: o->value.as_bool = r.byte() & 1; break;
    case kv_Int32: o->value.as_int32 = r.i32(); break;
    case kv_Int64: o->value.as_int64 = (static_cast<int64_t>(r.i32()) << 32) | static_cast<uint32_t>(r.i32()); break;
    case kv_Double: o->value.as_double = r.i32() / 7.0; break;
    case kv_String: {
      size_t len = r.byte() % 16;
      std::string t;
      for (size_t i = 0; i < len; ++i) t.push_back(static_cast<char>(r.byte() | 1));  // no NUL inside
      a.texts.push_back(t);
      o->value.as_string = a.texts.back().c_str();
      break;
    }
    case kv_Array: {
      int8_t len = static_cast<int8_t>(r.byte());
      if (depth > 6 || len > 8) len = static_cast<int8_t>(len % 3);
      o->value.as_array.length = len;  // may be negative
      size_t real = len > 0 ? static_cast<size_t>(len) : 0;
      a.arrays.push_back(std::make_unique<kv_cobject*[]>(real + 1));
      kv_cobject** values = a.arrays.back().get();  // the nested builds add arrays
      for (size_t i = 0; i < real; ++i) values[i] = build(r, a, depth + 1);
      o->value.as_array.values = values;
      break;
    }
    case kv_TypedData:
    case kv_ExternalTypedData: {
      int8_t len = static_cast<int8_t>(r.byte());
      int32_t kind = r.byte() % 3;
      size_t real = len > 0 ? static_cast<size_t>(len) : 0;
      a.bufs.emplace_back(real * 4 + 4);
      for (auto& b : a.bufs.back()) b = r.byte();
      if (o->type == kv_TypedData) {
        o->value.as_typed_data = {kind, len, a.bufs.back().data()};
      } else {
        o->value.as_external_typed_data = {kind, len, a.bufs.back().data(), nullptr, nullptr};
      }
      break;
    }
    default: break;
  }
  return o;
}

template <typename F>
void attempt(F f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Arena arena;
  kv_cobject* obj = build(r, arena, 0);
  Value v = copyMessage(obj);
  (void)v.debugText();
  attempt([&] { _wire2api_String(v); });
  attempt([&] { _wire2api_opt_String(v); });
  attempt([&] { _wire2api_bool(v); });
  attempt([&] { _wire2api_opt_box_autoadd_bool(v); });
  attempt([&] { _wire2api_i32(v); });
  attempt([&] { _wire2api_i64(v); });
  attempt([&] { _wire2api_usize(v); });
  attempt([&] { _wire2api_opt_box_autoadd_i32(v); });
  attempt([&] { _wire2api_f64(v); });
  attempt([&] {
    auto list = _wire2api_StringList(v);
    for (size_t i = 0; i < list.size(); ++i) attempt([&] { list.at(i); });
  });
  attempt([&] { _wire2api_opt_int_32_list(v); });
  attempt([&] {
    auto shape = _wire2api_opt_box_autoadd_cursor_shape(v);
    if (shape && imageSizeMatches(shape->colors.size(), shape->width, shape->height, nullptr) &&
        shape->colors.size() != static_cast<uint64_t>(shape->width) * static_cast<uint64_t>(shape->height) * 4)
      std::abort();
  });
  attempt([&] {
    auto e = _wire2api_event_to_ui(v);
    (void)toString(e);
    (void)hashOf(e);
  });
  attempt([&] { _wire2api_event_to_ui(decodeAnswer(v)); });
  std::string rest(reinterpret_cast<const char*>(r.p), r.n);
  attempt([&] { (void)decodeGlobalEvent(rest); });
  return 0;
}
