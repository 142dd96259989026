// The coordinate records between windows (JSON with fixed key orders, strict reading) and
// the cursor position: view to remote mapping, touch moves, pans across windows.
#include <QEventLoop>
#include <QProcess>

#include <cmath>
#include <limits>

#include "geometry_fixture.hpp"

namespace korvane::testing {
namespace {

// JSON has no spelling for a NaN, so a record that held one could not be read back; the last test
// puts this value in the canvas.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fields hold different numbers where a mix-up would matter, so that a swapped pair shows in
// the written text. The relative offsets stay at their defaults.
RemoteWindowCoords sample() {
  RemoteWindowCoords r;
  // A rectangle is built from its edges but written as origin and size: 110 - 10 gives the w of
  // 100, 70 - 20 the h of 50.
  r.windowRect = {10, 20, 110, 70};
  r.canvas = {-100, 5.5, 0.5, 0.25, 1, ScrollStyle::scrolledge, 800, 600};
  r.cursor = {2120, 0};
  // The top edge is negative, so the height written is 1080 - (-200) = 1280.
  r.remoteRect = {0, -200, 3200, 1080};
  return r;
}

TEST(RemoteWindowCoordsTest, WritesItsKeysInTheFixedOrder) {
  RemoteWindowCoords r = sample();
  // The raw text is compared, not parsed values, since only the text shows the key order and that
  // whole numbers keep their ".0".
  EXPECT_EQ(r.toJson().dump(),
            R"({"canvas":{"x":-100.0,"y":5.5,"scale":0.5,"scrollX":0.25,"scrollY":1.0,"scrollStyle":"scrolledge",)"
            R"("size":{"w":800.0,"h":600.0}},"cursor":{"offset_x":2120.0,"offset_y":0.0},)"
            R"("windowRect":{"l":10.0,"t":20.0,"w":100.0,"h":50.0},"remoteRect":{"l":0.0,"t":-200.0,"w":3200.0,"h":1280.0}})");
  // Python's json reads the same record and keeps its key order.
  QString script = QStringLiteral(
      "import json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "print(list(d), list(d['canvas']), list(d['canvas']['size']), list(d['windowRect']), d['windowRect']['w'])\n");
  // The record goes to Python as one argument of its own, with no shell between, so its quotes
  // need no escaping.
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON, {"-c", script, QString::fromStdString(r.toJson().dump())});
  // This is also false when the interpreter could not be started, so the output is not compared in
  // that case.
  ASSERT_TRUE(py.waitForFinished(60000));
  // Python dictionaries keep insertion order, so the lists show the order of the text. The final
  // 100.0 shows that w was read as a real; an integer would print as 100.
  EXPECT_EQ(py.readAllStandardOutput().trimmed().toStdString(),
            "['canvas', 'cursor', 'windowRect', 'remoteRect'] ['x', 'y', 'scale', 'scrollX', 'scrollY', "
            "'scrollStyle', 'size'] ['w', 'h'] ['l', 't', 'w', 'h'] 100.0");
}

TEST(RemoteWindowCoordsTest, ReadsBackAndDefaults) {
  RemoteWindowCoords r = sample();
  // Set to other than 0 so that the zeros read back below prove that the offsets are not part of
  // the record.
  r.relativeOffsetX = 40;
  r.relativeOffsetY = 50;
  RemoteWindowCoords back = RemoteWindowCoords::fromJson(json::parse(r.toJson().dump()));
  EXPECT_EQ(back.windowRect, (RemoteRect{10, 20, 110, 70}));
  EXPECT_EQ(back.remoteRect, r.remoteRect);
  EXPECT_EQ(back.canvas.scrollStyle, ScrollStyle::scrolledge);
  EXPECT_EQ(back.canvas.x, -100);
  EXPECT_EQ(back.canvas.height, 600);
  EXPECT_EQ(back.cursor.offsetX, 2120);
  EXPECT_EQ(back.relativeOffsetX, 0);
  EXPECT_EQ(back.relativeOffsetY, 0);
  // Integers read as reals.
  EXPECT_EQ(RemoteWindowCoords::rectFromJson(json::parse(R"({"l":1,"t":2,"w":3,"h":4})")), (RemoteRect{1, 2, 4, 6}));
  // Scroll styles by their text; any other text is scroll-auto.
  for (auto [text, style] : std::vector<std::pair<const char*, ScrollStyle>>{{"scrollbar", ScrollStyle::scrollbar},
                                                                             {"scrolledge", ScrollStyle::scrolledge},
                                                                             {"", ScrollStyle::scrollauto},
                                                                             {"ScrollStyle.scrollbar", ScrollStyle::scrollauto}}) {
    json j = r.toJson();
    // Only the style text differs from a valid record. An unknown text falls back to scroll-auto,
    // while a value of another type is refused, as the next test shows.
    j["canvas"]["scrollStyle"] = text;
    EXPECT_EQ(RemoteWindowCoords::fromJson(j).canvas.scrollStyle, style) << text;
  }
  // A canvas nobody has filled has scale 1, not 0, so dividing by its scale stays possible.
  CanvasCoords empty;
  EXPECT_EQ(empty.toJson().dump(),
            R"({"x":0.0,"y":0.0,"scale":1.0,"scrollX":0.0,"scrollY":0.0,"scrollStyle":"scrollauto","size":{"w":0.0,"h":0.0}})");
  EXPECT_EQ(CursorCoords().toJson().dump(), R"({"offset_x":0.0,"offset_y":0.0})");
}

TEST(RemoteWindowCoordsTest, MalformedRecordsFailToParse) {
  const json good = sample().toJson();
  // Each case damages one thing in a copy of the good record, so a failure points at a single
  // rule.
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  } cases[] = {
      {"not an object", [](json& j) { j = json::array(); }},
      {"no canvas", [](json& j) { j.erase("canvas"); }},
      {"no remoteRect", [](json& j) { j.erase("remoteRect"); }},
      {"canvas is a text", [](json& j) { j["canvas"] = "x"; }},
      {"x is a text", [](json& j) { j["canvas"]["x"] = "1"; }},
      {"scale is null", [](json& j) { j["canvas"]["scale"] = nullptr; }},
      {"scrollStyle is a number", [](json& j) { j["canvas"]["scrollStyle"] = 1; }},
      {"size without h", [](json& j) { j["canvas"]["size"].erase("h"); }},
      {"offset_y missing", [](json& j) { j["cursor"].erase("offset_y"); }},
      {"rect w is a bool", [](json& j) { j["windowRect"]["w"] = true; }},
      {"rect is a list", [](json& j) { j["remoteRect"] = json::array({0, 0, 1, 1}); }},
  };
  for (const auto& c : cases) {
    json j = good;
    c.spoil(j);
    // The exception type matters: an error of the JSON library that got through unconverted would
    // fail here.
    EXPECT_THROW(RemoteWindowCoords::fromJson(j), CoordsParseError) << c.name;
  }
  // The unspoiled record must parse, or the throws above would prove nothing about the damage.
  EXPECT_NO_THROW(RemoteWindowCoords::fromJson(good));
}

TEST(RemoteWindowCoordsTest, LookupPlacesWindowsAtTheirOffsets) {
  std::vector<RemoteWindowCoords> list(2, sample());  // 100 x 50 windows
  // The first window now covers x 200 to 300 and y 0 to 50; the second, moved below, covers x -100
  // to 0 and y 60 to 110.
  list[0].relativeOffsetX = 200;
  list[1].relativeOffsetX = -100;
  list[1].relativeOffsetY = 60;
  // found is an index into the list, -1 for no window. Edges belong to the window: (300, 50) hits
  // its corner, (300.5, 50) misses.
  struct Case {
    double x, y;
    int found;
  } cases[] = {{200, 0, 0}, {300, 50, 0}, {300.5, 50, -1}, {-100, 60, 1}, {0, 110, 1}, {0, 111, -1}, {150, 30, -1}};
  for (const auto& c : cases) {
    const RemoteWindowCoords* f = findRemoteCoords(c.x, c.y, list);
    // The lookup returns a pointer into the list itself, so subtracting data() gives the index,
    // and the pointer is good only while the list lives unchanged.
    EXPECT_EQ(f ? static_cast<int>(f - list.data()) : -1, c.found) << c.x << "," << c.y;
  }
}

class CursorTest : public GeometryTest {
 protected:
  // Builds a new model on each call and hooks it into the session parent. The fixture owns the
  // model; the parent gets a bare pointer. Moves meant for the peer are recorded in moves instead.
  CursorModel& cursor() {
    cur = std::make_unique<CursorModel>(parent, timers);
    parent->cursorModel = cur.get();
    parent->moveMouse = [this](double x, double y) -> QCoro::Task<> {
      moves.push_back({x, y});
      co_return;
    };
    return *cur;
  }
  std::unique_ptr<CursorModel> cur;
  std::vector<RemotePoint> moves;
};

TEST_F(CursorTest, ViewPointsMapToRemotePoints) {
  auto& m = canvas(800, 600);
  auto& c = cursor();
  m.x = -100;
  m.y = 0;
  m.scale = 0.5;
  c.displayOriginX = 1920;
  // Remote = (view - canvas offset) / scale + display origin: (100 + 100) / 0.5 + 1920 = 2320
  // across, and 50 / 0.5 = 100 down.
  struct Case {
    double vx, vy, rx, ry;
  } cases[] = {{0, 0, 2120, 0}, {100, 50, 2320, 100}, {-100, 0, 1920, 0}};
  for (const auto& k : cases) EXPECT_EQ(c.remotePoint(k.vx, k.vy), (RemotePoint{k.rx, k.ry})) << k.vx;
  // The 800 x 600 view at scale 0.5 shows 1600 x 1200 remote pixels, starting at the point under
  // its top-left.
  RemoteRect visible = c.getVisibleRect();
  EXPECT_EQ(visible, (RemoteRect{2120, 0, 2120 + 1600, 1200}));
  // Edges count as inside; the display rectangle narrows the answer when there is one.
  EXPECT_TRUE(c.isInRemoteRect(800, 600));
  EXPECT_FALSE(c.isInRemoteRect(800.5, 600));
  showDisplays({display(1920, 0, 1280, 1024)});
  // Exactly the display's corner: (540 + 100) / 0.5 + 1920 = 3200 and 512 / 0.5 = 1024.
  EXPECT_TRUE(c.isInRemoteRect(640 - 100, 512));
  EXPECT_FALSE(c.isInRemoteRect(700, 100));  // remote 3320: right of the display
  c.moveLocal();
  EXPECT_EQ(c.offset(), (RemotePoint{2120, 0}));
  // Without a session: offset 0 and scale 1.
  parent.reset();
  // The display origin is kept in the cursor model, so it still counts without a session: 10 +
  // 1920 = 1930.
  EXPECT_EQ(c.remotePoint(10, 20), (RemotePoint{1930, 20}));
  EXPECT_EQ(c.scale(), 1);
}

// The result of move tells whether the point was accepted, not whether anything was sent.
TEST_F(CursorTest, TouchMoveSendsOnlyInsideTheImage) {
  showDisplays({display(0, 0, 1920, 1080)});
  canvas(800, 600);
  auto& c = cursor();
  EXPECT_TRUE(QCoro::waitFor(c.move(30, 40)));
  EXPECT_EQ(c.offset(), (RemotePoint{30, 40}));
  // One pixel right of the 800-pixel view. The refused point must leave no entry in moves, which
  // is checked next.
  EXPECT_FALSE(QCoro::waitFor(c.move(801, 40)));
  EXPECT_EQ(moves, (std::vector<RemotePoint>{{30, 40}}));
  parent->moveMouse = nullptr;
  EXPECT_TRUE(QCoro::waitFor(c.move(1, 1)));  // no input model: nothing is sent
  EXPECT_EQ(moves.size(), 1u);
}

TEST_F(CursorTest, PanStepsClampIntoDisplayAndView) {
  showDisplays({display(0, 0, 1920, 1080)});
  auto& m = canvas(800, 600);
  m.scale = 0.5;
  auto& c = cursor();
  // Deltas are in view pixels and are divided by the scale: 10 / 0.5 = 20 and -20 / 0.5 = -40 take
  // (100, 100) to (120, 60). The visible part is 1600 wide, so 1500 + 200 = 1700 stops at 1600
  // although the display reaches 1920.
  struct Step {
    RemotePoint from;
    double dx, dy;
    std::optional<RemotePoint> to;  // none: nothing moves
  } steps[] = {
      {{100, 100}, 10, -20, RemotePoint{120, 60}},
      {{100, 100}, -400, 0, RemotePoint{0, 100}},       // clamped into the display
      {{100, 100}, 0, 2000, RemotePoint{100, 1080}},    // below the display, within its width
      {{100, 100}, -400, -400, std::nullopt},           // outside both spans
      {{1500, 100}, 100, 0, RemotePoint{1600, 100}},    // inside the display, at the view's edge
      {{1500, 100}, 400, 0, RemotePoint{1600, 100}},    // clamped into the visible part
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.dx);
    // The position is set directly, so each step starts from its own point and not from where the
    // last one ended.
    c.x = s.from.x;
    c.y = s.from.y;
    moves.clear();
    QCoro::waitFor(c.updatePan(s.dx, s.dy, 10, 10));
    EXPECT_EQ(c.offset(), s.to.value_or(s.from));
    // An accepted step sends exactly one move, even when it was clamped; a refused one sends none.
    EXPECT_EQ(moves.size(), s.to ? 1u : 0u);
  }
  showDisplays({});
  moves.clear();
  QCoro::waitFor(c.updatePan(10, 10, 10, 10));
  EXPECT_EQ(moves.size(), 0u);
}

