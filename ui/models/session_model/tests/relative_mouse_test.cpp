// Relative mouse mode against a host whose capture answers after a delay: support rule,
// turn-on gates and toasts, one capture per window, request generations, the exit
// shortcut, host deltas and the failure paths, with the markers the core receives.
#include <limits>

#include "geometry_fixture.hpp"
#include "models/session_model/relative_mouse_model.hpp"

namespace korvane::testing {
namespace {

// Fixture whose sessions share one host, one clock and one toast list. Most hooks read the
// fixture's members when they are called, so a test can change the keyboard permission, the window
// or its frame after a session was made and the model sees the new value on its next call.
class RelativeMouseTest : public GeometryTest {
 protected:
  // The model is declared last and so is destroyed first: it is built on `enabled`, and its hooks
  // point at `inside`, so both must outlast it.
  struct Session {
    QUuid sid = QUuid::createUuid();
    Rx<bool> enabled{false};
    bool inside = true;
    std::unique_ptr<RelativeMouseModel> model;
  };

  void SetUp() override {
    GeometryTest::SetUp();
    standin::scenario({{"session", {{"displays", json::array()}}}});
    // The call is recorded before the delay, so `hostCalls` shows a request that is still
    // unanswered. `hostFails` and `hostAnswer` are read after the delay, so the value at the
    // moment of the answer counts. `method` is a reference and is used just before the wait, not
    // after it.
    host.invoke = [this](const QString& method) -> QCoro::Task<json> {
      hostCalls.push_back(method.toStdString());
      co_await sleepFor(timers, 100);
      if (hostFails) throw std::runtime_error("no capture here");
      co_return json(hostAnswer);
    };
  }

  void TearDown() override {
    // The host's answers still on their way arrive before the fixture goes: their
    // coroutines end instead of waiting for good on a clock that goes with it.
    sessions.clear();
    // Ten times the fake host's delay of 100, so a call made while the sessions were being cleared
    // also gets its answer.
    timers.advance(1000);
    pump();
    GeometryTest::TearDown();
  }

  // The defaults pass the support rule, so a test names a version or platform just to fail it. The
  // reference stays valid when further sessions are added, because the vector holds pointers and
  // each Session stays where it is on the heap.
  Session& session(const std::string& version = "1.4.5", const std::string& platform = "Mac OS") {
    auto s = std::make_unique<Session>();
    // The core gets the same id as the model; `messages` later finds the session's input by it.
    core->ffiBind().sessionAddSync(s->sid, "peer", false, false, false, false, false, "", false, "", false,
                                   std::nullopt);
    RelativeMouseHooks hooks;
    hooks.keyboardPerm = [this] { return keyboard; };
    hooks.isViewCamera = [] { return false; };
    // Version and platform are copied into their hooks: the parameters may refer to temporaries
    // that end with the call, while the hooks live as long as the model.
    hooks.peerVersion = [version] { return version; };
    hooks.peerPlatform = [platform] { return std::optional<std::string>(platform); };
    hooks.modify = [](json&) {};
    // Taken before `s` is moved into the vector. The two pointer hooks and the returned reference
    // use it afterwards.
    Session* raw = s.get();
    hooks.pointerInsideImage = [raw] { return raw->inside; };
    hooks.setPointerInsideImage = [raw](bool v) { raw->inside = v; };
    hooks.toast = [this](const QString& key) { toasts.push_back(key.toStdString()); };
    // The model waits on the same clock as the fake host, so one `timers.advance` moves both.
    hooks.timers = &timers;
    hooks.hasWindowId = [this] { return windowId; };
    // Being a coroutine, this hook does not throw at the call: the error is kept in the task and
    // reaches the model when it awaits the frame.
    hooks.windowFrame = [this]() -> QCoro::Task<RemoteRect> {
      if (frameFails) throw std::runtime_error("window is gone");
      co_return frame;
    };
    hooks.view = [this] { return view; };
    s->model = std::make_unique<RelativeMouseModel>(s->sid, s->enabled, host, *core, &log, std::move(hooks));
    // Gives the model a laid-out image, without which turning the mode on is refused. Half of 800
    // x 600 is the local centre (400, 300) that the tests expect.
    s->model->updateImageWidgetSize(QSizeF(800, 600));
    sessions.push_back(std::move(s));
    return *raw;
  }

