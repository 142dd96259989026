// The display choice over a session of the stand-in core: stepping through the displays,
// the layout picture's geometry, the buttons offered and what pressing them switches.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QTest>

#include "common/widgets/toolbar.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "desktop/widgets/toolbar_monitor_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/shared_state/shared_state.hpp"
#include "shell_fixture.hpp"
#include "models/session_model/session_ffi.hpp"
#include "toolbar_session_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;

class MonitorMenuTest : public ToolbarMenuTest {
 public:
  void SetUp() override {
    ToolbarMenuTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would use a session that may not exist.
    if (HasFatalFailure()) return;
    pi().displays = {Display{.x = 0, .y = 0, .width = 1920, .height = 1080},
                     Display{.x = 1920, .y = 0, .width = 1920, .height = 1080},
                     Display{.x = 3840, .y = 540, .width = 1280, .height = 540}};
    CurrentDisplayState.init(ctx->registry(), "peer1");
    window = std::make_unique<QWidget>();
  }
  void TearDown() override {
    // The buttons built under this window were given the context and the session, so they go
    // before the base class takes those down.
    window.reset();
    ToolbarMenuTest::TearDown();
  }
  void setCurrent(int d) { CurrentDisplayState.find(ctx->registry(), "peer1")->set(d); }
  // Holds every switch request of the test so far, which is why callers compare sizes or look at
  // the last entry.
  std::vector<json> switches() { return calls("session_switch_display"); }

  std::unique_ptr<QWidget> window;
};

