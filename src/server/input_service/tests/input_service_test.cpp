/*
 * Drives HeldKeys with a virtual clock, a hand-run main queue and a simulated event stream, so six
 * minutes pass at once and a release happens only when a test runs the queue. Tests record keys,
 * move the clock, call for releases, run the queue and compare the key codes of the posted
 * key-ups. Posted events add up over a test, so later expectations include earlier releases. The
 * clock and the simulation package's state are process-wide and are put back after use.
 */
#include "input_service/input_service.hpp"

#include "log/capture.hpp"
#include "platform/clock.hpp"
#include "platform/manual_main_queue.hpp"
#include "platform/virtual_clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;
using input_service::CodeHeldKey;
using input_service::RawHeldKey;

// The order of the members matters: the clock must exist before it is installed and before the
// queue refers to it, and keys comes last because it refers to the queue, the events and, through
// its lambda, the layouts.
class HeldKeysTest : public ::testing::Test {
 protected:
  ~HeldKeysTest() override { platform::set_clock(previous); }

  // The key-ups that reached the input stream, as key codes.
  std::vector<std::uint16_t> released() const {
    std::vector<std::uint16_t> codes;
    for (const auto& p : events.posted()) {
      EXPECT_EQ(p.event.type, kEventKeyUp);
      codes.push_back(p.event.keycode());
    }
    return codes;
  }

  std::shared_ptr<platform::VirtualClock> clock = std::make_shared<platform::VirtualClock>();
  // Installing the virtual clock yields the one it displaces, which the destructor puts back for
  // other tests.
  std::shared_ptr<platform::Clock> previous = platform::set_clock(clock);
  platform::ManualMainQueue queue{*clock};
  SimEvents events;
  SimKeyboardLayouts layouts;
  input_service::HeldKeys keys{{queue, events, [this] { return kinjet::Kinjet({events, layouts}); }}};
};

