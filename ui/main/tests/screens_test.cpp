// Screen rectangles from the core and from the main window, and placing a session window on
// a chosen screen in full screen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "main/screens.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/window_position.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Covers the way from screen descriptions to a placed session window. The parsers turn the core's
// display list and the main window's screen list into rectangles, and the frame rules decide
// whether a window has to move at all. The ScreensTest cases then run the whole path on real
// windows, with a clock advanced by hand for the delay before full screen. The last tests choose
// monitors within a session: in a new tab or window by asking the main window, or in the same tab
// by switching the session's displays.
QRectF ltrb(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }

// Counts the captured log lines that begin with the given text; adding the bool adds 1 for each
// match.
std::size_t failures(const DebugLog::Capture& c, const std::string& start) {
  std::size_t n = 0;
  for (const std::string& l : c.lines()) n += l.starts_with(start);
  return n;
}

// Serves both list parsers. The rectangles are what must come back even when a failure is logged,
// so a case can expect both.
struct ListCase {
  const char* name;
  std::string text;
  std::vector<QRectF> rects;
  const char* logged;  // the start of the logged failure, or null
};

// GoogleTest finds this by overload and prints the case name; otherwise it would dump the raw
// bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DisplayList : public ::testing::TestWithParam<ListCase> {};

TEST_P(DisplayList, GivesRectanglesAndLogsFailures) {
  const ListCase& c = GetParam();
  DebugLog log;
  DebugLog::Capture capture(log);
  EXPECT_EQ(parseDisplayList(c.text, log), c.rects);
  // The general count rules out a second or differently worded failure; the check after it makes
  // sure the message names the right list.
  EXPECT_EQ(failures(capture, "Failed to parse"), c.logged ? 1u : 0u);
  if (c.logged) {
    EXPECT_EQ(failures(capture, c.logged), 1u);
  }
}

// The core gives position and size, so the right edge is x + w: 1920 + 1280 = 3200. An empty text
// is no failure. In text_number the second entry has a string for x: the parser logs once and
// still returns the first rectangle.
INSTANTIATE_TEST_SUITE_P(
    Core, DisplayList,
    ::testing::Values(
        ListCase{"one", R"([{"x":1920,"y":0,"w":1280,"h":1024}])", {ltrb(1920, 0, 3200, 1024)}, nullptr},
        ListCase{"two_real", R"([{"x":0,"y":-200.5,"w":1920,"h":1080},{"x":-1280,"y":0,"w":1280,"h":720}])",
                 {ltrb(0, -200.5, 1920, 879.5), ltrb(-1280, 0, 0, 720)}, nullptr},
        ListCase{"empty_text", "", {}, nullptr},
        ListCase{"empty_list", "[]", {}, nullptr},
        ListCase{"text_number", R"([{"x":0,"y":0,"w":10,"h":10},{"x":"1920","y":0,"w":1,"h":1}])",
                 {ltrb(0, 0, 10, 10)}, "Failed to parse displays: "},
        ListCase{"missing_member", R"([{"x":0,"y":0,"w":10}])", {}, "Failed to parse displays: "},
        ListCase{"not_json", "{oops", {}, "Failed to parse displays: "},
        ListCase{"not_a_list", R"({"x":0})", {}, "Failed to parse displays: "}),
    [](const auto& p) { return std::string(p.param.name); });

class ScreenList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ScreenList, GivesFramesAndLogsFailures) {
  const ListCase& c = GetParam();
  DebugLog log;
  DebugLog::Capture capture(log);
  EXPECT_EQ(parseScreenList(c.text, log), c.rects);
  EXPECT_EQ(failures(capture, "Failed to parse"), c.logged ? 1u : 0u);
  if (c.logged) {
    EXPECT_EQ(failures(capture, c.logged), 1u);
  }
}

