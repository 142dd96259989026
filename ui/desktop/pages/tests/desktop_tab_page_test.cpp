// The main window's tab page on real main instances: its tabs, the settings icon and the
// compact-window rule.
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/main.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/account_state.hpp"
#include "models/user_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// These tests start a real instance, drive its tab page by changing the user model or by real
// mouse clicks, and read back icon visibility, the controller's tab state or the window size. The
// helpers pump the event loop after each change, so the checks see the result of handlers that ran
// later. The two parameterised suites share this fixture and replace callbacks in the instance's
// DesktopTabPageParts, so their cases do not depend on who is signed in.
class DesktopTabPageTest : public ShellTest {
 protected:
  // The context argument is ignored: the lookup goes to window 0 of the hub, so this helper serves
  // the main window alone. findChild gives null when that window holds no such page.
  DesktopTabPage* page(InstanceContext&) { return hub->window(0)->findChild<DesktopTabPage*>("DesktopTabPage"); }
  void select(InstanceContext& ctx, const QString& key) {
    DesktopTab* bar = page(ctx)->tabView();
    pump();
    clockOf(ctx).advance(100);
    // A key without a tab widget clicks nothing and reports nothing. That includes the time when
    // the strip is empty because there is only one tab.
    for (QWidget* t : bar->tabWidgets())
      if (t->objectName() == "Tab:" + key) QTest::mouseClick(t, Qt::LeftButton);
    pump();
  }
  void signIn(InstanceContext& ctx, const QString& name, bool admin, const QString& note = {}) {
    UserModel& user = userModelOf(ctx);
    // The name is set last, so whatever reacts to it already finds the admin flag and the note in
    // place.
    user.isAdmin.set(admin);
    user.note.set(note);
    user.userName.set(name);
    pump();
  }
};

// The icon follows the user model as it changes, through the production wiring.
TEST_F(DesktopTabPageTest, TheSettingsIconFollowsTheSignedInUsersProfile) {
  InstanceContext& ctx = started({});
  // The pointer is taken once, so the steps also rely on the page keeping the same icon widget
  // while the user changes.
  ActionIcon* icon = page(ctx)->settingsIcon();
  struct Step {
    const char* label;
    QString name;
    bool admin;
    QString note;
    bool shown;
  };
  // The steps run in order on one instance, and each starts from the state the step before it
  // left. "admin no more" turns only the flag off, while "signed out" keeps the flag on to show
  // that an empty name alone hides the icon.
  const Step steps[] = {
      {"admin", "ana", true, "", true},
      {"admin no more", "ana", false, "", false},
      {"technician", "ana", false, QString::fromUtf8("técnico"), false},
      {"admin again", "ana", true, "", true},
      {"signed out", "", true, "", false},
      {"hostile name", QString(4000, QChar(0x202E)), true, QString("\0\n"), true},
  };
  // Nobody is signed in yet: a guest may not.
  EXPECT_FALSE(icon->isVisible());
  for (const Step& st : steps) {
    SCOPED_TRACE(st.label);
    signIn(ctx, st.name, st.admin, st.note);
    EXPECT_EQ(icon->isVisible(), st.shown);
  }
}

TEST_F(DesktopTabPageTest, TheHomeTabHasNoCloseButtonAndSettingsComeAsASecondTab) {
  InstanceContext& ctx = started({});
  signIn(ctx, "ana", true);
  DesktopTabPage* p = page(ctx);
  ASSERT_NE(p, nullptr);
  DesktopTabController& c = p->controller();
  // The page and the registry must share one controller, because static calls such as onAddSetting
  // get only the context and depend on the registered one.
  EXPECT_EQ(ctx.registry().find<DesktopTabController>().get(), &c);
  EXPECT_EQ(RemoteCountState::find(ctx.registry())->value(), 1);
  ASSERT_EQ(c.length(), 1);
  EXPECT_FALSE(c.value().tabs[0].canClose);
  EXPECT_TRUE(p->tabView()->tabWidgets().empty());  // the only tab shows no strip
  EXPECT_TRUE(p->settingsIcon()->isVisible());
  saveShot(hub->window(0), "main-tab-page-home");

  QTest::mouseClick(p->settingsIcon(), Qt::LeftButton);
  pump();
  ASSERT_EQ(c.length(), 2);
  EXPECT_EQ(c.value().tabs[1].key, "Settings");
  EXPECT_TRUE(c.value().tabs[1].canClose);
  EXPECT_EQ(c.value().selected, 1);
  EXPECT_EQ(p->tabView()->tabWidgets().size(), 2u);
  // A second request selects the tab there is and builds no second page.
  QWidget* settingsPage = c.widget("Settings");
  // Going back to the home tab first gives the check its meaning: selected becomes 1 again only if
  // the call jumps to the existing tab.
  c.jumpTo(0);
  DesktopTabPage::onAddSetting(ctx, "display");
  EXPECT_EQ(c.length(), 2);
  EXPECT_EQ(c.value().selected, 1);
  EXPECT_EQ(c.widget("Settings"), settingsPage);
  clockOf(ctx).advance(100);
  pump();
  saveShot(hub->window(0), "main-tab-page-settings");
  applyTheme(hub->window(0), true);
  pump();
  saveShot(hub->window(0), "main-tab-page-settings-dark");
}

