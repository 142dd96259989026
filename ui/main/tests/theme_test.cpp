// Themes, the theme preference, the native frame colour and the rebuild of windows.
#include <QLabel>
#include <QVBoxLayout>

#include "main/refresh_wrapper.hpp"
#include "main/theme.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "shell_fixture.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

// Each row names one colour field by a pointer to member, so the same row reads that field from
// the light set, the dark set and the mix of both. Values are written 0xAARRGGBB as rgba() gives
// them, so alpha is compared too: border3 in the light set, 0x42000000, is black with alpha 66.
TEST(ColorSets, FieldsOfBothThemes) {
  using C = ColorThemeExtension;
  struct Row {
    QColor C::*field;
    quint32 light, dark;
  };
  const Row rows[] = {
      {&C::border, 0xFFCCCCCC, 0xFF555555},        {&C::border2, 0xFFBBBBBB, 0xFFE5E5E5},
      {&C::border3, 0x42000000, 0x3DFFFFFF},       {&C::highlight, 0xFFE5E5E5, 0xFF3F3F3F},
      {&C::dragIndicator, 0xFF424242, 0xFF9E9E9E}, {&C::shadow, 0xFF000000, 0xFF9E9E9E},
      {&C::errorBannerBg, 0xFFFDEEEB, 0xFF470F2D}, {&C::me, 0xFF4CAF50, 0xFF69F0AE},
      {&C::toastBg, 0x99000000, 0x99FFFFFF},       {&C::toastText, 0xFFFFFFFF, 0xFF000000},
      {&C::divider, 0x61000000, 0x62FFFFFF},
  };
  for (const Row& r : rows) {
    EXPECT_EQ((C::light().*r.field).rgba(), r.light);
    EXPECT_EQ((C::dark().*r.field).rgba(), r.dark);
  }
  // Halfway, every field is the mid-point of its own two values.
  C mid = C::light().lerp(C::dark(), 0.5);
  for (const Row& r : rows) {
    // fromRgba keeps the alpha byte, where the QColor constructor taking a QRgb would drop it and
    // break the alpha check for border3, toastBg and divider.
    QColor a = QColor::fromRgba(r.light), b = QColor::fromRgba(r.dark), m = mid.*r.field;
    // Integer division sets the rounding the mix must keep: red of border is (204 + 85) / 2 = 144,
    // from 144.5, and alpha of divider is (97 + 98) / 2 = 97. A lerp that rounds halves up fails
    // here.
    EXPECT_EQ(m.red(), (a.red() + b.red()) / 2);
    EXPECT_EQ(m.green(), (a.green() + b.green()) / 2);
    EXPECT_EQ(m.blue(), (a.blue() + b.blue()) / 2);
    EXPECT_EQ(m.alpha(), (a.alpha() + b.alpha()) / 2);
  }
  EXPECT_EQ(C::light().lerp(C::dark(), 0), C::light());
  EXPECT_EQ(C::light().lerp(C::dark(), 1), C::dark());
}

// Only the lerpWith of the dark set runs; the one in Other just completes the type, so its null
// cannot be the source of a result. Faced with a kind it cannot mix with, the receiver must give
// back its own colours and not null.
TEST(ColorSets, InterpolationWithAnotherKindKeepsTheCurrentSet) {
  struct Other : ThemeExtension {
    std::unique_ptr<ThemeExtension> lerpWith(const ThemeExtension*, double) const override { return nullptr; }
  } other;
  auto r = ColorThemeExtension::dark().lerpWith(&other, 0.5);
  ASSERT_NE(dynamic_cast<ColorThemeExtension*>(r.get()), nullptr);
  EXPECT_EQ(*dynamic_cast<ColorThemeExtension*>(r.get()), ColorThemeExtension::dark());
}

// The label never gets a theme of its own: applyTheme is called on the window, and MyTheme::color
// finds the set starting from the child. The second applyTheme must replace the first both in this
// lookup and in the window's palette.
TEST(ColorSets, ViewsFindTheColoursOfTheirWindow) {
  app();
  QWidget window;
  auto* label = new QLabel(&window);
  applyTheme(&window, true);
  EXPECT_EQ(MyTheme::color(label), ColorThemeExtension::dark());
  EXPECT_EQ(window.palette().color(QPalette::Window).rgba(), 0xFF18191Eu);
  applyTheme(&window, false);
  EXPECT_EQ(MyTheme::color(label), ColorThemeExtension::light());
  EXPECT_EQ(window.palette().color(QPalette::Window).rgba(), 0xFFFFFFFFu);
}

class ThemeTest : public ShellTest {
 protected:
  void setTheme(const char* value) {
    standin::scenario({{"calls", {{"main_get_local_option", {{"value", value}}}}}});
  }
};

