// The General and Display tabs in a real main window over the stand-in core and its real
// configuration store: rows by build kind, what each row writes (read back from the TOML
// files by Python), the rules between rows, and the degraded views of bad core answers.
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include "common/widgets/setting_widgets.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "desktop/pages/setting_count_down_button.hpp"
#include "desktop/widgets/edge_thickness_control.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/user_model.hpp"
#include "shell_fixture.hpp"
#include "toml_options.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Key = SettingsTabKey;

// Drives the tabs through a real window with a virtual clock. open() has to come first, since the
// other helpers rely on the context, window and page it stores. Lookups search only the content of
// the selected tab and give null for a row that is not there. Many taps make a tab build its
// content again, so a widget found before such a tap must not be used after it.
class SettingTabsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
  }
  void TearDown() override {
    // The hooks are set through free functions and hold lambdas that capture locals of a test by
    // reference, so they are emptied before those could be called from a later test.
    setSettingsLoginDialog({});
    setSettingsFolderPicker({});
    ShellTest::TearDown();
  }
  // Starts the main window (after the test's scenario) and opens the settings at `key`.
  SettingTabView* open(Key key, const json& scenario = json::object()) {
    // Loaded before the start, because the core may be asked for these answers while the window
    // comes up.
    standin::scenario(scenario);
    ctx = &started({});
    window = hub->window(0);
    window->resize(1000, 1400);
    DesktopSettingPage::switch2page(*ctx, key);
    pump();
    // The first pump delivers the switch of page, the clock then runs timers due within 100 ms,
    // and the second pump handles what those timers caused.
    clock().advance(100);
    pump();
    page = window->findChild<DesktopSettingPage*>();
    // Tests assert on the result, since without a page the lookup helpers have nothing to search.
    if (!page) return nullptr;
    return tab(key);
  }
  SettingTabView* tab(Key key) { return qobject_cast<SettingTabView*>(page->tabView(key)); }
  template <typename T = QWidget>
  T* find(const QString& name) {
    // Follows the selected tab, so after a switch the same name is looked for on the new one. A
    // tab without content gives null as well.
    SettingTabView* t = tab(page->selectedTab());
    return t && t->content() ? t->content()->findChild<T*>(name) : nullptr;
  }
  OptionCheckBox* box(const QString& key) { return find<OptionCheckBox>(key); }
  // Taps a row and waits until its tab has been built again.
  void tapAndRebuilt(OptionCheckBox* b) {
    // A QPointer turns null when its widget is destroyed, which marks the moment the old content
    // is gone. It has to be taken before the tap, or it could already point to the new content.
    QPointer<QWidget> content = tab(page->selectedTab())->content();
    b->tap();
    ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
    pump();
  }
  // For rows that appear only once an answer from the core has arrived; a plain find() right after
  // open() could be too early.
  void waitFor(const QString& name) { ASSERT_TRUE(pumpUntil([&] { return find(name) != nullptr; })) << name.toStdString(); }
  // Static so that waiting lambdas can call it without capturing the fixture.
  static int count(const std::string& call) {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == call;
    return n;
  }
  // Saves the window in both themes. The dark pass comes last, so the window stays dark and keeps
  // the size set here for the rest of the test.
  void shots(const QString& name) {
    for (bool dark : {false, true}) {
      run(MyTheme::changeDarkMode(*ctx, dark ? ThemeMode::dark : ThemeMode::light));
      window->resize(1000, 1300);
      pump();
      saveShot(window, name + (dark ? "-dark" : "-light"));
    }
  }
  // Gives null when no dialog is open, and also when the topmost one is not a CustomAlertDialog,
  // so tests can use it both to wait for a dialog and to check that there is none.
  CustomAlertDialog* topFrame() {
    OverlayLayer* layer = dialogManagerOf(*ctx).overlay();
    if (!layer || !layer->topDialog()) return nullptr;
    return qobject_cast<CustomAlertDialog*>(layer->topDialog()->view());
  }
  VirtualTimerService& clock() { return clockOf(*ctx); }
  // This and the two pointers below are null until open() has run; the window and the page belong
  // to the application, not to the fixture.
  InstanceContext* ctx = nullptr;
  QWidget* window = nullptr;
  DesktopSettingPage* page = nullptr;
};

// ---- General ----

struct GeneralRows {
  const char* name;
  // A null value stands for the ordinary build: the scenario then gets no build section at all.
  json build;
  // Object names that must and must not be found; the second list catches rows that leak into a
  // build they do not belong to.
  std::vector<const char*> present, absent;
};

class GeneralByBuild : public SettingTabsTest, public ::testing::WithParamInterface<GeneralRows> {};

