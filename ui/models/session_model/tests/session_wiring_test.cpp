// The session aggregate with its canvas against the stand-in's synthetic session: the first
// image reads the styles and places cursor and canvas, closing keeps the view position for
// the next session and clears the models, and the saved record has its fixed form.
#include <cmath>
#include <limits>

#include "bridge_fixture.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/relative_mouse_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Drives a whole session aggregate against a scripted core and checks what the models and the core
// tell each other. `open()` scripts the core, builds the aggregate, then hooks the fixture's own
// cursor model and a recording `moveMouse` into the aggregate's parent, so tests read the outcome
// from `cursor` and `moves`. The core's answers arrive while events are pumped, so tests wait on a
// visible effect before checking state. Three tests do without `open()`: one builds a bare parent,
// one only formats text, and one needs its own input environment.
class SessionWiringTest : public BridgeTest {
 protected:
  // A session in a window whose view area is 800 x 600, showing one display at `origin`.
  std::unique_ptr<FFI> open(json session, json calls, QPointF origin = {100, -200}) {
    // The peer information gives the one display's place and size.
    if (!session["displays"].empty())
      session["displays"] = {{{"x", static_cast<int>(origin.x())}, {"y", static_cast<int>(origin.y())}, {"width", 1920}, {"height", 1080}}};
    standin::scenario({{"session", std::move(session)}, {"calls", std::move(calls)}});
    auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    SessionEnv env;
    // The window is larger than the view by the borders and the tab bar, so that 800 x 600 is left
    // once the canvas takes them off. The expected scale and offsets depend on this.
    env.canvas.windowSize = [] {
      return QSizeF(800 + 2 * kWindowBorderWidth, 600 + kTabBarHeight + 2 * kWindowBorderWidth);
    };
    auto f = std::make_unique<FFI>(core, QUuid::createUuid(), "123456789", std::move(env));
    Display d;
    d.x = origin.x();
    d.y = origin.y();
    d.width = 1920;
    d.height = 1080;
    // Set whatever the scenario says, so a session scripted without displays still starts with one
    // entry here, and the check that closing empties the list has something to empty.
    f->ffiModel().pi.displays = {d};
    auto p = f->parent();
    cursor = std::make_unique<CursorModel>(p, timers);
    // The parent gets a raw pointer and the fixture keeps ownership, so the aggregate has to go
    // before `cursor` is reset or replaced.
    p->cursorModel = cursor.get();
    // The coroutine has no suspension point, so the move is recorded before the call returns and
    // the captured `this` is not needed after it.
    p->moveMouse = [this](double x, double y) -> QCoro::Task<> {
      moves.push_back({x, y});
      co_return;
    };
    return f;
  }
  int64_t c(const char* name) { return standin::counter(standin::counters(), name); }

  // Declared before `cursor`, and so destroyed after it, because the cursor model is built on this
  // service.
  VirtualTimerService timers;
  std::unique_ptr<CursorModel> cursor;
  std::vector<std::pair<double, double>> moves;
};

// The 16 x 8 size never reaches the core through `open()`, which replaces a non-empty display list
// with one 1920 x 1080 entry. The entry only marks that there is a display.
const json kOneFrame = {{"displays", {{{"width", 16}, {"height", 8}}}}, {"fps", 0}, {"frames", 1}};

TEST_F(SessionWiringTest, FirstImageReadsTheStylesThenPlacesCursorAndCanvas) {
  auto f = open(kOneFrame, {{"session_get_view_style", {{"value", "adaptive"}}},
                            {"session_get_scroll_style", {{"value", "scrolledge"}}},
                            {"session_get_edge_scroll_edge_thickness", {{"value", 42}}}});
  f->start();
  EXPECT_EQ(f->canvasModel().id, "123456789");
  ASSERT_TRUE(pumpUntil([&] { return !moves.empty(); }));
  // One more pass after the first move, so that a second one already queued would show up in the
  // count of exactly one below.
  pump();
  auto calls = journalCalls(standin::journal());
  // Position of the first call with that name, or the list's size if there is none. A missing call
  // on the left of a comparison therefore fails it; a missing last call is caught by the thickness
  // of 42 instead.
  auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("session_get_view_style"), at("session_get_scroll_style"));
  EXPECT_LT(at("session_get_scroll_style"), at("session_get_edge_scroll_edge_thickness"));
  CanvasModel& canvas = f->canvasModel();
  // The smaller ratio wins: 800 / 1920 is about 0.417 and 600 / 1080 about 0.556, so the width
  // decides and the spare height is split, (600 - 450) / 2 = 75 above.
  EXPECT_DOUBLE_EQ(canvas.scale, 800.0 / 1920);
  EXPECT_EQ(canvas.scrollStyle, ScrollStyle::scrolledge);
  EXPECT_EQ(canvas.edgeScrollEdgeThickness, 42);
  // The canvas is recentred: 1920 x 1080 at 0.4167 is 800 x 450 in an 800 x 600 view.
  EXPECT_NEAR(canvas.x, 0, 1e-9);
  EXPECT_NEAR(canvas.y, 75, 1e-9);
  EXPECT_EQ(cursor->displayOriginX, 100);
  EXPECT_EQ(cursor->displayOriginY, -200);
  // The model's position is one pixel inside the display's origin on both axes, 100 + 1 and -200 +
  // 1, while the pointer itself is sent to the exact origin.
  EXPECT_EQ(cursor->x, 101);
  EXPECT_EQ(cursor->y, -199);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], std::make_pair(100.0, -200.0));
}

