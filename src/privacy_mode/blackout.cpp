/*
 * Blacks out the displays and blocks local input while privacy mode is on. A switch on installs
 * the event tap on the main thread, then saves and zeroes each display's gamma table under mutex_;
 * a failure on the way undoes both. Display changes arrive through a registered callback, which
 * blackens new displays, starts a timed monitor on the main queue or requests a shutdown that runs
 * there later. The lock order is switch_mutex_ before mutex_, and functions ending in _locked
 * expect mutex_ to be held already.
 */
#include "privacy_mode/blackout.hpp"

#include "platform/clock.hpp"
#include "platform/desktop/desktop.hpp"

#include <cstring>

namespace privacy_mode {

using platform::desktop::DisplayId;
using platform::desktop::Event;

namespace {

// Counts the terminating zero, so the longest UUID accepted by display_uuid has 127 characters.
constexpr std::size_t kUuidBuffer = 128;

}  // namespace

// The callbacks rely on weak_from_this, which works only for an object owned by a shared_ptr; the
// private constructor makes this the way to get one.
std::shared_ptr<Blackout> Blackout::create(BlackoutServices services) {
  return std::shared_ptr<Blackout>(new Blackout(services));
}

Blackout::Blackout(BlackoutServices services) : s_(services) {}

Blackout::~Blackout() {
  // The module lives as long as the process in production; a test's module leaves
  // nothing registered behind it.
  std::lock_guard lock(mutex_);
  if (active_) s_.displays.remove_reconfiguration();
}

// Reads platform::clock(), so a clock installed with set_clock also governs the monitor window.
std::uint64_t Blackout::now_ms() const {
  const auto since_epoch = platform::clock().now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

bool Blackout::active() const {
  std::lock_guard lock(mutex_);
  // A pending shutdown already counts as off, although active_ stays true until the cleanup has
  // run.
  return active_ && !shutdown_requested_;
}

std::vector<std::string> Blackout::saved_uuids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> uuids;
  for (const auto& [uuid, table] : saved_) uuids.push_back(uuid);
  return uuids;
}

bool Blackout::monitor_running() const {
  std::lock_guard lock(mutex_);
  return monitor_running_;
}

bool Blackout::set_privacy_mode(bool on) {
  // Held for the whole switch, because turn_on lets go of mutex_ between its first check and the
  // blackout and another switch must not slip in there.
  std::lock_guard switching(switch_mutex_);
  return on ? turn_on() : turn_off();
}

// Returns false if a saved table could not be written back, but the mode is over either way.
// Clearing shutdown_requested_ turns a queued deferred shutdown into a no-op, and the new
// generation does the same for a queued monitor tick.
bool Blackout::end_locked() {
  s_.displays.remove_reconfiguration();
  const bool result = restore_saved_tables_locked();
  s_.displays.restore_colorsync();
  saved_.clear();
  active_ = shutdown_requested_ = monitor_running_ = false;
  monitor_start_ms_ = 0;
  ++monitor_generation_;
  return result;
}

// The tap is installed and removed on the main thread while mutex_ is free: the
// monitor tick and the deferred shutdown are main-queue work that takes mutex_, and a
// caller holding it while waiting for the main thread behind such work would wait
// forever.
bool Blackout::turn_off() {
  bool result = true;
  {
    std::lock_guard lock(mutex_);
    // Switching off what is not on succeeds, so a caller may repeat it.
    if (!active_) return true;
    result = end_locked();
  }
  remove_tap();
  return result;
}

bool Blackout::turn_on() {
  {
    std::lock_guard lock(mutex_);
    if (active_ && !shutdown_requested_) return true;
    // A shutdown is pending: the displays may be lit already, so start afresh.
    if (active_) end_locked();
  }
  bool installed = false;
  // On the main thread the tap is installed directly, since waiting there for main-queue work
  // would block the very thread that has to run it.
  if (s_.main_queue.is_main_thread()) {
    installed = install_tap_on_main();
  } else {
    s_.main_queue.sync([&] { installed = install_tap_on_main(); });
  }
  if (!installed) return false;

  std::unique_lock lock(mutex_);
  // Weak, so that a registered callback neither keeps the module alive nor reaches it after its
  // end.
  std::weak_ptr<Blackout> weak = weak_from_this();
  // Registered before the displays are listed, so that a display arriving after the listing is
  // still reported.
  s_.displays.register_reconfiguration([weak](DisplayId display, std::uint32_t flags) {
    if (auto self = weak.lock()) self->display_reconfiguration(display, flags);
  });
  const std::vector<DisplayId> displays = s_.displays.online();
  // With no display online the mode is on with nothing saved; one added later is saved and
  // blackened by display_reconfiguration.
  if (displays.empty()) {
    active_ = true;
    return true;
  }

  unsigned attempts = 0, successes = 0;
  for (DisplayId d : displays) {
    const std::string uuid = display_uuid(d);
    if (uuid.empty()) {
      s_.log.printf("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays", d);
      undo_turn_on_locked(false);
      lock.unlock();
      remove_tap();
      return false;
    }
    const std::uint32_t capacity = s_.displays.gamma_capacity(d);
    // A table already held under this UUID is kept, because reading again after a blackout would
    // save the zeros as the display's own table.
    if (!saved_.contains(uuid)) {
      if (capacity == 0) {
        s_.log.printf("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported", d,
                      uuid.c_str());
      } else if (auto tables = read_tables(d, capacity)) {
        saved_[uuid] = std::move(*tables);
      } else {
        s_.log.printf("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", d, uuid.c_str());
      }
    }
    bool dark = false;
    if (saved_.contains(uuid)) {
      if (capacity == 0) {
        s_.log.printf("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", d,
                      uuid.c_str());
      } else {
        const std::vector<float> zero(capacity, 0.0f);
        const int code = s_.displays.set_transfer(d, capacity, zero.data(), zero.data(), zero.data());
        // Counts only writes that were tried. A display that never got this far fails the turn-on
        // at once through the check below, while a failed write lets the loop go on so that the
        // summary after it can give totals.
        ++attempts;
        if (code != 0) {
          s_.log.printf("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", d,
                        uuid.c_str(), code);
        } else {
          ++successes;
          dark = true;
        }
      }
    }
    // A display that stays lit would show the session to whoever sits in front of it
    // while privacy mode is reported on: it fails the whole turn-on, as one without a
    // UUID does.
    if (!dark && attempts == successes) {
      s_.log.printf("MacSetPrivacyMode: Display %u (UUID: %s) cannot be blacked out, privacy mode requires all displays",
                    d, uuid.c_str());
      undo_turn_on_locked(true);
      lock.unlock();
      remove_tap();
      return false;
    }
  }
  // With two displays of which the first refuses the write, attempts is 2 and successes 1, so the
  // log says 1/2 and everything is undone.
  if (attempts > 0 && successes < attempts) {
    s_.log.printf("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", successes, attempts);
    undo_turn_on_locked(true);
    lock.unlock();
    remove_tap();
    return false;
  }
  active_ = true;
  return true;
}

// Runs while active_ is still false, so only the callback, the tables and saved_ need undoing; the
// caller removes the tap after releasing mutex_. Unlike end_locked, it falls back on the ColorSync
// restore only when a saved table could not be written.
void Blackout::undo_turn_on_locked(bool log_fallback) {
  s_.displays.remove_reconfiguration();
  if (!restore_saved_tables_locked()) {
    if (log_fallback)
      s_.log.printf(
          "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback");
    s_.displays.restore_colorsync();
  }
  saved_.clear();
}

bool Blackout::install_tap_on_main() {
  // Zero means no tap. An existing one is reused, which keeps a restart from creating a second.
  if (tap_.load() != 0) return true;
  std::weak_ptr<Blackout> weak = weak_from_this();
  const auto tap = s_.events.create_tap(platform::desktop::TapLocation::Hid, kPrivacyEventMask,
                                        [weak](std::int32_t type, const Event& event) -> std::optional<Event> {
                                          if (auto self = weak.lock()) return self->tap_callback(type, event);
                                          // Once the module is gone, events pass through
                                          // unchanged.
                                          return event;
                                        });
  if (tap == 0) {
    s_.log.printf("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  s_.events.add_tap_to_main_run_loop(tap);
  s_.events.enable_tap(tap, true);
  tap_.store(tap);
  return true;
}

void Blackout::remove_tap_on_main() {
  // Taking the handle and zeroing it in one step makes a repeated removal harmless. The tap is
  // released last because the two calls before it still use the handle.
  const auto tap = tap_.exchange(0);
  if (tap == 0) return;
  s_.events.enable_tap(tap, false);
  s_.events.remove_tap_from_main_run_loop(tap);
  s_.events.release_tap(tap);
}

void Blackout::remove_tap() {
  if (s_.main_queue.is_main_thread()) {
    remove_tap_on_main();
  } else {
    s_.main_queue.sync([this] { remove_tap_on_main(); });
  }
}

// Returning the event lets it through and returning nothing swallows it. Takes no lock: the tap
// handle is atomic and the rest comes from the event.
std::optional<Event> Blackout::tap_callback(std::int32_t type, const Event& event) {
  if (type == platform::desktop::kEventTapDisabledByTimeout ||
      type == platform::desktop::kEventTapDisabledByUserInput) {
    s_.log.printf(type == platform::desktop::kEventTapDisabledByTimeout
                      ? "EventTap was disabled by timeout, re-enabling"
                      : "EventTap was disabled by user input, re-enabling");
    // Without this the system would leave the tap off and local input would get through for the
    // rest of the mode.
    if (const auto tap = tap_.load()) s_.events.enable_tap(tap, true);
    return event;
  }
  // Tested before the source state, so a marked event passes even when it carries the hardware
  // state. Unmarked events from another source state pass as well.
  if (event.field(platform::desktop::kFieldSourceUserData) == kInjectedEventMarker) return event;
  if (event.field(platform::desktop::kFieldSourceStateId) == platform::desktop::kStateHidSystem) return std::nullopt;
  return event;
}

// An empty result stands for failure, whether the display has no UUID or one too long; turn_on and
// display_reconfiguration both treat it as a reason not to stay in the mode.
std::string Blackout::display_uuid(DisplayId display) {
  auto uuid = s_.displays.uuid(display);
  if (!uuid) return "";
  // The text is copied into a fixed buffer with room for its terminating zero.
  if (uuid->size() + 1 > kUuidBuffer) return "";
  return std::string(uuid->c_str());
}

std::optional<std::vector<float>> Blackout::read_tables(DisplayId display, std::uint32_t capacity) {
  std::vector<float> red(capacity, 0.0f), green(capacity, 0.0f), blue(capacity, 0.0f);
  std::uint32_t samples = 0;
  if (s_.displays.get_transfer(display, capacity, red.data(), green.data(), blue.data(), &samples) != 0)
    return std::nullopt;
  // Keeps the ranges below inside the three vectors, which hold capacity entries each.
  if (samples > capacity) samples = capacity;
  std::vector<float> tables;
  tables.reserve(3 * samples);
  // The three channels are stored end to end with equal lengths. With 256 samples the result has
  // 768 values, green starting at 256 and blue at 512, and restore_saved_tables_locked finds them
  // again by dividing the size by 3.
  tables.insert(tables.end(), red.begin(), red.begin() + samples);
  tables.insert(tables.end(), green.begin(), green.begin() + samples);
  tables.insert(tables.end(), blue.begin(), blue.begin() + samples);
  return tables;
}

// Only a refused write makes the result false. A display that is gone, or whose saved table is
// empty, is passed over without counting as a failure.
bool Blackout::restore_saved_tables_locked() {
  bool result = true;
  for (const auto& [uuid, table] : saved_) {
    DisplayId found = 0;
    for (DisplayId d : s_.displays.online()) {
      // Matched by UUID and not by id, so a display that came back under another id still gets its
      // own table. Id 0 is left out because found uses it for no match.
      if (d != 0 && display_uuid(d) == uuid) {
        found = d;
        break;
      }
    }
    if (found == 0) {
      s_.log.printf("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    const std::size_t n = table.size() / 3;
    if (n == 0) continue;
    const int code = s_.displays.set_transfer(found, static_cast<std::uint32_t>(n), table.data(),
                                              table.data() + n, table.data() + 2 * n);
    if (code != 0) {
      s_.log.printf("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found, uuid.c_str(), code);
      result = false;
    }
  }
  return result;
}

// Writes zeros and saves nothing, so the display's own table must be in saved_ before a new
// display is passed here.
bool Blackout::apply_blackout_locked(DisplayId display) {
  const std::uint32_t capacity = s_.displays.gamma_capacity(display);
  if (capacity == 0) {
    s_.log.printf("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", display);
    return false;
  }
  const std::vector<float> zero(capacity, 0.0f);
  const int code = s_.displays.set_transfer(display, capacity, zero.data(), zero.data(), zero.data());
  if (code != 0) s_.log.printf("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, code);
  return code == 0;
}

void Blackout::display_reconfiguration(DisplayId display, std::uint32_t flags) {
  // The begin notice comes before the change has taken effect; the work is done on the notice that
  // follows it.
  if (flags & platform::desktop::kDisplayBeginConfiguration) return;
  std::lock_guard lock(mutex_);
  // The callback is registered before turn_on has finished and may also arrive after the mode has
  // ended; neither case is handled here.
  if (!active_) return;
  if (flags & platform::desktop::kDisplayAdd) {
    s_.log.printf("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = display_uuid(display);
    if (uuid.empty()) {
      s_.log.printf("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      request_shutdown_locked("Failed to get UUID for newly added display");
      return;
    }
    // A display unplugged and plugged in again still has its first table in saved_, and that one
    // is kept.
    if (!saved_.contains(uuid)) {
      const std::uint32_t capacity = s_.displays.gamma_capacity(display);
      if (capacity == 0) {
        s_.log.printf(
            "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy mode",
            display, uuid.c_str());
        request_shutdown_locked("Newly added display has zero gamma table capacity");
        return;
      }
      auto tables = read_tables(display, capacity);
      if (!tables) {
        s_.log.printf(
            "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy mode",
            display, uuid.c_str());
        request_shutdown_locked("Failed to get gamma table for newly added display");
        return;
      }
      saved_[uuid] = std::move(*tables);
    }
    if (apply_blackout_locked(display)) {
      start_monitor_locked("after new display added");
    } else {
      s_.log.printf("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                    display, uuid.c_str());
      request_shutdown_locked("Failed to blackout newly added display");
    }
  } else if (flags & platform::desktop::kDisplayRemove) {
    s_.log.printf("Display %u removed during privacy mode", display);
    start_monitor_locked("after display removal");
  } else if (flags & platform::desktop::kDisplaySetMode) {
    s_.log.printf("Display %u mode changed during privacy mode, reapplying blackout", display);
    // Nothing is written here: the first tick, 200 ms later, reapplies the blackout if it finds a
    // lit table.
    start_monitor_locked("after display mode change");
  }
}

void Blackout::start_monitor_locked(const char* reason) {
  // Set even when a monitor is running, which extends its window instead of starting a second
  // chain of ticks. A start at 1000 ms ends at 6000; another change at 3000 moves the end to 8000.
  monitor_start_ms_ = now_ms();
  s_.log.printf("Starting blackout monitor: %s", reason);
  if (monitor_running_) return;
  monitor_running_ = true;
  std::weak_ptr<Blackout> weak = weak_from_this();
  // Captured by value so the tick can tell whether the mode it was started for has ended since.
  const std::uint64_t generation = monitor_generation_;
  s_.main_queue.after(kMonitorTick, [weak, generation] {
    if (auto self = weak.lock()) self->monitor_tick(generation);
  });
}

void Blackout::monitor_tick(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A monitor of a privacy mode that has ended since: a newer one may be running.
  if (generation != monitor_generation_) return;
  if (!active_) {
    monitor_running_ = false;
    return;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t deadline = monitor_start_ms_ + kMonitorWindowMs;
  bool lit = false;
  for (DisplayId d : s_.displays.online()) {
    const std::uint32_t capacity = s_.displays.gamma_capacity(d);
    // Displays without a table or with an unreadable one say nothing about being lit and are
    // skipped.
    if (capacity == 0) continue;
    auto tables = read_tables(d, capacity);
    if (!tables) continue;
    // A value of 0.005 still counts as dark and 0.02 as lit; one such value in any channel is
    // enough.
    for (float v : *tables) lit = lit || v > kLitThreshold;
    if (lit) break;
  }
  if (lit) {
    s_.log.printf("Gamma was restored by system, reapplying blackout");
    // One lit display leads to zeros being written to all of them. A failure is logged but does
    // not end the mode, and a later tick within the window tries again.
    for (DisplayId d : s_.displays.online()) (void)apply_blackout_locked(d);
  }
  // Each tick queues the next one, so at most one is waiting per generation. The deadline is read
  // afresh every time, which is how a later display change prolongs the run.
  if (now < deadline) {
    std::weak_ptr<Blackout> weak = weak_from_this();
    s_.main_queue.after(kMonitorTick, [weak, generation] {
      if (auto self = weak.lock()) self->monitor_tick(generation);
    });
  } else {
    s_.log.printf("Blackout monitoring period ended");
    monitor_running_ = false;
  }
}

// The caller holds mutex_, which cannot be locked twice by one thread, so the cleanup is queued
// instead of run here. Further requests are dropped while one is pending; the first reason is the
// one logged.
void Blackout::request_shutdown_locked(const char* reason) {
  if (shutdown_requested_) return;
  shutdown_requested_ = true;
  s_.log.printf("Privacy mode shutdown requested: %s", reason);
  std::weak_ptr<Blackout> weak = weak_from_this();
  s_.main_queue.async([weak] {
    if (auto self = weak.lock()) self->execute_deferred_shutdown();
  });
}

void Blackout::execute_deferred_shutdown() {
  std::lock_guard lock(mutex_);
  // A switch may have ended or restarted the mode since the request. end_locked has then cleared
  // the flag, and this call leaves the newer state alone.
  if (shutdown_requested_ && active_) {
    s_.log.printf("Executing deferred privacy mode shutdown");
    s_.displays.remove_reconfiguration();
    // Called directly although mutex_ is held: this already runs on the main thread, so there is
    // nothing to wait for.
    remove_tap_on_main();
    (void)restore_saved_tables_locked();
    s_.displays.restore_colorsync();
    saved_.clear();
    active_ = monitor_running_ = false;
    monitor_start_ms_ = 0;
    ++monitor_generation_;
  }
  shutdown_requested_ = false;
}

Blackout& process_blackout() {
  // Built once on first use, with initialisation that is safe across threads, and shared by every
  // caller in the process.
  static const std::shared_ptr<Blackout> module = Blackout::create(
      {platform::desktop::displays(), platform::desktop::events(), platform::desktop::main_queue(),
       platform::desktop::system_log()});
  return *module;
}

bool MacSetPrivacyMode(bool on) { return process_blackout().set_privacy_mode(on); }

bool MacPrivacyModeActive() { return process_blackout().active(); }

}  // namespace privacy_mode