// The same machine abilities, wallpaper removal and hardware codecs, are offered to each build, so
// differences between the cases come from the build kind and not from the system.
TEST_P(GeneralByBuild, ShowsTheRowsOfTheBuildKind) {
  json s = {{"system", {{"remove_wallpaper", true}, {"hwcodec", true}}}};
  if (!GetParam().build.is_null()) s["build"] = GetParam().build;
  ASSERT_NE(open(Key::general, s), nullptr);
  // In the ordinary build these two arrive after the tab is first shown and have to be waited for;
  // the outgoing build expects both to be missing, so a shared wait would hang there.
  if (GetParam().build.is_null()) {
    waitFor("allow-remove-wallpaper");
    waitFor("card:Audio Input Device");
  }
  // The language card also arrives late, in each build. Waiting for it first gives the rows below
  // time to settle before their absence is checked.
  waitFor("card:Language");
  for (const char* n : GetParam().present) EXPECT_NE(find(n), nullptr) << n;
  for (const char* n : GetParam().absent) EXPECT_EQ(find(n), nullptr) << n;
  shots(QString("settings-general-") + GetParam().name);
}

// In the ordinary case the row for the minimized toolbar is missing because the main toolbar's
// switch starts off, and the Wayland card because the scenario holds no restore token. Other tests
// bring both of them up.
INSTANTIATE_TEST_SUITE_P(
    Builds, GeneralByBuild,
    ::testing::Values(
        GeneralRows{"ordinary",
                    nullptr,
                    {"card:Service", "card:Theme", "card:Hardware Codec", "card:Audio Input Device",
                     "allow-auto-record-incoming", "allow-auto-record-outgoing", "enable-abr",
                     "allow-remove-wallpaper", "enable-confirm-closing-tabs", "use-texture-render",
                     "enable-check-update", "allow-auto-update", "enable-webrtc", "RelayFallback",
                     "allow-ask-for-note", "allow-monitor-switch-main-toolbar"},
                    {"allow-monitor-switch-min-toolbar", "card:Wayland"}},
        GeneralRows{"outgoing",
                    {{"outgoing_only", true}},
                    {"allow-auto-record-outgoing", "enable-confirm-closing-tabs", "enable-webrtc"},
                    {"card:Service", "card:Audio Input Device", "allow-auto-record-incoming", "enable-abr",
                     "allow-remove-wallpaper"}},
        GeneralRows{"incoming",
                    {{"incoming_only", true}, {"disable_account", true}},
                    {"card:Service", "allow-auto-record-incoming", "enable-abr", "enable-check-update",
                     "allow-monitor-switch-main-toolbar"},
                    {"allow-auto-record-outgoing", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
                     "enable-webrtc", "allow-ask-for-note", "use-texture-render"}}),
    [](const ::testing::TestParamInfo<GeneralRows>& p) { return std::string(p.param.name); });

