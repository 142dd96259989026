// Window-position memory: the record's text, the keys, the checks of a restore, the
// debounced save and the per-peer records, on real instances bound to the stand-in core.
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/window_position.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// One text for loadFromString and what should come of it. valid and logged are separate because
// empty text is no record and yet logs nothing, while other unusable text logs a failure.
struct RecordCase {
  const char* label;
  std::string text;
  bool valid;
  bool logged;
};

class RecordTexts : public ::testing::TestWithParam<RecordCase> {};

// A text that loads is also written out and loaded again, so toString must produce something
// loadFromString accepts and that equals the first result.
TEST_P(RecordTexts, LoadOrAreNoRecord) {
  DebugLog log;
  DebugLog::Capture capture(log);
  auto p = LastWindowPosition::loadFromString(log, GetParam().text);
  EXPECT_EQ(p.has_value(), GetParam().valid);
  // The logged line quotes the rejected text in full, so the match is built from the parameter
  // itself and cannot be met by a failure over some other text.
  auto lines = capture.matching("Failed to load LastWindowPosition \"" + GetParam().text + "\"");
  EXPECT_EQ(lines.size(), GetParam().logged ? 1u : 0u);
  if (p) {
    EXPECT_TRUE(LastWindowPosition::loadFromString(log, p->toString())->equals(*p));
  }
}

// Null members are accepted, but numbers must be JSON reals: 1280.0 loads and 1280 makes the whole
// record invalid. The flags are just as strict, so 1 and "true" are refused. One bad member is
// enough, even when the other members are missing from the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTexts,
    ::testing::Values(
        RecordCase{"written", R"({"width":1280.0,"height":720.0,"offsetWidth":10.5,"offsetHeight":-3.0,"isMaximized":false,"isFullscreen":true})", true, false},
        RecordCase{"nulls", R"({"width":null,"height":null,"offsetWidth":null,"offsetHeight":null,"isMaximized":null,"isFullscreen":null})", true, false},
        RecordCase{"whole_numbers", R"({"width":1280,"height":720,"offsetWidth":0,"offsetHeight":0,"isMaximized":false,"isFullscreen":false})", false, true},
        RecordCase{"text_number", R"({"width":"1280.0"})", false, true},
        RecordCase{"number_flag", R"({"isMaximized":1})", false, true},
        RecordCase{"text_flag", R"({"isFullscreen":"true"})", false, true},
        RecordCase{"list", "[1.0,2.0]", false, true},
        RecordCase{"garbage", "{width", false, true},
        RecordCase{"empty", "", false, false}),
    [](const auto& i) { return std::string(i.param.label); });

// Three members are set and three left absent, which shows that absent ones are written as null
// and not dropped. The ".0" matters because loadFromString refuses whole numbers, so a record
// written without it could not be read back.
TEST(RecordText, IsCompactOrderedAndWritesRealsWithAFraction) {
  LastWindowPosition p;
  p.width = 1280;
  p.height = 720;
  p.offsetWidth = 100;
  p.isMaximized = false;
  EXPECT_EQ(p.toString(),
            R"({"width":1280.0,"height":720.0,"offsetWidth":100.0,"offsetHeight":null,"isMaximized":false,"isFullscreen":null})");
  // Python's json module reads it as the same values (an independent reader).
  std::string cmd = std::string(KORVANE_SYSTEM_PYTHON) +
                    " -c \"import json,sys; d=json.loads(sys.argv[1]); "
                    "sys.exit(0 if list(d)==['width','height','offsetWidth','offsetHeight','isMaximized','isFullscreen'] "
                    "and isinstance(d['width'],float) and d['offsetHeight'] is None else 1)\" '" + p.toString() + "'";
  // The record travels to Python as a shell argument in single quotes. That works because its text
  // holds double quotes but no single ones.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Two empty records are equal, and an absent member differs from any set value, so a flag nobody
// has recorded is not taken for one recorded as false.
TEST(RecordEquals, ComparesNumbersAndFlags) {
  LastWindowPosition a, b;
  EXPECT_TRUE(a.equals(b));
  a.width = 1;
  EXPECT_FALSE(a.equals(b));
  b.width = 1;
  b.isMaximized = false;
  EXPECT_FALSE(a.equals(b));  // absent and false differ
}

// A saved position, the screens to check it against, and the frame that should come out. An empty
// offset means the position was given up while a size is still returned. An empty screens list
// picks the check made when no screens are known.
struct FrameCase {
  const char* label;
  LastWindowPosition pos;
  std::vector<QRectF> screens;
  double width, height;
  std::optional<QPointF> offset;
};

// Builds a record from optional size and offset and leaves both flags absent, as the frame check
// is tested here without them.
LastWindowPosition at(std::optional<double> w, std::optional<double> h, std::optional<double> x,
                      std::optional<double> y) {
  LastWindowPosition p;
  p.width = w;
  p.height = h;
  p.offsetWidth = x;
  p.offsetHeight = y;
  return p;
}

// Two equal screens side by side, covering x from 0 to 3840. The edge cases below are worked out
// from that right edge.
const std::vector<QRectF> kTwoScreens{QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1920, 1080)};

