// Scroll fractions, the scroll-style check, auto scroll, and edge scroll with its arming,
// the main window's bump of the local pointer and the ticker fallback.
#include <QScrollBar>

#include <cmath>
#include <limits>

#include "geometry_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A ticker the test drives by hand.
struct ManualTicker : FrameTicker {
  Tick tick;
  int starts = 0;
  void start(Tick t) override {
    tick = std::move(t);
    ++starts;
  }
  void stop() override { tick = nullptr; }
  bool isActive() const override { return static_cast<bool>(tick); }
};

class ScrollTest : public GeometryTest {
 protected:
  // An 800 x 600 view over a 1600 x 1200 image, scroll positions at (px, py).
  CanvasModel& scrolling(double px = 400, double py = 300) {
    auto& m = canvas(800, 600);
    h = std::make_unique<FakeAxis>(1600, 800, px);
    v = std::make_unique<FakeAxis>(1200, 600, py);
    m.horizontalScroll.attach(h.get());
    m.verticalScroll.attach(v.get());
    auto t = std::make_unique<ManualTicker>();
    // Kept before ownership goes to the canvas. It points at the ticker of the latest call and is
    // of no use once that canvas is replaced.
    ticker = t.get();
    m.initializeEdgeScrollFallback(std::move(t));
    m.scrollStyle = ScrollStyle::scrolledge;
    return m;
  }
  // Works on the fixture's current canvas and returns when the scroll and its bump are done.
  void edge(double x, double y) { QCoro::waitFor(model->edgeScrollMouse(x, y)); }

  std::unique_ptr<FakeAxis> h, v;
  ManualTicker* ticker = nullptr;
};