// The sizes the settings pages give their texts are pixels, so that their proportions hold
// on every screen: the header and card titles 20, row labels and drop-downs 15.
TEST_F(SettingTabsTest, TextSizesAreSetInPixels) {
  ASSERT_NE(open(Key::general), nullptr);
  auto* header = page->findChild<QLabel*>("SettingsHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->font().pixelSize(), 20);
  // The size rule holds across tabs, so each is opened in turn with the same sequence of pump,
  // clock and pump that open() uses.
  for (Key key : {Key::general, Key::safety, Key::network, Key::display, Key::account}) {
    SCOPED_TRACE(settingsTabName(key).toStdString());
    DesktopSettingPage::switch2page(*ctx, key);
    pump();
    clock().advance(100);
    pump();
    SettingTabView* t = tab(key);
    ASSERT_TRUE(t && t->content());
    int sized = 0;
    for (QWidget* w : t->content()->findChildren<QWidget*>()) {
      // Only widgets that set a size of their own count; an inherited size says nothing about how
      // the page's texts were given theirs.
      if (!(w->font().resolveMask() & QFont::SizeResolved)) continue;
      ++sized;
      // QFont reports a point size of -1 when the size was set in pixels, and a pixel size of -1
      // when it was set in points. The two checks together therefore catch any size given in
      // points.
      EXPECT_EQ(w->font().pointSize(), -1) << w->metaObject()->className() << " " << w->objectName().toStdString();
      EXPECT_GT(w->font().pixelSize(), 0) << w->objectName().toStdString();
    }
    // Keeps the loop from passing without having looked at anything.
    EXPECT_GT(sized, 0);
    if (key == Key::general) {
      // Sets gather the distinct sizes, so one stray title is enough to fail, and so is finding no
      // title at all.
      std::set<int> titles, labels;
      for (QLabel* l : t->content()->findChildren<QLabel*>()) {
        if (l->objectName() == "title") titles.insert(l->font().pixelSize());
        if (l->objectName() == "label") labels.insert(l->font().pixelSize());
      }
      EXPECT_EQ(titles, std::set<int>{20});
      EXPECT_EQ(labels, std::set<int>{15});
      if (auto* combo = t->content()->findChild<QComboBox*>("ComboBox")) {
        EXPECT_EQ(combo->font().pixelSize(), 15);
      }
    }
    shots("settings-pixel-sizes-" + settingsTabName(key));
  }
}

// A stored language the core does not list must show as Default instead of an empty box. Choosing
// a real one stores its code, and going back to entry 0 clears the option on an ordinary build.
TEST_F(SettingTabsTest, AnUnknownLanguageShowsDefaultAndAChoiceIsStored) {
  ASSERT_NE(open(Key::general), nullptr);
  run([&]() -> QCoro::Task<> {
    auto w = ctx->bind().mainSetLocalOption("lang", "xx");
    co_await w;
  }());
  // The language was written directly, so the tab is built again to read it, and the card is then
  // waited for because it arrives later.
  tab(Key::general)->rebuild();
  waitFor("Language");
  auto* lang = find<ComboBox>("Language");
  EXPECT_EQ(lang->shownValue(), ctx->translator().translate("Default"));
  EXPECT_EQ(lang->count(), 8);
  lang->choose(2);  // "Deutsch"
  // Waits for the call that tells the core about the new language; by then the option itself must
  // be in the file.
  ASSERT_TRUE(pumpUntil([] { return count("main_change_language") == 1; }));
  EXPECT_EQ(tomlOption("_local", "lang"), "de");
  EXPECT_EQ(lastCall("main_change_language")["args"]["lang"], "de");
  lang->choose(0);
  ASSERT_TRUE(pumpUntil([] { return count("main_change_language") == 2; }));
  EXPECT_TRUE(tomlOption("_local", "lang").is_null()) << "an ordinary build stores the empty text";
}

// On a custom client the default is stored as the text "default", where an ordinary build would
// clear the option. Another language is chosen first, so that going back to entry 0 is a real
// change.
TEST_F(SettingTabsTest, ACustomClientStoresDefaultForTheDefaultLanguage) {
  ASSERT_NE(open(Key::general, {{"build", {{"custom_client", true}}}}), nullptr);
  waitFor("Language");
  auto* lang = find<ComboBox>("Language");
  lang->choose(3);
  ASSERT_TRUE(pumpUntil([] { return count("main_change_language") == 1; }));
  // The rebuild below destroys this drop-down, so the pointer is dropped here and the new one is
  // looked up.
  lang = nullptr;
  tab(Key::general)->rebuild();
  waitFor("Language");
  find<ComboBox>("Language")->choose(0);
  ASSERT_TRUE(pumpUntil([] { return count("main_change_language") == 2; }));
  EXPECT_EQ(lastCall("main_set_local_option")["args"], json({{"key", "lang"}, {"value", "default"}}));
  EXPECT_EQ(lastCall("main_change_language")["args"]["lang"], "default");
}

// The list breaks off in the middle of its JSON. The failure has to stay within the language card:
// a line in the log, no card, and the theme card still in place.
TEST_F(SettingTabsTest, MalformedLanguagesAreLoggedAndLeaveTheCardEmpty) {
  ASSERT_NE(open(Key::general, {{"calls", {{"main_get_langs", {{"value", "[[\"en\""}}}}}}), nullptr);
  // Starts after the tab has opened, so what it holds comes from the rebuild below and not from
  // the first load.
  DebugLog::Capture capture(ctx->log());
  tab(Key::general)->rebuild();
  ASSERT_TRUE(pumpUntil([&] { return !capture.matching("failed to parse langs").empty(); }));
  EXPECT_EQ(find("card:Language"), nullptr);
  EXPECT_NE(find("card:Theme"), nullptr);
}

// The button hides while the text equals the stored one, shows disabled while the text cannot be
// applied yet, and is enabled for a valid delay.
TEST_F(SettingTabsTest, RelayFallbackDelayTakesOnlyValidTextsAndApplyHidesItself) {
  ASSERT_NE(open(Key::general), nullptr);
  auto* field = find<QLineEdit>("RelayFallbackDelay");
  auto* apply = find<QPushButton>("RelayFallbackApply");
  ASSERT_NE(field, nullptr);
  ASSERT_NE(apply, nullptr);
  EXPECT_TRUE(apply->isHidden()) << "the text equals the stored one";
  EXPECT_EQ(field->placeholderText(), "2.5");
  struct Typed {
    const char* keys;
    const char* shown;
    bool enabled;
  };
  // Unlike the port field, this one refuses the offending key and keeps the rest: "100" stops at
  // "10", "05" at "0" and "2.55" at "2.5". Beginnings such as "0." and "7." may stand, as more
  // could follow, but cannot be applied.
  const Typed cases[] = {{"0", "0", false}, {"0.", "0.", false}, {"7.", "7.", false}, {"100", "10", true},
                         {"05", "0", false}, {"2.5", "2.5", true}, {"2.55", "2.5", true}};
  for (const Typed& t : cases) {
    field->clear();
    QTest::keyClicks(field, t.keys);
    EXPECT_EQ(field->text(), t.shown) << t.keys;
    EXPECT_FALSE(apply->isHidden()) << t.keys;
    EXPECT_EQ(apply->isEnabled(), t.enabled) << t.keys;
  }
  // The last case has left 2.5 in the field. It matches the placeholder, yet applying it writes it
  // out explicitly.
  apply->click();
  ASSERT_TRUE(pumpUntil([&] { return apply->isHidden(); }));
  EXPECT_EQ(tomlOption("_local", "relay-fallback-delay"), "2.5");
  QTest::keyClicks(field, "");
  // A text that differs from the stored 2.5 has to bring the button back.
  field->setText("3");
  EXPECT_FALSE(apply->isHidden());
}

// The row for the minimized toolbar exists only while the main switch is on. Turning that switch
// off must clear the dependent option as well, or it would stay on with no row left to turn it
// off.
TEST_F(SettingTabsTest, TurningTheMonitorSwitchOffTurnsTheMinimizedRowOffAndHidesIt) {
  ASSERT_NE(open(Key::general), nullptr);
  EXPECT_EQ(box("allow-monitor-switch-min-toolbar"), nullptr);
  tapAndRebuilt(box("allow-monitor-switch-main-toolbar"));
  EXPECT_EQ(tomlOption("_local", "allow-monitor-switch-main-toolbar"), "Y");
  ASSERT_NE(box("allow-monitor-switch-min-toolbar"), nullptr);
  OptionCheckBox* min = box("allow-monitor-switch-min-toolbar");
  const int before = count("main_set_local_option");
  min->tap();
  // This tap does not build the tab again, so it is followed by its one additional write instead
  // of by tapAndRebuilt().
  ASSERT_TRUE(pumpUntil([&] { return count("main_set_local_option") == before + 1; }));
  pump();
  EXPECT_EQ(tomlOption("_local", "allow-monitor-switch-min-toolbar"), "Y");
  tapAndRebuilt(box("allow-monitor-switch-main-toolbar"));
  // The dependent option is cleared by a write of its own, which may land after the rebuild, so it
  // is waited for. Off leaves no value in the file for either switch.
  ASSERT_TRUE(pumpUntil([] { return tomlOption("_local", "allow-monitor-switch-min-toolbar").is_null(); }));
  EXPECT_TRUE(tomlOption("_local", "allow-monitor-switch-main-toolbar").is_null());
  EXPECT_EQ(box("allow-monitor-switch-min-toolbar"), nullptr);
}

// The option can be turned on only by someone who is signed in. The fake login dialog answers
// first with nullopt, a cancelled sign-in, and then with true.
TEST_F(SettingTabsTest, TheNoteAtConnectionEndNeedsASignIn) {
  std::vector<std::optional<bool>> answers = {std::nullopt, true};
  int asked = 0;
  setSettingsLoginDialog([&](InstanceContext&) -> QCoro::Task<std::optional<bool>> {
    // One counter both picks the answer and counts the requests. There are two answers, so the
    // rest of the test must not ask a third time.
    co_return answers[static_cast<std::size_t>(asked++)];
  });
  ASSERT_NE(open(Key::general), nullptr);
  OptionCheckBox* note = box("allow-ask-for-note");
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->box()->isChecked());
  note->tap();
  ASSERT_TRUE(pumpUntil([&] { return asked == 1; }));
  // Lets the cancelled tap finish, so that the checks below would see a late write or a late check
  // mark.
  pump();
  EXPECT_FALSE(note->box()->isChecked());
  EXPECT_TRUE(tomlOption("_local", "allow-ask-for-note").is_null()) << "a cancelled sign-in writes nothing";
  note->tap();
  ASSERT_TRUE(pumpUntil([&] { return note->box()->isChecked(); }));
  EXPECT_EQ(tomlOption("_local", "allow-ask-for-note"), "Y");
  // Signed in: no dialog to turn it off and on.
  userModelOf(*ctx).userName.set("alice");
  // The fake dialog signs nobody in, so the user name had to be set by hand; from here on both
  // directions work without asking.
  note->tap();
  ASSERT_TRUE(pumpUntil([&] { return !note->box()->isChecked(); }));
  note->tap();
  ASSERT_TRUE(pumpUntil([&] { return note->box()->isChecked(); }));
  // Still two: neither of the last taps opened the dialog.
  EXPECT_EQ(asked, 2);
}