TEST_F(SessionWiringTest, WithoutDisplaysThePointerGoesToTheOriginAndAGoneSessionIsLeftAlone) {
  auto parent = std::make_shared<SessionParent>();
  CursorModel pos(parent, timers);
  parent->cursorModel = &pos;
  parent->moveMouse = [this](double x, double y) -> QCoro::Task<> {
    moves.push_back({x, y});
    co_return;
  };
  QCoro::waitFor(initializeCursorAndCanvas(parent));
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], std::make_pair(0.0, 0.0));
  EXPECT_EQ(pos.x, 1);
  EXPECT_EQ(pos.y, 1);
  std::weak_ptr<SessionParent> gone;
  {
    auto shortLived = std::make_shared<SessionParent>();
    gone = shortLived;
  }
  // The only owner went with the block, so the weak pointer has expired: the call has to finish
  // without a move, and the count stays at one.
  QCoro::waitFor(initializeCursorAndCanvas(gone));
  EXPECT_EQ(moves.size(), 1u);
}

TEST_F(SessionWiringTest, ClosingKeepsTheViewPositionOnlyAfterAnImage) {
  struct Case {
    const char* name;
    json session;
    bool saved;
  } cases[] = {{"with an image", kOneFrame, true},
               {"without an image", {{"displays", json::array()}, {"fps", 0}}, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The journal and `moves` outlast one round. Left over, the first case's saved record would be
    // found in the second, where none may exist.
    standin::reset();
    moves.clear();
    auto f = open(tc.session, {{"session_get_view_style", {{"value", "adaptive"}}}});
    f->start();
    if (tc.saved) {
      ASSERT_TRUE(pumpUntil([&] { return !moves.empty(); }));
      cursor->x = 350;
      cursor->y = 40.5;
    } else {
      // No image means no pointer move to wait for, so the start call in the journal is the
      // signal.
      ASSERT_TRUE(pumpUntil([&] { return !lastCall("session_start").is_null(); }));
    }
    pump();
    // Read before closing, which sets the canvas back to 0.
    double cx = f->canvasModel().x;
    QCoro::waitFor(f->close());
    json saved = lastCall("session_set_vantile_option");
    if (tc.saved) {
      ASSERT_FALSE(saved.is_null());
      EXPECT_EQ(saved["args"]["k"], "canvas");
      json v = json::parse(saved["args"]["v"].get<std::string>());
      // The cursor is saved relative to the display's origin: 350 - 100 = 250 and 40.5 - (-200) =
      // 240.5.
      EXPECT_EQ(v["xCursor"], 250.0);
      EXPECT_EQ(v["yCursor"], 240.5);
      EXPECT_EQ(v["xCanvas"], cx);
      EXPECT_EQ(v["scale"], 800.0 / 1920);
      EXPECT_EQ(v["currentDisplay"], 0);
    } else {
      EXPECT_TRUE(saved.is_null());
    }
    EXPECT_FALSE(lastCall("session_close").is_null());
    EXPECT_TRUE(f->closed());
    EXPECT_FALSE(f->imageModel().hasImage());
    EXPECT_EQ(f->canvasModel().x, 0);
    EXPECT_EQ(f->canvasModel().scale, 1);
    EXPECT_EQ(f->canvasModel().lastViewStyle, ViewStyle::defaultViewStyle());
    EXPECT_TRUE(f->ffiModel().pi.displays.empty());
    EXPECT_EQ(f->peerId(), "");
    // The aggregate goes first, since its parent still points at the cursor model.
    f.reset();
    cursor.reset();
  }
}

TEST_F(SessionWiringTest, SavedCanvasRecordHasItsKeyOrderAndKindsOfNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int display;
    double xCursor, yCursor, xCanvas, yCanvas, scale;
    const char* text;
  } cases[] = {
      {0, 1, 1, 0, 30, 0.5, R"({"xCursor":1.0,"yCursor":1.0,"xCanvas":0.0,"yCanvas":30.0,"scale":0.5,"currentDisplay":0})"},
      {-1, -160.25, 2, -160, -90, 0.5,
       R"({"xCursor":-160.25,"yCursor":2.0,"xCanvas":-160.0,"yCanvas":-90.0,"scale":0.5,"currentDisplay":-1})"},
      // Not a number is written as null rather than reaching a conversion.
      {2, nan, 0, 0, 0, 1, R"({"xCursor":null,"yCursor":0.0,"xCanvas":0.0,"yCanvas":0.0,"scale":1.0,"currentDisplay":2})"},
  };
  // Compared as text, because parsing would hide the key order and the difference between 1.0 and
  // 1.
  for (const auto& tc : cases)
    EXPECT_EQ(canvasConfigText(tc.display, tc.xCursor, tc.yCursor, tc.xCanvas, tc.yCanvas, tc.scale), tc.text);
}

