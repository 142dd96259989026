// The main window's tab page as the App assembles it: once signed in, its peer tab page
// shows the address-book pane on the address-book tab and the accessible-devices pane on
// the devices tab, each with its peers view and card menu.
#include <QTest>

#include <gtest/gtest.h>

#include "common/widgets/peer_tab_page.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/theme.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class MainWindowTabs : public ShellTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    prepare = [](InstanceContext& ctx) { shellOf(ctx).views.desktopTabPage = makeDesktopTabPage; };
  }
  void settle(InstanceContext& ctx) {
    for (int i = 0; i < 3; ++i) {
      clockOf(ctx).advance(1000);
      pump(50);
    }
  }
};

TEST_P(MainWindowTabs, TheAccountTabsShowTheirPanes) {
  const bool dark = GetParam();
  InstanceContext& ctx = started({});
  applyTheme(hub->window(0), dark);
  UserModel& user = userModelOf(ctx);
  user.userName.set("ana");
  settle(ctx);
  auto* tabs = hub->window(0)->findChild<PeerTabPage*>("PeerTabPage");
  ASSERT_NE(tabs, nullptr);

  const struct {
    int tab;
    const char* pane;
    const char* shot;
  } cases[] = {{3, "AddressBook", "main-window-ab-tab"}, {4, "MyGroup", "main-window-group-tab"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pane);
    tabs->handleTabSelection(c.tab);
    settle(ctx);
    ASSERT_EQ(tabs->mountedTab(), c.tab);
    QWidget* content = tabs->content();
    ASSERT_NE(content, nullptr);
    QWidget* pane = content->objectName() == c.pane ? content : content->findChild<QWidget*>(c.pane);
    EXPECT_NE(pane, nullptr) << content->objectName().toStdString();
    saveShot(hub->window(0), QString(c.shot) + (dark ? "-dark" : "-light"));
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, MainWindowTabs, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

}  // namespace
}  // namespace korvane::testing