// The test button exists only while wallpaper removal is on. One click calls the core once and
// starts a countdown during which the button takes no further clicks.
TEST_F(SettingTabsTest, TheWallpaperTestCountsDownAndCallsTheCoreOnce) {
  ASSERT_NE(open(Key::general, {{"system", {{"remove_wallpaper", true}}}}), nullptr);
  waitFor("allow-remove-wallpaper");
  EXPECT_EQ(find("WallpaperTest"), nullptr) << "no test while the option is off";
  tapAndRebuilt(box("allow-remove-wallpaper"));
  EXPECT_EQ(tomlOption("2", "allow-remove-wallpaper"), "Y");
  waitFor("WallpaperTest");
  auto* test = find<SettingCountDownButton>("WallpaperTest");
  test->click();
  ASSERT_TRUE(pumpUntil([] { return count("main_test_wallpaper") == 1; }));
  EXPECT_EQ(lastCall("main_test_wallpaper")["args"]["second"], 5);
  // Starting from 5 there are six faces, because "0 s" is shown for a full second too. Each pass
  // clicks again to show that a running countdown ignores it, and then moves the virtual clock on
  // by a second.
  for (const char* face : {"5 s", "4 s", "3 s", "2 s", "1 s", "0 s"}) {
    EXPECT_EQ(test->text(), face);
    test->click();
    clock().advance(1000);
  }
  EXPECT_EQ(test->text(), ctx->translator().translate("Test"));
  EXPECT_EQ(count("main_test_wallpaper"), 1);
}