  // The mouse messages the core got for a session so far (bounded wait for `count`).
  std::vector<json> messages(Session& s, std::size_t count) {
    std::string id = s.sid.toString(QUuid::WithoutBraces).toStdString();
    json got;
    pumpUntil([&] { return (got = standin::input(id)).size() >= count; });
    // One more pump after `count` was reached lets surplus messages arrive, so comparing the size
    // or the whole list also catches a message too many.
    pump();
    got = standin::input(id);
    std::vector<json> out;
    for (auto& e : got) out.push_back(e["args"]["msg"]);
    return out;
  }
  // Moves the clock by exactly the fake host's delay. A call the model makes in reaction to an
  // answer starts a wait of its own, so it needs a second round.
  void hostAnswers() {
    timers.advance(100);
    pump();
  }

  // Declared before `sessions`, so it is destroyed after them.
  RelativeMouseHost host;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::string> hostCalls, toasts;
  bool hostAnswer = true, hostFails = false, keyboard = true;
  // The window: its id, its frame on the screen (800 x 650 at (100, 50)), its view of
  // 600 logical pixels high.
  bool windowId = true, frameFails = false;
  // The four numbers are left, top, right and bottom, which puts the middle at ((100 + 900) / 2,
  // (50 + 700) / 2) = (500, 375).
  RemoteRect frame{100, 50, 900, 700};
  // Height in device pixels and pixel ratio; the first divided by the second is the logical
  // height. No value stands for a window without a view.
  std::optional<std::pair<double, double>> view = std::make_pair(600.0, 1.0);
  // Counts over the whole journal and over all sessions of a test, so the expected numbers go on
  // rising when a second session starts.
  int cursorMoves() {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == "main_set_cursor_position" ? 1 : 0;
    return n;
  }
  // The core receives the distances as decimal strings, not as numbers.
  static json rel(int x, int y) {
    return {{"type", "move_relative"}, {"x", std::to_string(x)}, {"y", std::to_string(y)}};
  }
  // Switching on is told to the core as a move by zero that carries the mode flag; the marker for
  // off has neither type nor distance.
  const json onMarker = {{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  const json offMarker = {{"relative_mouse_mode", "0"}};
};

TEST_F(RelativeMouseTest, SupportedPeers) {
  struct Case {
    const char* version;
    const char* platform;
    bool supported;
  } cases[] = {{"1.4.5", "Mac OS", true}, {"1.4.4", "Windows", false}, {"1.10.0", "Windows", true},
               {"", "Windows", false},    {"2.0.0", "Linux", false},   {"1.4.5.1", "Android", true}};
  for (const auto& c : cases) EXPECT_EQ(session(c.version, c.platform).model->isSupported(), c.supported) << c.version;
}

// A window's end frees its host (an instance single) before the sessions its registry
// still holds; the model that owned the host's capture then goes without touching it (the
// sanitizer stage reports the write otherwise).
TEST_F(RelativeMouseTest, AModelOutlivingItsHostLeavesItAlone) {
  auto gone = std::make_unique<RelativeMouseHost>();
  Session s;
  s.model = std::make_unique<RelativeMouseModel>(s.sid, s.enabled, *gone, *core, &log, RelativeMouseHooks{});
  // Ownership is set by hand, without a request, so that the model's destruction meets the case of
  // a model that holds the capture.
  gone->owner = s.model.get();
  // The host holds the one strong reference, so the weak pointer expires with it. That is how code
  // that outlives the host can tell that it is gone.
  std::weak_ptr<const bool> alive = gone->alive;
  gone.reset();
  EXPECT_TRUE(alive.expired());
  s.model.reset();
}

// Each gate refuses with false before the host is asked. A missing image and an old peer each show
// a toast, while missing keyboard permission is silent, hence two toasts for three refusals. A
// refused request does not count as a generation either.
TEST_F(RelativeMouseTest, TurnOnGates) {
  auto& notReady = session();
  notReady.model->imageSize.reset();
  EXPECT_FALSE(notReady.model->setRelativeMouseMode(true));
  auto& old = session("1.4.0");
  EXPECT_FALSE(old.model->setRelativeMouseMode(true));
  keyboard = false;
  EXPECT_FALSE(session().model->setRelativeMouseMode(true));
  EXPECT_EQ(toasts, (std::vector<std::string>{"rel-mouse-not-ready-tip", "rel-mouse-not-supported-peer-tip"}));
  EXPECT_TRUE(hostCalls.empty());
  EXPECT_EQ(notReady.model->enableGeneration, 0);
}

TEST_F(RelativeMouseTest, TurnsOnAfterTheHostCapturedAndOffAgain) {
  auto& s = session();
  // True means that the request was accepted. Whether the mode comes on is decided by the host's
  // answer.
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  EXPECT_FALSE(s.enabled.value());  // not before the host answered
  hostAnswers();
  EXPECT_TRUE(s.enabled.value());
  EXPECT_EQ(host.owner, s.model.get());
  EXPECT_EQ(toasts, std::vector<std::string>{"rel-mouse-exit-{Cmd+G}-tip"});
  EXPECT_EQ(messages(s, 1), std::vector<json>{onMarker});
  // Deltas from the host; fields that are not integers are ignored.
  struct Delta {
    json args;
    bool sent;
  } deltas[] = {{{{"dx", 5}, {"dy", -3}}, true},  {{{"dx", 1.5}, {"dy", 2}}, false}, {{{"dx", "1"}, {"dy", 2}}, false},
                {{{"dx", 1}}, false},             {json::array({1, 2}), false},      {{{"dx", 0}, {"dy", 7}}, true}};
  // A delta is taken whole or not at all: with dx 1.5 the valid dy of 2 is dropped too. Zero is a
  // valid integer, so (0, 7) is sent. Two of the six go out, which with the marker makes the three
  // messages expected below.
  for (const auto& d : deltas) host.onHostMethod("onMouseDelta", d.args);
  // Well-formed arguments under another method name must not move the mouse.
  host.onHostMethod("somethingElse", {{"dx", 1}, {"dy", 1}});
  EXPECT_EQ(messages(s, 3), (std::vector<json>{onMarker,
                                               {{"type", "move_relative"}, {"x", "5"}, {"y", "-3"}},
                                               {{"type", "move_relative"}, {"x", "0"}, {"y", "7"}}}));
  // Off even without keyboard permission: the "0" marker, the capture released.
  keyboard = false;
  int cancels = 0;
  s.model->cancelDebounce = [&] { ++cancels; };
  // Turning off does not wait for the host: the flag, the pointer state and the debounce hook are
  // settled when the call returns, and the host's answer comes after that.
  EXPECT_TRUE(s.model->setRelativeMouseMode(false));
  EXPECT_FALSE(s.enabled.value());
  EXPECT_FALSE(s.inside);
  EXPECT_EQ(cancels, 1);
  hostAnswers();
  EXPECT_EQ(host.owner, nullptr);
  EXPECT_EQ(hostCalls, (std::vector<std::string>{"enableNativeRelativeMouseMode", "disableNativeRelativeMouseMode"}));
  EXPECT_EQ(messages(s, 4).back(), offMarker);
  // A delta after the mode went off is dropped.
  host.onHostMethod("onMouseDelta", {{"dx", 1}, {"dy", 1}});
  // Four messages are there already, so the wait ends at once and the extra pump would show a
  // fifth.
  EXPECT_EQ(messages(s, 4).size(), 4u);
}

TEST_F(RelativeMouseTest, OneCapturePerWindow) {
  auto& a = session();
  auto& b = session();
  a.model->setRelativeMouseMode(true);
  hostAnswers();
  ASSERT_TRUE(a.enabled.value());
  // Started after the first session has its capture, so the log lines belong to the second request
  // alone.
  DebugLog::Capture capture(log);
  // Losing the capture to another session is not reported by the return value. It shows in the log
  // line and in the mode staying off.
  EXPECT_TRUE(b.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(b.enabled.value());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[RelMouse] Another model already has native relative mouse mode active"});
  EXPECT_EQ(host.owner, a.model.get());
}

TEST_F(RelativeMouseTest, RequestGenerations) {
  // Two quick requests: only the second completes.
  auto& s = session();
  s.model->setRelativeMouseMode(true);
  // Sent before the first request was answered, which makes that first one outdated. Without the
  // generation check both answers would complete, with two toasts and two markers.
  s.model->setRelativeMouseMode(true);
  int completions = 0;
  // Added after both requests and before any answer, and it counts changes to on, not to off.
  s.enabled.addListener([&] { completions += s.enabled.value() ? 1 : 0; });
  hostAnswers();
  EXPECT_TRUE(s.enabled.value());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(host.owner, s.model.get());
  EXPECT_EQ(toasts.size(), 1u);
  EXPECT_EQ(messages(s, 1), std::vector<json>{onMarker});
  // A turn-off while the capture is on its way: the late capture is released, the mode stays off.
  auto& t = session();
  // The first session must give up the capture, and the host must have answered, before the second
  // asks; otherwise the second would be refused as in OneCapturePerWindow.
  s.model->setRelativeMouseMode(false);
  hostAnswers();
  hostCalls.clear();
  t.model->setRelativeMouseMode(true);
  t.model->setRelativeMouseMode(false);
  hostAnswers();
  EXPECT_FALSE(t.enabled.value());
  // The second round answers a release that starts only when the late capture has arrived.
  hostAnswers();
  EXPECT_EQ(hostCalls, (std::vector<std::string>{"enableNativeRelativeMouseMode", "disableNativeRelativeMouseMode"}));
  EXPECT_EQ(host.owner, nullptr);
  // The mode was not on at any moment, so the core hears of no "1" marker, just the "0" from the
  // turn-off.
  EXPECT_EQ(messages(t, 1), std::vector<json>{offMarker});
}

TEST_F(RelativeMouseTest, HostRefusalAndErrorsLeaveTheModeOff) {
  auto& s = session();
  // A host that answers false is a refusal without an error: the mode stays off and no toast
  // appears.
  hostAnswer = false;
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(s.enabled.value());
  EXPECT_TRUE(toasts.empty());
  DebugLog::Capture capture(log);
  hostFails = true;
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(s.enabled.value());
  // A failed request must leave no owner behind, or later requests in this window would be turned
  // away as if a capture were active.
  EXPECT_EQ(host.owner, nullptr);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[RelMouse] Failed to enable native relative mouse mode: no capture here"});
  // Without a host channel the request fails at once and cleans up.
  host.invoke = nullptr;
  // With nothing to wait for, the failure is known before the call returns, so the result is false
  // here, unlike in the two cases above. The single marker checked next covers the whole session,
  // so those two sent none.
  EXPECT_FALSE(s.model->setRelativeMouseMode(true));
  EXPECT_EQ(messages(s, 1), std::vector<json>{offMarker});
}

TEST_F(RelativeMouseTest, CommandGExits) {
  auto& s = session();
  s.model->setRelativeMouseMode(true);
  hostAnswers();
  ASSERT_TRUE(s.enabled.value());
  KeyEvent g{KeyEvent::Kind::down, 0x0A, LogicalKey::keyG, "g", 0};
  EXPECT_FALSE(s.model->handleKeyEvent(g, false, false, false));  // G without Command
  // True tells the caller that the key was consumed, so it should not also go to the peer as a G.
  // The mode is off before the call returns.
  EXPECT_TRUE(s.model->handleKeyEvent(g, false, true, false));
  EXPECT_FALSE(s.enabled.value());
  KeyEvent up = g;
  up.kind = KeyEvent::Kind::up;
  // The key's release comes when the mode is already off and is not consumed.
  EXPECT_FALSE(s.model->handleKeyEvent(up, false, true, false));
  EXPECT_EQ(messages(s, 2), (std::vector<json>{onMarker, offMarker}));
}

// One accumulator runs through all steps, so each starts with the rest of the one before. Three
// times 0.4 makes 1.2: 1 goes out and 0.2 stays. At most 10000 goes out per axis and step, so
// 25000 leaves as 10000, 10000 and 5000. Fractions are cut toward zero (-3.5 gives -3), and NaN
// leaves the sum as it was.
TEST_F(RelativeMouseTest, AccumulatorCarriesFractionsAndExcess) {
  RelativeMouseAccumulator a;
  using D = std::optional<std::pair<int64_t, int64_t>>;
  struct Step {
    double dx, dy;
    D out;
    double restX;
  } steps[] = {{0.4, 0, std::nullopt, 0.4},
               {0.4, 0, std::nullopt, 0.8},
               {0.4, 0, D({1, 0}), 0.2},
               {-0.2, 0, std::nullopt, 0},
               {25000, -3.5, D({10000, -3}), 15000},
               {0, 0, D({10000, 0}), 5000},
               {0, 0, D({5000, 0}), 0},
               {std::numeric_limits<double>::quiet_NaN(), 1, std::nullopt, 0},
               {1e300, 0, D({10000, 0}), 1e300}};
  for (const auto& s : steps) {
    EXPECT_EQ(a.add(s.dx, s.dy), s.out) << s.dx;
    // The tolerance grows with the value: 1e-9 is far below what a double can resolve near 1e300,
    // where taking off 10000 changes nothing.
    EXPECT_NEAR(a.x, s.restX, 1e-9 * std::max(1.0, s.restX)) << s.dx;
  }
}

TEST_F(RelativeMouseTest, PointerLockCentre) {
  // With a region the centre is frame corner + title bar + region corner + half the image: x = 100
  // + 20 + 400 = 520, y = 50 + 50 + 30 + 300 = 430. A ratio of 0 gives no logical height, so the
  // middle of the frame is used in spite of the region.
  struct Case {
    const char* name;
    std::optional<QPointF> regionTopLeft;
    std::optional<std::pair<double, double>> view;
    bool windowId, frameFails;
    RemoteRect frame;
    // No value means that the centre could not be found, which also ends the mode.
    std::optional<QPointF> screen;
  } cases[] = {
      {"frame middle without a region", std::nullopt, std::make_pair(600.0, 1.0), true, false, {100, 50, 900, 700},
       QPointF(500, 375)},
      // Title bar 650 - 1200 / 2 = 50 above the view.
      {"region below the title bar", QPointF(20, 30), std::make_pair(1200.0, 2.0), true, false, {100, 50, 900, 700},
       QPointF(520, 430)},
      {"no ratio", QPointF(20, 30), std::make_pair(600.0, 0.0), true, false, {100, 50, 900, 700}, QPointF(500, 375)},
      {"no window id", std::nullopt, std::make_pair(600.0, 1.0), false, false, {100, 50, 900, 700}, std::nullopt},
      {"empty frame", std::nullopt, std::make_pair(600.0, 1.0), true, false, {100, 50, 100, 700}, std::nullopt},
      {"no view", std::nullopt, std::nullopt, true, false, {100, 50, 900, 700}, std::nullopt},
      {"frame unreadable", std::nullopt, std::make_pair(600.0, 1.0), true, true, {100, 50, 900, 700}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = session();
    // Set directly, without a request to the host, so the test starts in the mode with no capture
    // and no marker sent.
    s.enabled.set(true);
    s.model->pointerRegionTopLeft = c.regionTopLeft;
    view = c.view;
    windowId = c.windowId;
    frameFails = c.frameFails;
    frame = c.frame;
    DebugLog::Capture capture(log);
    QCoro::waitFor(s.model->updatePointerLockCenter());
    EXPECT_EQ(s.model->screenCenter, c.screen);
    EXPECT_EQ(s.enabled.value(), c.screen.has_value());
    if (c.screen) {
      EXPECT_EQ(s.model->localCenter, QPointF(400, 300));
    }
    if (!c.view) {
      EXPECT_EQ(capture.lines(), std::vector<std::string>{"[RelMouse] No view available for coordinate calculation"});
    }
  }
  // Off: an unreadable frame only forgets the centres.
  auto& off = session();
  off.model->localCenter = QPointF(1, 1);
  frameFails = true;
  windowId = true;
  QCoro::waitFor(off.model->updatePointerLockCenter());
  EXPECT_FALSE(off.model->localCenter);
}

// Moves add up until a flush 16 ms later. The first batch is 10 + 5 + 3.5 = 18.5 across and 1
// down: (18, 1) goes out and 0.5 stays. The jump from 118.5 to 30 is -88.5, and with the 0.5 kept
// it makes exactly -88.
TEST_F(RelativeMouseTest, MovesAreBatchedAndRecentredNearTheEdge) {
  auto& s = session();
  s.enabled.set(true);
  s.inside = false;
  // The first move engages the lock: centres computed, the cursor parked, the position a baseline.
  EXPECT_TRUE(s.model->handleRelativeMouseMove({100, 100}));
  EXPECT_TRUE(s.inside);
  EXPECT_EQ(s.model->screenCenter, QPointF(500, 375));
  EXPECT_EQ(cursorMoves(), 1);
  EXPECT_FALSE(s.model->skipNextMove);
  for (QPointF p : {QPointF(110, 100), QPointF(115, 100), QPointF(118.5, 101)})
    EXPECT_TRUE(s.model->handleRelativeMouseMove(p));
  timers.advance(16);
  EXPECT_EQ(messages(s, 1), std::vector<json>{rel(18, 1)});
  EXPECT_NEAR(s.model->accumulator.x, 0.5, 1e-9);
  // Near the left edge (threshold 60 in 800 x 600): the flush is followed by a recentring.
  EXPECT_TRUE(s.model->handleRelativeMouseMove({30, 101}));
  timers.advance(16);
  EXPECT_EQ(messages(s, 2).back(), rel(-88, 0));
  ASSERT_TRUE(pumpUntil([&] { return cursorMoves() == 2; }));
  EXPECT_TRUE(s.model->skipNextMove);
  // The event caused by the model's own cursor jump. It becomes the new baseline and is not sent;
  // counted as a move, it would push the peer's mouse 370 to the right.
  EXPECT_TRUE(s.model->handleRelativeMouseMove({400, 300}));
  EXPECT_FALSE(s.model->skipNextMove);
  timers.advance(16);
  EXPECT_EQ(messages(s, 2).size(), 2u);
  // Off: not taken; a pending delta goes out as the state is reset.
  EXPECT_TRUE(s.model->handleRelativeMouseMove({405, 300}));
  // The clock is not moved after the last move, so the 5 is still pending. The "0" marker goes out
  // first and the rest of the movement follows it.
  s.model->setRelativeMouseMode(false);
  EXPECT_FALSE(s.model->handleRelativeMouseMove({500, 300}));
  auto all = messages(s, 4);
  EXPECT_EQ(all[2], offMarker);
  EXPECT_EQ(all[3], rel(5, 0));
}

// Moves go out as the map form's text with the modifiers after them; a move the core refuses
// ends the mode as it would for an awaited one.
TEST_F(RelativeMouseTest, MovesAreTextsOfTheMapFormAndARefusedOneEndsTheMode) {
  auto& s = session();
  s.enabled.set(true);
  // Marks where the journal stands now, so that just the calls made by this test's moves are
  // collected.
  std::size_t from = standin::journal().size();
  EXPECT_TRUE(s.model->handleRelativeMouseMove({400, 300}));
  EXPECT_TRUE(s.model->handleRelativeMouseMove({390.5, 312}));
  // The first move was the baseline. The second is -9.5 across and 12 down, of which -9 and 12 are
  // sent and -0.5 stays.
  timers.advance(16);
  // A host delta does not wait for the batch timer: it is sent without a further step of the
  // clock.
  s.model->onDelta(-7, 10000);
  ASSERT_EQ(messages(s, 2).size(), 2u);
  std::vector<std::string> texts;
  for (std::size_t i = from; i < standin::journal().size(); ++i) {
    json e = standin::journal()[i];
    if (e["call"] == "session_send_mouse") texts.push_back(e["args"]["msg"].get<std::string>());
  }
  // Compared as raw text, since comparing parsed objects would not notice a different order of
  // keys.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"move_relative","x":"-9","y":"12"})",
                                             R"({"type":"move_relative","x":"-7","y":"10000"})"}));
  standin::scenario({{"session", {{"displays", json::array()}}},
                     {"calls", {{"session_send_mouse", {{"error", {"E1", "gone", nullptr}}}}}}});
  DebugLog::Capture capture(log);
  s.model->onDelta(1, 1);
  // The core's refusal comes back after `onDelta` has returned, so the mode goes off a little
  // later.
  ASSERT_TRUE(pumpUntil([&] { return !s.enabled.value(); }));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].rfind("[RelMouse] Error sending mouse message: ", 0), 0u) << capture.lines()[0];
}

// The session is the same for all records. A single known button is sent under its name, 4 as
// "wheel" and 1 as "left". A combination such as 3, a plain move, a button given as text and a
// record without a type send nothing.
TEST_F(RelativeMouseTest, ButtonsInTheMode) {
  auto& s = session();
  s.enabled.set(true);
  struct Case {
    json record;
    std::optional<json> sent;
  } cases[] = {{{{"type", "mousedown"}, {"buttons", 4}}, json{{"type", "down"}, {"buttons", "wheel"}}},
               {{{"type", "mouseup"}, {"buttons", 1}}, json{{"type", "up"}, {"buttons", "left"}}},
               {{{"type", "mousedown"}, {"buttons", 3}}, std::nullopt},
               {{{"type", "mousemove"}, {"buttons", 1}}, std::nullopt},
               {{{"type", "mousedown"}, {"buttons", "1"}}, std::nullopt},
               {{{"buttons", 1}}, std::nullopt}};
  // Number of messages sent so far. A record that sends nothing must leave the total as it is.
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    QCoro::waitFor(s.model->sendRelativeMouseButton(c.record));
    if (c.sent) {
      EXPECT_EQ(messages(s, ++count).back(), *c.sent);
    } else {
      EXPECT_EQ(messages(s, count).size(), count);
    }
  }
}