TEST_F(HeldKeysTest, AtExitEveryHeldKeyIsReleasedOnTheMainQueue) {
  klog::ScopedCapture capture;
  keys.record_key(CodeHeldKey{29}, true);
  keys.record_key(CodeHeldKey{10096}, true);  // 9999 + 'a'
  keys.fix_key_down_timeout_at_exit();
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_TRUE(events.posted().empty()) << "the releases wait for the main queue";
  EXPECT_EQ(queue.run_pending(), 2u);
  auto codes = released();
  // The table is unordered, so the two releases may come in either order; sorting makes the
  // comparison stable. Key code 0 is the A key and 56 is Shift.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 56}));
  for (const auto& p : events.posted()) EXPECT_EQ(p.event.field(kFieldSourceUserData), 100);

  const auto shift = capture.matching("Fixed Shift timeout");
  ASSERT_EQ(shift.size(), 1u);
  EXPECT_EQ(shift[0].level, klog::Level::Debug);
  EXPECT_EQ(shift[0].target, "zidizezaro::server::input_service");
  EXPECT_EQ(capture.matching("Fixed Layout('a') timeout").size(), 1u);
  EXPECT_EQ(capture.matching("fix_key_down_timeout_at_exit").size(), 1u);

  // Once per process: a key held since is left alone, and nothing is logged.
  capture.clear();
  // The key is held again but the exit flag is already set, so it stays in the table and nothing
  // is queued.
  keys.record_key(CodeHeldKey{29}, true);
  keys.fix_key_down_timeout_at_exit();
  EXPECT_TRUE(keys.holds(CodeHeldKey{29}));
  EXPECT_EQ(queue.run_pending(), 0u);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(HeldKeysTest, AKeyIsReleasedAfterExactlySixMinutes) {
  keys.record_key(CodeHeldKey{4}, true);  // Control
  clock->advance(1ms);
  keys.record_key(CodeHeldKey{29}, true);  // Shift, 1 ms later
  // Control has now been held for 1 + 359999 = 360000 ms and Shift for 359999 ms, one on each side
  // of the limit.
  clock->advance(359'999ms);
  keys.release_held_keys(false);
  EXPECT_FALSE(keys.holds(CodeHeldKey{4}));
  EXPECT_TRUE(keys.holds(CodeHeldKey{29})) << "held 1 ms less than the timeout";
  queue.run_pending();
  // 59 is the macOS key code of Control.
  EXPECT_EQ(released(), (std::vector<std::uint16_t>{59}));

  clock->advance(1ms);
  keys.release_held_keys(false);
  EXPECT_EQ(keys.size(), 0u);
  queue.run_pending();
  EXPECT_EQ(released(), (std::vector<std::uint16_t>{59, 56}));
}

TEST_F(HeldKeysTest, PressingAgainRestartsTheTime) {
  keys.record_key(CodeHeldKey{29}, true);
  clock->advance(300'000ms);
  keys.record_key(CodeHeldKey{29}, true);
  // 360000 ms have passed since the first press but only 60000 ms since the second, and the second
  // one counts.
  clock->advance(60'000ms);
  keys.release_held_keys(false);
  EXPECT_TRUE(keys.holds(CodeHeldKey{29}));
  keys.record_key(CodeHeldKey{29}, false);
  EXPECT_EQ(keys.size(), 0u);
}

TEST_F(HeldKeysTest, CodesOutsideTheMapAndBadScalars) {
  klog::ScopedCapture capture;
  // The codes just outside each range: 0 is before the map's first, 76 after its last, and 9998 is
  // the last one below the characters.
  for (std::uint64_t code : {0ull, 76ull, 9998ull}) keys.release_key_on_main(CodeHeldKey{code});
  EXPECT_TRUE(events.posted().empty());
  EXPECT_TRUE(capture.lines().empty()) << "a code outside the map does nothing at all";

  // Not characters: a surrogate and a value beyond U+10FFFF stand for U+0000, which no
  // key types; the key-up is posted with no key code as it comes.
  for (std::uint64_t code : {9999ull + 0xD800, 9999ull + 0x110000}) keys.release_key_on_main(CodeHeldKey{code});
  EXPECT_EQ(released(), (std::vector<std::uint16_t>{0xFFFF, 0xFFFF}));
  EXPECT_EQ(capture.matching("Fixed Layout('\\0') timeout").size(), 2u);

  // Code 45 maps to Alt just as code 1 does, and 58 is the macOS key code of Option.
  keys.release_key_on_main(CodeHeldKey{45});  // Alt a second time
  EXPECT_EQ(released().back(), 58);
}

TEST_F(HeldKeysTest, WithoutAnEventSourceTheReleaseOnlyLogs) {
  // With no source the injector posts nothing, but the debug line is still written.
  events.fail_sources(true);
  klog::ScopedCapture capture;
  keys.release_key_on_main(CodeHeldKey{29});
  EXPECT_TRUE(events.posted().empty());
  EXPECT_EQ(capture.matching("Fixed Shift timeout").size(), 1u);
}

TEST_F(HeldKeysTest, RawKeysGoThroughTheSimulationPackage) {
  klog::ScopedCapture capture;
  keys.record_key(RawHeldKey{4, 56}, true);
  // Called directly, not through the once-only exit method, because this test needs a second round
  // of releases.
  keys.release_held_keys(true);
  queue.run_pending();
  EXPECT_TRUE(events.posted().empty()) << "the package has no tap location";

  {
    std::lock_guard lock(quorvent::package().mutex);
    quorvent::package().location = TapLocation::Hid;
  }
  keys.record_key(RawHeldKey{4, 56}, true);
  // Same code as the key before but another kind, so it is a separate entry in the table; only the
  // kind 4 key may post a key-up.
  keys.record_key(RawHeldKey{3, 56}, true);  // not a macOS key: no event
  keys.release_held_keys(true);
  queue.run_pending();
  {
    std::lock_guard lock(quorvent::package().mutex);
    // The tap location belongs to the whole process, so it is cleared again for the other tests.
    quorvent::package().location.reset();
  }
  EXPECT_EQ(released(), (std::vector<std::uint16_t>{56}));
  // Raw keys return before the line that names a released key.
  EXPECT_TRUE(capture.matching("Fixed").empty());
}

TEST(HeldKeyTypes, DebugTextsAndTheCodeMap) {
  EXPECT_EQ(input_service::control_key_map().size(), 75u);
  EXPECT_EQ(input_service::key_debug_text(*input_service::key_of_code(29)), "Shift");
  EXPECT_EQ(input_service::key_debug_text(*input_service::key_of_code(10)), "F10");
  EXPECT_EQ(input_service::key_debug_text(*input_service::key_of_code(9999 + 0x00e9)), "Layout('\u00e9')");
  EXPECT_EQ(input_service::key_debug_text(*input_service::key_of_code(9999 + '\'')), "Layout('\\'')");
  EXPECT_EQ(input_service::key_debug_text(ipc::KeyRaw{56}), "Raw(56)");
  EXPECT_FALSE(input_service::key_of_code(0).has_value());
  EXPECT_FALSE(input_service::key_of_code(76).has_value());
  input_service::HeldKeyHash hash;
  // The number 29 is in both, yet a variant compares its form first, so a raw key and a code are
  // never the same entry.
  EXPECT_NE(input_service::HeldKey(RawHeldKey{0, 29}), input_service::HeldKey(CodeHeldKey{29}));
  EXPECT_EQ(hash(RawHeldKey{4, 56}), hash(RawHeldKey{4, 56}));
}

}  // namespace