// The stored restore token is what brings up the card. Confirming the question clears the token
// and removes both the dialog and the card.
TEST_F(SettingTabsTest, TheWaylandCardClearsTheSelectionOrShowsTheError) {
  ASSERT_NE(open(Key::general, {{"system", {{"restore_token", "token-1"}}}}), nullptr);
  waitFor("ClearWayland");
  shots("settings-general-wayland");
  find<QPushButton>("ClearWayland")->click();
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  QAbstractButton* ok = nullptr;
  // The button is recognised by its object name, since its visible text depends on the language.
  for (QWidget* a : topFrame()->actions())
    if (a->objectName().contains("OK")) ok = qobject_cast<QAbstractButton*>(a);
  ASSERT_NE(ok, nullptr);
  ok->click();
  ASSERT_TRUE(pumpUntil([&] { return find("card:Wayland") == nullptr && topFrame() == nullptr; }));
  // The last call is a read, so the tab asked the core whether the token was really gone before
  // dropping the card.
  EXPECT_EQ(lastCall("main_handle_wayland_screencast_restore_token")["args"]["value"], "get");
}

// The core refuses to clear the token and reports "busy". That text has to reach the user, and the
// card must stay because the token is still there.
TEST_F(SettingTabsTest, AFailedWaylandClearShowsTheErrorAndKeepsTheCard) {
  ASSERT_NE(open(Key::general, {{"system", {{"restore_token", "token-1"}, {"restore_token_clear_error", "busy"}}}}),
            nullptr);
  waitFor("ClearWayland");
  find<QPushButton>("ClearWayland")->click();
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  for (QWidget* a : topFrame()->actions())
    if (a->objectName().contains("OK")) qobject_cast<QAbstractButton*>(a)->click();
  // A dialog is already open while the question is being answered, so its presence alone proves
  // nothing; the second token call shows that the confirmation has reached the core.
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr && topFrame()->findChild<QLabel*>() &&
                                      count("main_handle_wayland_screencast_restore_token") >= 2; }));
  pump();
  bool shown = false;
  for (QLabel* l : topFrame()->findChildren<QLabel*>()) shown = shown || l->text().contains("busy");
  EXPECT_TRUE(shown);
  EXPECT_NE(find("card:Wayland"), nullptr);
}

// The button is disabled from the click until a second has passed, then comes back with the
// opposite action.
TEST_F(SettingTabsTest, TheServiceButtonStopsTheServiceAndWaitsASecond) {
  ASSERT_NE(open(Key::general, {{"system", {{"installed", false}}}}), nullptr);
  auto* b = find<QPushButton>("ServiceButton");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text(), ctx->translator().translate("Stop"));
  b->click();
  // Checked before any pumping: the button has to be off at once, or a second click could slip in
  // before the service has stopped.
  EXPECT_FALSE(b->isEnabled());
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "stop-service") == "Y"; }));
  clock().advance(1000);
  ASSERT_TRUE(pumpUntil([&] {
    // Looked up on each attempt, because the button may be replaced while the test waits.
    auto* now = find<QPushButton>("ServiceButton");
    return now && now->isEnabled() && now->text() == ctx->translator().translate("Start");
  }));
}