TEST_F(MonitorMenuTest, TheCycleLabelsWrapsAndLeavesTheCombinedViewForTheFirstDisplay) {
  MonitorCycle cycle(*ctx, "peer1", *ffi);
  struct Case {
    int current;
    const char* label;
    // The last display wraps to the first: 2 leads to 0. Both the combined view (-1) and a number
    // beyond the displays (7) are shown as "*" and lead to display 0.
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
  // Pumping gives a wrongly sent request the chance to show up before the count is compared.
  pump();
  EXPECT_EQ(switches().size(), before);
}

TEST_F(MonitorMenuTest, TheLayoutPictureIsThirtyTwoHighWithAMarginOfFour) {
  const DisplayLayout layout = displayLayout(*ffi);
  ASSERT_EQ(layout.rects.size(), 3u);
  // The displays together span 5120 x 1080. The factor leaves three quarters of the 32 pixels for
  // them, 1080 * k = 24, and the margin of 4 above and below fills the rest. The third display
  // starts at 540 * k + 4 = 16.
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
  // At scale 2 the width of 1280 counts as 640. The first two displays still span the full height
  // of 1080, so k stays the same.
  EXPECT_DOUBLE_EQ(displayLayout(*ffi).rects[2].width(), 640 * k);
  // No displays: nothing drawn.
  ffi->ffiModel().pi.displays.clear();
  EXPECT_TRUE(displayLayout(*ffi).rects.empty());
  // With no displays the picture is a null pixmap, so a caller must not count on its size.
  EXPECT_TRUE(displayLayoutPicture(*ffi, 0, Qt::blue).isNull());
}

TEST_F(MonitorMenuTest, ButtonsPerDisplayAndAllDisplaysOnlyForMultiSessionPeers) {
  auto names = [&](QWidget* row) {
    std::vector<std::string> out;
    // Only direct children are listed, so widgets nested inside a button do not appear as buttons.
    for (auto* w : row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      out.push_back(w->objectName().toStdString());
    return out;
  };
  EXPECT_EQ(names(buildMonitorList(*ctx, "peer1", *ffi, false, window.get())),
            (std::vector<std::string>{"Monitor0", "Monitor1", "Monitor2"}));
  ffi->ffiModel().pi.isSupportMultiUiSession = true;
  QWidget* row = buildMonitorList(*ctx, "peer1", *ffi, false, window.get());
  // The button for all displays comes last and carries -1, the same number the shared state uses
  // for the combined view.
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
  // Choosing all displays sends their indices in a single request, not one request per display.
  EXPECT_EQ(switches()[0]["value"], json::array({0, 1, 2}));

  // Individual windows: the view stays, the display opens elsewhere.
  await(b().sessionSetDisplaysAsIndividualWindows(sid, "Y"));
  onMonitorPressed(*ctx, "peer1", *ffi, 2, false);
  pump();
  // The count stays at 1 from the step before: in this mode a press must not change what the
  // session shows.
  EXPECT_EQ(switches().size(), 1u);
}

TEST_F(MonitorMenuTest, SwitchButtonsNeedTwoDisplaysAndTheirOptions) {
  // Three displays are not enough by themselves; the button also needs its local option, which is
  // not set yet.
  EXPECT_EQ(buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  await(b().mainSetLocalOption("allow-monitor-switch-main-toolbar", "Y"));
  QWidget* main = buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get());
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->toolTip().endsWith(" (1/3)"));
  // Each of the two buttons has an option of its own, so turning on the toolbar's does not bring
  // up the handle's.
  EXPECT_EQ(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  await(b().mainSetLocalOption("allow-monitor-switch-min-toolbar", "Y"));
  EXPECT_NE(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  // Privacy mode that does not allow switching hides them; one display as well.
  PrivacyModeState.init(ctx->registry(), "peer1");
  PrivacyModeState.find(ctx->registry(), "peer1")->set("privacy_mode_impl_virtual_display");
  EXPECT_EQ(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  EXPECT_EQ(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
  // An empty state means that privacy mode is off, and the menu comes back.
  PrivacyModeState.find(ctx->registry(), "peer1")->set("");
  EXPECT_NE(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
  ffi->ffiModel().pi.displays.resize(1);
  EXPECT_EQ(buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), nullptr);
  EXPECT_EQ(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()), nullptr);
}

TEST_F(MonitorMenuTest, PrivacyModeLeavesSwitchingToTheUserOnlyWhereThePeerAllowsIt) {
  struct Case {
    const char* platform;
    const char* version;
    const char* impl;
    // With no privacy mode any version may switch. On Windows the mag mode needs 1.4.8, the
    // virtual display is refused even there, and an unreadable version counts as too old. The
    // 1.4.10 row matters because as text it would sort before 1.4.8. The Mac row is allowed on an
    // old version, the Linux one is not.
    bool allowed;
  } cases[] = {
      {"Windows", "1.4.6", "", true},
      {"Windows", "1.4.8", "privacy_mode_impl_mag", true},
      {"Windows", "1.4.10", "privacy_mode_impl_exclude_from_capture", true},
      {"Windows", "1.4.7", "privacy_mode_impl_mag", false},
      {"Windows", "1.4.8", "privacy_mode_impl_virtual_display", false},
      {"Windows", "", "privacy_mode_impl_mag", false},
      {"Windows", "abc", "privacy_mode_impl_mag", false},
      {"Mac OS", "1.0.0", "privacy_mode_impl_virtual_display", true},
      {"Linux", "1.4.8", "privacy_mode_impl_mag", false},
  };
  PrivacyModeState.init(ctx->registry(), "peer1");
  // With both options on, a missing button below can only come from the privacy rule.
  await(b().mainSetLocalOption("allow-monitor-switch-main-toolbar", "Y"));
  await(b().mainSetLocalOption("allow-monitor-switch-min-toolbar", "Y"));
  auto& pi = ffi->ffiModel().pi;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.version + " " + c.impl);
    pi.platform = c.platform;
    pi.version = c.version;
    PrivacyModeState.find(ctx->registry(), "peer1")->set(c.impl);
    // The menu follows the same rule as the display menu's privacy entries.
    if (*c.impl) {
      EXPECT_EQ(allowDisplaySwitchInPrivacyMode(*ctx, pi, c.impl), c.allowed);
    }
    // The rule itself, the menu and both buttons are checked with the same flag, so none of them
    // can drift from the others.
    EXPECT_EQ(monitorSwitchAllowed(*ctx, "peer1", *ffi), c.allowed);
    EXPECT_EQ(buildMonitorMenu(*ctx, "peer1", *ffi, ToolbarEdge::top, window.get()) != nullptr, c.allowed);
    EXPECT_EQ(buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()) != nullptr, c.allowed);
    EXPECT_EQ(buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()) != nullptr, c.allowed);
  }
}

