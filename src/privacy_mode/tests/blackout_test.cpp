/*
 * Drives the blackout module with simulated displays and input, and checks after each switch what
 * is lit, tapped, registered and logged. Cases built on the fixture share its module; the two
 * tables whose rows need a clean start build their own simulators and module on the fixture's
 * clock. In both, monitor ticks and deferred shutdowns run only when the test advances or drains
 * the queue, so the order of those calls is part of each check. The last case uses a queue with a
 * real thread and a worker instead, because it is about locks. Expected log texts may be
 * fragments: a count matches lines that contain them.
 */
#include "fixture.hpp"

#include "platform/desktop/main_queue.hpp"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;
using privacy_mode::testing::BlackoutTest;
using privacy_mode::testing::display;

// Carries no user-data marker, so a key made here counts as plain keyboard input, which the tap
// swallows. Tests set further fields on the result when they need an event that passes.
Event key_event(std::int32_t type = kEventKeyDown) {
  Event e;
  e.type = type;
  e.set_field(kFieldKeyboardKeycode, 0);
  return e;
}

TEST_F(BlackoutTest, SwitchingTwiceIsOneSwitch) {
  displays.add(display(1, "UUID-1"));
  displays.add(display(2, "UUID-2"));
  EXPECT_TRUE(module->set_privacy_mode(false));  // off while off: nothing happens
  EXPECT_EQ(displays.colorsync_restores(), 0);

  EXPECT_TRUE(module->set_privacy_mode(true));
  EXPECT_TRUE(module->set_privacy_mode(true));
  // The second turn-on reports success but makes no second tap. A leaked one would still be
  // blocking input after the single turn-off below.
  EXPECT_EQ(events.live_taps(), 1u);
  EXPECT_TRUE(module->active());
  EXPECT_FALSE(displays.lit(1));
  EXPECT_FALSE(displays.lit(2));
  EXPECT_TRUE(displays.has_reconfiguration());

  EXPECT_TRUE(module->set_privacy_mode(false));
  EXPECT_TRUE(module->set_privacy_mode(false));
  EXPECT_EQ(events.live_taps(), 0u);
  EXPECT_FALSE(module->active());
  EXPECT_TRUE(displays.lit(1));
  EXPECT_TRUE(displays.lit(2));
  EXPECT_FALSE(displays.has_reconfiguration());
  // A turn-off that succeeds also asks for the ColorSync settings once. The count stays at 1
  // because the second turn-off does nothing, just like the off-while-off call at the top.
  EXPECT_EQ(displays.colorsync_restores(), 1);
  EXPECT_TRUE(module->saved_uuids().empty());
}

TEST_F(BlackoutTest, WithoutDisplaysOnlyInputIsBlocked) {
  ASSERT_TRUE(module->set_privacy_mode(true));
  EXPECT_TRUE(module->active());
  // Having no display to darken is not a failure: the tap is made all the same, and this key must
  // end in it.
  events.hardware(key_event());
  EXPECT_EQ(events.swallowed().size(), 1u);
  EXPECT_TRUE(events.delivered().empty());
}

