// USB HID usages (keyboard page 0x07) of Linux key events, by evdev key code. X11 and the
// toolkit's native scan codes on Linux are evdev codes plus 8.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane {

// The keyboard-page usage ID of an evdev key code; none for a key without one.
std::optional<uint16_t> hidUsageOfEvdev(uint32_t evdevCode);

// The same for an X11 key code (evdev + 8).
inline std::optional<uint16_t> hidUsageOfX11Keycode(uint32_t keycode) {
  if (keycode < 8) return std::nullopt;
  return hidUsageOfEvdev(keycode - 8);
}

// The lock-mode bits of the local keyboard (Caps Lock 2, Num Lock 4, Scroll Lock 8) from the
// X server's keyboard indicators; 0 when the application does not run on X11.
int x11LockModes();

}  // namespace korvane
