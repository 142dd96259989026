// Screen rectangles from the core and from the main window, and placing a session window on
// a chosen screen in full screen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "main/screens.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

QRectF ltrb(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }

std::size_t failures(const DebugLog::Capture& c, const std::string& start) {
  std::size_t n = 0;
  for (const std::string& l : c.lines()) n += l.starts_with(start);
  return n;
}

struct ListCase {
  const char* name;
  std::string text;
  std::vector<QRectF> rects;
  const char* logged;  // the start of the logged failure, or null
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DisplayList : public ::testing::TestWithParam<ListCase> {};

TEST_P(DisplayList, GivesRectanglesAndLogsFailures) {
  const ListCase& c = GetParam();
  DebugLog log;
  DebugLog::Capture capture(log);
  EXPECT_EQ(parseDisplayList(c.text, log), c.rects);
  EXPECT_EQ(failures(capture, "Failed to parse"), c.logged ? 1u : 0u);
  if (c.logged) {
    EXPECT_EQ(failures(capture, c.logged), 1u);
  }
}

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
  EXPECT_EQ(target, QRect(1950, 30, 600, 400));
  EXPECT_EQ(alreadyOnTarget(c.fullscreen, c.current, target), c.stays);
}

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
  standin::scenario({{"system", {{"wayland", true}}}});
  InstanceContext& sub = session();
  std::vector<std::string> asked;
  hub->callObserver = [&](int, int to, const QString& m, const json&) {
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
  QRectF screen = QGuiApplication::screens().size() > 1 ? QRectF(QGuiApplication::screens()[1]->geometry())
                                                        : ltrb(1920, 0, 3840, 1080);
  StateGlobal& state = sub.stateGlobal();
  ASSERT_EQ(state.windowId, 1);
  std::vector<bool> nativeCalls;
  state.nativeFullscreen = [&](int, bool on) { nativeCalls.push_back(on); };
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

}  // namespace
}  // namespace korvane::testing