// Options fixed by the configuration must show the fixed value and refuse changes. One scenario
// fixes options of the General and the Display tab, and the test moves from one to the other
// through the page's own entry.
TEST_F(SettingTabsTest, FixedOptionsDisableTheirControlsOnBothTabs) {
  ASSERT_NE(open(Key::general, {{"custom_config",
                                 {{"override-settings",
                                   {{"theme", "dark"},
                                    {"lang", "de"},
                                    {"video-save-directory", "/tmp"},
                                    {"scroll_style", "scrolledge"},
                                    {"edge-scroll-edge-thickness", "60"},
                                    {"image_quality", "custom"},
                                    {"view_style", "adaptive"}}}}}}),
            nullptr);
  waitFor("Language");
  EXPECT_FALSE(find<ComboBox>("Language")->isEnabled());
  EXPECT_EQ(find<ComboBox>("Language")->currentText(), "Deutsch");
  for (const char* v : {"radio:light", "radio:dark", "radio:system"}) EXPECT_FALSE(find<SettingRadio>(v)->radio()->isEnabled());
  EXPECT_TRUE(find<SettingRadio>("radio:dark")->radio()->isChecked());
  EXPECT_FALSE(find<QPushButton>("ChangeDirectory")->isEnabled());
  QTest::mouseClick(page->entry(Key::display), Qt::LeftButton);
  pump();
  for (const char* v : {"radio:original", "radio:adaptive", "radio:scrollauto", "radio:scrolledge", "radio:custom"})
    EXPECT_FALSE(find<SettingRadio>(v)->radio()->isEnabled()) << v;
  EXPECT_TRUE(find<SettingRadio>("radio:adaptive")->radio()->isChecked());
  auto* edge = find<EdgeThicknessControl>("EdgeThicknessControl");
  ASSERT_NE(edge, nullptr);
  EXPECT_FALSE(edge->slider()->isEnabled());
  EXPECT_EQ(edge->text()->text(), "60px");
  // report() is called directly, which gets past the disabled slider and checks that the handler
  // behind it refuses to write as well.
  const int writes = count("main_set_user_default_option");
  edge->report(80);
  pump();
  EXPECT_EQ(count("main_set_user_default_option"), writes) << "a fixed thickness is never written";
}

// Both actions end in a rebuild of the tab, so the content is watched anew before each. The theme
// has to reach the window itself, not just the radio.
TEST_F(SettingTabsTest, ThemeChoiceIsStoredAndTheRecordingFolderComesFromThePicker) {
  const QString picked = QDir::tempPath();
  // A marker that tells a picker that was never called from one that was called with an empty
  // start folder.
  QString startedIn = "unset";
  setSettingsFolderPicker([&](InstanceContext&, QString start) -> QCoro::Task<std::optional<QString>> {
    startedIn = start;
    co_return picked;
  });
  ASSERT_NE(open(Key::general), nullptr);
  QPointer<QWidget> content = tab(Key::general)->content();
  find<SettingRadio>("radio:dark")->tap();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  pump();
  EXPECT_EQ(tomlOption("_local", "theme"), "dark");
  EXPECT_TRUE(find<SettingRadio>("radio:dark")->radio()->isChecked());
  EXPECT_TRUE(windowIsDark(window));
  content = tab(Key::general)->content();
  find<QPushButton>("ChangeDirectory")->click();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  EXPECT_EQ(tomlOption("_local", "video-save-directory"), picked.toStdString());
  EXPECT_TRUE(startedIn.isEmpty()) << "the stand-in's folder does not exist: the picker starts anywhere";
}

// Switching codecs off needs no new probe, switching them on does. The scenario offers only video
// memory support, and the box is there all the same.
TEST_F(SettingTabsTest, TurningHardwareCodecsOnAsksTheCoreToProbeAgain) {
  ASSERT_NE(open(Key::general, {{"system", {{"vram", true}}}}), nullptr);
  OptionCheckBox* hw = box("enable-hwcodec");
  ASSERT_NE(hw, nullptr);
  EXPECT_TRUE(hw->box()->isChecked());
  hw->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "enable-hwcodec") == "N"; }));
  // Leaves time for an unwanted probe to show up before the count is checked.
  pump();
  EXPECT_EQ(count("main_check_hwcodec"), 0);
  hw->tap();
  ASSERT_TRUE(pumpUntil([] { return count("main_check_hwcodec") == 1; }));
}

// ---- Display ----