TEST_F(CursorTest, PanLeavingTheWindowMovesTheOtherWindowsPointer) {
  showDisplays({display(0, 0, 1920, 1080)});
  auto& m = canvas(800, 600);
  // Window rectangles and relative offsets are divided by this ratio before they are compared with
  // the pointer: the 600-high window ends at 300, and the other window's offset of 300 counts as
  // 150.
  m.devicePixelRatio = 2;
  auto& c = cursor();
  c.x = c.y = 100;
  RemoteWindowCoords other = sample();
  other.windowRect = {0, 0, 1000, 1000};
  other.relativeOffsetX = 0;
  other.relativeOffsetY = 300;
  other.canvas.scale = 0.5;
  other.cursor = {5000, 6000};
  int fetches = 0;
  // The fetch answers twice over: it fills the list with the other windows and returns this
  // window's own rectangle.
  c.trySetRemoteWindowCoords([&](std::vector<RemoteWindowCoords>& list) -> QCoro::Task<std::optional<RemoteRect>> {
    ++fetches;
    list.push_back(other);
    co_return RemoteRect{0, 0, 1000, 600};
  });
  EXPECT_EQ(fetches, 0);  // on the next turn of the loop
  ASSERT_TRUE(pumpUntil([&] { return c.windowRect.has_value(); }));
  ASSERT_EQ(c.remoteWindowCoords.size(), 1u);
  // The last row works out as 600 / 0.5 + 5000 = 6200 and (400 - 150) / 0.5 + 6000 = 6500, using
  // the other window's scale and cursor offset.
  struct Step {
    double px, py;
    std::optional<RemotePoint> otherMove;  // else a local step
  } steps[] = {{50, 300, std::nullopt},                        // on this window's bottom edge (600 / 2)
               {50, 301, RemotePoint{5100, 6302}},  // (50 - 0 / 2) / 0.5 + 5000, (301 - 300 / 2) / 0.5 + 6000
               {600, 400, RemotePoint{6200, 6500}}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.py);
    moves.clear();
    // The delta of 2 matters only to a local step; a move for the other window is computed from
    // the pointer position alone.
    QCoro::waitFor(c.updatePan(2, 2, s.px, s.py));
    ASSERT_EQ(moves.size(), 1u);
    if (s.otherMove) {
      EXPECT_EQ(moves[0], *s.otherMove);
    } else {
      EXPECT_EQ(moves[0], c.offset());
    }
  }
  EXPECT_EQ(c.offset(), (RemotePoint{102, 102}));  // unchanged by the other window's moves
  c.clearRemoteWindowCoords();
  EXPECT_FALSE(c.windowRect);
  EXPECT_TRUE(c.remoteWindowCoords.empty());
  moves.clear();
  // The same pointer position that went to the other window before the clear.
  QCoro::waitFor(c.updatePan(2, 2, 50, 301));
  EXPECT_EQ(moves, (std::vector<RemotePoint>{{104, 104}}));  // stays local
  // A fetch that answers after the clear fills nothing.
  c.trySetRemoteWindowCoords([&](std::vector<RemoteWindowCoords>& list) -> QCoro::Task<std::optional<RemoteRect>> {
    list.push_back(other);
    co_return RemoteRect{0, 0, 1000, 600};
  });
  // Cleared before the loop has turned, so the request is still outstanding when pump runs.
  c.clearRemoteWindowCoords();
  pump();
  EXPECT_FALSE(c.windowRect);
  EXPECT_TRUE(c.remoteWindowCoords.empty());
}