TEST_F(RelativeMouseTest, ThreeFailedRecentresTurnTheModeOff) {
  // More failures than the test makes attempts, so every cursor move in it fails.
  standin::scenario({{"session", {{"displays", json::array()}}}, {"system", {{"cursor_position_failures", 1000}}}});
  auto& s = session();
  s.enabled.set(true);
  // A press recentres the cursor first. The task runs up to its first wait at once, so the first
  // attempt is made before the clock moves; the other two follow 100 apart.
  auto press = s.model->sendRelativeMouseButton({{"type", "mousedown"}, {"buttons", 1}});
  EXPECT_EQ(cursorMoves(), 1);
  timers.advance(100);
  EXPECT_EQ(cursorMoves(), 2);
  EXPECT_TRUE(s.enabled.value());
  timers.advance(100);
  EXPECT_EQ(cursorMoves(), 3);
  EXPECT_FALSE(s.enabled.value());
  EXPECT_EQ(toasts, std::vector<std::string>{"rel-mouse-lock-failed-tip"});
  QCoro::waitFor(std::move(press));
  EXPECT_EQ(messages(s, 1).front(), offMarker);
  // Leaving the image stops a recentring at its next attempt.
  auto& t = session();
  t.enabled.set(true);
  auto press2 = t.model->sendRelativeMouseButton({{"type", "mousedown"}, {"buttons", 1}});
  // The journal still holds the first session's three attempts; the fourth is this session's
  // first.
  EXPECT_EQ(cursorMoves(), 4);
  t.inside = false;
  timers.advance(100);
  QCoro::waitFor(std::move(press2));
  EXPECT_EQ(cursorMoves(), 4);
  // Leaving the image is not a failed lock: the retries end, but the mode stays on and the
  // recentring flag is cleared.
  EXPECT_TRUE(t.enabled.value());
  EXPECT_FALSE(t.model->recentering);
}

