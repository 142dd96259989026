// The settings page in a real main window over the stand-in core: which tabs a build shows,
// switch2page, lazily made tab views, the two protections while a remote user may control
// the machine, and the lock bar's unlock rule.
#include <QEnterEvent>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "dialog_fixture.hpp"
#include "shell_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"
#include "models/state_model.hpp"

namespace korvane::testing {
namespace {

using Key = SettingsTabKey;

// A real main window; its own tab controller is the registered one.
class SettingPageTest : public ShellTest {
 protected:
  // The instance starts here, before the test body runs. A scenario set in a test therefore
  // reaches a running instance, unlike in tests that script the core first. The window must be
  // active, or focus and pointer checks would be unreliable.
  void SetUp() override {
    ShellTest::SetUp();
    ctx = &started({});
    window = hub->window(0);
    window->resize(1000, 700);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  // Gives null while no settings tab is open, which the tests also use as proof that a tab was not
  // opened or is gone.
  DesktopSettingPage* page() { return window->findChild<DesktopSettingPage*>(); }
  // Opens the page at `key` as the home page does and waits for it.
  DesktopSettingPage* openAt(Key key) {
    // Goes through the same static entry point whether the tab is open or closed. The 100 ms let
    // timers started by the opening fire, and the second resize restores the size in case the
    // opening changed it. Returns null if no page was opened.
    DesktopSettingPage::switch2page(*ctx, key);
    pump();
    clock().advance(100);
    pump();
    window->resize(1000, 700);
    pump();
    return page();
  }
  // Worked out anew on each call, so it follows a scenario that was set after the start.
  std::vector<Key> shownTabs() { return settingsTabKeys(*ctx); }
  DesktopTabController& mainTabs() { return *ctx->registry().find<DesktopTabController>(); }
  void useMainTabs() {}
  VirtualTimerService& clock() { return clockOf(*ctx); }
  // Clicks whatever lies on top at the centre of `w`, as the pointer would.
  void click(QWidget* w) {
    // Finds the topmost child at that point and clicks there, so a layer lying over `w` takes the
    // click. Sending the event to `w` directly would bypass the layer and prove nothing. `w` must
    // lie inside the window.
    const QPoint at = w->mapTo(window, w->rect().center());
    QWidget* target = window->childAt(at);
    if (!target) target = window;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, at));
    pump();
  }
  InstanceContext* ctx = nullptr;
  QWidget* window = nullptr;
};

class SettingLockTest : public DialogTest {};

// One build and the exact tab list it must give; the order of the keys counts too.
struct TabCase {
  const char* name;
  json scenario;
  std::vector<Key> keys;
};

class SettingTabsByBuild : public SettingPageTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(SettingTabsByBuild, ShowsTheTabsOfTheBuildInOrder) {
  standin::scenario(GetParam().scenario);
  EXPECT_EQ(shownTabs(), GetParam().keys);
}

// Read against the six tabs of the ordinary build: incoming_only drops display, disable_settings
// drops safety and network, and the hide options drop the tab they name. The second case combines
// several such rules and leaves three tabs.
INSTANTIATE_TEST_SUITE_P(
    Builds, SettingTabsByBuild,
    ::testing::Values(
        TabCase{"ordinary", json::object(),
                {Key::general, Key::safety, Key::network, Key::display, Key::account, Key::about}},
        TabCase{"hiddenGeneralOutgoingNoAccount",
                {{"build", {{"outgoing_only", true}, {"disable_account", true}}},
                 {"custom_config", {{"default-settings", {{"hide-general-settings", "Y"}}}}}},
                {Key::network, Key::display, Key::about}},
        TabCase{"settingsDisabled", {{"build", {{"disable_settings", true}}}},
                {Key::general, Key::display, Key::account, Key::about}},
        TabCase{"incomingOnly", {{"build", {{"incoming_only", true}}}},
                {Key::general, Key::safety, Key::network, Key::account, Key::about}},
        TabCase{"hiddenSecurityAndNetwork",
                {{"custom_config",
                  {{"default-settings", {{"hide-security-settings", "Y"}, {"hide-network-settings", "Y"}}}}}},
                {Key::general, Key::display, Key::account, Key::about}}),
    [](const ::testing::TestParamInfo<TabCase>& p) { return std::string(p.param.name); });

TEST_F(SettingPageTest, OpensOnTheFirstTabWhenTheInitialOneIsHidden) {
  useMainTabs();
  standin::scenario({{"build", {{"outgoing_only", true}, {"disable_account", true}}},
                     {"custom_config", {{"default-settings", {{"hide-general-settings", "Y"}}}}}});
  // Asks for a tab that this build hides, so the page has to fall back to the first one it does
  // show.
  DesktopTabPage::onAddSetting(*ctx, "general");
  pump();
  DesktopSettingPage* p = page();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->selectedTab(), Key::network);
  // Page indexes count the shown tabs only, so network is at 0 here, while in an ordinary build it
  // is at 2.
  EXPECT_EQ(p->pages()->currentIndex(), 0);
  EXPECT_EQ(p->entry(Key::general), nullptr);
  EXPECT_EQ(p->entry(Key::safety), nullptr);
  // A tap on a hidden tab's key leaves the selection alone.
  p->tapEntry(Key::account);
  EXPECT_EQ(p->selectedTab(), Key::network);
  saveShot(window, "settings-tabs-outgoing-only");
}

