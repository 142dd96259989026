// The remote view's input regions: touch gestures from QTest's touch device through the
// arena into mouse, pinch and wheel messages the stand-in core journals; the key focus scope
// swallowing every key.
#include <QAction>
#include <QLineEdit>
#include <QPointingDevice>
#include <QTest>
#include <QVBoxLayout>

#include <limits>

#include "../../../models/session_model/tests/geometry_fixture.hpp"
#include "desktop/widgets/raw_input_regions.hpp"
#include "models/session_model/input_model.hpp"

namespace korvane::testing {
namespace {

class TouchRegionTest : public GeometryTest {
 protected:
  void SetUp() override {
    GeometryTest::SetUp();
    standin::scenario({{"session", {{"displays", json::array()}}}});
    sid = QUuid::createUuid();
    core->ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false,
                                   std::nullopt);
    showDisplays({display(0, 0, 800, 600)}, 0, "Mac OS");
    canvas(800, 600);
    cursorModel = std::make_unique<CursorModel>(parent, timers);
    parent->cursorModel = cursorModel.get();
    InputEnv env;
    env.core = core;
    env.log = &log;
    env.timers = &timers;
    env.isViewCamera = [] { return false; };
    env.inputSource = [] { return QString("Input source 2"); };
    env.lockModes = [] { return 0; };
    // The lambda looks input up when it is called. The member is still null while the InputModel
    // constructor below runs, so this hook can only be used once construction is over.
    env.relativeMouseMode = [this] { return input->relativeMouseMode.value(); };
    env.relativeMouseSupported = [] { return true; };
    input = std::make_unique<InputModel>(parent, sid, std::move(env));
    parent->inputModel = input.get();
    // The parent reaches the input model through these hooks, which read the fixture's member at
    // call time and so need it to be set.
    parent->moveMouse = [this](double x, double y) { return input->moveMouse(x, y); };
    parent->refreshMousePos = [this] { input->refreshMousePos(); };
    device = QTest::createTouchDevice();
  }
  // The region holds plain pointers to both models, so it has to go first, then the input model,
  // then the cursor model.
  void TearDown() override {
    region.reset();
    input.reset();
    cursorModel.reset();
    // The test owns the touch device it made; Qt only lists it while it exists.
    delete device;
    device = nullptr;
    GeometryTest::TearDown();
  }
  // Builds a fresh region over the same models, so gesture state and pointer numbers start over
  // while the session, the clock and the journal carry on. The platform is set before the region
  // is built, because the Android cases expect other messages for the same touches. The reference
  // is good until the next make() or TearDown().
  RawTouchGestureDetectorRegion& make(bool isCamera = false, std::string platform = "Mac OS") {
    parent->ffiModel.pi.platform = std::move(platform);
    TouchRegionModels m{input.get(), cursorModel.get(), &parent->ffiModel, &timers, &log};
    TouchRegionEnv env;
    env.timers = &timers;
    // Tests the point against the member at call time. The default rectangle covers x 700 to 800
    // and y 0 to 40, and the touches of the other cases all lie at y 100 or below it on the
    // screen.
    env.blocked = [this](QPointF p) { return blockedRect.contains(p); };
    region = std::make_unique<RawTouchGestureDetectorRegion>(m, isCamera, new QWidget, env);
    region->resize(800, 600);
    region->show();
    return *region;
  }
  // Moves the clock to the absolute time t, not by t, then lets the event loop deliver what fell
  // due. The time must not lie before the present, or the difference turns negative; that is why
  // later blocks of a test count from timers.nowMs().
  void at(int64_t t) {
    timers.advance(t - timers.nowMs());
    pump();
  }
  // The session's mouse, pointer and wheel messages since the last look.
  // Each as its JSON text with sorted keys; pointer messages with "pointer " before them.
  std::vector<std::string> sent() {
    // Messages may still be on their way to the core, so the loop runs once more before the
    // journal is read.
    pump(20);
    std::vector<std::string> out;
    json all = standin::journal();
    auto text = [](const json& m) {
      // A message is journalled either as JSON text or as an object. Both are brought into
      // nlohmann's default type, which sorts its keys, so that expected texts compare whatever the
      // order of sending was.
      nlohmann::json sorted = m.is_string() ? nlohmann::json::parse(m.get<std::string>()) : nlohmann::json(m);
      return sorted.dump();
    };
    // The journal holds every call since the scenario began, so reading starts where the last look
    // ended. Calls of other kinds are passed over but still count as seen.
    for (std::size_t i = seen; i < all.size(); ++i) {
      const std::string call = all[i]["call"];
      if (call == "session_send_mouse") out.push_back(text(all[i]["args"]["msg"]));
      if (call == "session_send_pointer") out.push_back("pointer " + text(all[i]["args"]["msg"]));
    }
    seen = all.size();
    return out;
  }
  static std::string mouse(const char* type, const char* button) {
    return nlohmann::json{{"type", type}, {"buttons", button}}.dump();
  }
  // Coordinates travel as decimal strings, not as JSON numbers: moveTo(100, 120) gives
  // {"x":"100","y":"120"}.
  static std::string moveTo(int x, int y) {
    return nlohmann::json{{"x", std::to_string(x)}, {"y", std::to_string(y)}}.dump();
  }