TEST_F(MonitorMenuTest, AtTheSideEdgesTheMenuIsTurnedToRunAlongTheToolbar) {
  ffi->ffiModel().pi.isSupportMultiUiSession = true;
  struct Case {
    ToolbarEdge edge;
    const char* name;
    int turns;
    QBoxLayout::Direction direction;
  } cases[] = {
      {ToolbarEdge::top, "top", 0, QBoxLayout::LeftToRight},
      {ToolbarEdge::bottom, "bottom", 0, QBoxLayout::LeftToRight},
      {ToolbarEdge::left, "left", 1, QBoxLayout::TopToBottom},
      {ToolbarEdge::right, "right", 3, QBoxLayout::BottomToTop},
  };
  auto iconSize = [](QWidget* w) {
    auto* b = qobject_cast<IconBarButton*>(w);
    // The lambda returns a value, so a fatal assertion is not possible here; the empty size keeps
    // the test from using a null button.
    EXPECT_NE(b, nullptr);
    return b ? b->options().icon.availableSizes().value(0) : QSize();
  };
  const QSize flat = displayLayoutPicture(*ffi, 0, Qt::blue).size();
  // A square picture would look the same after a quarter turn, and the size checks below would
  // prove nothing.
  ASSERT_GT(flat.width(), flat.height());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitorMenuQuarterTurns(c.edge), c.turns);
    // An odd number of quarter turns exchanges width and height; 0 turns leaves them.
    const QSize expected = c.turns % 2 ? flat.transposed() : flat;
    // The submenu button: its picture turned, the button no wider than the bar.
    await(b().mainSetUserDefaultOption("show_monitors_toolbar", ""));
    // The same builder returns either a single button or a whole row, depending on the option.
    // Empty gives the button, "Y" the row.
    QWidget* menu = buildMonitorMenu(*ctx, "peer1", *ffi, c.edge, window.get());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(iconSize(menu), expected);
    // The flat picture is 32 high, so once turned it is 32 wide, and the button takes that width
    // at the side edges.
    EXPECT_EQ(qobject_cast<IconBarButton*>(menu)->options().width, c.turns % 2 ? 32 : flat.width());
    // The row on the toolbar: laid out along the edge, each picture turned.
    await(b().mainSetUserDefaultOption("show_monitors_toolbar", "Y"));
    QWidget* row = buildMonitorMenu(*ctx, "peer1", *ffi, c.edge, window.get());
    ASSERT_NE(row, nullptr);
    auto* box = qobject_cast<QBoxLayout*>(row->layout());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->direction(), c.direction);
    // The button for all displays exists only because multi-session support was turned on at the
    // start of the test.
    EXPECT_EQ(iconSize(row->findChild<QWidget*>("Monitor-1")), expected);
    row->adjustSize();
    saveShot(row, QString("monitor-menu-") + c.name);
  }
}

// The rows of the picture that hold a pixel close to `pen` (opaque enough to be ink).
int inkRows(const QPixmap& pm, QColor pen) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // The edges of letters are smoothed, so a pixel counts when its channels differ from the pen
      // by less than 90 in total and it is opaque enough, not only on an exact match.
      const int d = std::abs(c.red() - pen.red()) + std::abs(c.green() - pen.green()) + std::abs(c.blue() - pen.blue());
      if (c.alpha() > 100 && d < 90) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  // The span from the first to the last inked row, gaps included: rows 10 to 18 give 9. Without
  // any ink it is 0.
  return top < 0 ? 0 : bottom - top + 1;
}

// The height of `text`'s ink drawn bold in `font` on a clear picture, for comparison.
int inkRowsOf(const QString& text, QFont font, QColor pen) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  font.setBold(true);
  p.setFont(font);
  p.setPen(pen);
  p.drawText(pm.rect(), Qt::AlignCenter, text);
  // Painting has to end before the pixmap is read back.
  p.end();
  return inkRows(pm, pen);
}

// The numbers on the display pictures and on the two switch buttons are sized in pixels, as
// on the settings pages: 12 on a display's picture, 11 on the toolbar's switch, 9 on the
// handle's switch. Pictures are measured against the same digit drawn at the point size.
TEST_F(MonitorMenuTest, TextSizesAreSetInPixels) {
  await(b().mainSetLocalOption("allow-monitor-switch-main-toolbar", "Y"));
  await(b().mainSetLocalOption("allow-monitor-switch-min-toolbar", "Y"));
  // Display 0 must be the current one, because its picture is then drawn in the active colour that
  // the table gives as the pen.
  setCurrent(0);
  struct Row {
    const char* name;
    QWidget* button;
    int size;
    QColor pen;
  };
  QWidget* list = buildMonitorList(*ctx, "peer1", *ffi, false, window.get());
  const Row rows[] = {
      {"display picture", list->findChild<QWidget*>("Monitor0"), 12, ToolbarTheme::activeColor()},
      {"toolbar switch", buildMainMonitorSwitchButton(*ctx, "peer1", *ffi, window.get()), 11, Qt::black},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* button = qobject_cast<IconBarButton*>(r.button);
    ASSERT_NE(button, nullptr);
    const QPixmap pm = button->options().icon.pixmap(QSize(32, 32));
    ASSERT_FALSE(pm.isNull());
    QFont px, pt;
    px.setPixelSize(r.size);
    pt.setPointSize(r.size);
    const int inPixels = inkRowsOf("1", px, r.pen), inPoints = inkRowsOf("1", pt, r.pen);
    // If both sizes gave the same height, the comparison below could not tell them apart, so the
    // test stops instead of passing without proof.
    ASSERT_NE(inPixels, inPoints) << "the screen's resolution makes points and pixels alike";
    const int drawn = inkRows(pm, r.pen);
    // Without this check a blank picture could pass: 0 rows are nearer to whichever of the two
    // heights is smaller.
    EXPECT_GT(drawn, 0) << "no number on the picture";
    EXPECT_LT(std::abs(drawn - inPixels), std::abs(drawn - inPoints))
        << "drawn " << drawn << ", in pixels " << inPixels << ", in points " << inPoints;
  }
  QWidget* handle = buildMinimizedMonitorSwitchButton(*ctx, "peer1", *ffi, window.get());
  ASSERT_NE(handle, nullptr);
  // The handle's number is the button's own text, so its font can be read directly instead of
  // measuring a picture. Qt reports a point size of -1 for a font set in pixels.
  EXPECT_EQ(handle->font().pixelSize(), 9);
  EXPECT_EQ(handle->font().pointSize(), -1);
  EXPECT_TRUE(handle->font().bold());
  list->adjustSize();
  saveShot(list, "monitor-menu-pixel-sizes");
  handle->adjustSize();
  saveShot(handle, "monitor-switch-handle");
  rows[1].button->adjustSize();
  saveShot(rows[1].button, "monitor-switch-toolbar");
}

