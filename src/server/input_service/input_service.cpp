/*
 * Remembers which keys are down with their press times, and posts a key-up for those held too long
 * or for all of them once at exit. record_key fills the table; release_held_keys picks the due
 * entries, forgets them and queues release_key_on_main for each on the main queue. There a raw key
 * goes through the simulation package, while a coded key is turned into an ipc::Key by key_of_code
 * and posted with an injector made on first use. The table and the injector have separate locks,
 * so recording a key does not wait for a key-up being posted.
 */
#include "input_service/input_service.hpp"

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/desktop/desktop.hpp"

#include <fmt/format.h>

namespace input_service {

namespace {

constexpr std::string_view kTarget = "zidizezaro::server::input_service";

using ipc::KeyName;

// Surrogates, 0xD800 to 0xDFFF, are not characters, so 0xD7FF and 0xE000 pass and the values
// between them do not.
bool valid_scalar(std::uint64_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// Expects a value that valid_scalar accepts; nothing is checked here. U+00E9 takes the two-byte
// branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The variant index tells the two forms apart: it is 0 for a raw key and 1 for a code. Raw {4, 56}
// packs to (4 << 16) | 56 = 262200, with kind and code in separate bits. Collisions between the
// forms do no harm, as the map still compares keys with ==.
std::size_t HeldKeyHash::operator()(const HeldKey& key) const {
  const std::size_t form = key.index();
  if (const auto* raw = std::get_if<RawHeldKey>(&key))
    return std::hash<std::uint64_t>{}((form << 40) | (std::uint64_t{raw->kind} << 16) | raw->code);
  return std::hash<std::uint64_t>{}(std::get<CodeHeldKey>(key).code) ^ (form << 1);
}

// Built on the first call and shared from then on. Codes 1 and 45 both give Alt, so the map cannot
// be inverted without losing a code.
const std::map<std::uint32_t, ipc::Key>& control_key_map() {
  static const std::map<std::uint32_t, ipc::Key> map = [] {
    const std::pair<std::uint32_t, KeyName> pairs[] = {
        {1, KeyName::Alt}, {2, KeyName::Backspace}, {3, KeyName::CapsLock}, {4, KeyName::Control},
        {5, KeyName::Delete}, {6, KeyName::DownArrow}, {7, KeyName::End}, {8, KeyName::Escape},
        {9, KeyName::F1}, {10, KeyName::F10}, {11, KeyName::F11}, {12, KeyName::F12}, {13, KeyName::F2},
        {14, KeyName::F3}, {15, KeyName::F4}, {16, KeyName::F5}, {17, KeyName::F6}, {18, KeyName::F7},
        {19, KeyName::F8}, {20, KeyName::F9}, {21, KeyName::Home}, {22, KeyName::LeftArrow},
        {23, KeyName::Meta}, {24, KeyName::Option}, {25, KeyName::PageDown}, {26, KeyName::PageUp},
        {27, KeyName::Return}, {28, KeyName::RightArrow}, {29, KeyName::Shift}, {30, KeyName::Space},
        {31, KeyName::Tab}, {32, KeyName::UpArrow}, {33, KeyName::Numpad0}, {34, KeyName::Numpad1},
        {35, KeyName::Numpad2}, {36, KeyName::Numpad3}, {37, KeyName::Numpad4}, {38, KeyName::Numpad5},
        {39, KeyName::Numpad6}, {40, KeyName::Numpad7}, {41, KeyName::Numpad8}, {42, KeyName::Numpad9},
        {43, KeyName::Cancel}, {44, KeyName::Clear}, {45, KeyName::Alt}, {46, KeyName::Pause},
        {47, KeyName::Kana}, {48, KeyName::Hangul}, {49, KeyName::Junja}, {50, KeyName::Final},
        {51, KeyName::Hanja}, {52, KeyName::Kanji}, {53, KeyName::Convert}, {54, KeyName::Select},
        {55, KeyName::Print}, {56, KeyName::Execute}, {57, KeyName::Snapshot}, {58, KeyName::Insert},
        {59, KeyName::Help}, {60, KeyName::Sleep}, {61, KeyName::Separator}, {62, KeyName::Scroll},
        {63, KeyName::NumLock}, {64, KeyName::RWin}, {65, KeyName::Apps}, {66, KeyName::Multiply},
        {67, KeyName::Add}, {68, KeyName::Subtract}, {69, KeyName::Decimal}, {70, KeyName::Divide},
        {71, KeyName::Equals}, {72, KeyName::NumpadEnter}, {73, KeyName::RightShift},
        {74, KeyName::RightControl}, {75, KeyName::RightAlt}};
    std::map<std::uint32_t, ipc::Key> m;
    for (auto [code, key] : pairs) m.emplace(code, ipc::Key{key});
    return m;
  }();
  return map;
}

std::optional<ipc::Key> key_of_code(std::uint64_t code) {
  if (code < kFirstCharacterCode) {
    if (code > 0xFFFFFFFF) return std::nullopt;
    auto it = control_key_map().find(static_cast<std::uint32_t>(code));
    if (it == control_key_map().end()) return std::nullopt;
    return it->second;
  }
  // Code 10096 gives 97, the letter a. A value that is no character becomes U+0000 instead of
  // failing, so a caller gets none only for codes below 9999.
  const std::uint64_t scalar = code - kFirstCharacterCode;
  return ipc::Key{ipc::KeyLayout{valid_scalar(scalar) ? static_cast<char32_t>(scalar) : U'\0'}};
}

std::string key_debug_text(const ipc::Key& key) {
  // The name table is indexed by the enum's value, so its order must follow that of KeyName.
  if (const auto* name = std::get_if<KeyName>(&key)) return std::string(ipc::kKeyNames[static_cast<std::size_t>(*name)]);
  if (const auto* raw = std::get_if<ipc::KeyRaw>(&key)) return fmt::format("Raw({})", raw->code);
  const char32_t c = std::get<ipc::KeyLayout>(key).ch;
  std::string text = "Layout('";
  switch (c) {
    case U'\0': text += "\\0"; break;
    case U'\t': text += "\\t"; break;
    case U'\r': text += "\\r"; break;
    case U'\n': text += "\\n"; break;
    case U'\'': text += "\\'"; break;
    case U'\\': text += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F)
        text += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      else
        append_utf8(text, c);
  }
  return text + "')";
}

// The queue and the event stream are held by reference and must outlive every HeldKeys built from
// them.
Services process_services() {
  return {platform::desktop::main_queue(), platform::desktop::events(), [] { return kinjet::Kinjet(); }};
}

HeldKeys::HeldKeys(Services services) : s_(std::move(services)) {}

// A repeated press overwrites the time, so the timeout counts from the latest press. Releasing a
// key that is not in the table changes nothing.
void HeldKeys::record_key(const HeldKey& key, bool down) {
  std::lock_guard lock(held_mutex_);
  if (down)
    held_[key] = platform::clock().monotonic();
  else
    held_.erase(key);
}

void HeldKeys::release_held_keys(bool at_exit) {
  std::unordered_map<HeldKey, std::chrono::steady_clock::time_point, HeldKeyHash> copy;
  {
    // The loop works on a copy because record_key takes this same mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard lock(held_mutex_);
    if (held_.empty()) return;
    copy = held_;
  }
  const auto now = platform::clock().monotonic();
  for (const auto& [key, pressed] : copy) {
    if (!at_exit) {
      // A press time at or after now counts as held for zero time, so that key stays. At exactly
      // 360000 ms a key is due, at 359999 ms it is not.
      const auto held_for = now > pressed ? now - pressed : std::chrono::steady_clock::duration::zero();
      if (held_for < kHeldKeyTimeout) continue;
    }
    // Forgotten before its release is queued, so a later sweep does not queue the same press
    // again.
    record_key(key, false);
    // The task runs after this loop's copy is gone, so it carries its own key. It also keeps a
    // bare this, so the object must live until the queue has run.
    s_.main_queue.async([this, key = key] { release_key_on_main(key); });
  }
}

void HeldKeys::fix_key_down_timeout_at_exit() {
  // The exchange hands the old value to one caller only, so concurrent calls at exit release and
  // log once.
  if (fixed_at_exit_.exchange(true)) return;
  release_held_keys(true);
  KLOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void HeldKeys::release_key_on_main(const HeldKey& held) {
  if (const auto* raw = std::get_if<RawHeldKey>(&held)) {
    simulate_event(s_.events, quorvent::KeyRelease{quorvent::RawKey{raw->kind, raw->code}});
    return;
  }
  const auto key = key_of_code(std::get<CodeHeldKey>(held).code);
  if (!key) return;
  {
    std::lock_guard lock(injector_mutex_);
    // Made at the first coded release and kept, so later releases share its flags and event
    // source.
    if (!injector_) injector_.emplace(s_.make_injector());
    const std::uint16_t code = injector_->key_to_keycode(*key);
    if (const auto& source = injector_->event_source()) {
      if (auto event = s_.events.create_keyboard_event(source, code, false))
        kinjet::post_keyboard_event(s_.events, injector_->modifier_flags, injector_->ignore_flags,
                                    std::move(*event), code);
    }
  }
  // Reached even when no event source or event could be had, so the line tells that a release was
  // tried, not that a key-up was posted. Raw keys return earlier and log nothing here.
  KLOG_DEBUG(kTarget, "Fixed {} timeout", key_debug_text(*key));
}

std::size_t HeldKeys::size() const {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

bool HeldKeys::holds(const HeldKey& key) const {
  std::lock_guard lock(held_mutex_);
  return held_.contains(key);
}

HeldKeys& held_keys() {
  // Never destroyed: releases queued on the main queue may outlive static destruction.
  static HeldKeys* keys = new HeldKeys;
  return *keys;
}

void fix_key_down_timeout_at_exit() { held_keys().fix_key_down_timeout_at_exit(); }

void simulate_event(platform::desktop::Events& events, const quorvent::SimulatedEvent& event) {
  (void)quorvent::simulate(events, event);
}

}  // namespace input_service
