/*
 * Turns simulated input into system events and posts them. simulate() takes the process-wide
 * package state under its mutex, has convert_event() build the event from the package's source,
 * and posts it at the tap location. Conversion picks a path by the event's variant; key events
 * then pass through flag corrections that depend on the key code, while mouse and wheel events go
 * out as created. An empty optional means failure from convert_event() but success from
 * simulate().
 */
#include "quorvent/macos/simulate.hpp"

#include "log/log.hpp"

#include <limits>

namespace quorvent {

using platform::desktop::Event;

Package& package() {
  static Package p;
  return p;
}

std::optional<SimulateError> simulate(platform::desktop::Events& events, const SimulatedEvent& event) {
  Package& p = package();
  // Held through conversion and posting, so the source and location cannot change in between and
  // concurrent calls post one after the other.
  std::lock_guard lock(p.mutex);
  // Tested before conversion, so even an event that cannot be converted gives no error while no
  // location is set.
  if (!p.location) return std::nullopt;
  auto converted = macos::convert_event(events, event, p.source);
  if (!converted) return SimulateError{};
  events.post(*p.location, std::move(*converted));
  return std::nullopt;
}

namespace macos {

namespace {

constexpr std::string_view kTarget = "quorvent::macos::simulate";

// Guards the narrowing casts of the wheel deltas: 2147483647 passes, 2147483648 does not.
bool fits_32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::optional<std::uint16_t> key_code(const Key& key) {
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    // A code of another kind belongs to a different numbering, so it is refused rather than sent
    // as a wrong key.
    if (raw->kind != kMacVirtualKey) return std::nullopt;
    return raw->code;
  }
  return named_keycode(std::get<NamedKey>(key));
}

// Keys that type text: the codes 0 to 50 but Return and Tab, and the two JIS keys.
bool text_key(std::uint16_t code) { return (code <= 50 && code != 36 && code != 48) || code == 93 || code == 94; }

}  // namespace

std::uint16_t named_keycode(NamedKey key) {
  switch (key) {
    case NamedKey::Alt: return 58;
    case NamedKey::Backspace: return 51;
    case NamedKey::CapsLock: return 57;
    case NamedKey::Control: return 59;
    case NamedKey::Delete: return 117;
    case NamedKey::DownArrow: return 125;
    case NamedKey::End: return 119;
    case NamedKey::Escape: return 53;
    case NamedKey::Home: return 115;
    case NamedKey::LeftArrow: return 123;
    case NamedKey::Meta: return 55;
    case NamedKey::PageDown: return 121;
    case NamedKey::PageUp: return 116;
    case NamedKey::Return: return 36;
    case NamedKey::RightArrow: return 124;
    case NamedKey::Shift: return 56;
    case NamedKey::Space: return 49;
    case NamedKey::Tab: return 48;
    case NamedKey::UpArrow: return 126;
  }
  return 0;
}

std::optional<Event> convert_event(platform::desktop::Events& events, const SimulatedEvent& event,
                                   platform::desktop::EventSourceRef source) {
  using namespace platform::desktop;
  if (const auto* press = std::get_if<KeyPress>(&event)) {
    auto code = key_code(press->key);
    if (!code) return std::nullopt;
    auto e = events.create_keyboard_event(source, *code, true);
    if (!e) return std::nullopt;
    return clear_numeric_pad_flag(std::move(*e), *code);
  }
  if (const auto* release = std::get_if<KeyRelease>(&event)) {
    auto code = key_code(release->key);
    if (!code) return std::nullopt;
    auto e = events.create_keyboard_event(source, *code, false);
    if (!e) return std::nullopt;
    return mask_key_up_flags(std::move(*e), *code);
  }
  const auto* button_press = std::get_if<ButtonPress>(&event);
  const auto* button_release = std::get_if<ButtonRelease>(&event);
  if (button_press || button_release) {
    const Button button = button_press ? button_press->button : button_release->button;
    if (button == Button::Other) return std::nullopt;
    // A button event carries no position of its own, so a fresh event is created just to read
    // where the pointer is now.
    auto here = events.create_event(events.create_source(kStateHidSystem));
    if (!here) return std::nullopt;
    std::int32_t type = button == Button::Left ? kEventLeftMouseDown : kEventRightMouseDown;
    if (button_release) ++type;  // each button's up follows its down
    return events.create_mouse_event(source, type, here->x, here->y);
  }
  if (const auto* move = std::get_if<MoveTo>(&event)) return events.create_mouse_event(source, kEventMouseMoved, move->x, move->y);
  const auto& wheel = std::get<Wheel>(event);
  if (!fits_32(wheel.delta_x) || !fits_32(wheel.delta_y)) return std::nullopt;
  // The vertical delta goes first: Wheel{-3, 7} is passed as 7, then -3.
  return events.create_scroll_event(source, ScrollUnit::Pixel, 2, static_cast<std::int32_t>(wheel.delta_y),
                                    static_cast<std::int32_t>(wheel.delta_x));
}

Event clear_numeric_pad_flag(Event event, std::uint16_t code) {
  // Testing the flag as well keeps the log line to events that really change.
  if (text_key(code) && (event.flags & kNumericPadFlag)) {
    KLOG_DEBUG(kTarget, "Clearing NumericPad flag from macOS text key {}", code);
    event.flags &= ~kNumericPadFlag;
  }
  return event;
}

Event mask_key_up_flags(Event event, std::uint16_t code) {
  // Zero stands for "no mask" here: the flags of keys not listed below are not masked at all.
  std::uint64_t mask = 0;
  switch (code) {
    case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101:
    case 103: case 105: case 106: case 107: case 109: case 111: case 113: case 115: case 116:
    case 117: case 118: case 119: case 120: case 121: case 122: case 129: case 130: case 131:
    case 144: case 145:
      // Keeps bits 16 to 22 and bit 8, so 0xFF01FF becomes 0x7F0100: bit 23 and the low byte are
      // dropped.
      mask = 0x7F0100;
      break;
    case 114:
      // As above, but bit 22 is dropped too.
      mask = 0x3F0100;
      break;
    case 123: case 124: case 125: case 126:
      // Drops bit 21, which is kNumericPadFlag, as well as bit 23 and the low byte, but keeps bit
      // 22.
      mask = 0x5F0100;
      break;
    default:
      break;
  }
  if (mask) event.flags &= mask;
  // No masked code is a text key, so this step changes only events that skipped the mask.
  return clear_numeric_pad_flag(std::move(event), code);
}

}  // namespace macos
}  // namespace quorvent