TEST_F(SettingPageTest, Switch2pageOpensSelectsOrDoesNothing) {
  useMainTabs();
  DesktopTabController& main = mainTabs();
  // Only the home tab is open at first; the counts and the index 1 used below rest on this.
  ASSERT_EQ(main.length(), 1);
  // Closed: the tab opens on Display.
  DesktopSettingPage* p = openAt(Key::display);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(main.length(), 2);
  EXPECT_EQ(p->selectedTab(), Key::display);
  EXPECT_EQ(p->pages()->currentWidget()->objectName(), "slot:display");
  EXPECT_TRUE(ctx->registry().isRegistered<SettingPageController>(kSettingPageControllerTag));
  EXPECT_TRUE(ctx->registry().isRegistered<Rx<SettingsTabKey>>(kSettingPageTabKeyTag));
  // Open behind the home tab: selected again and moved to Account, the same page.
  main.jumpTo(0);
  // Compares the page pointers: an open settings tab is reused, and a second page would also
  // compete for the same registered tags.
  EXPECT_EQ(openAt(Key::account), p);
  EXPECT_EQ(main.value().selected, 1);
  EXPECT_EQ(p->selectedTab(), Key::account);
  EXPECT_EQ(p->pages()->currentWidget()->objectName(), "slot:account");
  // The printer is never listed: nothing happens.
  openAt(Key::printer);
  EXPECT_EQ(p->selectedTab(), Key::account);
  // Closing the tab ends the registrations.
  QPointer<DesktopSettingPage> guard(p);
  main.closeBy("Settings");
  ASSERT_TRUE(pumpUntil([&] { return guard.isNull(); }));
  EXPECT_FALSE(ctx->registry().isRegistered<SettingPageController>(kSettingPageControllerTag));
  EXPECT_FALSE(ctx->registry().isRegistered<Rx<SettingsTabKey>>(kSettingPageTabKeyTag));
}

TEST_F(SettingPageTest, Switch2pageOnAnIncomingOnlyBuildIgnoresDisplay) {
  useMainTabs();
  standin::scenario({{"build", {{"incoming_only", true}}}});
  openAt(Key::display);
  // Neither a page nor an extra tab may appear; the request for a tab the build lacks is dropped
  // before anything is opened.
  EXPECT_EQ(page(), nullptr);
  EXPECT_EQ(mainTabs().length(), 1);
}