class RestoreChecks : public ::testing::TestWithParam<FrameCase> {};

// Width, height and offset are compared separately because they are corrected separately: a bad
// width leaves the height and the offset as they were.
TEST_P(RestoreChecks, FixSizeAndOffset) {
  const auto& p = GetParam();
  CheckedFrame f = checkRestoredFrame(p.pos, p.screens);
  EXPECT_EQ(f.width, p.width);
  EXPECT_EQ(f.height, p.height);
  EXPECT_EQ(f.offset, p.offset);
}

// A size out of range falls back to 1280 or 720 for that dimension alone, so 0.5 by 600 becomes
// 1280 by 600. An offset needs both parts and at least 10 units of overlap: at x 3830 the window
// covers 3840 - 3830 = 10 units and stays, at 3831 it covers 9 and loses its offset. Without
// screens, x 3831 is still refused, as is -791, where -791 + 800 leaves 9 units visible, and a top
// edge at -1. An offset of 3000, 3000 passes there.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreChecks,
    ::testing::Values(
        FrameCase{"kept", at(800, 600, 100, 100), kTwoScreens, 800, 600, QPointF(100, 100)},
        FrameCase{"second_screen", at(800, 600, 2500, 200), kTwoScreens, 800, 600, QPointF(2500, 200)},
        FrameCase{"tiny_width", at(0.5, 600, 100, 100), kTwoScreens, 1280, 600, QPointF(100, 100)},
        FrameCase{"huge_height", at(800, 7000, 100, 100), kTwoScreens, 800, 720, QPointF(100, 100)},
        FrameCase{"absent_size", at(std::nullopt, std::nullopt, 0, 0), kTwoScreens, 1280, 720, QPointF(0, 0)},
        FrameCase{"one_offset", at(800, 600, 100, std::nullopt), kTwoScreens, 800, 600, std::nullopt},
        FrameCase{"far_right", at(800, 600, 9000, 100), kTwoScreens, 800, 600, std::nullopt},
        FrameCase{"overlap_9", at(800, 600, 3831, 100), kTwoScreens, 800, 600, std::nullopt},
        FrameCase{"overlap_10", at(800, 600, 3830, 100), kTwoScreens, 800, 600, QPointF(3830, 100)},
        FrameCase{"no_screens_kept", at(800, 600, 3000, 3000), {}, 800, 600, QPointF(3000, 3000)},
        FrameCase{"no_screens_right", at(800, 600, 3831, 0), {}, 800, 600, std::nullopt},
        FrameCase{"no_screens_left", at(800, 600, -791, 0), {}, 800, 600, std::nullopt},
        FrameCase{"no_screens_above", at(800, 600, 0, -1), {}, 800, 600, std::nullopt}),
    [](const auto& i) { return std::string(i.param.label); });