TEST_F(RelativeMouseTest, AWindowClosingDuringARecentreEndsItsTask) {
  standin::scenario({{"session", {{"displays", json::array()}}}, {"system", {{"cursor_position_failures", 1000}}}});
  auto& s = session();
  s.enabled.set(true);
  DebugLog::Capture seen(log);
  auto press = s.model->sendRelativeMouseButton({{"type", "mousedown"}, {"buttons", 1}});
  ASSERT_EQ(cursorMoves(), 1);
  ASSERT_TRUE(s.model->recentering);
  // The window goes while the recentre waits for its next attempt: the wait's cancellation
  // reaches the task that started it, with no retry, no log line and no switch-off.
  timers.endSleeps();
  pump();
  bool cancelled = false;
  // Turns the cancellation into a flag that can be checked. The task and the flag are passed as
  // parameters, not captured, because a coroutine keeps its parameters in its own frame while
  // captures belong to the lambda object. Another kind of exception would still come through and
  // fail the test.
  QCoro::waitFor([](QCoro::Task<> task, bool& c) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const Cancelled&) {
      c = true;
    }
  }(std::move(press), cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(cursorMoves(), 1);
  EXPECT_TRUE(s.enabled.value());
  EXPECT_TRUE(toasts.empty());
  EXPECT_FALSE(seen.contains("[RelMouse]"));
}