TEST_F(SettingPageTest, EntriesSwitchPagesAndOnlySecurityAndNetworkKeepTheirViews) {
  useMainTabs();
  DesktopSettingPage* p = openAt(Key::general);
  ASSERT_NE(p, nullptr);
  // Held in a QPointer, because the check further down is that this view gets destroyed once
  // another tab is shown.
  QPointer<QWidget> general = p->tabView(Key::general);
  ASSERT_FALSE(general.isNull());
  EXPECT_EQ(p->tabView(Key::display), nullptr) << "made when first shown";
  QTest::mouseClick(p->entry(Key::safety), Qt::LeftButton);
  EXPECT_EQ(p->selectedTab(), Key::safety);
  QPointer<QWidget> safety = p->tabView(Key::safety);
  ASSERT_FALSE(safety.isNull());
  QTest::mouseClick(p->entry(Key::display), Qt::LeftButton);
  // Display is on screen now, so the General view has to go. The safety view was left in the same
  // way and must survive.
  EXPECT_TRUE(pumpUntil([&] { return general.isNull(); })) << "General is made anew when shown again";
  QTest::mouseClick(p->entry(Key::general), Qt::LeftButton);
  pump();
  EXPECT_NE(p->tabView(Key::general), nullptr);
  // The same pointer as before, so the view was kept and not rebuilt in the meantime.
  EXPECT_EQ(p->tabView(Key::safety), safety.data()) << "Security keeps its view";
  EXPECT_EQ(p->pages()->currentWidget()->objectName(), "slot:general");
  // The jump of the registered controller selects the entry too.
  ctx->registry().find<SettingPageController>(kSettingPageControllerTag)->jumpToPage(2);
  // Index 2 in the ordinary build: general is 0, safety 1 and network 2.
  EXPECT_EQ(p->selectedTab(), Key::network);
}

class SettingPageBlock : public SettingPageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SettingPageBlock, AVideoConnectionDimsThePageUnlessTheAccessModeIsFull) {
  useMainTabs();
  const bool dark = GetParam();
  run(MyTheme::changeDarkMode(*ctx, dark ? ThemeMode::dark : ThemeMode::light));
  // The closure must live as long as its coroutine, which reads `ctx` through it. It does here,
  // because the temporary lasts until the whole run() expression has finished.
  run([&]() -> QCoro::Task<> {
    auto w = ctx->bind().mainSetOption("access-mode", "view");
    co_await w;
  }());
  DesktopSettingPage* p = openAt(Key::general);
  ASSERT_NE(p, nullptr);
  // The "view" access mode alone does not dim the page; a video connection has to be there as
  // well.
  EXPECT_FALSE(p->dimmed());
  standin::scenario({{"system", {{"connect_status", {{"status_num", 1}, {"video_conn_count", 1}}}}}});
  // One virtual second makes the page ask for the connection state again; without it the new
  // scenario would go unnoticed.
  clock().advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return p->dimmed(); }));
  EXPECT_TRUE(p->dimLayer()->isVisible());
  EXPECT_TRUE(p->isEnabled()) << "inert, not disabled";
  // Inert: a click where the first check box lies reaches nothing below the block.
  auto* box = p->findChild<OptionCheckBox*>();
  if (box) {
    // Keyboard focus is refused too; otherwise the box could still be toggled with the space bar
    // under the dark layer.
    EXPECT_EQ(box->box()->focusPolicy(), Qt::NoFocus);
    const bool before = box->box()->isChecked();
    click(box->box());
    EXPECT_EQ(box->box()->isChecked(), before);
  }
  saveShot(window, dark ? "settings-dimmed-dark" : "settings-dimmed-light");

  run([&]() -> QCoro::Task<> {
    auto w = ctx->bind().mainSetOption("access-mode", "full");
    co_await w;
  }());
  // The scripted connection is still there at this point, so the dark layer goes because of the
  // access mode alone.
  clock().advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return !p->dimmed(); }));
  EXPECT_FALSE(p->dimLayer()->isVisible());
  // With "view" again, the end of the connection makes the page usable.
  run([&]() -> QCoro::Task<> {
    auto w = ctx->bind().mainSetOption("access-mode", "view");
    co_await w;
  }());
  clock().advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return p->dimmed(); }));
  // The opposite way out: the mode stays at "view" and the number of video connections falls to 0.
  standin::scenario({{"system", {{"connect_status", {{"status_num", 1}, {"video_conn_count", 0}}}}}});
  clock().advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return !p->dimmed(); }));
}

