// The keyboard menu over a session of the stand-in core: the modes a peer and input source
// allow, the input-source choice, view mode with showing the local cursor, the toggles, the
// trackpad speed and an Android peer's keys.
#include <gtest/gtest.h>

#include "desktop/widgets/toolbar_keyboard_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "toolbar_session_fixture.hpp"
#include "ui_shots.hpp"

#include <QMenu>

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;

class KeyboardMenuTest : public ToolbarMenuTest {
 public:
  // The item builder is a coroutine; waitFor runs the event loop until it has finished, so tests
  // can use the result as a plain value.
  std::vector<MenuItem> items() { return QCoro::waitFor(keyboardMenuItems(*ctx, "peer1", *ffi, nullptr)); }
  // Each item as "<label>" (text), "[x] <label>" (toggle), "(o) <label>" (radio), "-";
  // a disabled one ends in " ~".
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (auto& i : items()) {
      // A missing handler is what marks an item as disabled. An item of a type not handled here
      // would add no string, and the comparison with the expected list would then fail on its
      // length.
      if (auto* t = std::get_if<TTextMenu>(&i)) {
        out.push_back(t->divider ? "-" : t->child.toStdString() + (t->onPressed ? "" : " ~"));
      } else if (auto* c = std::get_if<TToggleMenu>(&i)) {
        out.push_back(std::string(c->value ? "[x] " : "[ ] ") + c->child.trimmed().toStdString() +
                      (c->onChanged ? "" : " ~"));
      } else if (auto* r = std::get_if<TRadioMenu>(&i)) {
        out.push_back(std::string(r->value == r->groupValue ? "(o) " : "( ) ") + r->child.toStdString() +
                      (r->onChanged ? "" : " ~"));
      }
    }
    return out;
  }
};

