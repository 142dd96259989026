// Simulated input events and their conversion into system events on macOS, with the
// two flag corrections: the numeric-pad flag off text keys, and the key-up masks.
#pragma once

#include "platform/desktop/events.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvent {

// A platform key: kind 4 is a macOS virtual key code.
struct RawKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
};
inline constexpr std::uint16_t kMacVirtualKey = 4;

enum class NamedKey {
  Alt, Backspace, CapsLock, Control, Delete, DownArrow, End, Escape, Home, LeftArrow, Meta,
  PageDown, PageUp, Return, RightArrow, Shift, Space, Tab, UpArrow,
};
using Key = std::variant<RawKey, NamedKey>;

enum class Button { Left, Right, Other };

struct KeyPress { Key key; };
struct KeyRelease { Key key; };
struct ButtonPress { Button button; };
struct ButtonRelease { Button button; };
struct MoveTo { double x = 0, y = 0; };
struct Wheel { std::int64_t delta_x = 0, delta_y = 0; };
using SimulatedEvent = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MoveTo, Wheel>;

struct SimulateError {
  static constexpr std::string_view text = "Could not simulate event";
  static constexpr std::string_view debug_text = "SimulateError";
};

inline constexpr std::uint64_t kNumericPadFlag = 0x200000;

// The package's own state: its event source and tap location, both unset at start.
struct Package {
  std::mutex mutex;
  platform::desktop::EventSourceRef source;
  std::optional<platform::desktop::TapLocation> location;
};
Package& package();

// Converts and posts `event` at the package's tap location, under the package mutex;
// nothing happens while no location is set. An event that cannot be converted gives
// the error.
std::optional<SimulateError> simulate(platform::desktop::Events& events, const SimulatedEvent& event);

namespace macos {

// The macOS key code of a named key.
std::uint16_t named_keycode(NamedKey key);
std::optional<platform::desktop::Event> convert_event(platform::desktop::Events& events, const SimulatedEvent& event,
                                                      platform::desktop::EventSourceRef source);
platform::desktop::Event clear_numeric_pad_flag(platform::desktop::Event event, std::uint16_t code);
platform::desktop::Event mask_key_up_flags(platform::desktop::Event event, std::uint16_t code);

}  // namespace macos
}  // namespace quorvent