// Here the frames hold edges, not sizes, and are taken over as they are, whether written as whole
// or real numbers. A null edge ends the parsing but keeps the frames read before it.
INSTANTIATE_TEST_SUITE_P(
    Main, ScreenList,
    ::testing::Values(
        ListCase{"two", R"([{"frame":{"l":0,"t":0,"r":1920,"b":1080}},{"frame":{"l":1920.0,"t":0,"r":3840,"b":1080}}])",
                 {ltrb(0, 0, 1920, 1080), ltrb(1920, 0, 3840, 1080)}, nullptr},
        ListCase{"null_member", R"([{"frame":{"l":0,"t":0,"r":1,"b":1}},{"frame":{"l":null,"t":0,"r":1,"b":1}}])",
                 {ltrb(0, 0, 1, 1)}, "Failed to parse screenList: "},
        ListCase{"no_frame", R"([{"l":0}])", {}, "Failed to parse screenList: "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScreenRectArgument, ReadsNumbersOnly) {
  EXPECT_EQ(parseParamScreenRect(json({{"screen_rect", {{"l", 1920}, {"t", 0}, {"r", 3840.5}, {"b", 1080}}}})),
            ltrb(1920, 0, 3840.5, 1080));
  // An absent rectangle, even in an argument that is no object, means none was chosen. One that is
  // present but has a text or missing edge throws instead.
  EXPECT_EQ(parseParamScreenRect(json({{"id", "1"}})), std::nullopt);
  EXPECT_EQ(parseParamScreenRect(json("text")), std::nullopt);
  EXPECT_THROW(parseParamScreenRect(json({{"screen_rect", {{"l", "0"}, {"t", 0}, {"r", 1}, {"b", 1}}}})),
               std::invalid_argument);
  EXPECT_THROW(parseParamScreenRect(json({{"screen_rect", {{"l", 0}, {"t", 0}, {"r", 1}}}})), std::invalid_argument);
}

struct TargetCase {
  const char* name;
  bool fullscreen;
  QRect current;
  bool stays;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class AlreadyThere : public ::testing::TestWithParam<TargetCase> {};

TEST_P(AlreadyThere, DecidesWhetherToMove) {
  const TargetCase& c = GetParam();
  QRect target = fullscreenTargetFrame(ltrb(1920, 0, 3840, 1080));
  // The target lies 30 inside the screen's top left corner with a fixed size of 600 by 400, so
  // 1920 becomes 1950 and 0 becomes 30.
  EXPECT_EQ(target, QRect(1950, 30, 600, 400));
  EXPECT_EQ(alreadyOnTarget(c.fullscreen, c.current, target), c.stays);
}

// A window stays only if it is full screen, starts no further right or down than the target and is
// at least as large. The failing cases miss by one step each: 1951 against 1950, 31 against 30,
// 599 against 600, 399 against 400.
INSTANTIATE_TEST_SUITE_P(
    Frames, AlreadyThere,
    ::testing::Values(TargetCase{"fullscreen_on_screen", true, QRect(1920, 0, 1920, 1080), true},
                      TargetCase{"fullscreen_exact", true, QRect(1950, 30, 600, 400), true},
                      TargetCase{"not_fullscreen", false, QRect(1920, 0, 1920, 1080), false},
                      TargetCase{"right_of_target", true, QRect(1951, 0, 1920, 1080), false},
                      TargetCase{"below_target", true, QRect(1920, 31, 1920, 1080), false},
                      TargetCase{"too_narrow", true, QRect(1920, 0, 599, 1080), false},
                      TargetCase{"too_low", true, QRect(1920, 0, 1920, 399), false}),
    [](const auto& p) { return std::string(p.param.name); });

class ScreensTest : public ShellTest {
 protected:
  // Opens session window 1 through the main window's manager and waits until it is visible. It
  // also sets main, so tests must call it before they use that pointer.
  InstanceContext& session() {
    main = &started({});
    QCoro::waitFor(korvaneWinManager(*main).newRemoteDesktop("a", {}));
    EXPECT_TRUE(pumpUntil([&] { return hub->isOpen(1) && hub->window(1)->isVisible(); }));
    return *instance(1);
  }
  InstanceContext* main = nullptr;
};

TEST_F(ScreensTest, CoreDisplaysWithoutWayland) {
  standin::scenario({{"system", {{"displays", json::array({{{"x", 1920}, {"y", 0}, {"w", 1280}, {"h", 1024}}})}}}});
  InstanceContext& ctx = started({});
  EXPECT_EQ(run(getScreenRectList(ctx)), std::vector<QRectF>{ltrb(1920, 0, 3200, 1024)});
}

TEST_F(ScreensTest, OnWaylandASessionWindowAsksTheMainWindow) {
  // Set before the windows start, so both of them run as on Wayland.
  standin::scenario({{"system", {{"wayland", true}}}});
  InstanceContext& sub = session();
  std::vector<std::string> asked;
  hub->callObserver = [&](int, int to, const QString& m, const json&) {
    // Only calls addressed to window 0, the main window, are noted; other traffic between windows
    // would disturb the exact comparison.
    if (to == 0) asked.push_back(m.toStdString());
  };
  std::vector<QRectF> expected;
  for (QScreen* s : QGuiApplication::screens()) expected.push_back(QRectF(s->geometry()));
  EXPECT_EQ(run(getScreenRectList(sub)), expected);
  EXPECT_EQ(asked, std::vector<std::string>{"get_screen_list"});
  EXPECT_EQ(run(getScreenRectList(*main)), expected);
}

// Also run on the offscreen platform with two screens side by side.
TEST_F(ScreensTest, MovesToTheChosenScreenThenTurnsFullscreen) {
  InstanceContext& sub = session();
  // With a single screen the test falls back to a made-up rectangle, as the frame arithmetic does
  // not need a real screen.
  QRectF screen = QGuiApplication::screens().size() > 1 ? QRectF(QGuiApplication::screens()[1]->geometry())
                                                        : ltrb(1920, 0, 3840, 1080);
  StateGlobal& state = sub.stateGlobal();
  ASSERT_EQ(state.windowId, 1);
  std::vector<bool> nativeCalls;
  // Replaces the native switch by a recorder, so the test sees how often and with which value it
  // is asked for.
  state.nativeFullscreen = [&](int, bool on) { nativeCalls.push_back(on); };
  // The task is kept and not awaited yet: the frame is set before its first suspension, and full
  // screen follows only when the clock has advanced by 300. The steps of 299 and 1 pin that limit
  // exactly.
  auto moving = tryMoveToScreenAndSetFullscreen(sub, screen);
  EXPECT_EQ(hub->frame(1), fullscreenTargetFrame(screen));
  EXPECT_EQ(hub->frame(1), QRect(static_cast<int>(screen.left()) + 30, 30, 600, 400));
  EXPECT_FALSE(state.fullscreen.value());
  clockOf(sub).advance(299);
  EXPECT_FALSE(state.fullscreen.value());
  clockOf(sub).advance(1);
  run(std::move(moving));
  EXPECT_TRUE(state.fullscreen.value());
  EXPECT_EQ(nativeCalls, std::vector<bool>{true});
  if (QGuiApplication::screens().size() > 1) {
    EXPECT_EQ(hub->window(1)->screen(), QGuiApplication::screens()[1]);
  }
  saveShot(hub->window(1), "screens_moved_window");

  // Already full screen there: nothing moves, nothing is scheduled.
  hub->setFrame(1, screen.toRect());
  std::size_t timers = clockOf(sub).activeCount();
  run(tryMoveToScreenAndSetFullscreen(sub, screen));
  EXPECT_EQ(hub->frame(1), screen.toRect());
  EXPECT_EQ(clockOf(sub).activeCount(), timers);
  run(tryMoveToScreenAndSetFullscreen(sub, std::nullopt));
  EXPECT_EQ(hub->frame(1), screen.toRect());
}


// A current display of -1 means that all displays are shown.
PeerInfo peerWith(int displays, int current) {
  PeerInfo pi;
  pi.currentDisplay = current;
  pi.displays.resize(static_cast<std::size_t>(displays));
  return pi;
}

TEST_F(ScreensTest, NewConnectFramePlacesOnlyAWindowWithoutTabs) {
  InstanceContext& sub = session();
  // The seam outlives this body: the window's own placements use it too.
  auto askedFor = std::make_shared<std::vector<QString>>();
  std::vector<QString>& asked = *askedFor;
  windowPositions(sub).getPeerOption = [askedFor](const QString& peer, const QString&) {
    askedFor->push_back(peer);
    return std::string();
  };
  QRect before = hub->frame(1);
  // The fourth argument is the number of tabs: with 1 nothing is looked up or moved, with 0 the
  // saved position of peer "a" is asked for.
  run(setNewConnectWindowFrame(sub, 1, "a", 1, WindowType::RemoteDesktop, 0));
  EXPECT_TRUE(asked.empty());  // a window with tabs keeps its frame
  EXPECT_EQ(hub->frame(1), before);
  run(setNewConnectWindowFrame(sub, 1, "a", 0, WindowType::RemoteDesktop, 0));
  EXPECT_EQ(asked, std::vector<QString>{"a"});

  // A given screen wins over the tab rule: the window moves despite its three tabs, and the saved
  // position is not consulted, so the count below stays at 1.
  auto moving = setNewConnectWindowFrame(sub, 1, "a", 3, WindowType::RemoteDesktop, 0, ltrb(1920, 0, 3840, 1080));
  EXPECT_EQ(hub->frame(1), QRect(1950, 30, 600, 400));
  clockOf(sub).advance(300);
  run(std::move(moving));
  EXPECT_TRUE(sub.stateGlobal().fullscreen.value());
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ScreensTest, OtherMonitorInANewTabOrWindowIsAskedOfTheMainWindow) {
  InstanceContext& sub = session();
  std::vector<json> asked;
  hub->callObserver = [&](int, int to, const QString& m, const json& arg) {
    if (to == 0 && m == "open_monitor_session") asked.push_back(arg);
  };
  PeerInfo pi = peerWith(3, 0);
  EXPECT_EQ(json::parse(openMonitorSessionRequest(sub, 2, "a", pi, std::nullopt)),
            json::parse(R"({"window_id":1,"peer_id":"a","display":2,"display_count":3,"window_type":1})"));
  // Taken before the request, so that the window opened for it can be told from those already
  // there.
  std::size_t windows = opened.size();
  openMonitorInNewTabOrWindow(sub, 1, "a", pi, ltrb(1920, 0, 3840, 1080.5));
  ASSERT_TRUE(pumpUntil([&] { return !asked.empty(); }));
  // The argument is a JSON text inside a JSON string, not an object. The comparison below is on
  // the exact text, so member order and the form 1920.0 for whole edges count.
  ASSERT_TRUE(asked[0].is_string());
  std::string text = asked[0].get<std::string>();
  EXPECT_EQ(text, R"({"window_id":1,"peer_id":"a","display":1,"display_count":3,"window_type":1,)"
                  R"("screen_rect":{"l":1920.0,"t":0.0,"r":3840.0,"b":1080.5}})");
  // The main window opens the monitor as a session of its own.
  EXPECT_TRUE(pumpUntil([&] { return opened.size() > windows; }));
}

struct MonitorCase {
  const char* name;
  int current;
  int chosen;
  bool record;
  std::vector<int32_t> sent;
  bool imageCleared;
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

// ScreensTest already brings the GoogleTest base class, so the parameter comes from the interface
// class; TestWithParam would add a second base.
class SameTab : public ScreensTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(SameTab, SwitchesTheSessionsDisplays) {
  const MonitorCase& c = GetParam();
  InstanceContext& ctx = started({});
  PeerInfo pi = peerWith(3, c.current);
  FfiModel model;
  // Set beforehand so that its fate is visible: a recorded choice clears the pending restore, an
  // unrecorded one leaves it.
  model.pendingMonitorRestore = 1;
  std::vector<int> remembered;
  bool cleared = false;
  std::vector<std::pair<int, bool>> switched;
  MonitorSession s;
  s.sessionId = QUuid::createUuid();
  s.peerId = "p1";
  s.ffiModel = &model;
  s.rememberChosenDisplay = [&](int d) { remembered.push_back(d); };
  s.clearCurrentImage = [&] { cleared = true; };
  s.switchToNewDisplay = [&](int d, bool cursor) { switched.emplace_back(d, cursor); };
  run(openMonitorInTheSameTab(ctx, c.chosen, s, pi, c.record, false));
  json args = lastCall("session_switch_display")["args"];
  EXPECT_EQ(args["sessionId"], s.sessionId.toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(args["value"], json(c.sent));
  EXPECT_EQ(cleared, c.imageCleared);
  EXPECT_EQ(remembered, c.record ? std::vector<int>{c.chosen} : std::vector<int>{});
  EXPECT_EQ(model.pendingMonitorRestore.has_value(), !c.record);
  EXPECT_EQ(switched, (std::vector<std::pair<int, bool>>{{c.chosen, false}}));
}

// Choosing -1 is sent to the core as the full list 0, 1, 2, but is remembered and passed on as -1.
// The image is cleared only when going from all displays to a single one.
INSTANTIATE_TEST_SUITE_P(
    Choices, SameTab,
    ::testing::Values(MonitorCase{"one_while_all_shown", -1, 2, true, {2}, true},
                      MonitorCase{"all", 0, -1, true, {0, 1, 2}, false},
                      MonitorCase{"all_while_all_shown", -1, -1, true, {0, 1, 2}, false},
                      MonitorCase{"another_one", 0, 1, true, {1}, false},
                      MonitorCase{"not_recorded", 1, 0, false, {0}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ScreensTest, SameTabWithoutASessionModelMovesTheSharedDisplay) {
  InstanceContext& ctx = started({});
  // The shared states of the peer must exist before the call, since the result is looked up by
  // peer id. The session has no model and no callbacks, so the shared value is what can change.
  initSharedStates(ctx.registry(), "p2");
  MonitorSession s;
  s.sessionId = QUuid::createUuid();
  s.peerId = "p2";
  run(openMonitorInTheSameTab(ctx, 2, s, peerWith(3, -1)));
  EXPECT_EQ(CurrentDisplayState.find(ctx.registry(), "p2")->value(), 2);
}

TEST_F(ScreensTest, RefreshVideoOfEveryShownDisplay) {
  InstanceContext& ctx = started({});
  QUuid sid = QUuid::createUuid();
  // Collects the refreshed displays from a journal position onwards. The journal keeps growing
  // through the test, so the mark separates the second run from the first.
  auto refreshed = [](std::size_t from) {
    std::vector<int> out;
    json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i)
      if (j[i]["call"] == "session_refresh") out.push_back(j[i]["args"]["display"].get<int>());
    return out;
  };
  std::size_t mark = standin::journal().size();
  // With all displays shown, each of the three gets its own refresh call, in ascending order.
  run(sessionRefreshVideo(ctx, sid, peerWith(3, -1)));
  EXPECT_EQ(refreshed(mark), (std::vector<int>{0, 1, 2}));
  mark = standin::journal().size();
  run(sessionRefreshVideo(ctx, sid, peerWith(3, 1)));
  EXPECT_EQ(refreshed(mark), std::vector<int>{1});
}

}  // namespace
}  // namespace korvane::testing