TEST_F(ThemeTest, PreferenceFromTheOption) {
  InstanceContext& ctx = started({});
  // Matching is exact: "Dark" with a capital and " light" with a leading space are not recognised
  // and count as system, not as an error.
  const std::pair<const char*, ThemeMode> rows[] = {
      {"light", ThemeMode::light}, {"dark", ThemeMode::dark},     {"system", ThemeMode::system},
      {"", ThemeMode::system},     {"Dark", ThemeMode::system},   {" light", ThemeMode::system}};
  for (auto [value, mode] : rows) {
    setTheme(value);
    EXPECT_EQ(MyTheme::getThemeModePreference(ctx), mode) << value;
  }
  setTheme("system");
  // With "system" stored, currentThemeMode takes its answer from platformDark, so the flag is
  // tried both ways. It is still false when "dark" is stored below, which shows that an explicit
  // choice wins over the platform.
  platformDark = true;
  EXPECT_EQ(MyTheme::currentThemeMode(ctx), ThemeMode::dark);
  platformDark = false;
  EXPECT_EQ(MyTheme::currentThemeMode(ctx), ThemeMode::light);
  setTheme("dark");
  EXPECT_EQ(MyTheme::currentThemeMode(ctx), ThemeMode::dark);
}

struct StoreCase {
  // The label becomes the last part of the test's name, so it must be unique in the suite and hold
  // only letters, digits and underscores.
  const char* label;
  bool customClient;
  ThemeMode mode;
  const char* stored;
  const char* told;
  const char* hostTheme;  // "" when nothing is sent to the host
};