// In a session window of the shell: a display picked while the displays open as windows of
// their own is asked of the main window, and the session's own view stays.
class MonitorWindowTest : public ShellTest {
 public:
  void TearDown() override {
    // The observer holds references to the test's local variables, so it must not outlive the test
    // body.
    if (hub) hub->callObserver = nullptr;
    // The session was made from the context's platform object, so it is released before the shell
    // is taken down.
    ffi.reset();
    ShellTest::TearDown();
  }
  static std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  std::unique_ptr<FFI> ffi;
};

TEST_F(MonitorWindowTest, IndividualWindowsAskTheMainWindowToOpenTheMonitorSession) {
  started({});
  // This is window 1, the session's window; the instance started before it is window 0, the main
  // window that must receive the request.
  InstanceContext& ctx = started({"multi_window", "1", R"({"type":1,"id":"peer1"})"}, 1);
  std::vector<json> asked;
  hub->callObserver = [&](int from, int to, const QString& m, const json& arg) {
    // Calls between other windows or with other names are ignored. The argument may be a JSON
    // value or its text; unreadable text becomes a discarded value instead of throwing, and the
    // checks below then fail.
    if (from == 1 && to == 0 && m == "open_monitor_session")
      asked.push_back(arg.is_string() ? json::parse(arg.get<std::string>(), nullptr, false) : arg);
  };
  const QUuid sid = QUuid::createUuid();
  ASSERT_EQ(ctx.bind().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false,
                                      std::nullopt),
            "");
  ffi = std::make_unique<FFI>(ctx.platformFFI(), sid, "peer1");
  auto& pi = ffi->ffiModel().pi;
  pi.isSet = true;
  pi.platform = "Windows";
  pi.version = "1.4.6";
  pi.isSupportMultiUiSession = true;
  pi.displays = {Display{.x = 0, .y = 0, .width = 1920, .height = 1080},
                 Display{.x = 1920, .y = 0, .width = 1920, .height = 1080},
                 Display{.x = 3840, .y = 0, .width = 1280, .height = 1024}};
  CurrentDisplayState.init(ctx.registry(), "peer1");
  CurrentDisplayState.find(ctx.registry(), "peer1")->set(0);
  await(ctx.bind().sessionSetDisplaysAsIndividualWindows(sid, "Y"));

  struct Case {
    const char* name;
    std::function<void()> act;
    // The display the main window is asked to open. Stepping on gives 1, because the session's
    // view stays at display 0 through all three cases.
    int display;
  } cases[] = {
      {"submenu button", [&] { onMonitorPressed(ctx, "peer1", *ffi, 2, false); }, 2},
      {"toolbar button", [&] { onMonitorPressed(ctx, "peer1", *ffi, 1, true); }, 1},
      {"next display", [&] { MonitorCycle(ctx, "peer1", *ffi).next(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = asked.size();
    c.act();
    ASSERT_TRUE(pumpUntil([&] { return asked.size() == before + 1; }));
    // The request names the window it came from and the number of displays.
    EXPECT_EQ(asked.back()["window_id"], 1);
    EXPECT_EQ(asked.back()["peer_id"], "peer1");
    EXPECT_EQ(asked.back()["display"], c.display);
    EXPECT_EQ(asked.back()["display_count"], 3);
  }
  EXPECT_EQ(CurrentDisplayState.find(ctx.registry(), "peer1")->value(), 0);
  // No switch request may appear for any of the three ways, since the display opens in another
  // window.
  EXPECT_TRUE(calls("session_switch_display").empty());
}

}  // namespace
}  // namespace korvane::testing
