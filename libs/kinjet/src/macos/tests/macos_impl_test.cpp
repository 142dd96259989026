#include "kinjet/macos/macos_impl.hpp"

#include "log/capture.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/keyboard_layouts.hpp"
#include "platform/manual_main_queue.hpp"
#include "platform/recording_system_log.hpp"
#include "privacy_mode/blackout.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::desktop;
using ipc::KeyName;
using kinjet::kNoKeyCode;

class KinjetTest : public ::testing::Test {
 protected:
  SimEvents events;
  SimKeyboardLayouts layouts;
  kinjet::Kinjet make() { return kinjet::Kinjet({events, layouts}); }
  void use_layout(const char* id) { layouts.set_sources(SimKeyboardLayouts::source(id), std::nullopt, std::nullopt); }
};

TEST_F(KinjetTest, KeysGiveTheirVirtualKeyCodes) {
  auto injector = make();
  const std::pair<KeyName, std::uint16_t> named[] = {
      {KeyName::Alt, 58},       {KeyName::Option, 58},     {KeyName::Command, 55},   {KeyName::Windows, 55},
      {KeyName::Super, 55},     {KeyName::Meta, 55},       {KeyName::Shift, 56},     {KeyName::RightShift, 60},
      {KeyName::Control, 59},   {KeyName::RightControl, 62}, {KeyName::RightAlt, 61}, {KeyName::Return, 36},
      {KeyName::Tab, 48},       {KeyName::Space, 49},      {KeyName::Backspace, 51}, {KeyName::Delete, 117},
      {KeyName::Escape, 53},    {KeyName::CapsLock, 57},   {KeyName::Home, 115},     {KeyName::End, 119},
      {KeyName::PageUp, 116},   {KeyName::PageDown, 121},  {KeyName::LeftArrow, 123}, {KeyName::RightArrow, 124},
      {KeyName::DownArrow, 125}, {KeyName::UpArrow, 126},  {KeyName::Numpad0, 82},   {KeyName::Numpad7, 89},
      {KeyName::Numpad8, 91},   {KeyName::Numpad9, 92},    {KeyName::Clear, 71},     {KeyName::NumLock, 71},
      {KeyName::Snapshot, 105}, {KeyName::Help, 114},      {KeyName::VolumeUp, 72},  {KeyName::VolumeDown, 73},
      {KeyName::Mute, 74},      {KeyName::RWin, 54},       {KeyName::Multiply, 67},  {KeyName::Add, 69},
      {KeyName::Subtract, 78},  {KeyName::Decimal, 65},    {KeyName::Divide, 75},    {KeyName::Equals, 81},
      {KeyName::NumpadEnter, 76}};
  for (auto [key, code] : named) EXPECT_EQ(injector.key_to_keycode(key), code) << ipc::kKeyNames[int(key)];

  // The function keys by number: the declaration order is F1, F10, F11, F12, F2 ... F9.
  const std::uint16_t f_codes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
  const KeyName f_keys[] = {KeyName::F1, KeyName::F2, KeyName::F3, KeyName::F4, KeyName::F5,  KeyName::F6,
                            KeyName::F7, KeyName::F8, KeyName::F9, KeyName::F10, KeyName::F11, KeyName::F12};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(ipc::kKeyNames[int(f_keys[i])], "F" + std::to_string(i + 1));
    EXPECT_EQ(injector.key_to_keycode(f_keys[i]), f_codes[i]) << "F" << i + 1;
  }

  for (KeyName key : {KeyName::Cancel, KeyName::Pause, KeyName::Kana, KeyName::Hangul, KeyName::Junja,
                      KeyName::Final, KeyName::Hanja, KeyName::Kanji, KeyName::Convert, KeyName::Select,
                      KeyName::Print, KeyName::Execute, KeyName::Insert, KeyName::Sleep, KeyName::Separator,
                      KeyName::Scroll, KeyName::Apps})
    EXPECT_EQ(injector.key_to_keycode(key), kNoKeyCode) << ipc::kKeyNames[int(key)];

  EXPECT_EQ(injector.key_to_keycode(ipc::KeyRaw{300}), 300);
  EXPECT_EQ(injector.key_to_keycode(ipc::KeyLayout{U'a'}), 0);
}