INSTANTIATE_TEST_SUITE_P(Themes, SettingPageBlock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

TEST_F(SettingPageTest, PointerEntryBlocksFor120MsAfterRemoteMouseInput) {
  useMainTabs();
  DesktopSettingPage* p = openAt(Key::general);
  ASSERT_NE(p, nullptr);
  auto* remoteBlock = p->findChild<QWidget*>("RemoteBlock");
  ASSERT_NE(remoteBlock, nullptr);
  // Sends the enter event to the block widget itself, so the check starts without moving a real
  // pointer.
  auto enter = [&] {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(remoteBlock, &e);
  };
  // Remote mouse input 30 ms before the test: blocked once the 120 ms are over.
  standin::scenario({{"system", {{"mouse_idle_ms", 30}}}});
  enter();
  // The journal shows that the core was asked; the pump after it delivers the answer. Only then is
  // the clock moved, so that the 120 ms are measured from a known point.
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("main_check_mouse_time").is_null(); }));
  pump();
  clock().advance(119);
  pump();
  // At 119 ms the flag is still clear, and the one further millisecond sets it. The pair of checks
  // pins the delay from both sides.
  EXPECT_FALSE(p->blockFlag().value());
  clock().advance(1);
  ASSERT_TRUE(pumpUntil([&] { return p->blockFlag().value(); }));
  EXPECT_FALSE(p->dimmed()) << "no dark layer for this block";
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(remoteBlock, &leave);
  // Leaving clears the flag at once, without waiting for the clock.
  EXPECT_FALSE(p->blockFlag().value());

  // No remote input: the test clears the flag.
  standin::scenario(json::object());
  // Set by hand, so that the clearing can be seen; a flag that was already false would prove
  // nothing.
  p->blockFlag().set(true);
  // Started without waiting for its end: the check waits on the virtual clock, which this test
  // itself has to advance.
  detach(p->testBlock());
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("main_check_mouse_time").is_null(); }));
  pump();
  clock().advance(120);
  ASSERT_TRUE(pumpUntil([&] { return !p->blockFlag().value(); }));

  // Full access: cleared at once, the core's mouse time is not asked.
  run([&]() -> QCoro::Task<> {
    auto w = ctx->bind().mainSetOption("access-mode", "full");
    co_await w;
  }());
  standin::scenario({{"system", {{"mouse_idle_ms", 10}}}});
  auto mouseChecks = [] {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == "main_check_mouse_time";
    return n;
  };
  // The journal still holds the calls made earlier in this test, so the count is compared with
  // this starting value and not with zero.
  const int checks = mouseChecks();
  p->blockFlag().set(true);
  enter();
  // The clock is not advanced here, so a flag that clears does so without the 120 ms delay.
  ASSERT_TRUE(pumpUntil([&] { return !p->blockFlag().value(); }));
  EXPECT_EQ(mouseChecks(), checks);
}