  // A move by `by` of the region's own pointer `pointer` (the n-th press of the region).
  gestures::PointerEvent pointerMove(int pointer, QPointF by) {
    gestures::PointerEvent e;
    e.type = gestures::PointerEvent::Type::move;
    e.pointer = pointer;
    // The region is asked for the finger's present position, as a global and local pair, so that a
    // step adds to wherever the finger is now. An unknown pointer records a failure and returns an
    // event without a position, since a fatal assertion cannot be used in a function that returns
    // a value.
    auto at = region->positionOf(pointer);
    EXPECT_TRUE(at);
    if (!at) return e;
    e.position = at->first + by;
    e.localPosition = at->second + by;
    e.delta = by;
    return e;
  }

  QUuid sid;
  std::unique_ptr<CursorModel> cursorModel;
  std::unique_ptr<InputModel> input;
  std::unique_ptr<RawTouchGestureDetectorRegion> region;
  QPointingDevice* device = nullptr;
  QRectF blockedRect{700, 0, 100, 40};
  // Index of the first journal entry not yet read by sent(). It outlives the region, so messages
  // from an earlier block never show up in a later one.
  std::size_t seen = 0;
};

using V = std::vector<std::string>;

TEST_F(TouchRegionTest, TapsDoubleTapsAndLongPresses) {
  {
    SCOPED_TRACE("a tap inside: left down and up where it lifted");
    make();
    sent();
    QTest::touchEvent(region.get(), device).press(0, {100, 120});
    at(50);
    QTest::touchEvent(region.get(), device).release(0, {100, 120});
    // The wait gives the region time to rule out a second tap before the result is read.
    at(1000);
    EXPECT_EQ(sent(), (V{moveTo(100, 120), mouse("down", "left"), mouse("up", "left")}));
  }
  {
    SCOPED_TRACE("a tap on a blocked rectangle sends nothing");
    make();
    sent();
    QTest::touchEvent(region.get(), device).press(0, {750, 20});
    at(timers.nowMs() + 50);
    QTest::touchEvent(region.get(), device).release(0, {750, 20});
    at(timers.nowMs() + 1000);
    EXPECT_EQ(sent(), V{});
  }
  {
    SCOPED_TRACE("a double tap: two left clicks at the second touch");
    make();
    sent();
    // The clock already stands past zero here, so all times of this block are offsets from t.
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {200, 200});
    at(t + 50);
    QTest::touchEvent(region.get(), device).release(0, {200, 200});
    at(t + 150);
    QTest::touchEvent(region.get(), device).press(1, {205, 200});
    at(t + 200);
    QTest::touchEvent(region.get(), device).release(1, {205, 200});
    at(t + 1000);
    // Nothing may appear for the first touch at (200, 200). The region has to hold a lone tap back
    // until it knows whether a second follows, here 100 ms after the first lifted and 5 px beside
    // it.
    EXPECT_EQ(sent(), (V{moveTo(205, 200), mouse("down", "left"), mouse("up", "left"), mouse("down", "left"),
                         mouse("up", "left")}));
  }
  {
    SCOPED_TRACE("a long press against a desktop peer: a right click, then the left release");
    make();
    sent();
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {300, 300});
    // Holding still for 600 ms is what makes this a long press. Both platform cases use the same
    // time, so only the peer's platform explains the different messages.
    at(t + 600);
    QTest::touchEvent(region.get(), device).release(0, {300, 300});
    at(t + 1200);
    EXPECT_EQ(sent(), (V{moveTo(300, 300), mouse("down", "right"), mouse("up", "right"), mouse("up", "left")}));
  }
  {
    SCOPED_TRACE("a long press against an Android peer: left down at once, moves, left up");
    make(false, "Android");
    sent();
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {300, 300});
    at(t + 600);
    QTest::touchEvent(region.get(), device).move(0, {340, 300});
    at(t + 700);
    QTest::touchEvent(region.get(), device).release(0, {340, 300});
    at(t + 1300);
    EXPECT_EQ(sent(), (V{moveTo(300, 300), mouse("down", "left"), moveTo(340, 300), mouse("up", "left")}));
  }
}

