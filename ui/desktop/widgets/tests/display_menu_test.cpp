// The display menu over a session of the stand-in core: its sections in order, the view
// camera's subset, where the privacy entries go, and the sections joining the open menu.
#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include <QWidgetAction>

#include "common/widgets/custom_scale_base.hpp"
#include "desktop/widgets/cross_fade_switcher.hpp"
#include "desktop/widgets/display_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;

// Each case runs twice, once per theme. A test opens a session of one connection type with fixed
// peer data, then adjusts view style, permissions or privacy state, and only then builds the menu,
// because the menu is composed from what the session holds. Entries arrive asynchronously, so the
// tests wait for a late section and then read the popup's visible actions as a flat list of
// strings. That list can be compared whole, which catches a missing, extra or misplaced section.
class DisplayMenuTest : public ContextTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    window = std::make_unique<QWidget>();
    window->resize(500, 400);
    applyTheme(window.get(), GetParam());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // An open popup is closed first. The menu goes before the window and the session because it was
  // built over *ffi, and pump() runs the events left by that destruction while the session still
  // exists.
  void TearDown() override {
    if (auto* p = QApplication::activePopupWidget()) p->close();
    menu.reset();
    window.reset();
    pump();
    ffi.reset();
    ContextTest::TearDown();
  }
  // Registers a session under a fresh id, then fills in by hand the peer data that a connection
  // would deliver. It has to run before build(), which dereferences ffi.
  void open(ConnType kind) {
    sid = QUuid::createUuid();
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1");
    ffi->parent()->connType = kind;
    auto& pi = ffi->ffiModel().pi;
    pi.isSet = true;
    pi.platform = "Windows";
    pi.version = "1.4.8";
    Display d;
    d.width = 1920;
    d.height = 1080;
    d.originalWidth = 0;
    d.originalHeight = 0;
    pi.displays = {d};
    pi.features.privacyMode = true;
    pi.platformAdditions = {{"idd_impl", "korvane_idd"}, {"is_installed", true}};
    // The privacy test later looks up PrivacyModeState for the same peer in this registry and
    // dereferences the result, so the states have to exist by then.
    initSharedStates(ctx->registry(), "peer1");
    QCoro::waitFor(ffi->ffiModel().updateCurDisplay(sid));
    standin::scenario({{"session", {{"alternative_codecs", {{"h264", true}}}}}});
  }
  // An ASSERT in here ends build() alone and not the test that called it, so after a timeout the
  // caller's own checks still run on whatever the menu holds.
  void build() {
    menu = std::make_unique<DisplayMenu>(*ctx, "peer1", *ffi, [](bool) {}, DisplayMenuSources{}, ScreenAdjustorServices{});
    button = menu->makeButton(window.get());
    button->openMenu();
    // Every section's answers are in once the display toggles (the last future) are.
    ASSERT_TRUE(pumpUntil([&] { return contains(entries(), "Show quality monitor"); }));
    pump();
  }
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // The visible entries: texts, "--" for dividers, "[name]" for entries without text.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (QAction* a : button->buttonMenu()->actions()) {
      // Hidden actions are left out, so the list matches what a user sees. Separators are tested
      // before the text, as they would otherwise appear as entries without a name.
      if (!a->isVisible()) continue;
      if (a->isSeparator()) out.push_back("--");
      else if (!a->text().isEmpty()) out.push_back(a->text().toStdString());
      else out.push_back("[" + a->objectName().toStdString() + "]");
    }
    return out;
  }
  bridge::KorvaneImpl& b() { return ctx->bind(); }
  QString theme() const { return GetParam() ? "dark" : "light"; }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::unique_ptr<FFI> ffi;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<DisplayMenu> menu;
  IconSubmenuButton* button = nullptr;
};

TEST_P(DisplayMenuTest, SectionsInOrderForARemoteDesktop) {
  open(ConnType::defaultConn);
  await(b().sessionSetViewStyle(sid, "adaptive"));
  // A single pair of key and label, which puts "Privacy mode" straight after the toggles. The next
  // test supplies two pairs and gets a divider and a submenu instead.
  ffi->ffiModel().pi.platformAdditions["supported_privacy_mode_impl"] =
      json::array({json::array({"privacy_mode_impl_mag", "Screen shade"})});
  build();
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "Scale original", "Scale adaptive", "Scale custom", "--", "Image Quality", "Codec",
                           "Resolution", "Virtual display", "--", "Show remote cursor", "Zoom cursor", "--",
                           "Show quality monitor", "Mute", "Disable clipboard", "Lock after session end",
                           "Privacy mode"}));
  EXPECT_EQ(entries().back(), "Privacy mode");  // one implementation: no divider before it
  saveShot(button->buttonMenu(), "display-menu-" + theme());
  // The resolution submenu open.
  QMenu* resolutions = button->buttonMenu()->findChild<QMenu*>("ResolutionsMenu");
  ASSERT_TRUE(resolutions);
  // Popped up directly at the window's corner, without a hover over the parent entry, so that the
  // submenu is exposed before it is grabbed.
  resolutions->popup(window->mapToGlobal(QPoint(0, 0)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(resolutions));
  saveShot(resolutions, "display-menu-resolution-" + theme());
  resolutions->close();
}