// Starts main or session instances whose screens and peer options come from the test. The screen
// list is fixed so that results do not depend on the machine, and the peer records live in a map
// that tests can fill and inspect.
class WindowPositionTest : public ShellTest {
 protected:
  // The screen list is replaced after the instance has started, so it governs the saves and
  // restores a test asks for from then on.
  InstanceContext& mainCtx() {
    InstanceContext& ctx = started({});
    windowPositions(ctx).screens = [] { return kTwoScreens; };
    return ctx;
  }
  // Starts a session window for peer "9" with the given window id. The peer id in the JSON
  // argument is the one under which its records appear in peers.
  InstanceContext& remote(int id = 2) {
    InstanceContext& ctx =
        started({"multi_window", QString::number(id), R"({"type":1,"id":"9"})"}, id);
    wire(ctx);
    return ctx;
  }
  // The callbacks capture the fixture, so they must not be called after it is gone. Keys are
  // joined as peer, slash, option key, for example "9/wm_RemoteDesktop".
  void wire(InstanceContext& ctx) {
    auto& m = windowPositions(ctx);
    m.screens = [] { return kTwoScreens; };
    m.getPeerOption = [this](const QString& peer, const QString& key) {
      // Looking up an unknown peer adds an empty string to the map and returns it. Empty text
      // loads as no record without a log line, so a peer without a record needs no special case.
      return peers[(peer + "/" + key).toStdString()];
    };
    m.setPeerOption = [this](const QString& peer, const QString& key, const std::string& v) {
      peers[(peer + "/" + key).toStdString()] = v;
    };
  }
  static std::string stored(InstanceContext& ctx, const char* key) {
    return ctx.bind().getLocalVantileOption(key);
  }
  // Waits for the write to finish, so a restore on the next line already finds the record.
  static void store(InstanceContext& ctx, const char* key, const std::string& v) {
    QCoro::waitFor(ctx.bind().setLocalVantileOption(key, v));
  }
  // Peer records by "peer/key", standing in for the options kept per peer.
  std::map<std::string, std::string> peers;
};

// The same instance gives a different key after the scenario changes, so the key must be worked
// out on each call and not remembered. The build's part goes between "wm_" and the window kind,
// and is left out when neither restriction is set.
TEST_F(WindowPositionTest, TheKeysNameTheBuildAndTheKind) {
  InstanceContext& ctx = mainCtx();
  EXPECT_EQ(windowFrameKey(ctx, WindowType::Main), "wm_Main");
  EXPECT_EQ(windowFrameKey(ctx, WindowType::RemoteDesktop), "wm_RemoteDesktop");
  standin::scenario({{"calls", {{"is_incoming_only", {{"value", true}}}}}});
  EXPECT_EQ(windowFrameKey(ctx, WindowType::Main), "wm_incoming_Main");
  standin::scenario({{"calls", {{"is_outgoing_only", {{"value", true}}}}}});
  EXPECT_EQ(windowFrameKey(ctx, WindowType::Terminal), "wm_outgoing_Terminal");
}

// Checks that each move restarts the one-second wait. Five moves come 500 ms apart, 2.5 s in all,
// and none is saved until a full second has passed since the last, at x 100 + 10 * 4 = 140. The
// intermediate positions never reach the log.
TEST_F(WindowPositionTest, MovesSaveOnceASecondAfterTheLastAndFlushSavesAtOnce) {
  InstanceContext& ctx = mainCtx();
  DebugLog::Capture capture(ctx.log());
  VirtualTimerService& clock = clockOf(ctx);
  for (int i = 0; i < 5; ++i) {
    hub->setFrame(0, QRect(100 + 10 * i, 120, 800, 600));
    pump();
    clock.advance(500);
  }
  EXPECT_TRUE(capture.matching("Saving frame: ").empty());
  // The loop already advanced 500 ms after the last move, so this second 500 ms completes the
  // wait.
  clock.advance(500);
  ASSERT_EQ(capture.matching("Saving frame: ").size(), 1u);
  // A guest's home page keeps the window at its own compact size; only the moves count.
  const QSize guest = hub->window(0)->size();
  EXPECT_NE(guest, QSize(800, 600));
  EXPECT_EQ(stored(ctx, "wm_Main"), QString(R"({"width":%1.0,"height":%2.0,"offsetWidth":140.0,"offsetHeight":120.0,)"
                                            R"("isMaximized":false,"isFullscreen":false})")
                                        .arg(guest.width())
                                        .arg(guest.height())
                                        .toStdString());

  // The same frame again writes nothing, flushed or not.
  run(windowPositions(ctx).saveWindowPosition(WindowType::Main));
  // The third argument asks for an immediate save. Even then an unchanged frame is not written
  // again, and the count below stays at one.
  run(windowPositions(ctx).saveWindowPosition(WindowType::Main, std::nullopt, true));
  clock.advance(2000);
  EXPECT_EQ(capture.matching("Saving frame: ").size(), 1u);

  hub->setFrame(0, QRect(300, 200, 640, 480));
  pump();
  // The clock is not advanced after this move, so the second save can only come from the flush. It
  // must also clear the pending timer, or the same frame would be handled again a second later.
  run(windowPositions(ctx).saveWindowPosition(WindowType::Main, std::nullopt, true));
  EXPECT_EQ(capture.matching("Saving frame: ").size(), 2u);
  EXPECT_FALSE(windowPositions(ctx).savePending());
  EXPECT_NE(stored(ctx, "wm_Main").find("\"offsetWidth\":300.0"), std::string::npos);
  saveShot(hub->window(0), "main-window-moved");
}