TEST_F(TouchRegionTest, TwoFingersPinchesAndThreeFingerScrolls) {
  {
    SCOPED_TRACE("a two-finger tap: a right click");
    make();
    sent();
    QTest::touchEvent(region.get(), device).press(0, {100, 100}).press(1, {150, 100});
    at(100);
    QTest::touchEvent(region.get(), device).release(0, {100, 100}).release(1, {150, 100});
    at(1000);
    // No move message is expected: the click goes out without placing the cursor at either finger.
    EXPECT_EQ(sent(), (V{mouse("down", "right"), mouse("up", "right")}));
  }
  for (bool camera : {false, true}) {
    SCOPED_TRACE(camera ? "the camera sends no pinch" : "a pinch");
    make(camera);
    sent();
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {100, 100}).press(1, {200, 100});
    at(t + 10);
    // The span grows from 100 to 150 px, a scale of 1.5. The message carries the change in
    // thousandths: (1.5 - 1) * 1000 = 500.
    QTest::touchEvent(region.get(), device).stationary(0).move(1, {250, 100});
    at(t + 20);
    // Less than 0.001 of a change sends nothing (a fractional step, past the touch device).
    region->dispatch(pointerMove(2, {0.05, 0}));
    at(t + 30);
    QTest::touchEvent(region.get(), device).release(0, {100, 100}).release(1, {250, 100});
    at(t + 1000);
    // For the camera even the closing zero and the left release must be missing, not just the
    // scale steps.
    if (camera) {
      EXPECT_EQ(sent(), V{});
    } else {
      EXPECT_EQ(sent(), (V{R"(pointer {"k":"touch","v":{"t":"scale","v":500}})",
                           R"(pointer {"k":"touch","v":{"t":"scale","v":0}})", mouse("up", "left")}));
    }
    // The message itself keeps its keys in the order k, v and t, v.
    if (!camera) {
      // sent() sorts keys and would hide a wrong order, so the text is read from the journal as it
      // was sent. A message that is no string becomes an empty text here and fails the comparison.
      const std::string raw = lastCall("session_send_pointer")["args"]["msg"].is_string()
                                  ? lastCall("session_send_pointer")["args"]["msg"].get<std::string>()
                                  : std::string();
      EXPECT_EQ(raw, R"({"k":"touch","v":{"t":"scale","v":0}})");
    }
  }
  {
    SCOPED_TRACE("three fingers: 4 px keep the sum at exactly 1, 4.1 px scroll one step");
    // The two steps lie on either side of the threshold. Distance is summed in units of 4 px and a
    // wheel message needs a sum above 1: 4 / 4 = 1 is not enough, 4.1 / 4 = 1.025 is.
    for (double step : {4.0, 4.1}) {
      make();
      sent();
      const int64_t t = timers.nowMs();
      QTest::touchEvent(region.get(), device).press(0, {100, 100}).press(1, {150, 100}).press(2, {200, 100});
      at(t + 10);
      // Accepted once the focal point moved past the slop: its step (+1) clears the sum.
      QTest::touchEvent(region.get(), device).move(0, {100, 140}).move(1, {150, 140}).move(2, {200, 140});
      at(t + 20);
      const std::string wheel = nlohmann::json{{"id", "123456789"}, {"type", "wheel"}, {"y", "1"}}.dump();
      // The 40 px drag yields a single wheel message, not one for each 4 px, and starts the sum
      // again from 0.
      EXPECT_EQ(sent(), V{wheel});
      EXPECT_EQ(region->state().scrollIntegral, 0);
      // One finger moves three times the step: the focal point moves the step.
      region->dispatch(pointerMove(1, {0, 3 * step}));
      at(t + 30);
      if (step == 4.0) {
        EXPECT_EQ(sent(), V{});
        EXPECT_EQ(region->state().scrollIntegral, 1);
      } else {
        EXPECT_EQ(sent(), V{wheel});
        EXPECT_EQ(region->state().scrollIntegral, 0);
      }
      QTest::touchEvent(region.get(), device).release(0, {100, 150}).release(1, {150, 140}).release(2, {200, 140});
      at(t + 1000);
    }
  }
  {
    SCOPED_TRACE("three fingers against an Android peer do nothing");
    make(false, "Android");
    sent();
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {100, 100}).press(1, {150, 100}).press(2, {200, 100});
    at(t + 10);
    QTest::touchEvent(region.get(), device).move(0, {100, 160}).move(1, {150, 160}).move(2, {200, 160});
    at(t + 20);
    QTest::touchEvent(region.get(), device).release(0, {100, 160}).release(1, {150, 160}).release(2, {200, 160});
    at(t + 1000);
    // (The long press of an Android peer presses the left button at once.)
    for (const std::string& m : sent()) EXPECT_EQ(m.find("wheel"), std::string::npos) << m;
  }
}

