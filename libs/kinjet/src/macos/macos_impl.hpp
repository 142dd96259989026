// Keyboard injection: the injector object, Key → virtual key code, character → key
// code through the current keyboard layout (one map per layout, built once), and the
// posting of keyboard events with the marker that lets them through privacy mode.
#pragma once

#include "ipc/data.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/keyboard_layouts.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kinjet {

inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
inline constexpr std::int64_t kInjectedEventMarker = 100;
inline constexpr std::uint32_t kDefaultDoubleClickMs = 500;
inline constexpr std::uint16_t kF11 = 103;

using KeyboardMap = std::map<char32_t, std::uint16_t>;

struct InjectorServices {
  platform::desktop::Events& events;
  platform::desktop::KeyboardLayouts& layouts;
};
// The process's window-server services.
InjectorServices process_services();

class Kinjet {
 public:
  explicit Kinjet(InjectorServices services = process_services());

  std::uint16_t key_to_keycode(const ipc::Key& key);
  std::uint16_t char_to_keycode(char32_t ch);

  const platform::desktop::EventSourceRef& event_source() const { return event_source_; }
  std::uint32_t double_click_interval() const { return double_click_interval_; }
  platform::desktop::Events& events() { return s_.events; }

  std::optional<std::chrono::steady_clock::time_point> last_click_time;
  std::uint64_t modifier_flags = 0;
  bool ignore_flags = false;

 private:
  InjectorServices s_;
  platform::desktop::EventSourceRef event_source_;
  std::uint32_t double_click_interval_ = kDefaultDoubleClickMs;
  std::map<std::string, KeyboardMap> layout_cache_;
};

// The code of `ch` on the US (ANSI) keyboard, kNoKeyCode when it has none there.
std::uint16_t us_keycode(char32_t ch);

KeyboardMap create_keyboard_map(platform::desktop::KeyboardLayouts& layouts, const std::string& layout_id,
                                const std::string& layout_data);

// Puts the modifier flags on the event (F11 keeps its own when they are 0), marks it as
// injected and posts it at the HID location.
void post_keyboard_event(platform::desktop::Events& events, std::uint64_t flags, bool ignore_flags,
                         platform::desktop::Event event, std::uint16_t keycode);

}  // namespace kinjet