// With a band of 100 the inner rectangle runs from 100 to 700 and from 100 to 500. The overshoot
// is the distance past it: 30 gives -70, 750 gives 50, and 599 down gives 99. The view scrolls by
// that much and the pointer is pushed back the other way, one pixel further: 30 + 71 = 101 is
// inside again.
TEST_F(ScrollTest, OvershootAtThickness100In800x600) {
  struct Case {
    double x, y;
    double dx, dy;
    std::pair<int64_t, int64_t> bump;
  } cases[] = {
      {30, 300, -70, 0, {71, 0}},     {750, 300, 50, 0, {-51, 0}},  {400, 300, 0, 0, {0, 0}},
      {400, 10, 0, -90, {0, 91}},     {400, 599, 0, 99, {0, -100}}, {0, 0, -100, -100, {101, 101}},
      {799, 599, 99, 99, {-100, -100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    auto& m = scrolling();
    m.edgeScrollState = EdgeScrollState::active;
    bumps.clear();
    edge(c.x, c.y);
    EXPECT_DOUBLE_EQ(h->pos, 400 + c.dx);
    EXPECT_DOUBLE_EQ(v->pos, 300 + c.dy);
    if (c.dx == 0 && c.dy == 0) {
      EXPECT_TRUE(bumps.empty());
    } else {
      ASSERT_EQ(bumps.size(), 1u);
      EXPECT_EQ(bumps[0], c.bump);
      // The fraction is taken over the furthest scroll position, as in 330 / 800, and not over the
      // content's width.
      EXPECT_DOUBLE_EQ(m.scrollX, (400 + c.dx) / 800);
      EXPECT_DOUBLE_EQ(m.scrollY, (300 + c.dy) / 600);
    }
  }
}

TEST_F(ScrollTest, BumpVectorRounding) {
  struct Case {
    double delta;
    int64_t bump;
  } cases[] = {{-70, 71}, {2.3, -3}, {-0.2, 1}, {0.5, -1}, {1.4, -2}, {-2.5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    auto& m = scrolling();
    m.edgeScrollState = EdgeScrollState::active;
    m.edgeScrollEdgeThickness = 100;
    bumps.clear();
    // x at the left band with this overshoot, or the right band.
    double x = c.delta < 0 ? 100 + c.delta : 700 + c.delta;
    edge(x, 300);
    ASSERT_EQ(bumps.size(), 1u);
    EXPECT_EQ(bumps[0].first, c.bump);
  }
}

// Scrolling starts after the pointer was once in the inner rectangle, so a pointer entering over
// an edge does not scroll at once. The left border belongs to the rectangle (100 activates), the
// right one does not (700 stays armed). Once active, the state stays active in the band.
TEST_F(ScrollTest, ArmingNeedsTheInnerRectangleOnce) {
  auto& m = scrolling();
  struct Step {
    double x, y;
    EdgeScrollState state;
    bool scrolls;
  } steps[] = {
      {5, 300, EdgeScrollState::armed, false},     {700, 300, EdgeScrollState::armed, false},
      {99, 300, EdgeScrollState::armed, false},    {100, 300, EdgeScrollState::active, false},
      {5, 300, EdgeScrollState::active, true},
  };
  m.edgeScrollState = EdgeScrollState::inactive;
  // Inactive ignores the band entirely; arming has to come first.
  edge(5, 300);
  EXPECT_TRUE(bumps.empty());
  m.rearmEdgeScroll();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.x);
    bumps.clear();
    edge(s.x, s.y);
    EXPECT_EQ(m.edgeScrollState, s.state);
    EXPECT_EQ(!bumps.empty(), s.scrolls);
  }
  m.disableEdgeScroll();
  EXPECT_EQ(m.edgeScrollState, EdgeScrollState::inactive);
  EXPECT_EQ(edgeScrollStatePrintable(m.edgeScrollState), "EdgeScrollState.inactive");
}

// The overshoot of -70 cannot move a position that is already 0. As nothing scrolls, the pointer
// is not bumped, and a fallback that is running is stopped.
TEST_F(ScrollTest, ClampedToZeroStopsTheFallback) {
  auto& m = scrolling(0, 0);
  m.edgeScrollState = EdgeScrollState::active;
  m.edgeScrollFallback()->start();
  ASSERT_TRUE(ticker->isActive());
  edge(30, 300);
  EXPECT_TRUE(bumps.empty());
  EXPECT_FALSE(ticker->isActive());
  EXPECT_EQ(h->pos, 0);
}

// The bump is asked for before the scroll, so a refusal leaves the position alone. From then on
// the ticker scrolls, with the overshoot as its velocity, and the window is not asked again even
// though it would now accept.
TEST_F(ScrollTest, RefusedBumpFallsBackToTheTickerForGood) {
  auto& m = scrolling();
  m.edgeScrollState = EdgeScrollState::active;
  bumpAnswer = false;
  edge(30, 300);
  EXPECT_EQ(bumps.size(), 1u);
  EXPECT_FALSE(m.bumpMouseAvailable);
  EXPECT_EQ(h->pos, 400);  // nothing scrolled by the refused bump
  ASSERT_TRUE(ticker->isActive());
  EXPECT_EQ(m.edgeScrollFallback()->velocity, (std::array<float, 2>{-70, 0}));
  bumpAnswer = true;
  edge(20, 300);
  EXPECT_EQ(bumps.size(), 1u);  // no further "bump_mouse"
  EXPECT_EQ(m.edgeScrollFallback()->velocity, (std::array<float, 2>{-80, 0}));
  // A new pointer position changes the velocity of the running ticker without starting it again.
  EXPECT_EQ(ticker->starts, 1);
  // Ticks 16 ms apart: the first only records the time.
  ticker->tick(0);
  EXPECT_EQ(h->pos, 400);
  ticker->tick(16000);
  // The step is velocity x milliseconds x 0.1, over the length of a frame at 60 per second: 80 x
  // 16 x 0.1 / 16.67 = 7.68, so the position ends near 392.32.
  EXPECT_NEAR(h->pos, 400 - 80 * 16 * 0.1 / 16.666666666666668, 1e-4);
  m.disableEdgeScroll();
  EXPECT_FALSE(ticker->isActive());
}

TEST_F(ScrollTest, FallbackTickStep) {
  auto& m = scrolling();
  auto* f = m.edgeScrollFallback();
  f->velocity = {10, 0};
  f->start();
  // At velocity 10, a gap of 16 ms moves 10 x 16 x 0.1 / 16.67 = 0.96 and one of 17 ms moves 1.02.
  // Time counts in whole milliseconds, so the gap of 999 microseconds moves nothing.
  struct Tick {
    int64_t us;
    double pos;
  } ticks[] = {{5000, 400}, {21000, 400.96}, {37000, 401.92}, {37999, 401.92}, {54999, 402.94}};
  for (const auto& t : ticks) {
    ticker->tick(t.us);
    EXPECT_NEAR(h->pos, t.pos, 1e-4) << t.us;
  }
  // A ticker on the instance's timers ticks every 16 ms with its elapsed time.
  TimerFrameTicker real(timers);
  std::vector<int64_t> seen;
  real.start([&](int64_t us) { seen.push_back(us); });
  timers.advance(48);
  real.stop();
  // As much time again after the stop adds no tick.
  timers.advance(48);
  EXPECT_EQ(seen, (std::vector<int64_t>{16000, 32000, 48000}));
}

TEST_F(ScrollTest, PageFramesDriveTheFallback) {
  // A shown page: each frame its window draws is one tick, with the time since the start.
  QWidget page;
  page.resize(320, 200);
  page.show();
  // Frames come only to a window that is exposed, so the fallback must not start earlier.
  ASSERT_TRUE(pumpUntil([&] { return page.windowHandle() && page.windowHandle()->isExposed(); }));
  // Built by hand instead of with `scrolling`, which would install the manual ticker.
  CanvasModel& own = canvas(800, 600);
  h = std::make_unique<FakeAxis>(1600, 800, 400);
  v = std::make_unique<FakeAxis>(1200, 600, 300);
  own.horizontalScroll.attach(h.get());
  own.verticalScroll.attach(v.get());
  own.initializeEdgeScrollFallback(&page);
  auto* f = own.edgeScrollFallback();
  f->velocity = {10, 0};
  double before = h->pos;
  f->start();
  EXPECT_TRUE(f->isRunning());
  // Real frames come at their own pace, so the test waits for any movement and expects no exact
  // distance.
  ASSERT_TRUE(pumpUntil([&] { return h->pos > before; }));
  f->stop();
  EXPECT_FALSE(f->isRunning());
  EXPECT_FALSE(f->firstTick);
  saveShot(&page, "edge-scroll-page");
  // A page that was never shown has no frames, so the ticker does not run.
  QWidget hidden;
  WindowFrameTicker idle(&hidden);
  idle.start([](int64_t) {});
  EXPECT_FALSE(idle.isActive());
}

// Goes through the reasons to do nothing: no scroll controllers attached, a view without width,
// and a pointer that is not a number.
TEST_F(ScrollTest, NoViewOrNoControllersDoNothing) {
  auto& m = canvas(800, 600);
  m.edgeScrollState = EdgeScrollState::active;
  edge(30, 300);
  EXPECT_TRUE(bumps.empty());
  scrolling();
  model->edgeScrollState = EdgeScrollState::active;
  model->size = QSizeF(0, 600);
  edge(30, 300);
  EXPECT_TRUE(bumps.empty());
  model->size = QSizeF(800, 600);
  edge(kNaN, kNaN);
  EXPECT_TRUE(bumps.empty());
  EXPECT_EQ(h->pos, 400);
  // A pointer at infinity is clamped to the scroll extent.
  edge(400, kInf);
  ASSERT_EQ(bumps.size(), 1u);
  // The bump follows the distance really scrolled: from 300 to the limit of 600 is 300, plus 1 and
  // turned gives -301. An infinite overshoot could not be turned into an integer.
  EXPECT_EQ(bumps[0], (std::pair<int64_t, int64_t>{0, -301}));
  EXPECT_EQ(v->pos, 600);
}

// A value that is not finite becomes 0 for its own axis, and the other axis keeps its value.
TEST_F(ScrollTest, ScrollFractions) {
  auto& m = canvas();
  struct Case {
    double x, y, sx, sy;
  } cases[] = {{0.5, 0.25, 0.5, 0.25}, {kNaN, kInf, 0, 0}, {-kInf, 1, 0, 1}};
  for (const auto& c : cases) {
    m.setScrollPercent(c.x, c.y);
    EXPECT_EQ(m.scrollX, c.sx);
    EXPECT_EQ(m.scrollY, c.sy);
  }
  // From the controllers: extent before over the whole content; 0 without a view.
  FakeAxis a(1600, 800, 200), empty(0, 0, 0);
  m.horizontalScroll.attach(&a);
  m.updateScrollPercent();
  // Two divisors are in use: reading from the controllers divides by the whole content, 200 /
  // 1600, while an edge scroll divides by the furthest position, 210 / 800 at the end of this
  // test.
  EXPECT_DOUBLE_EQ(m.scrollX, 200.0 / 1600);
  EXPECT_EQ(m.scrollY, 0);
  // Content of size 0 must give 0, as the plain division would give NaN.
  m.verticalScroll.attach(&empty);
  m.updateScrollPercent();
  EXPECT_EQ(m.scrollY, 0);
  // A maximum extent of 0 gives a fraction of 0.
  m.performEdgeScroll({10, 10});
  EXPECT_EQ(m.scrollY, 0);
  EXPECT_DOUBLE_EQ(m.scrollX, 210.0 / 800);
}

// A real scroll bar's content is its range plus one page, 800 + 800 = 1600. Steps past either end
// stop there: 200 + 1000 ends at 800, which is the fraction 1, and -50 ends at 0.
TEST_F(ScrollTest, RealScrollBarAsAxis) {
  QScrollBar bar(Qt::Horizontal);
  bar.setRange(0, 800);
  bar.setPageStep(800);
  bar.setValue(200);
  ScrollBarAxis axis(&bar);
  auto& m = canvas();
  m.horizontalScroll.attach(&axis);
  EXPECT_EQ(axis.maxScrollExtent(), 800);
  m.updateScrollPercent();
  EXPECT_DOUBLE_EQ(m.scrollX, 200.0 / 1600);
  m.performEdgeScroll({1000, 0});
  EXPECT_EQ(bar.value(), 800);
  EXPECT_EQ(m.scrollX, 1);
  m.pushScrollPositionToUI(-50, 0);
  EXPECT_EQ(bar.value(), 0);
}

// The fractions are reset when the scroll style is not automatic and the view style is not
// adaptive. Otherwise they stay and no later read is scheduled.
TEST_F(ScrollTest, ScrollStyleCheckAfterAViewStyleChange) {
  struct Case {
    ScrollStyle scroll;
    const char* style;
    bool reset;
  } cases[] = {{ScrollStyle::scrollauto, "original", false}, {ScrollStyle::scrollbar, "adaptive", false},
               {ScrollStyle::scrollbar, "original", true},   {ScrollStyle::scrolledge, "custom", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    auto& m = canvas();
    FakeAxis a(1600, 800, 400);
    m.horizontalScroll.attach(&a);
    m.scrollStyle = c.scroll;
    // Differs both from the reset value 0 and from the 0.25 read afterwards, so each stage can be
    // told apart.
    m.setScrollPercent(0.9, 0.9);
    frameCallbacks.clear();
    QCoro::waitFor(m.tryUpdateScrollStyle(300, std::string(c.style)));
    EXPECT_EQ(m.scrollX, c.reset ? 0 : 0.9);
    // After the delay and the next frame the fractions are read again.
    timers.advance(299);
    EXPECT_TRUE(frameCallbacks.empty());
    timers.advance(1);
    ASSERT_EQ(frameCallbacks.size(), c.reset ? 1u : 0u);
    for (auto& f : frameCallbacks) f();
    if (c.reset) {
      // 400 / 1600, read from the axis again once the new layout has had its frame.
      EXPECT_DOUBLE_EQ(m.scrollX, 0.25);
    }
    // The axis ends with this turn of the loop, so the canvas must let go of it first.
    m.horizontalScroll.detach();
  }
  // Without a given style the core's is asked for.
  answer({{"session_get_view_style", {{"value", "original"}}}});
  auto& m = canvas();
  m.scrollStyle = ScrollStyle::scrollbar;
  m.setScrollPercent(0.9, 0.9);
  QCoro::waitFor(m.tryUpdateScrollStyle(0, std::nullopt));
  EXPECT_EQ(m.scrollX, 0);
  // clear() cancels the pending read.
  m.clear();
  EXPECT_EQ(timers.activeCount(), 0u);
}

TEST_F(ScrollTest, ScrollStyleAndThicknessFromTheCore) {
  struct Case {
    json answer;
    std::optional<ScrollStyle> style;  // none: fails
  } cases[] = {{nullptr, ScrollStyle::scrollauto},
               {"scrollbar", ScrollStyle::scrollbar},
               {"scrolledge", ScrollStyle::scrolledge},
               {"scrollauto", ScrollStyle::scrollauto},
               {"sideways", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    answer({{"session_get_scroll_style", {{"value", c.answer}}}});
    auto& m = canvas();
    if (c.style) {
      QCoro::waitFor(m.updateScrollStyle());
      EXPECT_EQ(m.scrollStyle, *c.style);
    } else {
      // Turns the exception into a text to compare. The canvas is passed as a parameter, so the
      // coroutine depends on no capture, and the wrong kind of success shows up as "no failure".
      std::string error = QCoro::waitFor([](CanvasModel& cm) -> QCoro::Task<std::string> {
        try {
          co_await cm.updateScrollStyle();
        } catch (const std::invalid_argument& e) {
          co_return e.what();
        }
        co_return "no failure";
      }(m));
      EXPECT_EQ(error, "Unknown ScrollStyle string value: 'sideways'");
    }
  }
  EXPECT_EQ(scrollStylePrintable(ScrollStyle::scrolledge), "ScrollStyle.scrolledge");
  answer({{"session_get_edge_scroll_edge_thickness", {{"value", 42}}}});
  auto& m = canvas();
  QCoro::waitFor(m.initializeEdgeScrollEdgeThickness());
  EXPECT_EQ(m.edgeScrollEdgeThickness, 42);
  // No answer from the core keeps the thickness already set, here 42.
  answer({{"session_get_edge_scroll_edge_thickness", {{"value", nullptr}}}});
  QCoro::waitFor(m.initializeEdgeScrollEdgeThickness());
  EXPECT_EQ(m.edgeScrollEdgeThickness, 42);
  m.updateEdgeScrollEdgeThickness(60);
  EXPECT_EQ(m.edgeScrollEdgeThickness, 60);
}

// The image is 1600 - 800 = 800 wider than the view, and the pointer's place in the view picks the
// same share of that: 200 of 800 gives -200. The result is cut to whole pixels (400.7 gives -400).
// The height fits, so y stays 0, and a move that changes neither offset notifies nobody.
TEST_F(ScrollTest, AutoScrollFollowsThePointer) {
  // A 1600-pixel wide scaled image (1600 x 600 display at scale 1) in an 800 x 600 view.
  showDisplays({display(0, 0, 1600, 600)});
  auto& m = canvas(800, 600);
  struct Step {
    double px, py;
    double x, y;
    bool notified;
  } steps[] = {{200, 300, -200, 0, true}, {800, 300, -800, 0, true}, {800, 100, -800, 0, false},
               {0, 0, 0, 0, true},        {400.7, 0, -400, 0, true}};
  int notes = 0;
  m.addListener([&] { ++notes; });
  for (const auto& s : steps) {
    SCOPED_TRACE(s.px);
    int before = notes;
    m.moveDesktopMouse(s.px, s.py);
    EXPECT_EQ(m.x, s.x);
    EXPECT_EQ(m.y, s.y);
    EXPECT_EQ(notes > before, s.notified);
  }
}

// Each case cannot be turned into whole pixels: a pointer that is NaN, or a present offset that is
// infinite or far too large. Exactly one line is logged and both offsets keep their values.
TEST_F(ScrollTest, AutoScrollFailureIsLoggedAndChangesNothing) {
  showDisplays({display(0, 0, 1600, 1200)});
  auto& m = canvas(800, 600);
  DebugLog::Capture capture(log);
  struct Case {
    double px, py, x;
  } cases[] = {{kNaN, 10, 0}, {200, 10, kInf}, {200, 10, 1e300}};
  for (const auto& c : cases) {
    capture.clear();
    m.x = c.x;
    m.y = 5;
    m.moveDesktopMouse(c.px, c.py);
    EXPECT_TRUE(std::isnan(c.x) ? std::isnan(m.x) : m.x == c.x);
    EXPECT_EQ(m.y, 5);
    ASSERT_EQ(capture.lines().size(), 1u);
  }
  capture.clear();
  m.x = 0;
  m.moveDesktopMouse(kNaN, 10);
  // The second pair is the canvas's own offset: x was just set to 0, and 5 is the y left by the
  // loop.
  EXPECT_EQ(capture.lines().front(),
            "(x,y) (NaN,10.0), (_x,_y) (0.0,5.0), _scale 1.0, display size (1600,1200), size Size(800.0, 600.0), , "
            "Unsupported operation: Infinity or NaN toInt");
  // A view of no size does nothing at all.
  m.size = QSizeF(0, 600);
  capture.clear();
  // The same NaN as before, but the check for an empty view comes first, so nothing is computed or
  // logged.
  m.moveDesktopMouse(kNaN, 10);
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace korvane::testing