TEST_F(SessionWiringTest, InputModelWithRelativeModeAndThePerPeerRecord) {
  standin::scenario({{"session", {{"displays", json::array()}, {"fps", 0}}},
                     {"calls", {{"session_get_trackpad_speed", {{"value", 150}}}}}});
  auto& core = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  // The host, the map and the timers are passed as plain pointers, so they are declared ahead of
  // the aggregate and outlive it.
  RelativeMouseHost host;
  RxMap<QString, bool> byPeer;
  SessionEnv env;
  env.input.relativeHost = &host;
  env.input.relativeModeByPeer = &byPeer;
  env.input.timers = &timers;
  auto f = std::make_unique<FFI>(core, QUuid::createUuid(), "123456789", std::move(env));
  InputModel& input = f->inputModel();
  ASSERT_TRUE(input.relativeMouse);
  f->start();
  // The trackpad speed is read at the start.
  ASSERT_TRUE(pumpUntil([&] { return input.trackpadSpeed == 150; }));
  // The peer's version and platform reach the relative model through the aggregate.
  f->ffiModel().pi.version = "1.4.5";
  f->ffiModel().pi.platform = "Windows";
  EXPECT_TRUE(input.isRelativeMouseModeSupported());
  // Only the platform changes, and the answer flips at once: support is worked out from the
  // current peer information on each call.
  f->ffiModel().pi.platform = "Linux";
  EXPECT_FALSE(input.isRelativeMouseModeSupported());
  // The mode is recorded per peer as it changes.
  input.relativeMouseMode.set(true);
  EXPECT_EQ(byPeer.value("123456789"), true);
  // A reconnect's switch-off goes through the aggregate.
  ASSERT_TRUE(f->ffiModel().relativeMouseModeOff);
  f->ffiModel().relativeMouseModeOff();
  EXPECT_FALSE(input.relativeMouseMode.value());
  EXPECT_EQ(byPeer.value("123456789"), false);
  // Leaving with key release: eight key-ups in order, then the mode off.
  input.relativeMouseMode.set(true);
  // Set by hand so that the exit has a held modifier to clear locally as well as key-ups to send.
  input.shift = true;
  input.exitRelativeMouseModeWithKeyRelease();
  EXPECT_FALSE(input.shift);
  EXPECT_FALSE(input.relativeMouseMode.value());
  std::string sid = f->sessionId().toString(QUuid::WithoutBraces).toStdString();
  json got;
  // The list is rebuilt on each poll from the whole input record. Waiting for at least eight lets
  // the exact comparison below also catch surplus keys that have arrived.
  ASSERT_TRUE(pumpUntil([&] {
    got = json::array();
    for (auto& e : standin::input(sid))
      if (e["call"] == "session_input_key") got.push_back(e["args"]["name"]);
    return got.size() >= 8;
  }));
  EXPECT_EQ(got, json({"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Meta_L", "Meta_R"}));
  // Closing disposes the mode and drops the peer's record.
  input.relativeMouseMode.set(true);
  int cancels = 0;
  input.onRelativeMouseDisabled = [&] { ++cancels; };
  QCoro::waitFor(f->close());
  EXPECT_FALSE(input.relativeMouseMode.value());
  EXPECT_TRUE(input.relativeMouse->disposed());
  // Closing removes the entry altogether, whereas switching the mode off earlier left it in place
  // as false.
  EXPECT_FALSE(byPeer.contains("123456789"));
  EXPECT_EQ(cancels, 1);
  // The callback runs once during the close and is then cleared, so it can't fire later into
  // captured locals.
  EXPECT_FALSE(input.onRelativeMouseDisabled);
}

}  // namespace
}  // namespace korvane::testing
