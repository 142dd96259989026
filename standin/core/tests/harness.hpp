// Calls into the stand-in core through its C interface, with a post function that
// collects every message per port.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <standin/control.hpp>
#include <support/temp_home.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_bridge.h"

namespace standin_test {

using json = nlohmann::ordered_json;

// Converts recursively, so nested arrays keep their shape. A byte list becomes {"$u8": [..]},
// which sets it apart from an ordinary array of numbers, and a type without a case of its own
// yields its number under "kind" instead of failing.
inline json toJson(const kv_cobject* o) {
  switch (o->type) {
    case kv_Null: return nullptr;
    case kv_Bool: return o->value.as_bool;
    case kv_Int32: return o->value.as_int32;
    case kv_Int64: return o->value.as_int64;
    case kv_Double: return o->value.as_double;
    case kv_String: return o->value.as_string;
    case kv_Array: {
      json a = json::array();
      for (intptr_t i = 0; i < o->value.as_array.length; ++i) a.push_back(toJson(o->value.as_array.values[i]));
      return a;
    }
    case kv_TypedData: {
      json a = json::array();
      for (intptr_t i = 0; i < o->value.as_typed_data.length; ++i) a.push_back(o->value.as_typed_data.values[i]);
      return {{"$u8", a}};
    }
    default: return {{"kind", o->type}};
  }
}

// `m` guards `by_port`; `cv` is signalled after each stored message to wake wait_messages.
struct Posted {
  std::mutex m;
  std::condition_variable cv;
  std::map<int64_t, std::vector<json>> by_port;
};
// One collector for the whole process. It outlives the single test, so SetUp has to empty it.
inline Posted& posted() {
  static Posted p;
  return p;
}

// Turns the message into JSON before returning, so no pointer into it is kept. The lock is
// released before waiters are woken.
inline bool collect(int64_t port, kv_cobject* message) {
  auto& p = posted();
  {
    std::lock_guard lock(p.m);
    p.by_port[port].push_back(toJson(message));
  }
  p.cv.notify_all();
  return true;
}

// Copies by length, without a terminator, so NUL bytes and invalid UTF-8 pass unchanged. The list
// is not freed here: TearDown expects the called function to have freed it.
inline wire_uint_8_list* text(const std::string& s) {
  auto* l = new_uint_8_list_0(static_cast<int32_t>(s.size()));
  std::memcpy(l->ptr, s.data(), s.size());
  return l;
}

// The 16 bytes of a session id of the form 00010203-0405-...
inline wire_uint_8_list* uuid(uint8_t seed) {
  auto* l = new_uint_8_list_0(16);
  for (int i = 0; i < 16; ++i) l->ptr[i] = static_cast<uint8_t>(seed + i);
  return l;
}
// Must match uuid() byte for byte: seed 1 starts 01020304-0506.
inline std::string uuid_text(uint8_t seed) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    uint8_t b = static_cast<uint8_t>(seed + i);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

class StandinCore : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    standin::reset();
    store_ui_post_cobject(&collect);
    std::lock_guard lock(posted().m);
    posted().by_port.clear();
  }
  void TearDown() override {
    // Sessions stop first, because the two counter pairs below must be compared at rest.
    standin::control({{"op", "stop_sessions"}});  // nothing runs on while counting
    auto c = standin::counters();
    EXPECT_EQ(standin::counter(c, "lists_allocated"), standin::counter(c, "lists_freed"));
    EXPECT_EQ(standin::counter(c, "sync_returns_made"), standin::counter(c, "sync_returns_freed"));
    standin::reset();
  }
  // Does not wait; null when nothing has arrived yet.
  json answer(int64_t port) {
    std::lock_guard lock(posted().m);
    auto& v = posted().by_port[port];
    return v.empty() ? json() : v.back();
  }
  std::vector<json> messages(int64_t port) {
    std::lock_guard lock(posted().m);
    return posted().by_port[port];
  }
  // Waits (bounded) until the port holds at least n messages; the messages then.
  std::vector<json> wait_messages(int64_t port, std::size_t n) {
    std::unique_lock lock(posted().m);
    // A timeout is no error here: the caller gets what has arrived and has to check the count.
    posted().cv.wait_for(lock, std::chrono::seconds(10), [&] { return posted().by_port[port].size() >= n; });
    return posted().by_port[port];
  }
  // Converts before freeing, since the result is gone afterwards. A sync result that skips this
  // helper has to be freed by hand, or TearDown's count is off.
  json sync(WireSyncReturn r) {
    json j = toJson(r);
    free_WireSyncReturn(r);
    return j;
  }
};

}  // namespace standin_test