TEST_F(SettingPageTest, ACanBeBlockedAnswerAfterTheTabClosedIsIgnored) {
  // "hold" keeps the core's answer back until it is released, which lets the test close the page
  // while the question is still open.
  standin::scenario({{"calls", {{"main_get_common", {{"value", "false"}, {"hold", true}}}}},
                     {"system", {{"connect_status", {{"status_num", 1}, {"video_conn_count", 1}}}}}});
  DesktopSettingPage* p = openAt(Key::general);
  ASSERT_NE(p, nullptr);
  clock().advance(1000);
  pump();
  EXPECT_FALSE(p->dimmed()) << "the answer is held";
  QPointer<DesktopSettingPage> guard(p);
  mainTabs().closeBy("Settings");
  ASSERT_TRUE(pumpUntil([&] { return guard.isNull(); }));
  const json released = standin::control({{"op", "release"}, {"call", "main_get_common"}});
  // Makes sure that a question really was pending. Had the page not asked, the rest would pass
  // without testing a late answer.
  EXPECT_GE(released["released"].get<int>(), 1);
  pump(50);
  // After the release, the answer and any timer set by it get time to run. Code that still touched
  // the destroyed page would fail here.
  clock().advance(2000);
  pump(50);
  EXPECT_EQ(window->findChild<DesktopSettingPage*>(), nullptr);
}

// ---- lock bar ----

TEST_F(SettingLockTest, TheLockBarAsksForTheUnlockPinWhenOneIsSet) {
  ASSERT_EQ(ctx->bind().mainSetUnlockPin("2468"), "");
  int unlocked = 0;
  // The callback counts successful unlocks through a reference to the local counter, so the bar
  // must not be used after this test has ended.
  QWidget* bar = settingLockBar(*ctx, true, "Unlock Security Settings", [&] { ++unlocked; });
  ASSERT_NE(bar, nullptr);
  bar->setParent(window);
  // Needed after setParent(), which hides a widget even if it was visible before.
  bar->show();
  // Without a lock no bar is made at all, so callers have to be ready for null.
  EXPECT_EQ(settingLockBar(*ctx, false, "Unlock Security Settings", [] {}), nullptr);
  bar->findChild<QPushButton*>("Unlock")->click();
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  auto* pin = topFrame()->findChild<QLineEdit*>("Pin");
  ASSERT_NE(pin, nullptr);
  pin->setText("1111");
  key(Qt::Key_Return);
  EXPECT_EQ(unlocked, 0);
  EXPECT_NE(topFrame(), nullptr) << "a wrong PIN keeps the dialog";
  // The spaces around the PIN are there to show that the entry is trimmed before it is compared.
  pin->setText(" 2468 ");
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return unlocked == 1; }));
  // With a PIN set, the administrator check is not used in addition: the right PIN alone unlocks.
  EXPECT_TRUE(lastCall("main_check_super_user_permission").is_null());
  // The bar is a child of the window and would outlive this function, while its callback refers to
  // the local counter.
  delete bar;
}

TEST_F(SettingLockTest, TheLockBarChecksAdministratorRightsWithoutPinOrWhenThePinIsDisabled) {
  // Counts the checks over the whole journal. It keeps growing through all four rounds below,
  // which is why the expected number is carried along in `asked`.
  auto adminChecks = [] {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == "main_check_super_user_permission";
    return n;
  };
  int asked = 0;
  for (bool pinDisabled : {false, true}) {
    if (pinDisabled) {
      // The stored PIN is ignored once the build disables it.
      ASSERT_EQ(ctx->bind().mainSetUnlockPin("2468"), "");
      standin::scenario({{"custom_config", {{"default-settings", {{"disable-unlock-pin", "Y"}}}}}});
      ASSERT_TRUE(ctx->options().isUnlockPinDisabled());
    }
    for (bool granted : {false, true}) {
      standin::scenario({{"system", {{"super_user", granted}}}});
      int unlocked = 0;
      run(unlockSettings(*ctx, [&] { ++unlocked; }));
      // A refusal is silent: the callback does not run, and no dialog opens in its place.
      EXPECT_EQ(unlocked, granted ? 1 : 0) << pinDisabled;
      // Each round must add exactly one check, refused or granted, so the expected totals are 1,
      // 2, 3 and 4.
      EXPECT_EQ(adminChecks(), ++asked);
      EXPECT_EQ(topFrame(), nullptr);
    }
  }
}

}  // namespace
}  // namespace korvane::testing
