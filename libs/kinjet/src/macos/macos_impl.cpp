/*
 * Turns key descriptions into macOS virtual key codes and posts keyboard events marked as
 * injected. A named key goes through a fixed table, a raw code passes straight through, and a
 * character is looked up in a map built from the active keyboard layout, with a US table as the
 * fallback. Building such a map means translating every scanned key code, so each Kinjet keeps its
 * maps in a cache keyed by layout id. Platform access goes through the services handed to the
 * constructor, which also reads the double-click interval and creates the event source.
 */
#include "kinjet/macos/macos_impl.hpp"

#include "log/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <string_view>

namespace kinjet {

namespace {

constexpr std::string_view kTarget = "kinjet::macos::macos_impl";
// Exclusive limit on the layout id's length in bytes: an id of 254 bytes can use a layout map, one
// of 255 falls back to the US table.
constexpr std::size_t kIdBuffer = 255;
constexpr std::uint16_t kLayoutScanEnd = 128;
constexpr std::uint32_t kTranslateOptions = 1u << 31;

using ipc::KeyName;

// Several names may share a code, as Command, Meta, Super and Windows do with 55, so the mapping
// cannot be reversed to a single name. Codes do not depend on the layout.
std::uint16_t named_keycode(KeyName key) {
  switch (key) {
    case KeyName::Alt: case KeyName::Option: return 58;
    case KeyName::Backspace: return 51;
    case KeyName::CapsLock: return 57;
    case KeyName::Command: case KeyName::Meta: case KeyName::Super: case KeyName::Windows: return 55;
    case KeyName::Control: return 59;
    case KeyName::Delete: return 117;
    case KeyName::DownArrow: return 125;
    case KeyName::End: return 119;
    case KeyName::Escape: return 53;
    case KeyName::Home: return 115;
    case KeyName::LeftArrow: return 123;
    case KeyName::PageDown: return 121;
    case KeyName::PageUp: return 116;
    case KeyName::Return: return 36;
    case KeyName::RightArrow: return 124;
    case KeyName::Shift: return 56;
    case KeyName::RightControl: return 62;
    case KeyName::F1: return 122;
    case KeyName::F2: return 120;
    case KeyName::F3: return 99;
    case KeyName::F4: return 118;
    case KeyName::F5: return 96;
    case KeyName::F6: return 97;
    case KeyName::F7: return 98;
    case KeyName::F8: return 100;
    case KeyName::F9: return 101;
    case KeyName::F10: return 109;
    case KeyName::F11: return 103;
    case KeyName::F12: return 111;
    case KeyName::Space: return 49;
    case KeyName::Tab: return 48;
    case KeyName::UpArrow: return 126;
    case KeyName::RightShift: return 60;
    case KeyName::RightAlt: return 61;
    case KeyName::Numpad0: return 82;
    case KeyName::Numpad1: return 83;
    case KeyName::Numpad2: return 84;
    case KeyName::Numpad3: return 85;
    case KeyName::Numpad4: return 86;
    case KeyName::Numpad5: return 87;
    case KeyName::Numpad6: return 88;
    case KeyName::Numpad7: return 89;
    case KeyName::Numpad8: return 91;
    case KeyName::Numpad9: return 92;
    case KeyName::Clear: case KeyName::NumLock: return 71;
    case KeyName::Snapshot: return 105;
    case KeyName::Help: return 114;
    case KeyName::VolumeUp: return 72;
    case KeyName::VolumeDown: return 73;
    case KeyName::Mute: return 74;
    case KeyName::RWin: return 54;
    case KeyName::Multiply: return 67;
    case KeyName::Add: return 69;
    case KeyName::Subtract: return 78;
    case KeyName::Decimal: return 65;
    case KeyName::Divide: return 75;
    case KeyName::Equals: return 81;
    case KeyName::NumpadEnter: return 76;
    default: return kNoKeyCode;  // no such key on a Mac keyboard
  }
}

// The first character of a well-formed UTF-16 text, or none.
std::optional<char32_t> first_character(const std::u16string& text) {
  // The scan goes on after the first character is found, because an unpaired surrogate anywhere
  // later must still reject the whole text. Empty text gives none.
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra increment then skips the low half, which would otherwise be
      // rejected as unpaired.
      c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

// Tests only that layout data is present; it may still be empty, which the caller checks
// separately.
bool usable(const std::optional<platform::desktop::InputSource>& source) {
  return source && source->layout_data;
}

}  // namespace

InjectorServices process_services() { return {platform::desktop::events(), platform::desktop::keyboard_layouts()}; }

Kinjet::Kinjet(InjectorServices services) : s_(services) {
  if (auto seconds = s_.events.double_click_interval(); seconds && *seconds > 0) {
    // The cap comes before the cast because converting a double beyond the 32-bit range is
    // undefined behaviour. An interval of 0.5 seconds becomes 500; a missing, zero or negative one
    // leaves the member at its initial value.
    const double ms = std::fmin(*seconds * 1000.0, 4294967295.0);
    double_click_interval_ = static_cast<std::uint32_t>(ms);
    KLOG_INFO(kTarget, "double click interval: {}ms", double_click_interval_);
  }
  event_source_ = s_.events.create_source(platform::desktop::kStateCombinedSession);
}

std::uint16_t Kinjet::key_to_keycode(const ipc::Key& key) {
  if (const auto* name = std::get_if<KeyName>(&key)) return named_keycode(*name);
  if (const auto* layout = std::get_if<ipc::KeyLayout>(&key)) return char_to_keycode(layout->ch);
  // The last alternative is taken without a test, so a new kind of key added to the variant would
  // make std::get throw here until it gets its own branch.
  return std::get<ipc::KeyRaw>(key).code;
}

std::uint16_t Kinjet::char_to_keycode(char32_t ch) {
  // Digits and these four are the same key on every layout, and the key pad would
  // otherwise win them in the layout's map.
  if ((ch >= U'0' && ch <= U'9') || ch == U'-' || ch == U'.' || ch == U'/' || ch == U'=') return us_keycode(ch);

  // Each later source is asked only if the one before has no layout data. A source whose data is
  // present but empty ends this search and leads to the US table.
  auto source = s_.layouts.current_keyboard();
  if (!usable(source)) source = s_.layouts.current_keyboard_layout();
  if (!usable(source)) source = s_.layouts.current_ascii_capable_layout();
  if (usable(source) && !source->layout_data->empty() && source->id && source->id->size() < kIdBuffer &&
      text::utf8::valid(*source->id)) {
    // A map is built once per id and then reused, so the layout data fetched on later calls is not
    // translated again.
    auto it = layout_cache_.find(*source->id);
    if (it == layout_cache_.end())
      it = layout_cache_.emplace(*source->id, create_keyboard_map(s_.layouts, *source->id, *source->layout_data))
               .first;
    // A character the layout does not produce in the scan still gets its US code, if it has one.
    auto code = it->second.find(ch);
    if (code != it->second.end() && code->second != kNoKeyCode) return code->second;
  }
  return us_keycode(ch);
}

// Covers unshifted characters only: 'a' gives 0, while 'A' gives kNoKeyCode. Since 0 is a real
// key, callers must compare with kNoKeyCode rather than test for zero.
std::uint16_t us_keycode(char32_t ch) {
  switch (ch) {
    case U'a': return 0; case U's': return 1; case U'd': return 2; case U'f': return 3;
    case U'h': return 4; case U'g': return 5; case U'z': return 6; case U'x': return 7;
    case U'c': return 8; case U'v': return 9; case U'b': return 11; case U'q': return 12;
    case U'w': return 13; case U'e': return 14; case U'r': return 15; case U'y': return 16;
    case U't': return 17; case U'1': return 18; case U'2': return 19; case U'3': return 20;
    case U'4': return 21; case U'6': return 22; case U'5': return 23; case U'=': return 24;
    case U'9': return 25; case U'7': return 26; case U'-': return 27; case U'8': return 28;
    case U'0': return 29; case U']': return 30; case U'o': return 31; case U'u': return 32;
    case U'[': return 33; case U'i': return 34; case U'p': return 35; case U'l': return 37;
    case U'j': return 38; case U'\'': return 39; case U'k': return 40; case U';': return 41;
    case U'\\': return 42; case U',': return 43; case U'/': return 44; case U'n': return 45;
    case U'm': return 46; case U'.': return 47; case U'`': return 50;
    default: return kNoKeyCode;
  }
}

KeyboardMap create_keyboard_map(platform::desktop::KeyboardLayouts& layouts, const std::string& layout_id,
                                const std::string& layout_data) {
  KLOG_INFO(kTarget, "Create keyboard map for {}", layout_id);
  KeyboardMap map;
  const std::uint32_t keyboard_type = layouts.keyboard_type();
  // One dead-key state for the whole scan, as a typist's would be.
  std::uint32_t dead_key_state = 0;
  std::u16string out;
  for (std::uint16_t code = 0; code < kLayoutScanEnd; ++code) {
    const int status = layouts.translate(layout_data, code, platform::desktop::kKeyActionDisplay, 0, keyboard_type,
                                         kTranslateOptions, dead_key_state, 4, out);
    // Codes that fail to translate or yield no text are left out of the map, so looking up their
    // characters finds nothing.
    if (status != 0 || out.empty()) continue;
    // When two codes give the same character the higher one stays, as the scan ascends: if 18 and
    // 83 both give '1', the map holds 83.
    if (auto ch = first_character(out)) map[*ch] = code;
  }
  return map;
}

void post_keyboard_event(platform::desktop::Events& events, std::uint64_t flags, bool ignore_flags,
                         platform::desktop::Event event, std::uint16_t keycode) {
  // For F11, zero flags leave the event's own flags in place; for any other key they overwrite
  // them with zero. With ignore_flags set, neither branch touches them.
  if (keycode == kF11) {
    if (!ignore_flags && flags != 0) event.flags = flags;
  } else if (!ignore_flags) {
    event.flags = flags;
  }
  // The marker has to be set before posting, since the event is moved away in the next call.
  event.set_field(platform::desktop::kFieldSourceUserData, kInjectedEventMarker);
  events.post(platform::desktop::TapLocation::Hid, std::move(event));
}

}  // namespace kinjet