// A pinch update whose scale is not a number, or whose step does not fit an integer, sends
// nothing and leaves the last good scale in place, so the next good update steps from it.
TEST_F(TouchRegionTest, APinchStepThatIsNoNumberOrTooLargeIsDropped) {
  make();
  sent();
  const int64_t t = timers.nowMs();
  QTest::touchEvent(region.get(), device).press(0, {100, 100}).press(1, {200, 100});
  at(t + 10);
  QTest::touchEvent(region.get(), device).stationary(0).move(1, {250, 100});
  at(t + 20);
  // The rows below are worked out from a last scale of 1.5, so the test stops here if the pinch
  // did not get that far.
  ASSERT_EQ(sent(), V{R"(pointer {"k":"touch","v":{"t":"scale","v":500}})"});
  ASSERT_DOUBLE_EQ(region->state().lastScale, 1.5);
  // The handler is called directly, because fingers on a touch device cannot produce a scale that
  // is infinite or not a number. It is checked first, since calling an empty std::function throws.
  auto& update = region->customRecognizer().onTwoFingerScaleUpdate;
  ASSERT_TRUE(update);
  // The step is (scale - 1.5) * 1000. An offset of 2.2e6 gives 2.2e9, beyond the 32-bit limit of
  // 2147483647, and the same offset downwards falls below the lower limit. A scale of 1e16 gives
  // about 1e19, more than 64 bits hold.
  const struct {
    const char* name;
    double scale;
  } rows[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"largest", std::numeric_limits<double>::max()},
      {"lowest", std::numeric_limits<double>::lowest()},
      {"past 32 bits", 1.5 + 2.2e6},
      {"past 64 bits", 1e16},
      {"below 32 bits", 1.5 - 2.2e6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    gestures::ScaleUpdateDetails d;
    d.scale = r.scale;
    d.pointerCount = 2;
    update(d);
    EXPECT_EQ(sent(), V{});
    // Had a NaN been stored as the last scale, every later difference would be NaN as well and the
    // pinch would stay dead.
    EXPECT_DOUBLE_EQ(region->state().lastScale, 1.5);
  }
  gestures::ScaleUpdateDetails good;
  good.scale = 1.75;
  good.pointerCount = 2;
  update(good);
  // The step counts from the kept 1.5: (1.75 - 1.5) * 1000 = 250.
  EXPECT_EQ(sent(), V{R"(pointer {"k":"touch","v":{"t":"scale","v":250}})"});
  EXPECT_DOUBLE_EQ(region->state().lastScale, 1.75);
  QTest::touchEvent(region.get(), device).release(0, {100, 100}).release(1, {250, 100});
  at(t + 1000);
  EXPECT_EQ(sent(), (V{R"(pointer {"k":"touch","v":{"t":"scale","v":0}})", mouse("up", "left")}));
}

