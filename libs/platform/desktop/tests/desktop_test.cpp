/*
 * Checks the threaded and the manual main queue, the simulated keyboard layouts and displays, and
 * the swapping of process-wide desktop services. Delayed work is tested by moving a VirtualClock
 * by hand, so due times are exact to the millisecond. ThreadMainQueue follows the process clock,
 * which its test must replace first, while ManualMainQueue is handed its clock directly. Tests
 * that replace something process-wide keep the previous object and put it back at the end, so
 * later tests start from the same state.
 */
#include "platform/clock.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/manual_main_queue.hpp"
#include "platform/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;

TEST(ThreadMainQueue, RunsWorkInOrderOnItsOwnThread) {
  ThreadMainQueue queue;
  std::vector<int> order;
  std::atomic<bool> on_main{false};
  queue.async([&] { order.push_back(1); });
  queue.async([&] { order.push_back(2); });
  // sync() returns once its task has run, and the queue is served in order, so both earlier tasks
  // are done too and `order` can be read here without a lock.
  queue.sync([&] {
    order.push_back(3);
    on_main = queue.is_main_thread();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(queue.is_main_thread());
}

TEST(ThreadMainQueue, DelayedWorkWaitsForTheProcessClock) {
  auto clock = std::make_shared<platform::VirtualClock>();
  auto previous = platform::set_clock(clock);
  {
    // The inner scope ends the queue before the previous clock is put back.
    ThreadMainQueue queue;
    std::atomic<int> ran{0};
    queue.after(200ms, [&] { ++ran; });
    // An empty sync() works as a barrier: the thread has been through the queue once it returns,
    // so a count of 0 shows that the delayed task is not yet held as ready.
    queue.sync([] {});
    EXPECT_EQ(queue.ready_count(), 0u);
    clock->advance(199ms);
    queue.sync([] {});
    EXPECT_EQ(ran.load(), 0);
    // 199 + 1 = 200 ms makes the task due. Nothing has called poke(), so it is counted as ready
    // but has not run.
    clock->advance(1ms);
    EXPECT_EQ(queue.ready_count(), 1u);
    // Due work goes ahead of what is queued after it came due.
    std::atomic<int> seen{-1};
    queue.sync([&] { seen = ran.load(); });
    EXPECT_EQ(seen.load(), 1);
  }
  platform::set_clock(previous);
}

TEST(ManualMainQueue, AdvanceRunsDelayedWorkAtItsTime) {
  platform::VirtualClock clock;
  platform::ManualMainQueue queue{clock};
  std::vector<long> at;
  auto stamp = [&] { at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch()).count()); };
  queue.after(300ms, stamp);
  queue.after(100ms, [&] {
    stamp();
    queue.after(100ms, stamp);
  });
  // Trace: the task at 100 ms stamps and queues another for 100 + 100 = 200 ms, which still falls
  // within the 250 ms and runs in the same call. That makes two; the one due at 300 ms waits for
  // the next 50 ms.
  EXPECT_EQ(queue.advance(250ms), 2u);
  EXPECT_EQ(at, (std::vector<long>{100, 200}));
  EXPECT_EQ(queue.advance(50ms), 1u);
  EXPECT_EQ(at.back(), 300);
  EXPECT_EQ(queue.delayed(), 0u);
}

TEST(SimKeyboardLayouts, DeadKeysWaitForTheNextKey) {
  SimKeyboardLayouts layouts;
  struct Case {
    std::uint16_t first, second;
    std::u16string text;
  };
  const Case cases[] = {
      {24, 14, u"\u00e9"},  // ´ e
      {10, 0, u"\u00e2"},   // ^ a
      {10, 49, u"^"},       // ^ space
      {10, 11, u"^b"},      // no composition: the accent, then the key
      {10, 10, u"^^"},
  };
  for (const auto& c : cases) {
    // `state` carries the pending accent from one translate() call to the next, so each case
    // starts from 0. The first key must leave it non-zero with no text, and the second must use it
    // up and return it to 0.
    std::uint32_t state = 0;
    std::u16string out;
    ASSERT_EQ(layouts.translate("uchr:German", c.first, kKeyActionDisplay, 0, 40, 1u << 31, state, 4, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(state, 0u);
    ASSERT_EQ(layouts.translate("uchr:German", c.second, kKeyActionDisplay, 0, 40, 1u << 31, state, 4, out), 0);
    EXPECT_EQ(out, c.text) << c.first << " " << c.second;
    EXPECT_EQ(state, 0u);
  }
  std::uint32_t state = 0;
  std::u16string out;
  EXPECT_EQ(layouts.translate("uchr:German", 24, kKeyActionDisplay, 0, 40, kTranslateNoDeadKeysMask, state, 4, out), 0);
  EXPECT_EQ(out, u"\u00b4") << "with dead keys off the accent is typed at once";
  EXPECT_NE(layouts.translate("uchr:Klingon", 0, kKeyActionDisplay, 0, 40, 0, state, 4, out), 0);
}

TEST(SimDisplays, TablesLoadAndReadBack) {
  SimDisplays displays;
  SimDisplays::Display d;
  d.id = 1;
  d.uuid = "U";
  d.capacity = 4;
  displays.add(d);
  EXPECT_TRUE(displays.lit(1));
  const float zero[2] = {0, 0};
  EXPECT_EQ(displays.set_transfer(1, 2, zero, zero, zero), 0);
  EXPECT_FALSE(displays.lit(1));
  float r[4], g[4], b[4];
  std::uint32_t n = 0;
  EXPECT_EQ(displays.get_transfer(1, 4, r, g, b, &n), 0);
  // Two samples were loaded, yet four are read back: the table comes back at the display's
  // capacity.
  EXPECT_EQ(n, 4u);
  EXPECT_NE(displays.set_transfer(1, 5, zero, zero, zero), 0) << "more samples than the display holds";
  EXPECT_NE(displays.set_transfer(9, 1, zero, zero, zero), 0) << "no such display";
  displays.restore_colorsync();
  EXPECT_TRUE(displays.lit(1));
}

TEST(Desktop, TheProcessHasStandInsUntilATestInstallsOthers) {
  EXPECT_TRUE(displays().online().empty());
  auto mine = std::make_shared<SimDisplays>();
  SimDisplays::Display d;
  d.id = 3;
  mine->add(d);
  auto previous = set_displays(mine);
  EXPECT_EQ(displays().online(), (std::vector<DisplayId>{3}));
  set_displays(previous);
  EXPECT_TRUE(displays().online().empty());
  EXPECT_TRUE(keyboard_layouts().current_keyboard().has_value());
  EXPECT_FALSE(main_queue().is_main_thread());
}

}  // namespace
