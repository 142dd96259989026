// Run by the test "korvane_window_moves_on_x" (testing/xvfb_tests.sh) on an X display of its
// own: the window system moves and resizes the main window, and the tab bar's frame saves
// the new frame a second after the last change.
#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/pages/desktop_tab_page.hpp"
#include "main/window_position.hpp"
#include "main/account_state.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class XvfbWindowMoves : public ShellTest {
 protected:
  void SetUp() override {
    if (!std::getenv("KORVANE_XVFB_SMOKE")) GTEST_SKIP() << "runs on its own X display (korvane_window_moves_on_x)";
    app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ShellTest::SetUp();
  }
  static int tool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }
};

TEST_F(XvfbWindowMoves, AMoveAndAResizeByTheWindowSystemAreSavedOnce) {
  InstanceContext& ctx = started({});
  NativeWindow* w = hub->window(0);
  ASSERT_TRUE(pumpUntil([&] { return w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed(); }));
  // Signed in: the home page leaves the window's size to the user (a guest's is fixed).
  userModelOf(ctx).userName.set("alice");
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(ctx).advance(100);
    return w->width() >= 600;
  }));
  DebugLog::Capture capture(ctx.log());
  const std::string id = std::to_string(w->winId());
  ASSERT_EQ(tool("windowsize --sync " + id + " 700 500"), 0);
  ASSERT_EQ(tool("windowmove --sync " + id + " 310 220"), 0);
  ASSERT_TRUE(pumpUntil([&] { return w->geometry() == QRect(310, 220, 700, 500); }, 5000))
      << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x" << w->height();
  // The events of the window system arrive; the save waits for a quiet second.
  ASSERT_TRUE(pumpUntil([&] {
    auto& p = windowPositions(ctx).lastPosition();
    return p && p->offsetWidth == 310.0 && p->offsetHeight == 220.0 && p->width == 700.0;
  }));
  EXPECT_TRUE(capture.matching("Saving frame: ").empty());
  clockOf(ctx).advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return !capture.matching("Saving frame: ").empty(); }));
  EXPECT_EQ(capture.matching("Saving frame: ").size(), 1u);
  EXPECT_EQ(ctx.bind().getLocalVantileOption("wm_Main"),
            R"({"width":700.0,"height":500.0,"offsetWidth":310.0,"offsetHeight":220.0,"isMaximized":false,"isFullscreen":false})");
  saveShot(w, "xvfb-main-window-moved");
}

}  // namespace
}  // namespace korvane::testing
