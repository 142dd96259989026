// The window server's input events: event sources, keyboard, mouse and scroll events
// with their flags and integer fields, posting, and event taps on the input stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::desktop {

// Event types (the tap's two notices are negative as signed 32-bit values).
enum EventType : std::int32_t {
  kEventTapDisabledByTimeout = -2,
  kEventTapDisabledByUserInput = -1,
  kEventNull = 0,
  kEventLeftMouseDown = 1,
  kEventLeftMouseUp = 2,
  kEventRightMouseDown = 3,
  kEventRightMouseUp = 4,
  kEventMouseMoved = 5,
  kEventLeftMouseDragged = 6,
  kEventRightMouseDragged = 7,
  kEventKeyDown = 10,
  kEventKeyUp = 11,
  kEventFlagsChanged = 12,
  kEventScrollWheel = 22,
  kEventOtherMouseDown = 25,
  kEventOtherMouseUp = 26,
  kEventOtherMouseDragged = 27,
};

// Integer fields.
inline constexpr int kFieldKeyboardKeycode = 9;
inline constexpr int kFieldSourceUserData = 42;
inline constexpr int kFieldSourceStateId = 45;

// Source states.
inline constexpr std::int32_t kStateCombinedSession = 0;
inline constexpr std::int32_t kStateHidSystem = 1;

// Tap locations.
enum class TapLocation { Hid = 0, Session = 1, AnnotatedSession = 2 };

enum class ScrollUnit { Pixel = 0, Line = 1 };

struct EventSource {
  std::int32_t state_id = kStateCombinedSession;
};
using EventSourceRef = std::shared_ptr<const EventSource>;

struct Event {
  std::int32_t type = kEventNull;
  std::uint64_t flags = 0;
  std::map<int, std::int64_t> fields;
  double x = 0, y = 0;
  std::int32_t wheel_count = 0;
  std::int32_t wheel1 = 0, wheel2 = 0;
  ScrollUnit scroll_unit = ScrollUnit::Pixel;

  std::int64_t field(int f) const;
  void set_field(int f, std::int64_t value) { fields[f] = value; }
  std::uint16_t keycode() const { return static_cast<std::uint16_t>(field(kFieldKeyboardKeycode)); }
  friend bool operator==(const Event&, const Event&) = default;
};

using TapHandle = std::uint32_t;  // 0: no tap

class Events {
 public:
  // Returns the event to deliver, or none to swallow it.
  using TapCallback = std::function<std::optional<Event>(std::int32_t type, const Event& event)>;
  virtual ~Events() = default;

  virtual EventSourceRef create_source(std::int32_t state_id) = 0;  // null on failure
  // A null source is allowed, as the system allows it.
  virtual std::optional<Event> create_keyboard_event(const EventSourceRef& source, std::uint16_t keycode,
                                                     bool down) = 0;
  virtual std::optional<Event> create_mouse_event(const EventSourceRef& source, std::int32_t type, double x,
                                                  double y) = 0;
  virtual std::optional<Event> create_scroll_event(const EventSourceRef& source, ScrollUnit unit,
                                                   std::int32_t wheel_count, std::int32_t wheel1,
                                                   std::int32_t wheel2) = 0;
  // The position of a new event of `source`: where the pointer is.
  virtual std::optional<Event> create_event(const EventSourceRef& source) = 0;
  virtual void post(TapLocation location, Event event) = 0;

  virtual TapHandle create_tap(TapLocation location, std::uint64_t mask, TapCallback callback) = 0;
  virtual void add_tap_to_main_run_loop(TapHandle tap) = 0;
  virtual void remove_tap_from_main_run_loop(TapHandle tap) = 0;
  virtual void enable_tap(TapHandle tap, bool on) = 0;
  virtual void release_tap(TapHandle tap) = 0;

  // The event class's double-click interval in seconds, or none when the class is absent.
  virtual std::optional<double> double_click_interval() = 0;
};

// The Linux stand-in: an input stream in memory. Posted events and simulated hardware
// input pass the taps at the HID location that are in the run loop and enabled, in
// order; what comes out is delivered. Tap callbacks run on the posting thread.
class SimEvents : public Events {
 public:
  EventSourceRef create_source(std::int32_t state_id) override;
  std::optional<Event> create_keyboard_event(const EventSourceRef& source, std::uint16_t keycode,
                                             bool down) override;
  std::optional<Event> create_mouse_event(const EventSourceRef& source, std::int32_t type, double x,
                                          double y) override;
  std::optional<Event> create_scroll_event(const EventSourceRef& source, ScrollUnit unit,
                                           std::int32_t wheel_count, std::int32_t wheel1,
                                           std::int32_t wheel2) override;
  std::optional<Event> create_event(const EventSourceRef& source) override;
  void post(TapLocation location, Event event) override;
  TapHandle create_tap(TapLocation location, std::uint64_t mask, TapCallback callback) override;
  void add_tap_to_main_run_loop(TapHandle tap) override;
  void remove_tap_from_main_run_loop(TapHandle tap) override;
  void enable_tap(TapHandle tap, bool on) override;
  void release_tap(TapHandle tap) override;
  std::optional<double> double_click_interval() override;

  // Test controls.
  void fail_sources(bool on);
  void fail_taps(bool on);
  void set_double_click_interval(std::optional<double> seconds);
  void set_pointer(double x, double y);
  // Input from the keyboard or mouse: an event of the HID system state.
  void hardware(Event event);
  // The system disables a tap for taking too long and tells it so.
  void time_out_tap(TapHandle tap);

  struct Posted {
    TapLocation location;
    Event event;
  };
  std::vector<Posted> posted() const;     // every post() call, before the taps
  std::vector<Event> delivered() const;   // what the taps let through
  std::vector<Event> swallowed() const;   // what a tap dropped
  std::size_t live_taps() const;          // created and not yet released
  bool tap_enabled(TapHandle tap) const;
  void clear_records();

 private:
  struct Tap {
    TapLocation location;
    std::uint64_t mask = 0;
    TapCallback callback;
    bool in_run_loop = false;
    bool enabled = false;
  };
  void run_taps(TapLocation location, Event event);

  mutable std::mutex m_;
  std::map<TapHandle, Tap> taps_;
  TapHandle next_tap_ = 1;
  bool fail_sources_ = false, fail_taps_ = false;
  std::optional<double> double_click_ = 0.5;
  double pointer_x_ = 0, pointer_y_ = 0;
  std::vector<Posted> posted_;
  std::vector<Event> delivered_, swallowed_;
};

}  // namespace platform::desktop