class MainWindowStores : public ThemeTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(MainWindowStores, ThePreferenceTellsTheCoreAndColoursTheFrame) {
  const auto& c = GetParam();
  standin::scenario({{"calls", {{"is_custom_client", {{"value", c.customClient}}}}}});
  InstanceContext& ctx = started({});
  // Starting an instance can itself send setWindowTheme, so the record is emptied to leave only
  // what changeDarkMode sends.
  host->calls.clear();
  run(MyTheme::changeDarkMode(ctx, c.mode));
  pump();
  auto set = lastCall("main_set_local_option");
  EXPECT_EQ(set["args"], json({{"key", "theme"}, {"value", c.stored}}));
  EXPECT_EQ(lastCall("main_change_theme")["args"]["dark"], c.told);
  auto sent = host->named("setWindowTheme");
  if (*c.hostTheme) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, json({{"themeName", c.hostTheme}}));
  } else {
    EXPECT_TRUE(sent.empty());
  }
  // A system row expects a light window here, since its mode is not dark; that holds only while
  // platformDark is false.
  EXPECT_EQ(windowIsDark(hub->window(0)), c.mode == ThemeMode::dark);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, MainWindowStores,
    ::testing::Values(StoreCase{"system_ordinary", false, ThemeMode::system, "", "system", ""},
                      StoreCase{"system_custom", true, ThemeMode::system, "system", "system", ""},
                      StoreCase{"light", false, ThemeMode::light, "light", "light", "light"},
                      StoreCase{"dark_custom", true, ThemeMode::dark, "dark", "dark", "dark"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ThemeTest, ThemeEventsInASessionWindowFollowWithoutStoring) {
  InstanceContext& ctx = started({"multi_window", "1", R"({"type":2,"id":"p"})"}, 1);
  NativeWindow* w = hub->window(1);
  // Each event is judged against the state the one before it left. The window is dark when the
  // event without a value and the one with a boolean arrive, so reading either as light would
  // show. It is light when "x" arrives, so turning dark shows that an unknown text selects system
  // and follows platformDark.
  auto event = [&](const char* text) { run(ctx.platformFFI().handleGlobalItem(text)); };
  event(R"({"name":"theme","dark":"dark"})");
  EXPECT_TRUE(windowIsDark(w));
  event(R"({"name":"theme"})");
  EXPECT_TRUE(windowIsDark(w));
  event(R"({"name":"theme","dark":true})");
  EXPECT_TRUE(windowIsDark(w));
  event(R"({"name":"theme","dark":"light"})");
  EXPECT_FALSE(windowIsDark(w));
  platformDark = true;
  event(R"({"name":"theme","dark":"x"})");
  EXPECT_TRUE(windowIsDark(w));
  EXPECT_EQ(shellOf(ctx).themeMode, ThemeMode::system);
  run(MyTheme::changeDarkMode(ctx, ThemeMode::light));
  EXPECT_TRUE(lastCall("main_set_local_option").is_null());
  EXPECT_TRUE(lastCall("main_change_theme").is_null());
}

TEST_F(ThemeTest, StartingInstancesSendTheFrameThemeOnlyWhenNotFollowingTheSystem) {
  setTheme("dark");
  started({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  ASSERT_TRUE(pumpUntil([&] { return !host->named("setWindowTheme").empty(); }));
  EXPECT_EQ(host->named("setWindowTheme")[0].args, json({{"themeName", "dark"}}));
  EXPECT_TRUE(windowIsDark(hub->window(1)));
  host->calls.clear();
  setTheme("system");
  started({"multi_window", "2", R"({"type":1,"id":"q"})"}, 2);
  // There is no event to wait for when nothing should happen, so the loop turns for a while to let
  // a late setWindowTheme arrive before the check.
  pump(50);
  EXPECT_TRUE(host->named("setWindowTheme").empty());
}

TEST_F(ThemeTest, ReloadAllWindowsRebuildsThisWindowAndTellsEverySubWindow) {
  InstanceContext& main = started({});
  started({"multi_window", "1", R"({"type":1,"id":"a"})"}, 1);
  started({"multi_window", "2", R"({"type":2,"id":"b"})"}, 2);
  klog::ScopedCapture capture;
  run(reloadAllWindows(main));
  // Sub-windows learn of the reload by message and rebuild later, so the test waits for window 2
  // before it counts the banners of the others.
  ASSERT_TRUE(pumpUntil([&] { return capture.matching("=====Global State Rebuild (win-2)=====").size() == 1; }));
  EXPECT_EQ(capture.matching("=====Global State Rebuild (win-main)=====").size(), 1u);
  EXPECT_EQ(capture.matching("=====Global State Rebuild (win-1)=====").size(), 1u);
  EXPECT_EQ(shellOf(main).wrapper->rebuildCount(), 1);
}

TEST_F(ThemeTest, ALanguageEventInASessionWindowReloadsAllWindows) {
  InstanceContext& s = started({"multi_window", "1", R"({"type":1,"id":"a"})"}, 1);
  klog::ScopedCapture capture;
  run(s.platformFFI().handleGlobalItem(R"({"name":"language"})"));
  // This window, then (through the "rebuild" it sends itself as a sub-window) again.
  ASSERT_TRUE(pumpUntil([&] { return capture.matching("(win-1)=====").size() == 2; }));
}

TEST_F(ThemeTest, WithoutContentTheWindowSaysSoAndStillTellsTheOthers) {
  started({"multi_window", "1", R"({"type":1,"id":"a"})"}, 1);
  InstanceContext& bare = start({"multi_window", "x"});
  klog::ScopedCapture capture;
  // Rebuilding this window fails with a log line, yet the message to the others must still go out.
  run(reloadAllWindows(bare));
  EXPECT_EQ(capture.matching("reload current window failed, global BuildContext does not exist").size(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return capture.matching("(win-1)=====").size() == 1; }));
}

TEST(RefreshWrapperTest, RebuildReachesEveryViewAndPrintsTheBanner) {
  app();
  struct Counting : QLabel {
    int rebuilds = 0;
    bool event(QEvent* e) override {
      if (e->type() == RebuildEvent::eventType()) ++rebuilds;
      return QLabel::event(e);
    }
  };
  std::vector<QString> printed;
  int themeSent = 0;
  Counting* deep = nullptr;
  RefreshWrapper::Hooks hooks{[&](const QString& s, SourceLocation) { printed.push_back(s); }, [&] { ++themeSent; }};
  for (std::optional<int> id : {std::optional<int>(), std::optional<int>(7)}) {
    printed.clear();
    RefreshWrapper w(
        [&](RefreshWrapper*) {
          auto* root = new QWidget;
          auto* mid = new QWidget(root);
          // addWidget makes deep a child of mid, two levels below root, so a rebuild that reached
          // only direct children would leave its count at 0.
          deep = new Counting;
          (new QVBoxLayout(mid))->addWidget(deep);
          return root;
        },
        id, hooks);
    // This widget is below no wrapper, so its lookup gives null and prints one line, the first of
    // the two expected. The lookup from deep succeeds and prints nothing. Without a parent, the
    // widget has to be deleted by hand.
    QWidget* outside = new QWidget;
    EXPECT_EQ(RefreshWrapper::of(deep, hooks.print), &w);
    EXPECT_EQ(RefreshWrapper::of(outside, hooks.print), nullptr);
    delete outside;
    w.rebuild();
    EXPECT_EQ(deep->rebuilds, 1);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "RefreshWrapperState not exists in this context, perhaps RefreshWrapper is not exists?");
    EXPECT_EQ(printed[1], id ? "=====Global State Rebuild (win-7)=====" : "=====Global State Rebuild (win-main)=====");
  }
  EXPECT_EQ(themeSent, 2);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST_F(ThemeTest, BrightnessChangesMatterOnlyWhileFollowingTheSystem) {
  setTheme("");
  InstanceContext& ctx = started({});
  host->calls.clear();
  platformDark = true;
  onPlatformBrightnessChanged(ctx);
  pump();
  EXPECT_TRUE(windowIsDark(hub->window(0)));
  EXPECT_EQ(lastCall("main_change_theme")["args"]["dark"], "dark");
  EXPECT_TRUE(host->named("setWindowTheme").empty());
  platformDark = false;
  onPlatformBrightnessChanged(ctx);
  pump();
  EXPECT_FALSE(windowIsDark(hub->window(0)));
  EXPECT_EQ(lastCall("main_change_theme")["args"]["dark"], "light");

  // lastCall must give null at the end, so the main_change_theme calls recorded above have to be
  // gone first. With "light" chosen, a dark platform must change neither the window nor what the
  // core was told.
  standin::reset();
  setTheme("light");
  platformDark = true;
  onPlatformBrightnessChanged(ctx);
  pump();
  EXPECT_FALSE(windowIsDark(hub->window(0)));
  EXPECT_TRUE(lastCall("main_change_theme").is_null());
}

}  // namespace
}  // namespace korvane::testing