TEST_F(KeyboardMenuTest, ModesFollowThePeerAndTheInputSource) {
  struct Case {
    const char* name;
    // With the toolkit's input source, map is the one mode offered if the peer has it. If the peer
    // lists just legacy and translate, legacy alone is left. A Wayland peer is reduced to map in
    // the same way.
    json scenario;
    bool wayland;
    std::vector<QString> modes;
  } cases[] = {
      {"all supported", json::object(), false, {"legacy", "map", "translate"}},
      {"wayland peer", json::object(), true, {"map"}},
      {"toolkit input source",
       {{"system", {{"input_source", "Input source 2"}}}},
       false,
       {"map"}},
      {"toolkit input source without map",
       {{"system", {{"input_source", "Input source 2"}}}, {"session", {{"keyboard_modes", {"legacy", "translate"}}}}},
       false,
       {"legacy"}},
      {"peer offers none", {{"session", {{"keyboard_modes", json::array()}}}}, false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset drops the previous case's scenario, the new one is set, and
    // then the input source is read and the session made under it.
    standin::control({{"op", "reset"}});
    standin::scenario(c.scenario);
    ctx->stateGlobal().getInputSource(true);
    ASSERT_NO_FATAL_FAILURE(newSession());
    if (c.wayland) {
      // The platform is set after newSession so that it lands on the model of the session being
      // tested.
      ffi->ffiModel().pi.platform = "Linux";
      ffi->ffiModel().pi.platformAdditions = {{"is_wayland", true}};
    }
    EXPECT_EQ(offeredKeyboardModes(*ctx, *ffi), c.modes);
  }
}

TEST_F(KeyboardMenuTest, InputSourcesNeedTwoWellFormedEntries) {
  struct Case {
    const char* name;
    // json::array is spelled out because a braced list of string pairs would otherwise become a
    // JSON object instead of a list of two-element lists.
    json list;
    // A single well-formed source leaves nothing to choose, so it counts as 0 without a log line.
    // A malformed list also counts as 0 but is logged.
    std::size_t count;
    bool logged;
  } cases[] = {
      {"two", json::array({{"a", "A"}, {"b", "B"}}), 2, false},
      {"one", json::array({{"a", "A"}}), 0, false},
      {"not pairs", json::array({"a", "b"}), 0, true},
      {"not a list", json::object(), 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::scenario({{"system", {{"input_sources", c.list}}}});
    // Made inside the loop, so each case is judged by a capture of its own.
    DebugLog::Capture log(ctx->log());
    EXPECT_EQ(offeredInputSources(*ctx).size(), c.count);
    EXPECT_EQ(log.contains("Failed to decode "), c.logged);
  }
}

TEST_F(KeyboardMenuTest, TheWholeMenuInControlAndInViewOnlyMode) {
  ctx->stateGlobal().getInputSource(true);
  // "Trackpad speed" ends in " ~" here as well as in view-only mode, so that mark does not come
  // from view mode.
  const std::vector<std::string> control = {"(o) Legacy mode",
                                            "( ) Map mode",
                                            "( ) Translate mode beta",
                                            "-",
                                            "(o) Input source 1",
                                            "( ) Input source 2",
                                            "-",
                                            "[ ] View Mode",
                                            "[ ] Show my cursor",
                                            "-",
                                            "[ ] Swap control-command key",
                                            "[ ] Reverse mouse wheel",
                                            "[ ] swap-left-right-mouse",
                                            "-",
                                            "Trackpad speed ~"};
  EXPECT_EQ(shown(), control);
  {
    QMenu menu;
    addMenuItems(&menu, items(), ffi->parent(), true);
    menu.adjustSize();
    saveShot(&menu, "keyboard-menu");
  }
  // View-only mode keeps every entry in its place and takes the handlers away from all but "View
  // Mode" and "Show my cursor", the two that must stay usable to leave the mode or change the
  // cursor.
  ffi->ffiModel().viewOnly = true;
  const std::vector<std::string> viewOnly = {"(o) Legacy mode ~",
                                             "( ) Map mode ~",
                                             "( ) Translate mode beta ~",
                                             "-",
                                             "(o) Input source 1 ~",
                                             "( ) Input source 2 ~",
                                             "-",
                                             "[x] View Mode",
                                             "[ ] Show my cursor",
                                             "-",
                                             "[ ] Swap control-command key ~",
                                             "[ ] Reverse mouse wheel ~",
                                             "[ ] swap-left-right-mouse ~",
                                             "-",
                                             "Trackpad speed ~"};
  EXPECT_EQ(shown(), viewOnly);
  // A Mac peer has no swap of control and command; the reverse wheel follows the default.
  ffi->ffiModel().viewOnly = false;
  ffi->ffiModel().pi.platform = "Mac OS";
  await(b().mainSetUserDefaultOption("reverse_mouse_wheel", "Y"));
  auto toggles = toolbarKeyboardToggles(*ctx, *ffi);
  // Swapping the control and command keys drops out, which leaves the wheel and the mouse buttons.
  // The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_EQ(toggles[0].child, "Reverse mouse wheel");
  EXPECT_TRUE(toggles[0].value);
  // Without the keyboard permission: no toggles and no menu.
  ffi->ffiModel().permissions["keyboard"] = false;
  // The missing permission has to empty the toggles and also make the menu builder return null, so
  // callers must check for null before using the menu.
  EXPECT_TRUE(toolbarKeyboardToggles(*ctx, *ffi).empty());
  EXPECT_EQ(buildKeyboardMenu(*ctx, "peer1", *ffi, nullptr, nullptr), nullptr);
}

TEST_F(KeyboardMenuTest, ShowMyCursorInAControllingSessionTurnsViewOnlyOn) {
  // If no entry had this label, nothing would be called and the wait below would fail.
  for (auto& i : items())
    if (auto* c = std::get_if<TToggleMenu>(&i); c && c->child.trimmed() == "Show my cursor") c->onChanged(true);
  ASSERT_TRUE(pumpUntil([&] { return ffi->ffiModel().viewOnly; }));
  EXPECT_TRUE(ffi->ffiModel().showMyCursor);
  // The model alone is not enough: view-only must also have reached the session's stored option.
  EXPECT_TRUE(await(b().sessionGetToggleOption(sid, "view-only")).value_or(false));
}

TEST_F(KeyboardMenuTest, AndroidKeysFromVersionOneTwoSevenSendTheirHardwareKeys) {
  ffi->ffiModel().pi.platform = "Android";
  // An empty or unreadable version counts as too old, so the Android keys are not offered on a
  // guess.
  for (const char* version : {"1.2.6", "", "abc"}) {
    SCOPED_TRACE(version);
    ffi->ffiModel().pi.version = version;
    auto s = shown();
    EXPECT_EQ(std::find(s.begin(), s.end(), "Back"), s.end());
  }
  ffi->ffiModel().pi.version = "1.2.7";
  auto s = shown();
  // Keeps s.end() - 7 inside the vector when the menu is shorter than expected.
  ASSERT_GE(s.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(s.end() - 7, s.end()),
            (std::vector<std::string>{"-", "Back", "Home", "Apps", "Volume up", "Volume down", "Power"}));
  // The three hardware keys: a press and a release of their HID usage.
  struct Case {
    const char* label;
    int usage;
  } cases[] = {{"Volume up", 0x80}, {"Volume down", 0x81}, {"Power", 0x66}};
  const std::string session = sid.toString(QUuid::WithoutBraces).toStdString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Input recorded for earlier cases stays in the list, so each case remembers the count and
    // looks only at the two entries after it.
    const std::size_t before = standin::input(session).size();
    for (auto& i : items())
      if (auto* t = std::get_if<TTextMenu>(&i); t && t->child == c.label) t->onPressed();
    ASSERT_TRUE(pumpUntil([&] { return standin::input(session).size() == before + 2; }));
    const json got = standin::input(session);
    for (int k = 0; k < 2; ++k) {
      const json& e = got[before + k];
      EXPECT_EQ(e["call"], "session_handle_vantile_key_event");
      EXPECT_EQ(e["args"]["character"], "vantile_key");
      EXPECT_EQ(e["args"]["usbHid"], c.usage);
      // The press must come first: k = 0 is the key going down and k = 1 its release.
      EXPECT_EQ(e["args"]["downOrUp"], k == 0);
    }
  }
}

}  // namespace
}  // namespace korvane::testing