// Saving and restoring a sub window both need its id and log the same message without one, hence
// two matches from one call of each. The remembered last position must be left alone too, not just
// the stored record.
TEST_F(WindowPositionTest, ASubWindowSaveWithoutIdLogsAndWritesNothing) {
  InstanceContext& ctx = mainCtx();
  DebugLog::Capture capture(ctx.log());
  auto before = windowPositions(ctx).lastPosition();
  run(windowPositions(ctx).saveWindowPosition(WindowType::RemoteDesktop, std::nullopt, true));
  run(windowPositions(ctx).restoreWindowPosition(WindowType::FileTransfer));
  EXPECT_EQ(capture.matching("Error: windowId cannot be null when saving positions for sub window").size(), 2u);
  EXPECT_EQ(stored(ctx, "wm_RemoteDesktop"), "");
  EXPECT_EQ(windowPositions(ctx).lastPosition().has_value(), before.has_value());
  EXPECT_TRUE(capture.matching("Saving frame: ").empty());
}

TEST_F(WindowPositionTest, AHiddenFramelessSaveLogsAndWritesNothing) {
  InstanceContext& ctx = mainCtx();
  DebugLog::Capture capture(ctx.log());
  // Window 7 was never opened by this test, so there is no frame to read. The save must stop there
  // and leave the stored record untouched.
  run(windowPositions(ctx).saveWindowPosition(WindowType::FileTransfer, 7, true));
  EXPECT_EQ(capture.matching("Failed to get frame of window 7, it may be hidden").size(), 1u);
  EXPECT_EQ(stored(ctx, "wm_FileTransfer"), "");
}

// At x -5000 with width 900 the right edge is at -4100, far off both screens, so the offset is
// dropped. A main window still takes its saved size and is centred with it.
TEST_F(WindowPositionTest, AMainWindowOffEveryScreenIsCentredWithItsSavedSize) {
  InstanceContext& ctx = mainCtx();
  store(ctx, "wm_Main", R"({"width":900.0,"height":700.0,"offsetWidth":-5000.0,"offsetHeight":40.0,"isMaximized":false,"isFullscreen":false})");
  // Starts from a size unlike the saved one, so that the size check proves the restore resized the
  // window.
  hub->setFrame(0, QRect(0, 0, 300, 300));
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  QRect g = hub->frame(0);
  EXPECT_EQ(g.size(), QSize(900, 700));
  QScreen* s = hub->window(0)->screen();
  ASSERT_NE(s, nullptr);
  // Allows a distance of two units, because halving odd sizes shifts a centre by rounding.
  EXPECT_LE((g.center() - s->availableGeometry().center()).manhattanLength(), 2);
}

// Absent sizes become 1280 by 720, while the offset is valid and is used as stored. Null flags do
// not stop the restore.
TEST_F(WindowPositionTest, NullMembersRestoreTheDefaultSize) {
  InstanceContext& ctx = mainCtx();
  store(ctx, "wm_Main", R"({"width":null,"height":null,"offsetWidth":10.0,"offsetHeight":20.0,"isMaximized":null,"isFullscreen":null})");
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  EXPECT_EQ(hub->frame(0), QRect(10, 20, 1280, 720));
}