TEST_F(SettingTabsTest, RadioCardsWriteTheirValueAndTheEdgeSliderFollowsScrollEdge) {
  // Goes through the radio cards of the Display tab. Each tap stores a default and builds the tab
  // again, and some choices bring up further controls: scrolling at the edge shows the thickness
  // slider, custom quality shows its own sliders.
  ASSERT_NE(open(Key::display), nullptr);
  shots("settings-display");
  // Looks the radio up on each call, because the one just tapped is gone after the rebuild.
  auto radio = [&](const char* value) { return find<SettingRadio>(QString("radio:") + value); };
  ASSERT_NE(radio("adaptive"), nullptr);
  QPointer<QWidget> content = tab(Key::display)->content();
  radio("adaptive")->tap();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  pump();
  EXPECT_EQ(tomlOption("_default", "view_style"), "adaptive");
  EXPECT_TRUE(radio("adaptive")->radio()->isChecked());
  EXPECT_EQ(find("EdgeThicknessControl"), nullptr);
  content = tab(Key::display)->content();
  radio("scrolledge")->tap();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  pump();
  EXPECT_EQ(tomlOption("_default", "scroll_style"), "scrolledge");
  auto* edge = find<EdgeThicknessControl>("EdgeThicknessControl");
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->slider()->value(), 100);
  EXPECT_EQ(edge->text()->text(), "100px");
  content = tab(Key::display)->content();
  // The slider reports fractions, but the option holds whole pixels: 42.5 is stored as "43", and
  // the rebuilt slider reads that value back.
  edge->report(42.5);
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  pump();
  EXPECT_EQ(tomlOption("_default", "edge-scroll-edge-thickness"), "43");
  EXPECT_EQ(find<EdgeThicknessControl>("EdgeThicknessControl")->slider()->value(), 43);
  // "Custom" quality shows the sliders.
  EXPECT_EQ(find("CustomImageQuality"), nullptr);
  content = tab(Key::display)->content();
  radio("custom")->tap();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  pump();
  EXPECT_NE(find("CustomImageQuality"), nullptr);
  shots("settings-display-custom");
}

// Decoding of h264 adds a fifth row to the four that are there without it. The fixed vp9 has to be
// the one checked row, with all five disabled.
TEST_F(SettingTabsTest, AFixedCodecShowsItsValueWithEveryRowDisabled) {
  ASSERT_NE(open(Key::display, {{"custom_config", {{"override-settings", {{"codec-preference", "vp9"}}}}},
                                {"system", {{"hwdecodings", {{"h264", true}}}}}}),
            nullptr);
  QWidget* card = find("card:codec-preference");
  ASSERT_NE(card, nullptr);
  auto rows = card->findChildren<SettingRadio*>();
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows.back()->objectName(), "radio:h264");
  for (SettingRadio* r : rows) {
    EXPECT_FALSE(r->radio()->isEnabled());
    EXPECT_EQ(r->radio()->isChecked(), r->objectName() == "radio:vp9");
  }
}

// The first answer is broken JSON; the second is well formed, but its pair holds numbers instead
// of texts. Either way the tab logs the problem and carries on without the data.
TEST_F(SettingTabsTest, BadCodecAndPrivacyListsAreLoggedAndDegrade) {
  ASSERT_NE(open(Key::display, {{"calls",
                                 {{"main_supported_hwdecodings", {{"value", "{h264"}}},
                                  {"main_supported_privacy_mode_impls", {{"value", "[[1, 2]]"}}}}}}),
            nullptr);
  // Starts after the tab has opened, so each message is expected exactly once, from the single
  // rebuild below.
  DebugLog::Capture capture(ctx->log());
  tab(Key::display)->rebuild();
  EXPECT_EQ(capture.matching("failed to parse supported hwdecodings, err=").size(), 1u);
  EXPECT_EQ(capture.matching("failed to parse supported privacy mode impls, err=").size(), 1u);
  // The codec card keeps its four basic choices, while the privacy card, which has nothing to
  // offer without a list, is left out.
  EXPECT_EQ(find("card:codec-preference")->findChildren<SettingRadio*>().size(), 4);
  EXPECT_EQ(find("card:privacy-mode-impl-key"), nullptr);
}

// A choice between implementations makes sense from two upwards, so a single one shows no card.
// The choice goes to the main options, unlike the other cards of this tab.
TEST_F(SettingTabsTest, ThePrivacyCardNeedsTwoImplementationsAndWritesTheMainOption) {
  ASSERT_NE(open(Key::display, {{"system", {{"privacy_mode_impls", json::array({{"one", "One"}})}}}}), nullptr);
  EXPECT_EQ(find("card:privacy-mode-impl-key"), nullptr);
  standin::scenario({{"system", {{"privacy_mode_impls", json::array({{"one", "One"}, {"two", "Two"}})}}}});
  tab(Key::display)->rebuild();
  QWidget* card = find("card:privacy-mode-impl-key");
  ASSERT_NE(card, nullptr);
  // The default is asked of the core and the other name derived from it, so the test holds
  // whichever of the two is the default.
  const QString def = QString::fromStdString(ctx->bind().mainDefaultPrivacyModeImpl());
  auto* first = find<SettingRadio>("radio:" + def);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->radio()->isChecked());
  EXPECT_TRUE(tomlOption("2", "privacy-mode-impl-key").is_null()) << "the default is not written";
  const QString other = def == "one" ? "two" : "one";
  QPointer<QWidget> content = tab(Key::display)->content();
  find<SettingRadio>("radio:" + other)->tap();
  ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
  EXPECT_EQ(tomlOption("2", "privacy-mode-impl-key"), other.toStdString());
}

