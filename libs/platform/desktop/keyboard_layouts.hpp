// Text input sources and keyboard-layout translation: which layout is current, and
// what text a key code gives in it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform::desktop {

// An input source as the system hands it out: its id and its Unicode key-layout data
// (opaque bytes for the translator), each possibly missing.
struct InputSource {
  std::optional<std::string> id;
  std::optional<std::string> layout_data;
};

inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateNoDeadKeysMask = 1u << 0;

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  virtual std::optional<InputSource> current_keyboard() = 0;
  virtual std::optional<InputSource> current_keyboard_layout() = 0;
  virtual std::optional<InputSource> current_ascii_capable_layout() = 0;
  virtual std::uint32_t keyboard_type() = 0;
  // Translates one key of `layout_data` into at most `max_length` UTF-16 units;
  // `dead_key_state` carries a pending dead key from call to call. 0 on success.
  virtual int translate(const std::string& layout_data, std::uint16_t keycode, std::uint16_t action,
                        std::uint32_t modifiers, std::uint32_t keyboard_type, std::uint32_t options,
                        std::uint32_t& dead_key_state, std::size_t max_length, std::u16string& out) = 0;
};

// The Linux stand-in with two layouts: US (ANSI) and German (QWERTZ, with the dead
// keys ^ and ´). Both, and the current sources, are chosen by tests.
class SimKeyboardLayouts : public KeyboardLayouts {
 public:
  static constexpr const char* kUs = "com.apple.keylayout.US";
  static constexpr const char* kGerman = "com.apple.keylayout.German";

  SimKeyboardLayouts();  // every source is the US layout
  std::optional<InputSource> current_keyboard() override;
  std::optional<InputSource> current_keyboard_layout() override;
  std::optional<InputSource> current_ascii_capable_layout() override;
  std::uint32_t keyboard_type() override;
  int translate(const std::string& layout_data, std::uint16_t keycode, std::uint16_t action,
                std::uint32_t modifiers, std::uint32_t keyboard_type, std::uint32_t options,
                std::uint32_t& dead_key_state, std::size_t max_length, std::u16string& out) override;

  // The source of layout `id` (kUs or kGerman), as the system would hand it out.
  static InputSource source(const std::string& id);
  void set_sources(std::optional<InputSource> keyboard, std::optional<InputSource> layout,
                   std::optional<InputSource> ascii);
  int translations() const;  // calls of translate() so far

 private:
  mutable std::mutex m_;
  std::optional<InputSource> keyboard_, layout_, ascii_;
  int translations_ = 0;
};

}  // namespace platform::desktop