// A record that fails to load is treated like a missing one: both messages are logged and the
// window keeps exactly the frame it had.
TEST_F(WindowPositionTest, AStoredRecordOfWholeNumbersIsNoRecord) {
  InstanceContext& ctx = mainCtx();
  store(ctx, "wm_Main", R"({"width":900,"height":700,"offsetWidth":5,"offsetHeight":5,"isMaximized":false,"isFullscreen":false})");
  hub->setFrame(0, QRect(33, 44, 500, 400));
  DebugLog::Capture capture(ctx.log());
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  EXPECT_EQ(capture.matching("Failed to load LastWindowPosition").size(), 1u);
  EXPECT_EQ(capture.matching("No window position saved, trying to center the window.").size(), 1u);
  EXPECT_EQ(hub->frame(0), QRect(33, 44, 500, 400));
}

TEST_F(WindowPositionTest, TheEnvironmentVariableTurnsRestoreOff) {
  InstanceContext& ctx = mainCtx();
  store(ctx, "wm_Main", R"({"width":900.0,"height":700.0,"offsetWidth":5.0,"offsetHeight":5.0,"isMaximized":false,"isFullscreen":false})");
  hub->setFrame(0, QRect(33, 44, 500, 400));
  // The stored record is valid and would move the window to 5, 5 at 900 by 700. The frame staying
  // put therefore shows that the variable stopped the restore.
  standin::scenario({{"calls", {{"main_get_env", {{"value", "1"}}}}}});
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  EXPECT_EQ(hub->frame(0), QRect(33, 44, 500, 400));
}

// Peer 9 has no record at first, so the global one is used and shifted by 30 units per window id:
// 100 + 30 * 2 = 160. This keeps session windows from opening exactly on top of one another.
TEST_F(WindowPositionTest, ARemoteWindowOpensThirtyUnitsPerIdFromTheGlobalRecordOrAtItsPeersRecord) {
  InstanceContext& ctx = remote(2);
  store(ctx, "wm_RemoteDesktop", R"({"width":800.0,"height":600.0,"offsetWidth":100.0,"offsetHeight":100.0,"isMaximized":false,"isFullscreen":false})");
  run(windowPositions(ctx).restoreWindowPosition(WindowType::RemoteDesktop, 2, QString("9")));
  EXPECT_EQ(hub->frame(2), QRect(160, 160, 800, 600));
  // The last argument, 1, adds one more step of 30: 100 + 30 * 3 = 190.
  run(windowPositions(ctx).restoreWindowPosition(WindowType::RemoteDesktop, 2, QString("9"), 1));
  EXPECT_EQ(hub->frame(2), QRect(190, 190, 800, 600));

  // Once the peer has its own record it wins over the global one and is used without any shift.
  peers["9/wm_RemoteDesktop"] =
      R"({"width":700.0,"height":500.0,"offsetWidth":300.0,"offsetHeight":200.0,"isMaximized":false,"isFullscreen":false})";
  run(windowPositions(ctx).restoreWindowPosition(WindowType::RemoteDesktop, 2, QString("9")));
  EXPECT_EQ(hub->frame(2), QRect(300, 200, 700, 500));
  saveShot(hub->window(2), "remote-window-restored");
}

// Unlike a main window, a session window whose saved offset is off the screens does not take the
// saved 800 by 600; it keeps the size it already has.
TEST_F(WindowPositionTest, ASessionWindowOffEveryScreenIsCentredAtItsCurrentSize) {
  InstanceContext& ctx = remote(2);
  hub->setFrame(2, QRect(0, 0, 640, 480));
  store(ctx, "wm_RemoteDesktop", R"({"width":800.0,"height":600.0,"offsetWidth":99999.0,"offsetHeight":100.0,"isMaximized":false,"isFullscreen":false})");
  run(windowPositions(ctx).restoreWindowPosition(WindowType::RemoteDesktop, 2));
  EXPECT_EQ(hub->frame(2).size(), QSize(640, 480));
}