// Every display must go dark, or privacy mode stays off and all it did is undone.
TEST_F(BlackoutTest, ADisplayThatCannotBeBlackedOutRefusesTheWhole) {
  // The two error codes are given to display 2 only, for reading and for loading its gamma tables;
  // 0 means the call works. The logged text must appear exactly once.
  struct Case {
    const char* name;
    SimDisplays::Display second;
    int get_error, set_error;
    const char* logged;
  };
  // A UUID of 128 characters is refused with the same message as a missing one. In the last row
  // display 1 did go dark and display 2 did not, hence "1/2 succeeded", and the one success has to
  // be undone.
  const Case cases[] = {
      {"no UUID", display(2, std::nullopt), 0, 0,
       "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
      {"UUID too long", display(2, std::string(128, 'U')), 0, 0, "Failed to get UUID for display 2"},
      {"zero capacity", display(2, "UUID-2", 0), 0, 0,
       "MacSetPrivacyMode: Display 2 (UUID: UUID-2) has zero gamma table capacity, not supported"},
      {"unreadable tables", display(2, "UUID-2"), 1001, 0,
       "MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-2)"},
      {"blackout refused", display(2, "UUID-2"), 0, 1004,
       "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own simulators, log and module, so log counts, restore counts and injected
    // errors cannot leak from one row to the next. The fixture's own module stays off throughout.
    SimDisplays screens;
    SimEvents input;
    platform::ManualMainQueue main_queue{*clock};
    platform::RecordingSystemLog lines;
    auto blackout = privacy_mode::Blackout::create({screens, input, main_queue, lines});
    // A capacity of 8, unlike the default of 256, makes this display's own table recognisable
    // after the restore.
    screens.add(display(1, "UUID-1", 8));
    screens.add(c.second);
    screens.set_errors(2, c.get_error, c.set_error);

    EXPECT_FALSE(blackout->set_privacy_mode(true));
    EXPECT_EQ(lines.count(c.logged), 1u);
    EXPECT_FALSE(blackout->active());
    EXPECT_TRUE(screens.lit(1)) << "the first display's own table is loaded back";
    // Where the refused display cannot take its own table back either, the ColorSync
    // settings restore every display.
    const bool fallback = c.set_error != 0;
    EXPECT_EQ(lines.count("Some displays failed to restore gamma during cleanup"), fallback ? 1u : 0u);
    EXPECT_EQ(screens.colorsync_restores(), fallback ? 1 : 0);
    if (!fallback) {
      // Capacity 8 means entries 0 to 7, so index 7 is the top of the ramp and must be back at
      // full 1.0. This is checked only without the fallback, where the saved table itself was
      // loaded.
      EXPECT_EQ(screens.display(1)->red.size(), 8u);
      EXPECT_FLOAT_EQ(screens.display(1)->red[7], 1.0f);
    }
    EXPECT_EQ(input.live_taps(), 0u);
    EXPECT_FALSE(screens.has_reconfiguration());
    EXPECT_TRUE(blackout->saved_uuids().empty());
    input.hardware(key_event());
    EXPECT_EQ(input.delivered().size(), 1u) << "no tap is left behind";
  }
}

TEST_F(BlackoutTest, ATapThatCannotBeMadeTouchesNoDisplay) {
  displays.add(display(1, "UUID-1"));
  events.fail_taps(true);
  EXPECT_FALSE(module->set_privacy_mode(true));
  EXPECT_EQ(log.count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1u);
  // No gamma load at all, not even one that was undone: the tap has to exist before the first
  // display is touched, so its failure leaves nothing to roll back.
  EXPECT_EQ(displays.set_transfers(), 0);
  EXPECT_FALSE(displays.has_reconfiguration());
}

// Sets bit t for each event type t, so types 1 and 3 give binary 1010, which is 10. The shifted
// one is 64 bits wide because a plain int could not hold the higher bits; types must lie between 0
// and 63.
std::uint64_t mask_of(std::initializer_list<std::int32_t> types) {
  std::uint64_t mask = 0;
  for (auto t : types) mask |= 1ull << t;
  return mask;
}

TEST_F(BlackoutTest, TheTapPassesMarkedEventsAndSwallowsTheHardware) {
  // The masks are compared whole, so an extra type fails the test just as a missing one does. A
  // type outside the mask never reaches the tap and goes through even from the hardware, as the
  // last row below shows.
  EXPECT_EQ(privacy_mode::kPrivacyEventMask,
            mask_of({kEventLeftMouseDown, kEventLeftMouseUp, kEventRightMouseDown, kEventRightMouseUp,
                     kEventMouseMoved, kEventLeftMouseDragged, kEventRightMouseDragged, kEventKeyDown, kEventKeyUp,
                     kEventScrollWheel, kEventOtherMouseDown, kEventOtherMouseUp, kEventOtherMouseDragged}));
  ASSERT_TRUE(module->set_privacy_mode(true));

  struct Case {
    const char* name;
    Event event;
    bool from_hardware;
    bool delivered;
  };
  // Only the marker value counts: 100 lets an event through even when it arrives as hardware
  // input, while 99 is treated like no marker at all.
  Event marked = key_event();
  marked.set_field(kFieldSourceUserData, 100);
  Event other_marker = key_event();
  other_marker.set_field(kFieldSourceUserData, 99);
  // Has no marker either. What lets it through is the combined session state as its source, which
  // tells an event posted by software from one typed on the keyboard.
  Event session = key_event(kEventKeyUp);
  session.set_field(kFieldSourceStateId, kStateCombinedSession);
  const Case cases[] = {
      {"key from the keyboard", key_event(), true, false},
      {"mouse move from the mouse", key_event(kEventMouseMoved), true, false},
      {"scroll from the mouse", key_event(kEventScrollWheel), true, false},
      {"marked key, even as from the hardware", marked, true, true},
      {"another marker from the hardware", other_marker, true, false},
      {"unmarked, posted through the session state", session, false, true},
      {"modifier change from the keyboard: not in the mask", key_event(kEventFlagsChanged), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the events of earlier rows, so the sizes below count this row's event alone.
    events.clear_records();
    if (c.from_hardware)
      events.hardware(c.event);
    else
      events.post(TapLocation::Hid, c.event);
    // The two checks together demand that the event ends in exactly one place: neither lost, nor
    // both delivered and swallowed.
    EXPECT_EQ(events.delivered().size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(events.swallowed().size(), c.delivered ? 0u : 1u);
  }

  // macOS switches off an event tap that answers too slowly. Unless the module turns it on again,
  // hardware input would flow while privacy mode still counts as on.
  events.time_out_tap(module->tap());
  EXPECT_EQ(log.count("EventTap was disabled by timeout, re-enabling"), 1u);
  EXPECT_TRUE(events.tap_enabled(module->tap()));
}

TEST_F(BlackoutTest, TheMonitorTicksUntilFiveSecondsAfterItsLatestStart) {
  displays.add(display(1, "UUID-1"));
  ASSERT_TRUE(module->set_privacy_mode(true));
  displays.mode_change(1);  // at T
  EXPECT_EQ(log.count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);
  EXPECT_EQ(log.count("Starting blackout monitor: after display mode change"), 1u);
  EXPECT_TRUE(displays.lit(1)) << "nothing is blacked out at once";

  // Advancing the queue returns how many tasks ran. The steps are exactly one tick period long, so
  // the sum counts the ticks.
  int ticks = 0;
  for (int i = 0; i < 15; ++i) ticks += static_cast<int>(queue.advance(200ms));  // to T + 3 s
  EXPECT_FALSE(displays.lit(1)) << "the first tick found the display lit";
  EXPECT_EQ(log.count("Gamma was restored by system, reapplying blackout"), 1u);
  // This lights the display again and restarts the period while a tick is already queued. The
  // restart must only move the end, from T + 5 s to T + 8 s, and not begin a second chain of
  // ticks.
  displays.mode_change(1);  // the end moves to T + 8 s
  for (int i = 0; i < 24; ++i) ticks += static_cast<int>(queue.advance(200ms));  // to T + 7.8 s
  EXPECT_TRUE(module->monitor_running());
  EXPECT_EQ(log.count("Blackout monitoring period ended"), 0u);
  // Splitting the last 200 ms into 199 and 1 pins the final tick to T + 8 s exactly, neither early
  // nor late.
  EXPECT_EQ(queue.advance(199ms), 0u);
  EXPECT_EQ(queue.advance(1ms), 1u);  // the tick at T + 8 s
  ++ticks;
  // 15 ticks up to T + 3 s, 24 more up to T + 7.8 s and the last one make 40, which is 8 s divided
  // by 200 ms. A second chain started by the second mode change would push the count higher.
  EXPECT_EQ(ticks, 40) << "one tick every 200 ms";
  EXPECT_EQ(log.count("Blackout monitoring period ended"), 1u);
  EXPECT_FALSE(module->monitor_running());
  // The tick that ends the period must not queue a successor, or the monitor would never stop.
  EXPECT_EQ(queue.delayed(), 0u);
  // One reapplication for each of the two mode changes; the other ticks found the display dark and
  // left it alone.
  EXPECT_EQ(log.count("Gamma was restored by system, reapplying blackout"), 2u);
}

TEST_F(BlackoutTest, ATickThatFindsOneDisplayLitBlacksOutEveryDisplay) {
  displays.add(display(1, "UUID-1"));
  displays.add(display(2, "UUID-2"));
  ASSERT_TRUE(module->set_privacy_mode(true));
  displays.plug(display(3, "UUID-3"));
  EXPECT_EQ(log.count("Display 3 added during privacy mode, applying blackout"), 1u);
  EXPECT_EQ(log.count("Starting blackout monitor: after new display added"), 1u);
  // Unlike a mode change, which leaves the display lit until the next tick, an added display is
  // darkened inside the callback itself.
  EXPECT_FALSE(displays.lit(3));
  // This tick finds all three displays dark, so it must log no reapplication. That makes the count
  // of 1 below belong to display 2 alone.
  queue.advance(200ms);
  EXPECT_EQ(log.count("Gamma was restored by system"), 0u);

  displays.system_restores_gamma(2);
  queue.advance(200ms);
  EXPECT_EQ(log.count("Gamma was restored by system, reapplying blackout"), 1u);
  for (DisplayId d : {1u, 2u, 3u}) EXPECT_FALSE(displays.lit(d)) << d;
}

// An added display that cannot go dark ends privacy mode by itself, later, on the main
// queue; until then the mode no longer counts as on.
TEST_F(BlackoutTest, AnAddedDisplayThatCannotGoDarkEndsThePrivacyMode) {
  // The reason is the tail of the shutdown request line, and get_error is the code that reading
  // the added display's tables returns.
  struct Case {
    const char* name;
    SimDisplays::Display added;
    int get_error;
    const char* reason;
  };
  const Case cases[] = {
      {"unreadable tables", display(5, "UUID-5"), 1001, "Failed to get gamma table for newly added display"},
      {"no UUID", display(5, std::nullopt), 0, "Failed to get UUID for newly added display"},
      {"zero capacity", display(5, "UUID-5", 0), 0, "Newly added display has zero gamma table capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDisplays screens;
    SimEvents input;
    platform::ManualMainQueue main_queue{*clock};
    platform::RecordingSystemLog lines;
    auto blackout = privacy_mode::Blackout::create({screens, input, main_queue, lines});
    screens.add(display(1, "UUID-1"));
    ASSERT_TRUE(blackout->set_privacy_mode(true));

    auto added = c.added;
    added.get_error = c.get_error;
    screens.plug(added);
    // A second display with the same defect arrives before the queue has run. It copies the row's
    // missing UUID, zero capacity or read error, to show that a second failure does not request a
    // second shutdown.
    screens.plug([&] {
      auto again = display(6, added.uuid ? std::optional<std::string>("UUID-6") : std::nullopt, added.capacity);
      again.get_error = c.get_error;
      return again;
    }());
    EXPECT_EQ(lines.count("Privacy mode shutdown requested: "), 1u);
    EXPECT_EQ(lines.count(std::string("Privacy mode shutdown requested: ") + c.reason), 1u);
    EXPECT_FALSE(blackout->active());
    // Input stays blocked between the request and the shutdown: the mode no longer counts as on,
    // but the tap is taken down only by the queued task.
    EXPECT_EQ(input.live_taps(), 1u);

    // One task for two failed displays.
    EXPECT_EQ(main_queue.run_pending(), 1u);
    EXPECT_EQ(lines.count("Executing deferred privacy mode shutdown"), 1u);
    EXPECT_EQ(input.live_taps(), 0u);
    EXPECT_TRUE(screens.lit(1));
    EXPECT_FALSE(screens.has_reconfiguration());
    // Off reports success, the mode being off already.
    EXPECT_TRUE(blackout->set_privacy_mode(false));
  }
}

TEST_F(BlackoutTest, TurningOnWhileAShutdownIsPendingStartsAfresh) {
  displays.add(display(1, "UUID-1"));
  ASSERT_TRUE(module->set_privacy_mode(true));
  auto bad = display(5, "UUID-5");
  bad.get_error = 1001;
  displays.plug(bad);
  // The mode counts as off from the moment the shutdown is requested, so the next turn-on is a
  // real attempt and not an early success.
  ASSERT_FALSE(module->active());
  // The unreadable display is still there, so the new turn-on cannot black it out.
  EXPECT_FALSE(module->set_privacy_mode(true));
  EXPECT_TRUE(displays.lit(1));
  EXPECT_EQ(events.live_taps(), 0u);
  // The failed turn-on has already cleaned everything up. The task still runs, but it must notice
  // that its shutdown is no longer wanted and log nothing.
  queue.run_pending();  // the queued shutdown finds nothing to do
  EXPECT_EQ(log.count("Executing deferred privacy mode shutdown"), 0u);

  // With the unreadable display gone, the same module can be turned on again, so neither the
  // refused attempt nor the stale task left it stuck.
  displays.unplug(5);
  EXPECT_TRUE(module->set_privacy_mode(true));
  EXPECT_TRUE(module->active());
  EXPECT_FALSE(displays.lit(1));
}

TEST_F(BlackoutTest, RestoringSkipsADisplayThatIsGone) {
  displays.add(display(1, "UUID-1"));
  displays.add(display(2, "UUID-2"));
  ASSERT_TRUE(module->set_privacy_mode(true));
  displays.unplug(2);
  EXPECT_EQ(log.count("Display 2 removed during privacy mode"), 1u);
  EXPECT_EQ(log.count("Starting blackout monitor: after display removal"), 1u);
  // Unplugging does not drop the saved entry. It stays until the turn-off, which looks each UUID
  // up among the online displays and skips the one it cannot find.
  EXPECT_EQ(module->saved_uuids(), (std::vector<std::string>{"UUID-1", "UUID-2"}));

  EXPECT_TRUE(module->set_privacy_mode(false));
  EXPECT_EQ(log.count("Display with UUID UUID-2 no longer online, skipping gamma restore"), 1u);
  EXPECT_TRUE(displays.lit(1));
  // A tick still queued from the monitor finds privacy mode over.
  queue.advance(200ms);
  // That tick ran without queuing another, so the monitor ends even though its five seconds were
  // not over.
  EXPECT_EQ(queue.delayed(), 0u);
}

TEST_F(BlackoutTest, AFailedRestoreReportsFalseButEndsThePrivacyMode) {
  displays.add(display(1, "UUID-1"));
  ASSERT_TRUE(module->set_privacy_mode(true));
  // Set only after the turn-on, so the blackout succeeds and just the loading of the saved table
  // fails.
  displays.set_errors(1, 0, 1004);
  EXPECT_FALSE(module->set_privacy_mode(false));
  EXPECT_EQ(log.count("Failed to restore gamma for display (ID: 1, UUID: UUID-1, error: 1004)"), 1u);
  EXPECT_EQ(displays.colorsync_restores(), 1);
  EXPECT_TRUE(displays.lit(1)) << "the ColorSync settings put it back";
  // False reports the failed table load, not that the mode is still on: the tap is gone too, and a
  // further turn-off would find nothing to do.
  EXPECT_FALSE(module->active());
  EXPECT_EQ(events.live_taps(), 0u);
}

// A worker switches privacy mode while the main thread is busy and a monitor tick, which
// takes the module's lock, is due ahead of the worker's own main-thread work.
TEST(BlackoutThreads, SwitchingFromAWorkerWithATickQueuedAheadDoesNotDeadlock) {
  auto clock = std::make_shared<platform::VirtualClock>();
  // Keeps the clock that was in use. The simulators and the module live in the inner block, so
  // they are gone before that clock is put back at the end.
  auto previous = platform::set_clock(clock);
  {
    SimDisplays displays;
    SimEvents events;
    platform::RecordingSystemLog log;
    ThreadMainQueue main_queue;
    auto module = privacy_mode::Blackout::create({displays, events, main_queue, log});
    displays.add(display(1, "UUID-1"));

    // Builds the risky order on purpose: it holds the main thread inside a task, makes a monitor
    // tick due, lets a worker switch the mode, and frees the main thread only when both the tick
    // and the worker's task are waiting.
    auto run_with_tick_ahead = [&](bool on) {
      std::mutex m;
      std::condition_variable cv;
      // Both flags are guarded by m. The first says that the main thread is held, the second lets
      // it go.
      bool busy = false, release = false;
      main_queue.async([&] {
        std::unique_lock lock(m);
        busy = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
      {
        std::unique_lock lock(m);
        // Without this wait the main thread could run the tick as soon as it became due, and the
        // worker would never find it queued ahead.
        cv.wait(lock, [&] { return busy; });
      }
      displays.mode_change(1);  // the monitor's tick, 200 ms on
      clock->advance(200ms);    // due now: it comes before anything queued from here on
      // The launch policy forces a thread of its own. A deferred call would run inside get() on
      // this thread, and there would be no contention to test.
      auto worker = std::async(std::launch::async, [&] { return module->set_privacy_mode(on); });
      // The worker's main-thread work queues up behind the tick (bounded wait).
      for (int i = 0; i < 120'000 && main_queue.ready_count() < 2; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(main_queue.ready_count(), 2u) << "the tick, then the worker's work";
      {
        std::lock_guard lock(m);
        // Changed under the mutex, so the main thread cannot check the flag, miss the notification
        // and then sleep forever.
        release = true;
      }
      cv.notify_all();
      if (worker.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the switch did not come back: deadlock";
        // Returning is no way out here: the destructor of a future from std::async waits for its
        // thread, so a deadlocked worker would hang the whole test run instead of failing it.
        std::abort();
      }
      return worker.get();
    };

    // Turning on needs the main thread for the tap: first start a monitor while on.
    ASSERT_TRUE(module->set_privacy_mode(true));
    EXPECT_TRUE(run_with_tick_ahead(false));
    // The tick of that monitor is still queued when a worker turns privacy mode on again.
    ASSERT_TRUE(module->set_privacy_mode(true));
    // Starts a monitor, which the turn-off below leaves with a tick queued. The helper's own mode
    // change then happens while the mode is off, so the tick that gets ahead of the worker is the
    // one from here.
    displays.mode_change(1);
    ASSERT_TRUE(module->set_privacy_mode(false));
    EXPECT_TRUE(run_with_tick_ahead(true));
    EXPECT_TRUE(module->active());
    EXPECT_FALSE(displays.lit(1));
    EXPECT_EQ(events.live_taps(), 1u);
    EXPECT_TRUE(module->set_privacy_mode(false));
  }
  platform::set_clock(previous);
}

}  // namespace