TEST_F(KinjetTest, CharactersGoThroughTheCurrentLayout) {
  struct Case {
    const char* layout;
    char32_t ch;
    std::uint16_t code;
  };
  const Case cases[] = {
      {SimKeyboardLayouts::kUs, U'a', 0},
      {SimKeyboardLayouts::kUs, U'y', 16},
      {SimKeyboardLayouts::kUs, U'+', 69},      // only the key pad has it
      {SimKeyboardLayouts::kUs, U'Q', kNoKeyCode},
      {SimKeyboardLayouts::kUs, U'\u00e9', kNoKeyCode},
      {SimKeyboardLayouts::kGerman, U'y', 6},
      {SimKeyboardLayouts::kGerman, U'z', 16},
      {SimKeyboardLayouts::kGerman, U'\u00f6', 41},
      {SimKeyboardLayouts::kGerman, U',', 65},  // the key pad's comma, the higher code, wins
      {SimKeyboardLayouts::kGerman, U'#', 42},
      {SimKeyboardLayouts::kGerman, U'\U0001F600', 102},
      // The scan carries each dead key into the next key's text: ^ then b gives "^b", ´
      // then 9 gives "´9", so the accent maps to the following key and b falls back.
      {SimKeyboardLayouts::kGerman, U'^', 11},
      {SimKeyboardLayouts::kGerman, U'\u00b4', 25},
      {SimKeyboardLayouts::kGerman, U'b', 11},
      {SimKeyboardLayouts::kGerman, U'Q', kNoKeyCode},
  };
  for (const auto& c : cases) {
    use_layout(c.layout);
    auto injector = make();
    EXPECT_EQ(injector.char_to_keycode(c.ch), c.code) << c.layout << " U+" << std::hex << std::uint32_t(c.ch);
  }
}

TEST_F(KinjetTest, DigitsAndFourSignsNeverAskTheLayout) {
  use_layout(SimKeyboardLayouts::kGerman);
  auto injector = make();
  const std::pair<char32_t, std::uint16_t> cases[] = {{U'7', 26}, {U'0', 29}, {U'-', 27},
                                                      {U'.', 47}, {U'/', 44}, {U'=', 24}};
  for (auto [ch, code] : cases) EXPECT_EQ(injector.char_to_keycode(ch), code);
  EXPECT_EQ(layouts.translations(), 0);
}

TEST_F(KinjetTest, EachLayoutsMapIsBuiltOnce) {
  klog::ScopedCapture capture;
  auto injector = make();
  for (int round = 0; round < 3; ++round) {
    use_layout(SimKeyboardLayouts::kUs);
    EXPECT_EQ(injector.key_to_keycode(ipc::KeyLayout{U'a'}), 0);
    use_layout(SimKeyboardLayouts::kGerman);
    EXPECT_EQ(injector.char_to_keycode(U'y'), 6);
  }
  EXPECT_EQ(capture.matching("Create keyboard map for com.apple.keylayout.US").size(), 1u);
  EXPECT_EQ(capture.matching("Create keyboard map for com.apple.keylayout.German").size(), 1u);
  EXPECT_EQ(capture.matching("Create keyboard map for").front().target, "kinjet::macos::macos_impl");
  EXPECT_EQ(layouts.translations(), 2 * 128);
}

TEST_F(KinjetTest, TheLayoutComesFromTheFirstSourceWithLayoutData) {
  const InputSource input_method{"com.apple.inputmethod.Kotoeri", std::nullopt};
  const InputSource german = SimKeyboardLayouts::source(SimKeyboardLayouts::kGerman);
  struct Case {
    const char* name;
    std::optional<InputSource> keyboard, layout, ascii;
    std::uint16_t y;
  };
  const Case cases[] = {
      {"keyboard source", german, std::nullopt, std::nullopt, 6},
      {"an input method: the layout source", input_method, german, std::nullopt, 6},
      {"then the ASCII-capable layout", input_method, input_method, german, 6},
      {"none: the US table", std::nullopt, std::nullopt, std::nullopt, 16},
      {"empty layout data: the US table", InputSource{"x.Empty", ""}, std::nullopt, std::nullopt, 16},
      {"no id: the US table", InputSource{std::nullopt, german.layout_data}, std::nullopt, std::nullopt, 16},
      {"an id that is not UTF-8", InputSource{"bad\xff", german.layout_data}, std::nullopt, std::nullopt, 16},
      {"an id too long for its buffer", InputSource{std::string(255, 'i'), german.layout_data}, std::nullopt,
       std::nullopt, 16},
  };
  for (const auto& c : cases) {
    layouts.set_sources(c.keyboard, c.layout, c.ascii);
    auto injector = make();
    EXPECT_EQ(injector.char_to_keycode(U'y'), c.y) << c.name;
  }
}

