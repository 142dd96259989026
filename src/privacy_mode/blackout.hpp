// The native side of privacy mode: every online display blacked out through an
// all-zero gamma table (its own table saved under its UUID first), local input
// swallowed by an event tap that lets the program's own marked events through, and a
// watch on display changes while the mode is on.
#pragma once

#include "platform/desktop/displays.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/main_queue.hpp"
#include "platform/desktop/system_log.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace privacy_mode {

// Event types the tap receives: mouse buttons, moves and drags, key down and up, the
// scroll wheel and the other mouse buttons; modifier changes are not among them.
inline constexpr std::uint64_t kPrivacyEventMask = 0xe400cfe;
// Events the program posts itself carry this in the source user-data field.
inline constexpr std::int64_t kInjectedEventMarker = 100;
inline constexpr std::chrono::milliseconds kMonitorTick{200};
inline constexpr std::int64_t kMonitorWindowMs = 5000;
inline constexpr float kLitThreshold = 0.01f;

struct BlackoutServices {
  platform::desktop::Displays& displays;
  platform::desktop::Events& events;
  platform::desktop::MainQueue& main_queue;
  platform::desktop::SystemLog& log;
};

class Blackout : public std::enable_shared_from_this<Blackout> {
 public:
  static std::shared_ptr<Blackout> create(BlackoutServices services);
  ~Blackout();
  Blackout(const Blackout&) = delete;
  Blackout& operator=(const Blackout&) = delete;

  // Switches privacy mode on or off; true on success. Any thread. Turning on fails, and
  // undoes what it did, unless every online display could be blacked out.
  bool set_privacy_mode(bool on);
  // True while privacy mode is on and no shutdown of it is pending, that is while every
  // display is meant to be dark and input blocked.
  bool active() const;

  // For tests: the tap, and the UUIDs whose tables are saved.
  platform::desktop::TapHandle tap() const { return tap_.load(); }
  std::vector<std::string> saved_uuids() const;
  bool monitor_running() const;

 private:
  explicit Blackout(BlackoutServices services);

  bool turn_on();
  bool turn_off();
  // With the mutex held: ends the mode, but leaves the tap to the caller.
  bool end_locked();
  void undo_turn_on_locked(bool log_fallback);

  // Main thread only.
  bool install_tap_on_main();
  void remove_tap_on_main();
  void remove_tap();  // from any thread, waiting for the main thread

  std::optional<platform::desktop::Event> tap_callback(std::int32_t type, const platform::desktop::Event& event);
  void display_reconfiguration(platform::desktop::DisplayId display, std::uint32_t flags);
  std::string display_uuid(platform::desktop::DisplayId display);
  // The display's tables, red then green then blue, or none when unreadable.
  std::optional<std::vector<float>> read_tables(platform::desktop::DisplayId display, std::uint32_t capacity);
  bool restore_saved_tables_locked();
  bool apply_blackout_locked(platform::desktop::DisplayId display);
  void start_monitor_locked(const char* reason);
  void monitor_tick(std::uint64_t generation);
  void request_shutdown_locked(const char* reason);
  void execute_deferred_shutdown();
  std::uint64_t now_ms() const;

  BlackoutServices s_;
  // Serialises switching on and off; taken before mutex_ and never by main-queue work,
  // so a switch may wait for the main thread without holding mutex_.
  std::mutex switch_mutex_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<float>> saved_;
  std::atomic<platform::desktop::TapHandle> tap_{0};
  bool active_ = false;
  bool shutdown_requested_ = false;
  std::uint64_t monitor_start_ms_ = 0;
  bool monitor_running_ = false;
  // Ticks of a monitor that privacy mode's end has stopped find another generation.
  std::uint64_t monitor_generation_ = 0;
};

// The process's module on the process's window-server services.
Blackout& process_blackout();
bool MacSetPrivacyMode(bool on);
bool MacPrivacyModeActive();

}  // namespace privacy_mode
