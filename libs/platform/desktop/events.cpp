/*
 * Builds input events as plain values and passes them through registered taps to one of two
 * records. post() notes the event as given and hands it to run_taps(), while hardware() marks it
 * as HID input and enters at the HID location without such a note. run_taps() picks the matching
 * taps under the lock, then calls them in turn without it, each seeing what the one before
 * returned. The event ends in delivered_, or in swallowed_ once a tap returns none.
 */
#include "platform/desktop/events.hpp"

namespace platform::desktop {

std::int64_t Event::field(int f) const {
  // A field that was never set reads as 0, the same as one set to 0.
  auto it = fields.find(f);
  return it == fields.end() ? 0 : it->second;
}

namespace {

Event from_source(const EventSourceRef& source, std::int32_t type) {
  Event e;
  e.type = type;
  // A null source counts as the combined session state, so events can still be made after
  // create_source() fails.
  e.set_field(kFieldSourceStateId, source ? source->state_id : kStateCombinedSession);
  return e;
}

}  // namespace

EventSourceRef SimEvents::create_source(std::int32_t state_id) {
  std::lock_guard lock(m_);
  if (fail_sources_) return nullptr;
  return std::make_shared<const EventSource>(EventSource{state_id});
}

std::optional<Event> SimEvents::create_keyboard_event(const EventSourceRef& source, std::uint16_t keycode,
                                                      bool down) {
  Event e = from_source(source, down ? kEventKeyDown : kEventKeyUp);
  e.set_field(kFieldKeyboardKeycode, keycode);
  // A new keyboard event carries the flags of the keys held at its source; none here
  // but the non-coalesced bit the system always sets.
  e.flags = 0x100;
  return e;
}

std::optional<Event> SimEvents::create_mouse_event(const EventSourceRef& source, std::int32_t type, double x,
                                                   double y) {
  Event e = from_source(source, type);
  e.x = x;
  e.y = y;
  return e;
}

std::optional<Event> SimEvents::create_scroll_event(const EventSourceRef& source, ScrollUnit unit,
                                                    std::int32_t wheel_count, std::int32_t wheel1,
                                                    std::int32_t wheel2) {
  // The count is checked and stored, but both wheel values are kept as given even when it is 1.
  if (wheel_count < 1 || wheel_count > 3) return std::nullopt;
  Event e = from_source(source, kEventScrollWheel);
  e.scroll_unit = unit;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  e.wheel2 = wheel2;
  return e;
}

std::optional<Event> SimEvents::create_event(const EventSourceRef& source) {
  Event e = from_source(source, kEventNull);
  std::lock_guard lock(m_);
  e.x = pointer_x_;
  e.y = pointer_y_;
  return e;
}

void SimEvents::post(TapLocation location, Event event) {
  {
    std::lock_guard lock(m_);
    // This must be a copy, taken before the taps run: the record keeps the event as posted even if
    // a tap changes or drops it.
    posted_.push_back({location, event});
  }
  run_taps(location, std::move(event));
}

void SimEvents::hardware(Event event) {
  event.set_field(kFieldSourceStateId, kStateHidSystem);
  run_taps(TapLocation::Hid, std::move(event));
}

void SimEvents::run_taps(TapLocation location, Event event) {
  std::vector<TapCallback> callbacks;
  {
    std::lock_guard lock(m_);
    // The map is walked by ascending handle, so older taps run first.
    for (const auto& [handle, tap] : taps_) {
      if (tap.location != location || !tap.in_run_loop || !tap.enabled) continue;
      // Bit n of the mask selects type n, so key down (10) needs 0x400. The range check comes
      // first because shifting by a negative count or by 64 and more is undefined; it also keeps
      // the negative notices out of this path.
      if (event.type < 0 || event.type >= 64 || !(tap.mask & (1ull << event.type))) continue;
      // The list is settled before the first callback runs. A tap that changes the event's type,
      // or disables a later tap, does not alter who is called for this event.
      callbacks.push_back(tap.callback);
    }
  }
  for (const auto& callback : callbacks) {
    auto out = callback(event.type, event);
    if (!out) {
      std::lock_guard lock(m_);
      // What is recorded is the event as this tap received it, with the edits of earlier taps;
      // later taps never see it.
      swallowed_.push_back(std::move(event));
      return;
    }
    event = std::move(*out);
  }
  std::lock_guard lock(m_);
  delivered_.push_back(std::move(event));
}

TapHandle SimEvents::create_tap(TapLocation location, std::uint64_t mask, TapCallback callback) {
  std::lock_guard lock(m_);
  if (fail_taps_) return 0;
  const TapHandle handle = next_tap_++;
  // A new tap starts disabled and outside the run loop, so it receives no events until
  // add_tap_to_main_run_loop() and enable_tap() have both been called, in either order.
  taps_[handle] = Tap{location, mask, std::move(callback)};
  return handle;
}

void SimEvents::add_tap_to_main_run_loop(TapHandle tap) {
  std::lock_guard lock(m_);
  if (auto it = taps_.find(tap); it != taps_.end()) it->second.in_run_loop = true;
}

void SimEvents::remove_tap_from_main_run_loop(TapHandle tap) {
  std::lock_guard lock(m_);
  if (auto it = taps_.find(tap); it != taps_.end()) it->second.in_run_loop = false;
}

void SimEvents::enable_tap(TapHandle tap, bool on) {
  std::lock_guard lock(m_);
  if (auto it = taps_.find(tap); it != taps_.end()) it->second.enabled = on;
}

void SimEvents::release_tap(TapHandle tap) {
  std::lock_guard lock(m_);
  taps_.erase(tap);
}

std::optional<double> SimEvents::double_click_interval() {
  std::lock_guard lock(m_);
  return double_click_;
}

void SimEvents::fail_sources(bool on) {
  std::lock_guard lock(m_);
  fail_sources_ = on;
}

void SimEvents::fail_taps(bool on) {
  std::lock_guard lock(m_);
  fail_taps_ = on;
}

void SimEvents::set_double_click_interval(std::optional<double> seconds) {
  std::lock_guard lock(m_);
  double_click_ = seconds;
}

void SimEvents::set_pointer(double x, double y) {
  std::lock_guard lock(m_);
  pointer_x_ = x;
  pointer_y_ = y;
}

void SimEvents::time_out_tap(TapHandle tap) {
  TapCallback callback;
  {
    std::lock_guard lock(m_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return;
    // Disabling comes before the notice, so a callback that answers by enabling its tap again
    // leaves it enabled. The notice skips the mask and run-loop checks, and the callback's result
    // is ignored.
    it->second.enabled = false;
    callback = it->second.callback;
  }
  Event notice;
  notice.type = kEventTapDisabledByTimeout;
  callback(kEventTapDisabledByTimeout, notice);
}

std::vector<SimEvents::Posted> SimEvents::posted() const {
  std::lock_guard lock(m_);
  return posted_;
}

std::vector<Event> SimEvents::delivered() const {
  std::lock_guard lock(m_);
  return delivered_;
}

std::vector<Event> SimEvents::swallowed() const {
  std::lock_guard lock(m_);
  return swallowed_;
}

std::size_t SimEvents::live_taps() const {
  std::lock_guard lock(m_);
  return taps_.size();
}

bool SimEvents::tap_enabled(TapHandle tap) const {
  std::lock_guard lock(m_);
  auto it = taps_.find(tap);
  return it != taps_.end() && it->second.enabled;
}

void SimEvents::clear_records() {
  // Only the three records are emptied; taps, pointer position and failure switches stay as they
  // are.
  std::lock_guard lock(m_);
  posted_.clear();
  delivered_.clear();
  swallowed_.clear();
}

}  // namespace platform::desktop