// While the window is maximised, its record must keep the last normal frame and change only
// isMaximized. Storing the maximised geometry would leave no normal size to return to.
TEST_F(WindowPositionTest, MaximisingAndClosingKeepsEachPeersNormalFrame) {
  InstanceContext& ctx = remote(2);
  hub->setFrame(2, QRect(100, 100, 800, 600));
  pump();
  run(windowPositions(ctx).saveWindowPosition(WindowType::RemoteDesktop, 2, true));
  const std::string normal =
      R"({"width":800.0,"height":600.0,"offsetWidth":100.0,"offsetHeight":100.0,"isMaximized":false,"isFullscreen":false})";
  // Polls for the peer's record instead of reading it at once, so the test does not rely on it
  // being written by the time the save returns.
  ASSERT_TRUE(pumpUntil([&] { return peers["9/wm_RemoteDesktop"] == normal; }));

  hub->window(2)->showMaximized();
  ASSERT_TRUE(pumpUntil([&] { return hub->window(2)->isMaximized(); }));
  run(windowPositions(ctx).saveWindowPosition(WindowType::RemoteDesktop, 2, true));
  const std::string maximised =
      R"({"width":800.0,"height":600.0,"offsetWidth":100.0,"offsetHeight":100.0,"isMaximized":true,"isFullscreen":false})";
  ASSERT_TRUE(pumpUntil([&] { return peers["9/wm_RemoteDesktop"] == maximised; }));
  EXPECT_EQ(stored(ctx, "wm_RemoteDesktop"), maximised);

  // The next session to that peer opens maximised over the normal frame.
  hub->window(2)->showNormal();
  pump();
  run(windowPositions(ctx).restoreWindowPosition(WindowType::RemoteDesktop, 2, QString("9")));
  EXPECT_EQ(hub->frame(2), QRect(100, 100, 800, 600));
  // The restore first sets the normal frame, checked above, and maximises later on the timer
  // service. The clock has to be moved on for that step to run.
  clockOf(ctx).advance(300);
  EXPECT_TRUE(pumpUntil([&] { return hub->window(2)->isMaximized(); }));
}

// No restore is called here: starting the session window must do it. The main instance stores the
// global record, and window 2 opens shifted by 60, at 100 + 60 = 160 and 80 + 60 = 140.
TEST_F(WindowPositionTest, TheShellRestoresANewSessionWindowAtStartUp) {
  InstanceContext& main = mainCtx();
  store(main, "wm_RemoteDesktop",
        R"({"width":500.0,"height":400.0,"offsetWidth":100.0,"offsetHeight":80.0,"isMaximized":false,"isFullscreen":false})");
  started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  EXPECT_EQ(hub->frame(2), QRect(160, 140, 500, 400));
}

// Run by the test "korvane_window_positions_two_screens" on an offscreen platform with two
// screens side by side (testing/two_screens.json).
TEST_F(WindowPositionTest, TwoScreensTheSecondScreenKeepsItsOffset) {
  if (QGuiApplication::screens().size() < 2) GTEST_SKIP() << "needs the two-screen configuration";
  // Uses started directly instead of mainCtx, which would replace the real screens with the fixed
  // list.
  InstanceContext& ctx = started({});
  std::vector<QRectF> screens;
  for (QScreen* s : QGuiApplication::screens()) screens.push_back(QRectF(s->geometry()));
  ASSERT_EQ(screens.size(), 2u);
  store(ctx, "wm_Main", R"({"width":800.0,"height":600.0,"offsetWidth":2200.0,"offsetHeight":100.0,"isMaximized":false,"isFullscreen":false})");
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  EXPECT_EQ(hub->frame(0), QRect(2200, 100, 800, 600));
  // An x of 4000 is meant to lie beyond both screens, so the position must be given up while the
  // 800 by 600 size stays.
  store(ctx, "wm_Main", R"({"width":800.0,"height":600.0,"offsetWidth":4000.0,"offsetHeight":100.0,"isMaximized":false,"isFullscreen":false})");
  run(windowPositions(ctx).restoreWindowPosition(WindowType::Main));
  EXPECT_NE(hub->frame(0).topLeft(), QPoint(4000, 100));
  EXPECT_EQ(hub->frame(0).size(), QSize(800, 600));
}

}  // namespace
}  // namespace korvane::testing
