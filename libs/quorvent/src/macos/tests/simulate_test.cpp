/*
 * Drives the event conversion against simulated system events, mostly through tables of cases. The
 * flag corrections are called directly with hand-made key events, conversion is checked for the
 * resulting type and then for key code, position and wheel order, and the last test goes through
 * simulate() to see what is posted. That test changes the process-wide package state, so it must
 * start with no tap location and clears the one it sets.
 */
#include "quorvent/macos/simulate.hpp"

#include "log/capture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace platform::desktop;
using namespace quorvent;

// The corrections go by the code passed to them, so callers give the same code here and there to
// keep the event consistent.
Event key_with_flags(std::uint16_t code, std::uint64_t flags) {
  Event e;
  e.type = kEventKeyDown;
  e.set_field(kFieldKeyboardKeycode, code);
  e.flags = flags;
  return e;
}

TEST(Quorvent, TheNumericPadFlagLeavesTextKeysOnly) {
  struct Case {
    std::uint16_t code;
    bool cleared;
  };
  // The edges of the text-key rule: 50 is the last code of the range and 51 the first outside it,
  // 36 and 48 are the exceptions within it, and 93 and 94 are the two extra keys.
  const Case cases[] = {{0, true}, {50, true}, {93, true}, {94, true}, {36, false},
                        {48, false}, {51, false}, {82, false}, {125, false}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the count.
    klog::ScopedCapture capture;
    const auto e = macos::clear_numeric_pad_flag(key_with_flags(c.code, kNumericPadFlag | 0x100), c.code);
    // Bit 0x100 rides along to show that only the numeric-pad bit is removed.
    EXPECT_EQ(e.flags, c.cleared ? 0x100u : kNumericPadFlag | 0x100) << c.code;
    const auto lines = capture.matching("Clearing NumericPad flag from macOS text key " + std::to_string(c.code));
    // Must stop the test on a mismatch, since lines[0] is read next.
    ASSERT_EQ(lines.size(), c.cleared ? 1u : 0u) << c.code;
    if (c.cleared) {
      EXPECT_EQ(lines[0].level, klog::Level::Debug);
      EXPECT_EQ(lines[0].target, "quorvent::macos::simulate");
    }
  }
}

TEST(Quorvent, KeyUpsKeepOnlyTheirKeysFlags) {
  const std::uint64_t all = 0xFF0000 | 0x1FF;  // every modifier and device bit, the non-coalesced bit
  struct Case {
    std::uint16_t code;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {122, 0x7F0100},  // F1: drops the function-key flag and the device bits
      {103, 0x7F0100},  // F11
      {64, 0x7F0100},
      {145, 0x7F0100},
      {114, 0x3F0100},  // Help: without the help flag
      {125, 0x5F0100},  // the arrows: without the numeric pad either
      {123, 0x5F0100},
      {0, all & ~kNumericPadFlag},  // a text key: only the numeric pad goes
      {36, all},                    // Return: unchanged
  };
  // With all bits set, the result shows the mask itself: 0xFF01FF & 0x3F0100 gives 0x3F0100 for
  // code 114. Code 0 has no mask and loses only 0x200000, which leaves 0xDF01FF.
  for (const auto& c : cases) EXPECT_EQ(macos::mask_key_up_flags(key_with_flags(c.code, all), c.code).flags, c.flags) << c.code;
  // The function keys of the first row are those of the injector's table.
  for (std::uint16_t f : {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111})
    EXPECT_EQ(macos::mask_key_up_flags(key_with_flags(f, all), f).flags, 0x7F0100u) << f;
}

TEST(Quorvent, SimulatedEventsBecomeSystemEvents) {
  SimEvents events;
  // Button events take their position from the pointer, so the click below must land on these
  // coordinates.
  events.set_pointer(12, 34);
  const auto source = events.create_source(kStateCombinedSession);
  struct Case {
    const char* name;
    SimulatedEvent event;
    std::optional<std::int32_t> type;
  };
  // An empty type means that conversion must refuse the event. For the wheel, -2^31 is the last
  // value accepted on the low side; 2^31 and -2^31 - 1 are each one step too far.
  const Case cases[] = {
      {"raw key press", KeyPress{RawKey{kMacVirtualKey, 0}}, kEventKeyDown},
      {"raw key release", KeyRelease{RawKey{kMacVirtualKey, 56}}, kEventKeyUp},
      {"raw key of another kind", KeyPress{RawKey{3, 0}}, std::nullopt},
      {"named key", KeyRelease{NamedKey::Shift}, kEventKeyUp},
      {"left press", ButtonPress{Button::Left}, kEventLeftMouseDown},
      {"left release", ButtonRelease{Button::Left}, kEventLeftMouseUp},
      {"right press", ButtonPress{Button::Right}, kEventRightMouseDown},
      {"right release", ButtonRelease{Button::Right}, kEventRightMouseUp},
      {"other button", ButtonPress{Button::Other}, std::nullopt},
      {"move", MoveTo{5.5, 6.5}, kEventMouseMoved},
      {"wheel", Wheel{-3, 7}, kEventScrollWheel},
      {"wheel at the 32-bit edge", Wheel{std::numeric_limits<std::int32_t>::min(), 0}, kEventScrollWheel},
      {"wheel beyond 32 bits", Wheel{0, std::int64_t{1} << 31}, std::nullopt},
      {"wheel below 32 bits", Wheel{std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = macos::convert_event(events, c.event, source);
    // Fails when only one side is empty, so the skip below covers just the refusals that were
    // expected.
    ASSERT_EQ(e.has_value(), c.type.has_value());
    if (!e) continue;
    EXPECT_EQ(e->type, *c.type);
  }
  auto release = macos::convert_event(events, KeyRelease{NamedKey::Shift}, source);
  EXPECT_EQ(release->keycode(), 56);
  auto click = macos::convert_event(events, ButtonPress{Button::Left}, source);
  EXPECT_EQ(click->x, 12);
  EXPECT_EQ(click->y, 34);
  auto wheel = macos::convert_event(events, Wheel{-3, 7}, source);
  EXPECT_EQ(wheel->scroll_unit, ScrollUnit::Pixel);
  EXPECT_EQ(wheel->wheel_count, 2);
  EXPECT_EQ(wheel->wheel1, 7) << "the first wheel is vertical";
  EXPECT_EQ(wheel->wheel2, -3);
}

TEST(Quorvent, NothingIsPostedWithoutATapLocation) {
  SimEvents events;
  const SimulatedEvent release = KeyRelease{RawKey{kMacVirtualKey, 56}};
  // No error although nothing is posted: without a location the event is dropped quietly.
  EXPECT_FALSE(simulate(events, release).has_value());
  EXPECT_TRUE(events.posted().empty());
  {
    // The lock needs its own block, because simulate() takes the same non-recursive mutex and
    // would deadlock if it were still held.
    std::lock_guard lock(package().mutex);
    package().location = TapLocation::Hid;
  }
  EXPECT_FALSE(simulate(events, release).has_value());
  // 2^40 does not fit 32 bits, so conversion fails even though a location is now set.
  auto error = simulate(events, Wheel{std::int64_t{1} << 40, 0});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "Could not simulate event");
  {
    std::lock_guard lock(package().mutex);
    package().location.reset();
  }
  // Just the second call posted: the first had no location and the wheel event was refused.
  ASSERT_EQ(events.posted().size(), 1u);
  EXPECT_EQ(events.posted()[0].event.keycode(), 56);
  EXPECT_EQ(events.posted()[0].event.type, kEventKeyUp);
}

}  // namespace
