// Decoding of session stream items and cursor shapes, equality, hashing, text forms.
#include <gtest/gtest.h>

#include <unordered_set>

#include "generated_bridge/bridge_types.hpp"

namespace korvane::bridge {
namespace {

Value i(int64_t n) { return Value{n}; }
Value s(std::string t) { return Value{std::move(t)}; }
Value b(bool x) { return Value{x}; }
// The list holds only a raw pointer into the vector, so the shared `keep` has to travel with it.
// Without it the bytes would be freed when this helper returns.
Value bytes(std::vector<uint8_t> v) {
  auto keep = std::make_shared<std::vector<uint8_t>>(std::move(v));
  TypedList t;
  t.kind = TypedList::Kind::Uint8;
  t.data = keep->data();
  t.length = keep->size();
  t.keep = keep;
  return Value{t};
}
Value arr(Array a) { return Value{std::move(a)}; }

// Wire items are arrays of a tag followed by that variant's fields in order: 0 event, 1 rgba, 2
// texture, 3 cursor. So [2, 1, true] becomes a texture with field0 1 and field1 true.
TEST(EventToUI, DecodesEachTagAndPrintsItsTextForm) {
  struct Case {
    Value wire;
    std::string text;
  };
  std::vector<Case> cases = {
      {arr({i(0), s("{\"name\":\"x\"}")}), "EventToUI.event(field0: {\"name\":\"x\"})"},
      {arr({i(1), i(2)}), "EventToUI.rgba(field0: 2)"},
      {arr({i(2), i(1), b(true)}), "EventToUI.texture(field0: 1, field1: true)"},
      {arr({i(3), s("c1"), i(1), i(2), i(1), i(1), bytes({9, 8, 7, 6})}),
       "EventToUI.cursor(id: c1, hotx: 1, hoty: 2, width: 1, height: 1, colors: [9, 8, 7, 6])"},
  };
  for (auto& c : cases) EXPECT_EQ(toString(_wire2api_event_to_ui(c.wire)), c.text);
}

// Each row pairs a bad value with a fragment its TypeError text must contain. Missing elements are
// included: [1] has a tag but no field and must still end as a TypeError that mentions RangeError.
// Another exception type would escape the catch and fail the test.
TEST(EventToUI, MalformedArraysFail) {
  std::vector<std::pair<Value, std::string>> cases = {
      {arr({i(9), i(1)}), "unreachable"},
      {arr({i(3), i(5), i(0), i(0), i(1), i(1), bytes({1, 2, 3, 4})}), "String"},
      {arr({i(1)}), "RangeError"},
      {arr({}), "RangeError"},
      {arr({i(2), i(1), i(1)}), "bool"},
      {s("x"), "List"},
      {arr({i(3), s("c"), i(0), i(0), i(1), i(1), s("notbytes")}), "Uint8List"},
  };
  for (auto& [v, part] : cases) {
    try {
      _wire2api_event_to_ui(v);
      // Decoding without a throw is recorded as a failure, and the loop goes on to the remaining
      // rows.
      ADD_FAILURE() << v.debugText();
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST(EventToUI, EqualityAndHashFollowContent) {
  EventToUI a = EventToUI_Cursor{"c", 1, 2, 3, 4, {1, 2, 3}};
  EventToUI same = EventToUI_Cursor{"c", 1, 2, 3, 4, {1, 2, 3}};
  EventToUI otherColors = EventToUI_Cursor{"c", 1, 2, 3, 4, {1, 2, 4}};
  EventToUI rgba = EventToUI_Rgba{1};
  EventToUI texture = EventToUI_Texture{1, false};
  EXPECT_EQ(a, same);
  EXPECT_EQ(std::hash<EventToUI>{}(a), std::hash<EventToUI>{}(same));
  EXPECT_NE(a, otherColors);
  EXPECT_NE(rgba, texture);
  // Five values go in, but a and same are equal and hash alike, so they collapse into one entry
  // and four remain.
  std::unordered_set<EventToUI> set{a, same, otherColors, rgba, texture};
  EXPECT_EQ(set.size(), 4u);
}

TEST(CursorShape, NeedsExactlyFiveElements) {
  auto shape = _wire2api_opt_box_autoadd_cursor_shape(arr({i(1), i(2), i(1), i(1), bytes({1, 2, 3, 4})}));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->colors, (std::vector<uint8_t>{1, 2, 3, 4}));
  // Null stands for an absent shape and gives an empty optional, not an error.
  EXPECT_FALSE(_wire2api_opt_box_autoadd_cursor_shape(Value{}));
  try {
    _wire2api_cursor_shape(arr({i(1), i(2), i(1), i(1)}));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "unexpected arr length: expect 5 but see 4");
  }
}

TEST(Converters, ScalarKindsAndRanges) {
  EXPECT_EQ(_wire2api_i32(i(-5)), -5);
  // 2^40 does not fit in 32 bits and must be refused, not truncated; the 64-bit converter below
  // takes the same value.
  EXPECT_THROW(_wire2api_i32(i(int64_t{1} << 40)), TypeError);
  EXPECT_THROW(_wire2api_usize(i(-1)), TypeError);
  EXPECT_EQ(_wire2api_i64(i(int64_t{1} << 40)), int64_t{1} << 40);
  // An integer is not widened to a double; the wire kind has to match exactly.
  EXPECT_THROW(_wire2api_f64(i(1)), TypeError);
  EXPECT_EQ(_wire2api_f64(Value{2.5}), 2.5);
  EXPECT_FALSE(_wire2api_opt_box_autoadd_bool(Value{}));
  // The optional converters let null through, but a present value of the wrong kind still throws.
  EXPECT_THROW(_wire2api_opt_String(i(1)), TypeError);
  // Element kinds are checked too: a list of bytes is not accepted as a list of 32-bit integers.
  EXPECT_THROW(_wire2api_opt_int_32_list(bytes({1})), TypeError);
  EXPECT_THROW(_wire2api_bool(Value{InvalidKind{77}}), TypeError);
}

}  // namespace
}  // namespace korvane::bridge