// Turning an option off normally clears it, as with view_only. File copy and paste and the
// terminal clipboard store N instead, and the latter lives in the local options and not among the
// session defaults.
TEST_F(SettingTabsTest, OtherDefaultsWriteYAndTheEmptyTextExceptFileCopyPaste) {
  ASSERT_NE(open(Key::display), nullptr);
  auto* card = find("card:other-default-options");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChildren<OptionCheckBox*>().size(), 20);
  // Unset shows off whatever the prefix.
  EXPECT_FALSE(box("enable-file-copy-paste")->box()->isChecked());
  // Tapped on and off again, because the difference shows in the second write: N here, no value
  // for view_only below.
  tapAndRebuilt(box("enable-file-copy-paste"));
  EXPECT_EQ(tomlOption("_default", "enable-file-copy-paste"), "Y");
  tapAndRebuilt(box("enable-file-copy-paste"));
  EXPECT_EQ(tomlOption("_default", "enable-file-copy-paste"), "N");
  tapAndRebuilt(box("view_only"));
  EXPECT_EQ(tomlOption("_default", "view_only"), "Y");
  tapAndRebuilt(box("view_only"));
  EXPECT_TRUE(tomlOption("_default", "view_only").is_null());
  tapAndRebuilt(box(kTerminalClipboardWriteKey));
  EXPECT_EQ(tomlOption("_local", kTerminalClipboardWriteKey), "Y");
  tapAndRebuilt(box(kTerminalClipboardWriteKey));
  EXPECT_EQ(tomlOption("_local", kTerminalClipboardWriteKey), "N");
}

// On a custom client view_only stores N when it is turned off, where an ordinary build clears it.
// With the settings disabled, the terminal clipboard row becomes read-only although the session
// defaults can still be changed.
TEST_F(SettingTabsTest, OnACustomClientOtherDefaultsWriteNAndReadOnlyRowsTakeNoTaps) {
  ASSERT_NE(open(Key::display, {{"build", {{"custom_client", true}, {"disable_settings", true}}}}), nullptr);
  tapAndRebuilt(box("view_only"));
  tapAndRebuilt(box("view_only"));
  EXPECT_EQ(tomlOption("_default", "view_only"), "N");
  OptionCheckBox* clip = box(kTerminalClipboardWriteKey);
  EXPECT_FALSE(clip->active());
  EXPECT_TRUE(clip->label()->property("settingEnabled").toBool()) << "the label keeps its colour";
  const int writes = count("main_set_local_option");
  clip->tap();
  // Gives a write from the inactive row time to appear before the counts are compared.
  pump();
  EXPECT_EQ(count("main_set_local_option"), writes);
}

// Texts that are no numbers must be shown as the defaults without being replaced in the store;
// merely opening the tab is no reason to write.
TEST_F(SettingTabsTest, UnreadableStoredNumbersShowTheDefaultsAndWriteNothing) {
  ASSERT_NE(open(Key::display), nullptr);
  // Three of the values are unreadable. The scroll style and the image quality are valid and are
  // set so that the thickness and quality controls appear at all.
  for (auto [k, v] : {std::pair{"trackpad-speed", "abc"}, std::pair{"edge-scroll-edge-thickness", "x1"},
                      std::pair{"scroll_style", "scrolledge"}, std::pair{"custom_image_quality", "q"},
                      std::pair{"image_quality", "custom"}})
    run([&]() -> QCoro::Task<> {
      auto w = ctx->bind().mainSetUserDefaultOption(k, v);
      co_await w;
    }());
  // Taken after the five writes of the setup, so that any later one comes from the tab.
  const int writes = count("main_set_user_default_option");
  tab(Key::display)->rebuild();
  EXPECT_EQ(find<TrackpadSpeedWidget>("TrackpadSpeed")->slider()->value(), 100);
  EXPECT_EQ(find<TrackpadSpeedWidget>("TrackpadSpeed")->field()->text(), "100");
  EXPECT_EQ(find<EdgeThicknessControl>("EdgeThicknessControl")->slider()->value(), 100);
  EXPECT_EQ(find<CustomImageQualityWidget>("CustomImageQuality")->quality(), 50);
  // Runs the virtual clock well past the rebuild, so that a control which saves its value with a
  // delay would be caught too.
  clock().advance(3000);
  pump();
  EXPECT_EQ(count("main_set_user_default_option"), writes);
}

}  // namespace
}  // namespace korvane::testing
