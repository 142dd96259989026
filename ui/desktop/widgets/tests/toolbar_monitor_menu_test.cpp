// The display choice over a session of the stand-in core: stepping through the displays,
// the layout picture's geometry, the buttons offered and what pressing them switches.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "desktop/widgets/toolbar_monitor_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "toolbar_session_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class MonitorMenuTest : public ToolbarMenuTest {
 public:
  void SetUp() override {
    ToolbarMenuTest::SetUp();
    if (HasFatalFailure()) return;
    pi().displays = {Display{.x = 0, .y = 0, .width = 1920, .height = 1080},
                     Display{.x = 1920, .y = 0, .width = 1920, .height = 1080},
                     Display{.x = 3840, .y = 540, .width = 1280, .height = 540}};
    CurrentDisplayState.init(ctx->registry(), "peer1");
    window = std::make_unique<QWidget>();
  }
  void TearDown() override {
    window.reset();
    ToolbarMenuTest::TearDown();
  }
  void setCurrent(int d) { CurrentDisplayState.find(ctx->registry(), "peer1")->set(d); }
  std::vector<json> switches() { return calls("session_switch_display"); }

  std::unique_ptr<QWidget> window;
};

TEST_F(MonitorMenuTest, TheCycleLabelsWrapsAndLeavesTheCombinedViewForTheFirstDisplay) {
  MonitorCycle cycle(*ctx, "peer1", *ffi);
  struct Case {
    int current;
    const char* label;
    int next;
  } cases[] = {{0, "1", 1}, {1, "2", 2}, {2, "3", 0}, {-1, "*", 0}, {7, "*", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    setCurrent(c.current);
    EXPECT_EQ(cycle.label(), c.label);
    EXPECT_TRUE(cycle.tooltip().endsWith(QString(" (%1/3)").arg(c.label))) << cycle.tooltip().toStdString();
    const std::size_t before = switches().size();
    cycle.next();
    ASSERT_TRUE(pumpUntil([&] { return switches().size() == before + 1; }));
    EXPECT_EQ(switches().back()["value"], json::array({c.next}));
  }
  // One display: nothing to step to.
  ffi->ffiModel().pi.displays.resize(1);
  setCurrent(0);
  const std::size_t before = switches().size();
  cycle.next();
  pump();
  EXPECT_EQ(switches().size(), before);
}

TEST_F(MonitorMenuTest, TheLayoutPictureIsThirtyTwoHighWithAMarginOfFour) {
  const DisplayLayout layout = displayLayout(*ffi);
  ASSERT_EQ(layout.rects.size(), 3u);
  const double k = 32.0 / 1080 * 0.75;
  EXPECT_DOUBLE_EQ(layout.size.height(), 32);
  EXPECT_DOUBLE_EQ(layout.size.width(), 5120 * k + 8);
  EXPECT_DOUBLE_EQ(layout.rects[0].x(), 4);
  EXPECT_DOUBLE_EQ(layout.rects[0].y(), 4);
  EXPECT_DOUBLE_EQ(layout.rects[1].x(), 1920 * k + 4);
  EXPECT_DOUBLE_EQ(layout.rects[2].y(), 540 * k + 4);
  EXPECT_DOUBLE_EQ(layout.rects[2].width(), 1280 * k);
  // A display scaled by 2 is drawn at its logical size.
  ffi->ffiModel().pi.displays[2].scale = 2;
  EXPECT_DOUBLE_EQ(displayLayout(*ffi).rects[2].width(), 640 * k);
  // No displays: nothing drawn.
  ffi->ffiModel().pi.displays.clear();
  EXPECT_TRUE(displayLayout(*ffi).rects.empty());
  EXPECT_TRUE(displayLayoutPicture(*ffi, 0, Qt::blue).isNull());
}

TEST_F(MonitorMenuTest, ButtonsPerDisplayAndAllDisplaysOnlyForMultiSessionPeers) {
  auto names = [&](QWidget* row) {
    std::vector<std::string> out;
    for (auto* w : row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      out.push_back(w->objectName().toStdString());
    return out;
  };
  EXPECT_EQ(names(buildMonitorList(*ctx, "peer1", *ffi, false, window.get())),
            (std::vector<std::string>{"Monitor0", "Monitor1", "Monitor2"}));
  ffi->ffiModel().pi.isSupportMultiUiSession = true;
  QWidget* row = buildMonitorList(*ctx, "peer1", *ffi, false, window.get());
  EXPECT_EQ(names(row), (std::vector<std::string>{"Monitor0", "Monitor1", "Monitor2", "Monitor-1"}));
  EXPECT_EQ(row->findChild<QWidget*>("Monitor-1")->toolTip(), "All monitors");
  row->adjustSize();
  saveShot(row, "monitor-menu");

  // The display in view: nothing but the dismiss.
  setCurrent(1);
  onMonitorPressed(*ctx, "peer1", *ffi, 1, false);
  pump();
  EXPECT_TRUE(switches().empty());
  onMonitorPressed(*ctx, "peer1", *ffi, -1, false);
  ASSERT_TRUE(pumpUntil([&] { return switches().size() == 1; }));
  EXPECT_EQ(switches()[0]["value"], json::array({0, 1, 2}));

  // Individual windows: the view stays, the display opens elsewhere.
  await(b().sessionSetDisplaysAsIndividualWindows(sid, "Y"));
  onMonitorPressed(*ctx, "peer1", *ffi, 2, false);
  pump();
  EXPECT_EQ(switches().size(), 1u);
}

TEST_F(MonitorMenuTest, SwitchButtonsNeedTwoDisplaysAndTheirOptions) {
  EXPECT_EQ(buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  await(b().mainSetLocalOption("allow-monitor-switch-main-toolbar", "Y"));
  QWidget* main = buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get());
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->toolTip().endsWith(" (1/3)"));
  EXPECT_EQ(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  await(b().mainSetLocalOption("allow-monitor-switch-min-toolbar", "Y"));
  EXPECT_NE(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  // Privacy mode that does not allow switching hides them; one display as well.
  PrivacyModeState.init(ctx->registry(), "peer1");
  PrivacyModeState.find(ctx->registry(), "peer1")->set("privacy_mode_impl_virtual_display");
  EXPECT_EQ(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  EXPECT_EQ(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
  PrivacyModeState.find(ctx->registry(), "peer1")->set("");
  EXPECT_NE(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
  ffi->ffiModel().pi.displays.resize(1);
  EXPECT_EQ(buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  EXPECT_EQ(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
}

}  // namespace
}  // namespace korvane::testing