TEST_P(DisplayMenuTest, SeveralPrivacyImplementationsGoInASubmenu) {
  open(ConnType::defaultConn);
  await(b().sessionSetViewStyle(sid, "original"));
  ffi->ffiModel().pi.platformAdditions["supported_privacy_mode_impl"] =
      json::array({json::array({"privacy_mode_impl_mag", "Screen shade"}),
                   json::array({"privacy_mode_impl_virtual_display", "Virtual display"})});
  build();
  auto shown = entries();
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap round
  // to a huge number.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "--");
  EXPECT_EQ(shown.back(), "Privacy mode");
  // Original scale: the scroll styles come after the view styles, disabled while the image fits.
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 8),
            (std::vector<std::string>{"Scale original", "Scale adaptive", "Scale custom", "--", "ScrollAuto",
                                      "Scrollbar", "ScrollEdge", "--"}));
  // Searched by visible text among the top-level actions. A plain action of that name has no
  // menu() and leaves this null, so the ASSERT below also proves that the entry is a submenu.
  QMenu* privacy = nullptr;
  for (QAction* a : button->buttonMenu()->actions())
    if (a->menu() && a->text() == "Privacy mode") privacy = a->menu();
  ASSERT_TRUE(privacy);
  privacy->popup(window->mapToGlobal(QPoint(0, 0)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(privacy));
  saveShot(privacy, "display-menu-privacy-" + theme());
  privacy->close();

  // Without the permission and with privacy mode off: no privacy entries.
  ffi->ffiModel().permissions["keyboard"] = false;
  // Rebuilding composes the open menu again from the changed permission. Whether the privacy
  // section was left out then shows in the last entry.
  button->rebuild();
  ASSERT_TRUE(pumpUntil([&] { return contains(entries(), "Show quality monitor"); }));
  EXPECT_NE(entries().back(), "Privacy mode");
  // While it is on, they stay.
  PrivacyModeState.find(ctx->registry(), "peer1")->set("privacy_mode_impl_mag");
  // The keyboard permission is still false here, so the non-empty privacy state is the one thing
  // that differs from the rebuild above and must itself bring the entry back.
  button->rebuild();
  ASSERT_TRUE(pumpUntil([&] { return contains(entries(), "Show quality monitor"); }));
  EXPECT_EQ(entries().back(), "Privacy mode");
}

// Resolution, virtual display, the cursor toggles, mute, clipboard, lock and privacy are missing
// here, although open() supplies the same peer data as for a remote desktop. The connection type
// alone makes the difference.
TEST_P(DisplayMenuTest, ViewCameraShowsItsSubset) {
  open(ConnType::viewCamera);
  await(b().sessionSetViewStyle(sid, "adaptive"));
  build();
  EXPECT_EQ(entries(), (std::vector<std::string>{"Scale original", "Scale adaptive", "Scale custom", "--",
                                                 "Image Quality", "Codec", "--", "Show quality monitor"}));
  saveShot(button->buttonMenu(), "display-menu-view-camera-" + theme());
}

TEST_P(DisplayMenuTest, CustomScaleKeepsTheMenuOpen) {
  open(ConnType::defaultConn);
  await(b().sessionSetViewStyle(sid, "adaptive"));
  build();
  auto* custom = button->buttonMenu()->findChild<QAction*>("ViewStyle:custom");
  ASSERT_TRUE(custom);
  // The action's type carries the behaviour: an RdoMenuEntry leaves the menu open when chosen. The
  // same cast must fail once custom is the current style.
  auto* entry = qobject_cast<RdoMenuEntry*>(custom);
  ASSERT_TRUE(entry) << "switching to custom keeps the menu open";
  entry->choose();
  ASSERT_TRUE(pumpUntil([&] { return button->buttonMenu()->findChild<QAction*>("CustomScaleControls") != nullptr; }));
  EXPECT_TRUE(button->buttonMenu()->isVisible());
  // Already custom: the entry closes the menu like the others.
  EXPECT_FALSE(qobject_cast<RdoMenuEntry*>(button->buttonMenu()->findChild<QAction*>("ViewStyle:custom")));
  // The controls fade in over 220 ms of the window's clock, eased out.
  auto switcher = [&] {
    // Looked up anew on each call, since a reopened menu may hold other widgets. It gives null
    // until the action exists, which the wait after reopening relies on.
    auto* a = qobject_cast<QWidgetAction*>(button->buttonMenu()->findChild<QAction*>("CustomScaleControls"));
    return a ? dynamic_cast<CrossFadeSwitcher*>(a->defaultWidget()) : nullptr;
  };
  CrossFadeSwitcher* fade = switcher();
  ASSERT_TRUE(fade);
  ASSERT_TRUE(fade->switching());
  EXPECT_TRUE(dynamic_cast<CustomScaleControls*>(fade->child()));
  // The virtual clock has not moved since the controls appeared, so the fade still stands at its
  // first frame, with opacity 0.
  EXPECT_NEAR(fade->incomingOpacity(), 0, 1e-9);
  VirtualTimerService& clock = clockOf(*ctx);
  // 110 of 220 ms is half the time. The expected opacity is easeOut(0.5), which lies above the 0.5
  // that a linear fade would give.
  clock.advance(110);
  EXPECT_NEAR(fade->incomingOpacity(), CrossFadeSwitcher::easeOut(0.5), 1e-9);
  saveShot(button->buttonMenu(), "display-menu-custom-scale-fading-" + theme());
  // 110 + 110 completes the 220 ms, which ends the change and leaves the opacity at exactly 1.
  clock.advance(110);
  EXPECT_FALSE(fade->switching());
  EXPECT_EQ(fade->incomingOpacity(), 1.0);
  // Opened again while custom: the controls are there at once.
  button->buttonMenu()->close();
  pump();
  button->openMenu();
  ASSERT_TRUE(pumpUntil([&] { return switcher() != nullptr; }));
  // The clock was not advanced after reopening, so a false here means that no fade was started,
  // not that one has already run out.
  EXPECT_FALSE(switcher()->switching());
  EXPECT_TRUE(dynamic_cast<CustomScaleControls*>(switcher()->child()));
}

INSTANTIATE_TEST_SUITE_P(Themes, DisplayMenuTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

}  // namespace
}  // namespace korvane::testing