TEST_F(RelativeMouseTest, FocusBlurAndDispose) {
  auto& s = session();
  s.enabled.set(true);
  s.model->onWindowBlur();
  EXPECT_FALSE(s.inside);
  // Set back by hand, so that the check after the focus shows that focus clears it too, and not
  // just the blur before it.
  s.inside = true;
  s.model->onWindowFocus();
  EXPECT_FALSE(s.inside);
  EXPECT_EQ(s.model->screenCenter, QPointF(500, 375));
  EXPECT_TRUE(s.enabled.value());
  // Focus without a laid-out image turns the mode off.
  s.model->imageSize.reset();
  s.model->onWindowFocus();
  EXPECT_FALSE(s.enabled.value());
  // Dispose runs once: one "0" marker, the hook run once and dropped, the image size gone.
  auto& t = session();
  t.enabled.set(true);
  int cancels = 0;
  t.model->cancelDebounce = [&] { ++cancels; };
  t.model->dispose();
  t.model->dispose();
  EXPECT_TRUE(t.model->disposed());
  EXPECT_FALSE(t.enabled.value());
  EXPECT_FALSE(t.model->imageSize);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(t.model->cancelDebounce);
  EXPECT_EQ(messages(t, 1), std::vector<json>{offMarker});
}

}  // namespace
}  // namespace korvane::testing
