// Fitting the session window to the remote display: the frame arithmetic, when the entry
// is offered, the full-screen work area from the host, and the wait after leaving full
// screen on the virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "desktop/widgets/screen_adjustor.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/platform_channel.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Checks how a session window is sized to show the remote display at its own size, first as plain
// arithmetic and then through ScreenAdjustor. The fixture hands the adjustor callbacks that read
// its own members, so a test changes the screen, the frame or the full-screen flag and asks again.
// A scripted host channel supplies the full-screen work area, and a virtual clock drives the wait
// after leaving full screen. Later tests replace the callbacks with those of a real widget, and
// the last ones compare the result with the geometry xdotool reads from the X server.
TEST(FitWindowFrame, CentresShiftsAndRefuses) {
  const QRectF screen(0, 0, 1440, 875);
  struct Case {
    // The expected frame is the display plus the 2 x 30 of border and bar plus whatever the old
    // frame had beyond its content, centred on the old frame. For "kept centred" the old centre is
    // (600, 450) and the new size 802 x 630, so it starts at 600 - 401 = 199 and 450 - 315 = 135.
    // With 10 x 20 of decoration the size grows to 812 x 650 and the start moves to (194, 125).
    const char* name;
    QRectF frame;
    QSizeF content, display;
    // Empty means refused. Both limits are inclusive: 1438 + 2 = 1440 still fits a 1440 wide
    // screen while 1439 + 2 does not, and 298 + 2 = 300 is wide enough while 297 + 2 = 299 is not.
    std::optional<QRectF> expected;
    // Each case names its screen because the shift works against that screen's edges, not against
    // zero. In the second-screen case the centre is (1600, 300), which gives a left edge of 1199,
    // and that is pushed to 1440, where the screen begins.
    QRectF screen;
  } cases[] = {
      {"1920x1080 does not fit 1440x875", {100, 100, 1000, 700}, {1000, 700}, {1920, 1080}, std::nullopt, screen},
      {"kept centred", {100, 100, 1000, 700}, {1000, 700}, {800, 600}, QRectF(199, 135, 802, 630), screen},
      {"window decoration kept", {100, 100, 1000, 700}, {990, 680}, {800, 600}, QRectF(194, 125, 812, 650), screen},
      {"shifted left and down to fit", {1000, -100, 600, 400}, {600, 400}, {800, 600}, QRectF(638, 0, 802, 630),
       screen},
      {"shifted up to the bottom edge", {100, 700, 600, 400}, {600, 400}, {800, 600}, QRectF(0, 245, 802, 630),
       screen},
      {"on the second screen", {1300, 100, 600, 400}, {600, 400}, {800, 600}, QRectF(1440, 0, 802, 630),
       QRectF(1440, 0, 1920, 1080)},
      {"exactly the screen", {0, 0, 1440, 875}, {1440, 875}, {1438, 845}, QRectF(0, 0, 1440, 875), screen},
      {"one pixel too wide", {0, 0, 1440, 875}, {1440, 875}, {1439, 845}, std::nullopt, screen},
      {"under 300 wide", {100, 100, 600, 400}, {600, 400}, {297, 600}, std::nullopt, screen},
      {"300 is enough", {100, 100, 600, 400}, {600, 400}, {298, 270}, QRectF(250, 150, 300, 300), screen},
      {"under 300 high", {100, 100, 600, 400}, {600, 400}, {600, 269}, std::nullopt, screen},
      {"frame smaller than its content", {100, 100, 500, 500}, {600, 500}, {400, 400}, std::nullopt, screen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fitWindowFrame(c.frame, c.content, c.display, {2, 30}, c.screen);
    // Fatal on purpose: if a frame came back where none was expected, the comparison below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// The host as the test scripts it: the answer, or an error.
class ScriptedHost : public MethodChannel {
 public:
  // Kept as raw JSON so that a test can also hand back answers of the wrong length or type.
  nlohmann::ordered_json answer;
  bool fail = false;
  // Counts failed calls too, since it is raised before the throw.
  int asked = 0;
  QCoro::Task<nlohmann::ordered_json> invokeMethod(QString method, nlohmann::ordered_json) override {
    EXPECT_EQ(method, "getMacOSWorkAreaSize");
    ++asked;
    // Thrown inside a coroutine, so the error is stored in the task and reaches the adjustor where
    // it awaits the answer, as a failed channel call would.
    if (fail) throw HostChannelError("no handler");
    co_return answer;
  }
};

class ScreenAdjustorTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    sid = QUuid::createUuid();
    // An empty string is the success answer of the call; without the session in the core, the view
    // style set further down would have nothing to apply to.
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    SessionEnv env;
    env.canvas.state = &ctx->stateGlobal();
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1", env);
    ffi->ffiModel().pi.isSet = true;
    // 1080 x 720 is the size the tests start from: with border and bar it needs 1082 x 750, which
    // fits the 1440 x 875 visible frame.
    display(1080, 720);
    RemoteCountState::init(ctx->registry());
    await(b().sessionSetViewStyle(sid, "original"));
    host = std::make_shared<ScriptedHost>();
    // Reads the member at each call, so a test can empty it halfway and see the lookup fail by
    // exception.
    services.currentScreen = [this]() -> QCoro::Task<ScreenRecord> {
      if (!screen) throw std::runtime_error("no screen");
      co_return *screen;
    };
    services.windowFrame = [this] { return frame; };
    services.setWindowFrame = [this](const QRectF& f) {
      // Recorded before the failure switch is looked at, so a refused attempt still counts in the
      // list while the frame stays as it was.
      set.push_back(f);
      if (setFails) return false;
      frame = f;
      return true;
    };
    // The content equals the frame, so no decoration enters the sums. When the frame is missing a
    // size is still given, which leaves the missing frame as the only reason for a refusal.
    services.contentSize = [this]() -> std::optional<QSizeF> { return frame ? frame->size() : QSizeF(600, 400); };
    services.isMaximized = [] { return std::optional<bool>(false); };
    services.host = host;
    // Stands for the window leaving full screen: it clears the shared flag at once, so what the
    // adjustor reads after its wait is the windowed state.
    adjustor = std::make_unique<ScreenAdjustor>(*ctx, *ffi, [this] {
      ++exits;
      ctx->stateGlobal().fullscreen.set(false);
    }, services);
  }
  void TearDown() override {
    // The adjustor was built on references to the session and the context, so it goes first, then
    // the session, and the context last.
    adjustor.reset();
    ffi.reset();
    ContextTest::TearDown();
  }
  bridge::KorvaneImpl& b() { return ctx->bind(); }
  // Replaces the whole display list with one display, selects it and waits for the model to take
  // it over, so that the next question already sees the new size.
  void display(int w, int h) {
    auto& m = ffi->ffiModel();
    Display d;
    d.width = w;
    d.height = h;
    m.pi.displays = {d};
    m.pi.currentDisplay = 0;
    QCoro::waitFor(m.updateCurDisplay(sid));
  }
  bool canAdjust() { return QCoro::waitFor(adjustor->isWindowCanBeAdjusted()); }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::unique_ptr<FFI> ffi;
  std::shared_ptr<ScriptedHost> host;
  ScreenAdjustorServices services;
  std::unique_ptr<ScreenAdjustor> adjustor;
  // The visible frame starts 25 below the top of the screen, so a frame pushed against the top
  // must land at y = 25 and not at 0.
  std::optional<ScreenRecord> screen = ScreenRecord{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 2};
  std::optional<QRectF> frame = QRectF(100, 100, 600, 400);
  std::vector<QRectF> set;
  bool setFails = false;
  int exits = 0;
};

TEST_F(ScreenAdjustorTest, OfferedOnlyAtOriginalSizeInASingleTabThatFits) {
  EXPECT_TRUE(canAdjust());
  for (const char* style : {"adaptive", "custom"}) {
    await(b().sessionSetViewStyle(sid, style));
    EXPECT_FALSE(canAdjust()) << style;
  }
  await(b().sessionSetViewStyle(sid, "original"));
  // A second remote session in the window is enough to withdraw the entry; the count goes back to
  // 1 before the next condition so that each refusal has a single cause.
  RemoteCountState::find(ctx->registry())->set(2);
  EXPECT_FALSE(canAdjust());
  RemoteCountState::find(ctx->registry())->set(1);
  display(1920, 1080);
  EXPECT_FALSE(canAdjust());
  display(1080, 720);
  EXPECT_TRUE(canAdjust());

  DebugLog::Capture log(ctx->log());
  // The screen callback now throws. The adjustor has to turn that into a refusal and a log line,
  // not let the exception out.
  screen.reset();
  EXPECT_FALSE(canAdjust());
  EXPECT_TRUE(log.contains("Failed to get current window screen: no screen"));
  // Put back before the frame is removed, otherwise the refusal below would still be the one about
  // the screen.
  screen = ScreenRecord{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 2};
  frame.reset();
  EXPECT_FALSE(canAdjust());
  EXPECT_TRUE(log.contains("it may be hidden"));
  EXPECT_EQ(host->asked, 0);  // only full screen asks the host
}

TEST_F(ScreenAdjustorTest, FullScreenUsesTheHostWorkArea) {
  ctx->stateGlobal().fullscreen.set(true);
  struct Case {
    const char* name;
    nlohmann::ordered_json answer;
    bool fail;
    // The display needs 1082 x 750. A host width of 1081 refuses it although the 1440 wide visible
    // frame has room, which shows that the host's answer decides. Malformed answers and a failed
    // call count as a refusal.
    bool offered;
  } cases[] = {
      {"room for the image", {1082, 750}, false, true},
      {"one pixel short", {1081, 750}, false, false},
      {"larger than the visible frame", {3000, 3000}, false, true},
      {"three numbers", {1500, 800, 1}, false, false},
      {"texts", {"1500", "800"}, false, false},
      {"no answer", nullptr, false, false},
      {"failed call", nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->answer = c.answer;
    host->fail = c.fail;
    EXPECT_EQ(canAdjust(), c.offered);
  }
  // One question for each of the seven cases: no answer is kept for the next case, and a failure
  // is not retried.
  EXPECT_EQ(host->asked, 7);
}

TEST_F(ScreenAdjustorTest, AdjustingLeavesFullScreenAndWaitsForIt) {
  ctx->stateGlobal().setMaximized(true);
  ctx->stateGlobal().fullscreen.set(true);
  host->answer = {1440, 875};
  auto& clock = clockOf(*ctx);
  bool done = false;
  // The adjustor and the flag are passed as parameters, not captured: the lambda object is a
  // temporary that is gone once the call returns, while parameters are kept in the coroutine's own
  // frame across its suspension.
  detach([](ScreenAdjustor& a, bool& d) -> QCoro::Task<> {
    auto task = a.doAdjustWindow();
    co_await std::move(task);
    d = true;
  }(*adjustor, done));
  pump();
  EXPECT_EQ(exits, 1);
  // One millisecond short of the wait, so together with the next step the test pins the exact
  // length of it.
  clock.advance(ScreenAdjustor::kFullscreenExitWaitMs - 1);
  pump();
  EXPECT_TRUE(set.empty());
  clock.advance(1);
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  // Sized against the visible frame, out of full screen: the room is border and tab bar;
  // centred it would start left of and above the visible frame.
  ASSERT_EQ(set.size(), 1u);
  // The old centre is (400, 300). Centring 1082 x 750 there gives (-141, -75), which is shifted to
  // the visible frame's corner at (0, 25).
  EXPECT_EQ(set[0], QRectF(0, 25, 1082, 750));
  // The full-screen flag was already cleared when the frame was worked out, so the visible frame
  // was used and the scripted answer never asked for.
  EXPECT_EQ(host->asked, 0);
  // A frame that was set successfully ends the maximised state in the shared flags.
  EXPECT_FALSE(ctx->stateGlobal().isMaximized.value());

  // Not in full screen: no wait; a failed set leaves the maximised flag.
  ctx->stateGlobal().setMaximized(true);
  setFails = true;
  frame = QRectF(0, 0, 600, 400);
  // Returns without the clock being advanced, which is the proof that no wait was started.
  QCoro::waitFor(adjustor->doAdjustWindow());
  EXPECT_EQ(exits, 2);  // always asked to leave full screen
  // The second entry is the attempt that failed.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(ctx->stateGlobal().isMaximized.value());
}

// A real window on the offscreen platform (on its last screen when there are several, as
// with the two-screen configuration): its screen from QScreen, its frame set there.
TEST_F(ScreenAdjustorTest, RealWindowOnItsScreen) {
  QWidget window;
  window.resize(600, 400);
  window.move(QGuiApplication::screens().back()->geometry().topLeft() + QPoint(50, 50));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_EQ(window.screen(), QGuiApplication::screens().back());
  // Neither a leave-full-screen callback nor a host is given; the adjustment has to work with both
  // absent.
  ScreenAdjustor real(*ctx, *ffi, {}, ScreenAdjustor::windowServices(&window, nullptr));
  // Asked for explicitly, because the screen record is read below before any adjustment has run.
  QCoro::waitFor(real.updateScreen());
  ASSERT_TRUE(real.screen());
  EXPECT_EQ(real.screen()->visibleFrame, QRectF(window.screen()->availableGeometry()));
  // The screen size depends on the configuration the test runs under, so the expected answer is
  // worked out from it: 1080 + 2 by 720 + 30.
  const bool fits = window.screen()->availableGeometry().width() >= 1082 &&
                    window.screen()->availableGeometry().height() >= 750;
  EXPECT_EQ(QCoro::waitFor(real.isWindowCanBeAdjusted()), fits);
  if (!fits) return;
  QCoro::waitFor(real.doAdjustWindow());
  EXPECT_TRUE(pumpUntil([&] { return window.frameGeometry().size() == QSize(1082, 750); }));
  EXPECT_TRUE(window.screen()->availableGeometry().contains(window.frameGeometry()));
}

// On an X display of its own (korvane_window_moves_on_x): the adjustment moves and resizes a
// real window, as the X server itself reports, also after leaving full screen.
class XvfbWindowAdjustment : public ScreenAdjustorTest {
 protected:
  void SetUp() override {
    // Skips before the base fixture is set up. Googletest still runs TearDown after a skip, where
    // resetting the empty pointers does nothing.
    if (!std::getenv("KORVANE_XVFB_SMOKE")) GTEST_SKIP() << "runs on its own X display (korvane_window_moves_on_x)";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ScreenAdjustorTest::SetUp();
  }
  // The window's geometry as the X server has it.
  static QRect xGeometry(const QWidget& w) {
    QProcess p;
    p.start("xdotool", {"getwindowgeometry", "--shell", QString::number(w.winId())});
    // A null rectangle on a timeout, so that comparisons with a real frame fail instead of using
    // stale numbers.
    if (!p.waitForFinished(30000)) return {};
    std::map<QString, int> v;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
      const int eq = line.indexOf('=');
      // The tool prints one KEY=VALUE pair per line; lines without a key, such as the empty last
      // one, are passed over. A key that never came reads as 0 through the map.
      if (eq > 0) v[QString::fromUtf8(line.left(eq))] = line.mid(eq + 1).toInt();
    }
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
  }
  // Blocks until the tool ends and returns its exit code. Qt's events are not handled meanwhile,
  // so callers pump until the widget has caught up with the server.
  static int tool(const QStringList& args) { return QProcess::execute("xdotool", args); }
};

TEST_F(XvfbWindowAdjustment, TheWindowTakesTheFrameOfTheRemoteDisplayAndStaysOnItsScreen) {
  QWidget window;
  window.resize(600, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString id = QString::number(window.winId());
  const QRect screenRect = window.screen()->availableGeometry();
  // The adjusted frame of 1082 x 750 must fit with room to spare, or the test would meet a refusal
  // instead of a shift.
  ASSERT_GE(screenRect.width(), 1200);
  ASSERT_GE(screenRect.height(), 800);
  // The window system puts it near the bottom-right corner: the larger frame must shift.
  ASSERT_EQ(tool({"windowmove", "--sync", id, QString::number(screenRect.right() - 650),
                  QString::number(screenRect.bottom() - 450)}),
            0);
  ASSERT_TRUE(pumpUntil([&] { return window.geometry().topLeft() == xGeometry(window).topLeft(); }, 5000));
  const QRect before = xGeometry(window);
  ASSERT_EQ(before.size(), QSize(600, 400));
  ScreenAdjustor real(*ctx, *ffi, [&] { window.showNormal(); }, ScreenAdjustor::windowServices(&window, nullptr));
  ASSERT_TRUE(QCoro::waitFor(real.isWindowCanBeAdjusted()));
  // Worked out before the adjustment, because the result depends on where the window is now. On a
  // 1440 x 900 screen the window starts at (789, 449) with its centre at (1089, 649); centred, the
  // new frame would start at (548, 274) and is pushed back to (358, 150).
  const std::optional<QRectF> expected = QCoro::waitFor(real.adjustedWindowFrame(QSizeF(window.size())));
  ASSERT_TRUE(expected);
  QCoro::waitFor(real.doAdjustWindow());
  ASSERT_TRUE(pumpUntil([&] { return xGeometry(window) == expected->toRect(); }, 5000))
      << xGeometry(window).x() << "," << xGeometry(window).y() << " " << xGeometry(window).width() << "x"
      << xGeometry(window).height();
  // The remote display's 1080 x 720 with the window's border and bar, inside the screen,
  // pushed back from the corner it would have crossed.
  const QRect after = xGeometry(window);
  EXPECT_EQ(after.size(), QSize(1082, 750));
  EXPECT_TRUE(screenRect.contains(after));
  EXPECT_EQ(after.right(), screenRect.right());
  EXPECT_EQ(window.geometry(), after);
  saveShot(&window, "xvfb-window-adjusted");

  // A display larger than the screen is not offered, and the window keeps its frame.
  display(screenRect.width() + 100, 720);
  EXPECT_FALSE(QCoro::waitFor(real.isWindowCanBeAdjusted()));
  QCoro::waitFor(real.doAdjustWindow());
  pump();
  EXPECT_EQ(xGeometry(window), after);

  // From full screen (without a window manager: the window covering the screen), which
  // the window leaves for its old frame; the adjustment waits 700 ms, then fits.
  display(1080, 720);
  const QRect whole = window.screen()->geometry();
  ASSERT_EQ(tool({"windowsize", "--sync", id, QString::number(whole.width()), QString::number(whole.height())}), 0);
  ASSERT_EQ(tool({"windowmove", "--sync", id, "0", "0"}), 0);
  ASSERT_TRUE(pumpUntil([&] { return window.geometry() == whole; }, 5000));
  // Set by hand: the window only covers the screen, and the adjustor goes by this flag.
  ctx->stateGlobal().fullscreen.set(true);
  int left = 0;
  ScreenAdjustor fromFull(*ctx, *ffi, [&] {
    ++left;
    ctx->stateGlobal().fullscreen.set(false);
    // Returning to the first frame makes the adjustment start from the same place as before, so
    // its result must again be the earlier one.
    window.setGeometry(before);
  }, ScreenAdjustor::windowServices(&window, nullptr));
  // The task runs up to its wait and is held, not awaited, so that the test can look at the window
  // while the adjustment is pending.
  auto adjusting = fromFull.doAdjustWindow();
  ASSERT_TRUE(pumpUntil([&] { return left == 1 && xGeometry(window) == before; }, 5000));
  clockOf(*ctx).advance(ScreenAdjustor::kFullscreenExitWaitMs - 1);
  pump();
  EXPECT_FALSE(adjusting.isReady());
  EXPECT_EQ(xGeometry(window), before);
  clockOf(*ctx).advance(1);
  QCoro::waitFor(std::move(adjusting));
  ASSERT_TRUE(pumpUntil([&] { return xGeometry(window) == after; }, 5000))
      << xGeometry(window).x() << "," << xGeometry(window).y() << " " << xGeometry(window).width() << "x"
      << xGeometry(window).height();
  EXPECT_TRUE(window.screen()->availableGeometry().contains(xGeometry(window)));
}

}  // namespace
}  // namespace korvane::testing