TEST_F(CursorTest, PeerControlProtection) {
  auto& c = cursor();
  EXPECT_FALSE(c.isPeerControlProtected());
  c.lastPeerMouseMs = timers.nowMs();
  EXPECT_TRUE(c.isPeerControlProtected());
  // Protection lasts 1000 ms from the peer's last mouse event: it still holds at 999 and has ended
  // at 1000.
  timers.advance(999);
  EXPECT_TRUE(c.isPeerControlProtected());
  timers.advance(1);
  EXPECT_FALSE(c.isPeerControlProtected());
  EXPECT_FALSE(c.shouldBlock(1, 1));
  EXPECT_EQ(c.x, -10000);
}

TEST_F(CursorTest, AnsweringRemoteWindowCoords) {
  DebugLog::Capture capture(log);
  auto& m = canvas(800, 600);
  auto& c = cursor();
  m.x = -100;
  m.scale = 0.5;
  c.displayOriginX = 1920;
  // No displays yet: no answer.
  EXPECT_EQ(answerRemoteWindowCoords(*parent, RemoteRect{0, 0, 10, 10}, 3, &log), std::nullopt);
  showDisplays({display(1920, 0, 1920, 1080)});
  EXPECT_EQ(answerRemoteWindowCoords(*parent, std::nullopt, 3, &log), std::nullopt);
  // The whole capture is compared, so this also shows that the refusal for lack of displays logged
  // nothing.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Failed to get frame of window 3, it may be hidden"}));
  auto text = answerRemoteWindowCoords(*parent, RemoteRect{100, 50, 900, 700}, 3, &log);
  ASSERT_TRUE(text);
  // The answer is read with the same strict reader another window would use.
  RemoteWindowCoords r = RemoteWindowCoords::fromJson(json::parse(*text));
  EXPECT_EQ(r.cursor.offsetX, 2120);  // the remote point under the view's top-left
  EXPECT_EQ(r.canvas.scale, 0.5);
  EXPECT_EQ(r.canvas.width, 800);
  EXPECT_EQ(r.windowRect, (RemoteRect{100, 50, 900, 700}));
  // The display's edges: it starts at 1920 and is 1920 wide, so it ends at 3840.
  EXPECT_EQ(r.remoteRect, (RemoteRect{1920, 0, 3840, 1080}));
  // A canvas that is not a number gives no answer rather than a record nobody can read.
  m.x = kNaN;
  EXPECT_EQ(answerRemoteWindowCoords(*parent, RemoteRect{100, 50, 900, 700}, 3, &log), std::nullopt);
}

}  // namespace
}  // namespace korvane::testing