TEST_F(KinjetTest, TheMapSkipsEmptyAndBrokenTextAndKeepsTheHighestCode) {
  const auto us = kinjet::create_keyboard_map(layouts, SimKeyboardLayouts::kUs, "uchr:US");
  const auto german = kinjet::create_keyboard_map(layouts, SimKeyboardLayouts::kGerman, "uchr:German");
  EXPECT_EQ(us.at(U'\x10'), 122) << "the function keys' character: F1 has the highest code";
  EXPECT_EQ(us.at(U'/'), 75);
  EXPECT_EQ(us.at(U'1'), 83);
  for (const auto& [ch, code] : german) {
    EXPECT_NE(code, 10) << "a dead key alone gives no text";
    EXPECT_NE(code, 24);
    EXPECT_NE(code, 110) << "a lone surrogate is no text";
  }
  EXPECT_FALSE(german.contains(U'b'));
}

TEST_F(KinjetTest, TheDoubleClickIntervalComesFromTheEventClass) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t ms;
  };
  const Case cases[] = {{0.25, 250}, {0.5004, 500}, {0.0, 500}, {-1.0, 500}, {std::nullopt, 500}, {1e10, 4294967295u}};
  for (const auto& c : cases) {
    klog::ScopedCapture capture;
    events.set_double_click_interval(c.seconds);
    EXPECT_EQ(make().double_click_interval(), c.ms);
    EXPECT_EQ(capture.matching("double click interval: ").size(), c.seconds && *c.seconds > 0 ? 1u : 0u);
  }
  klog::ScopedCapture capture;
  events.set_double_click_interval(0.25);
  (void)make();
  EXPECT_EQ(capture.matching("double click interval: 250ms").size(), 1u);
}

TEST_F(KinjetTest, WithoutAnEventSourceNoEventCanBeMade) {
  events.fail_sources(true);
  EXPECT_EQ(make().event_source(), nullptr);
  events.fail_sources(false);
  auto injector = make();
  ASSERT_NE(injector.event_source(), nullptr);
  EXPECT_EQ(injector.event_source()->state_id, kStateCombinedSession);
}

TEST_F(KinjetTest, PostedEventsCarryTheFlagsAndTheMarker) {
  struct Case {
    std::uint16_t code;
    std::uint64_t flags;
    bool ignore;
    std::uint64_t expected;
  };
  const std::uint64_t own = 0x100;  // what a new event carries
  const Case cases[] = {
      {103, 0, false, own},            // F11 keeps its own flags when there are none to put
      {103, 0x20000, false, 0x20000},
      {0, 0, false, 0},                // any other key gets its flags cleared
      {0, 0x20000, false, 0x20000},
      {0, 0x20000, true, own},         // the switch leaves every event's flags alone
      {103, 0x20000, true, own},
  };
  for (const auto& c : cases) {
    events.clear_records();
    auto event = events.create_keyboard_event(nullptr, c.code, true);
    kinjet::post_keyboard_event(events, c.flags, c.ignore, *event, c.code);
    const auto posted = events.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].location, TapLocation::Hid);
    EXPECT_EQ(posted[0].event.flags, c.expected) << c.code << " " << c.flags << " " << c.ignore;
    EXPECT_EQ(posted[0].event.field(kFieldSourceUserData), 100);
  }
}

TEST_F(KinjetTest, InjectedKeysPassThePrivacyTapWhileTheKeyboardIsBlocked) {
  auto clock = std::make_shared<platform::VirtualClock>();
  platform::ManualMainQueue queue{*clock};
  platform::RecordingSystemLog log;
  SimDisplays displays;
  auto blackout = privacy_mode::Blackout::create({displays, events, queue, log});
  ASSERT_TRUE(blackout->set_privacy_mode(true));

  auto injector = make();
  for (bool down : {true, false}) {
    const auto code = injector.key_to_keycode(KeyName::Shift);
    auto event = events.create_keyboard_event(injector.event_source(), code, down);
    event->set_field(kFieldSourceStateId, kStateHidSystem);  // even as from the hardware state
    kinjet::post_keyboard_event(events, 0, false, *event, code);
  }
  Event typed;
  typed.type = kEventKeyDown;
  events.hardware(typed);
  ASSERT_EQ(events.delivered().size(), 2u);
  EXPECT_EQ(events.delivered()[0].keycode(), 56);
  EXPECT_EQ(events.swallowed().size(), 1u);
  EXPECT_TRUE(blackout->set_privacy_mode(false));
}

}  // namespace