TEST_F(TouchRegionTest, OneFingerDragsPressOrMoveRelatively) {
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative mode" : "absolute");
    make();
    // The input model is shared by both passes, so the mode is set after each make() and before
    // the first touch.
    input->relativeMouseMode.set(relative);
    sent();
    const int64_t t = timers.nowMs();
    QTest::touchEvent(region.get(), device).press(0, {100, 100});
    at(t + 10);
    QTest::touchEvent(region.get(), device).move(0, {140, 100});
    at(t + 20);
    QTest::touchEvent(region.get(), device).move(0, {150, 110});
    at(t + 30);
    QTest::touchEvent(region.get(), device).release(0, {150, 110});
    at(t + 1000);
    const V got = sent();
    // Only the presence of the press and the release is checked, since the number of moves between
    // them is not the point here.
    const bool pressed = std::count(got.begin(), got.end(), mouse("down", "left")) > 0;
    const bool released = std::count(got.begin(), got.end(), mouse("up", "left")) > 0;
    // In relative mode a drag must only move the remote cursor; a left press would drag things on
    // the peer.
    EXPECT_EQ(pressed, !relative);
    EXPECT_EQ(released, !relative);
    if (relative) {
      // The updates move relatively; the cursor is placed where the drag starts.
      const V relativeMoves = {nlohmann::json{{"type", "move_relative"}, {"x", "40"}, {"y", "0"}}.dump(),
                               nlohmann::json{{"type", "move_relative"}, {"x", "10"}, {"y", "10"}}.dump()};
      V seenRelative;
      for (const auto& m : got)
        if (m.find("move_relative") != std::string::npos) seenRelative.push_back(m);
      // The first update carries the full 40 px from the touch point, with nothing taken off for
      // the distance needed to recognise the drag. The second is the difference from (140, 100) to
      // (150, 110).
      EXPECT_EQ(seenRelative, relativeMoves);
    }
    input->relativeMouseMode.set(false);
  }
}

TEST_F(TouchRegionTest, MouseClicksAreLeftToThePointerRegion) {
  make();
  sent();
  gestures::PointerEvent e;
  e.kind = gestures::DeviceKind::mouse;
  e.pointer = 99;
  e.position = e.localPosition = {100, 100};
  // The event goes straight into dispatch() with its default type, followed by an up event with no
  // buttons held.
  region->dispatch(e);
  at(50);
  e.type = gestures::PointerEvent::Type::up;
  e.buttons = 0;
  region->dispatch(e);
  at(1000);
  EXPECT_EQ(sent(), V{});
  // The mouse sends nothing from here, yet the region still notes which kind of device was used
  // last.
  EXPECT_EQ(region->state().lastDeviceKind, std::optional(gestures::DeviceKind::mouse));
}

TEST(RawKeyFocusScope, EveryKeyIsHandledTabAndShortcutsIncluded) {
  app();
  // Outlive the window: its end takes the focus away, which the scope still reports.
  std::vector<bool> focus;
  int shortcuts = 0;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // The line edit gives Tab somewhere to go. Without a second widget that takes focus, the scope
  // would keep it even if it let Tab through.
  auto* other = new QLineEdit;
  auto* scope = new RawKeyFocusScope(nullptr, [&](bool f) { focus.push_back(f); }, new QWidget);
  layout->addWidget(scope);
  layout->addWidget(other);
  auto* action = new QAction(&window);
  // An action of the whole window, which a Ctrl+S typed into the scope would trigger if the scope
  // let the key pass.
  action->setShortcut(QKeySequence("Ctrl+S"));
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, [&] { ++shortcuts; });
  window.addAction(action);
  window.show();
  window.activateWindow();
  // Qt gives keyboard focus only within an active window, so the checks below mean nothing before
  // this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  pump();
  EXPECT_TRUE(scope->hasFocus()) << "asks for focus when first shown";
  // Exactly one report, so gaining focus is not announced twice.
  EXPECT_EQ(focus, std::vector<bool>{true});
  QTest::keyClick(scope, Qt::Key_Tab);
  QTest::keyClick(scope, Qt::Key_S, Qt::ControlModifier);
  QTest::keyClick(scope, Qt::Key_A);
  QTest::keyClick(scope, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(scope->hasFocus()) << "Tab stays in the remote view";
  EXPECT_EQ(shortcuts, 0);
  // Press and release of each key, the modifiers included.
  EXPECT_EQ(scope->keysHandled(), 12);
  EXPECT_TRUE(other->text().isEmpty());
}

}  // namespace
}  // namespace korvane::testing