TEST_F(DesktopTabPageTest, AddingSettingsWithoutAControllerChangesNothing) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  // The session window's own controller is not there.
  ctx.registry().remove<DesktopTabController>();
  // The capture opens after the removal and just before the call, so the single expected line can
  // only come from this call.
  DebugLog::Capture capture(ctx.log());
  DesktopTabPage::onAddSetting(ctx);
  EXPECT_EQ(capture.matching("onAddSetting: ").size(), 1u);
}

// Here resizes is the expected outcome. It is true when the build is incoming-only or when the
// user name is empty, and either condition is enough by itself.
struct CompactCase {
  const char* label;
  bool incomingOnly;
  QString user;
  bool resizes;
};

class CompactWindow : public DesktopTabPageTest, public ::testing::WithParamInterface<CompactCase> {};

TEST_P(CompactWindow, FollowsTheSelectedTab) {
  if (GetParam().incomingOnly) standin::scenario({{"calls", {{"is_incoming_only", {{"value", true}}}}}});
  InstanceContext& ctx = started({});
  auto parts = ctx.registry().find<DesktopTabPageParts>();
  const QString user = GetParam().user;
  parts->userName = [user] { return user; };
  NativeWindow* w = hub->window(0);
  setResizable(w, true);
  // The starting size equals neither 768x600 nor 282x338, so both a resize and the lack of one can
  // be seen.
  w->resize(1000, 700);
  pump();
  DesktopTabPage::onAddSetting(ctx);
  select(ctx, "Settings");
  if (GetParam().resizes) {
    EXPECT_EQ(w->size(), QSize(768, 600));
    // QWIDGETSIZE_MAX is Qt's value for no upper limit, so this shows that the settings tab leaves
    // the window free to grow.
    EXPECT_EQ(w->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  } else {
    EXPECT_EQ(w->size(), QSize(1000, 700));
  }
  saveShot(w, QString("main-compact-settings-") + GetParam().label);
  select(ctx, "Home");
  if (GetParam().resizes) {
    EXPECT_EQ(w->size(), QSize(282, 338));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // fixed
  } else {
    EXPECT_EQ(w->size(), QSize(1000, 700));
  }
  saveShot(w, QString("main-compact-home-") + GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompactWindow,
                         ::testing::Values(CompactCase{"incoming_only", true, "someone", true},
                                           CompactCase{"signed_in", false, "someone", false},
                                           CompactCase{"nobody_signed_in", false, "", true}),
                         [](const auto& i) { return std::string(i.param.label); });

// Each hiding case changes one condition of the "full" case, so a failure points at the condition
// that was not honoured.
struct IconCase {
  const char* label;
  const char* flag;  // a build flag that is on, or ""
  bool userMay;
  bool shown;
};

class SettingsIcon : public DesktopTabPageTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(SettingsIcon, IsHiddenWhenTheUserTheBuildOrTheSettingsForbidIt) {
  InstanceContext& ctx = started({});
  // Unlike in the compact-window tests, the flag is set after the start. Neither it nor the
  // replaced callback below is a user model change, so the refresh is called by hand.
  if (*GetParam().flag) standin::scenario({{"calls", {{GetParam().flag, {{"value", true}}}}}});
  const bool may = GetParam().userMay;
  ctx.registry().find<DesktopTabPageParts>()->canUseSettings = [may] { return may; };
  page(ctx)->refreshSettingsIcon();
  EXPECT_EQ(page(ctx)->settingsIcon()->isVisible(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsIcon,
                         ::testing::Values(IconCase{"full", "", true, true},
                                           IconCase{"user_may_not", "", false, false},
                                           IconCase{"incoming_only", "is_incoming_only", true, false},
                                           IconCase{"settings_disabled", "is_disable_settings", true, false}),
                         [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace korvane::testing
