// The gesture arena and the touch recognizers on the virtual clock: timelines of pointer
// events in, callbacks (with the clock's time) and console lines out.
#include <gtest/gtest.h>

#include <QString>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_log.hpp"
#include "common/gestures/touch_recognizers.hpp"
#include "common/timer_service.hpp"

namespace korvane::gestures {
namespace {

// %g keeps six significant digits and drops trailing zeros, so 40/3 reads "13.3333" and 100 reads
// "100"; the expected texts rely on this.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
std::string at(QPointF p) { return "(" + num(p.x()) + "," + num(p.y()) + ")"; }

enum class Op { down, move, up, cancel };
struct Step {
  // Absolute clock time in milliseconds, so the steps of a timeline must not go back in time.
  int64_t t;
  Op op;
  int pointer;
  // Left at 0,0, a move, lift or cancel stays where its pointer was last; play fills in that
  // point.
  double x = 0, y = 0;
  int buttons = kPrimaryButton;
};

// The six recognizers of the remote view's touch region in their table order, every
// callback recorded as "name@time", some with their position.
class Rig {
 public:
  VirtualTimerService timers;
  DebugLog log;
  // Declared before the recognizers so that it also catches the line the custom recognizer logs
  // when it is built.
  DebugLog::Capture console{log};
  GestureBinding binding{timers, &log};
  TapGestureRecognizer tap{binding, 100};
  DoubleTapGestureRecognizer doubleTap{binding};
  LongPressGestureRecognizer longPress{binding, 500};
  HoldTapMoveGestureRecognizer holdTapMove{binding};
  DoubleFinerTapGestureRecognizer doubleFinerTap{binding};
  std::unique_ptr<CustomTouchGestureRecognizer> custom;
  std::vector<std::string> events;

  // Only these recognizers take part when given (bits in table order).
  explicit Rig(unsigned members = 0x3f) : members_(members) {
    custom = std::make_unique<CustomTouchGestureRecognizer>(binding);
    // The callbacks copy rec and recAt, which hold this, so a Rig must stay at the address where
    // it was built.
    auto rec = [this](std::string name) { events.push_back(name + "@" + std::to_string(timers.nowMs())); };
    auto recAt = [this](std::string name, QPointF p) {
      events.push_back(name + at(p) + "@" + std::to_string(timers.nowMs()));
    };
    tap.onTapDown = [=](const GestureDetails& d) { recAt("tapDown", d.localPosition); };
    tap.onTapUp = [=](const GestureDetails& d) { recAt("tapUp", d.localPosition); };
    tap.onTap = [=] { rec("tap"); };
    doubleTap.onDoubleTapDown = [=](const GestureDetails& d) { recAt("doubleTapDown", d.localPosition); };
    doubleTap.onDoubleTap = [=] { rec("doubleTap"); };
    longPress.onLongPressDown = [=](const GestureDetails& d) { recAt("longPressDown", d.localPosition); };
    longPress.onLongPress = [=] { rec("longPress"); };
    longPress.onLongPressUp = [=] { rec("longPressUp"); };
    longPress.onLongPressMoveUpdate = [=](const GestureDetails& d) { recAt("longPressMove", d.localPosition); };
    holdTapMove.onHoldDragStart = [=](const GestureDetails&) { rec("holdDragStart"); };
    // Records the global position, unlike the other callbacks that use the local one; play sets
    // both to the same point, so the numbers compare.
    holdTapMove.onHoldDragUpdate = [=](const GestureDetails& d) { recAt("holdDragUpdate", d.globalPosition); };
    holdTapMove.onHoldDragEnd = [=](const GestureDetails&) { rec("holdDragEnd"); };
    doubleFinerTap.onDoubleFinerTapDown = [=](const GestureDetails& d) { recAt("twoFingerTapDown", d.localPosition); };
    doubleFinerTap.onDoubleFinerTap = [=](const GestureDetails&) { rec("twoFingerTap"); };
    custom->onOneFingerPanStart = [=](const GestureDetails& d) { recAt("panStart", d.localPosition); };
    // Records the movement since the previous update and not a position: panUpdate(30,0) means 30
    // px to the right.
    custom->onOneFingerPanUpdate = [=](const GestureDetails& d) { recAt("panUpdate", d.delta); };
    custom->onOneFingerPanEnd = [=](const GestureDetails&) { rec("panEnd"); };
    custom->onOneFingerPanCancel = [=] { rec("panCancel"); };
    custom->onTwoFingerScaleStart = [=](const ScaleStartDetails&) { rec("scaleStart"); };
    custom->onTwoFingerScaleUpdate = [=](const ScaleUpdateDetails& d) {
      rec("scaleUpdate n=" + std::to_string(d.pointerCount) + " s=" + num(d.scale));
    };
    custom->onTwoFingerScaleEnd = [=](const ScaleEndDetails&) { rec("scaleEnd"); };
    custom->onThreeFingerVerticalDragUpdate = [=](const GestureDetails& d) { recAt("threeFingerUpdate", d.delta); };
  }

  void play(const std::vector<Step>& steps, int64_t end) {
    for (const Step& s : steps) {
      // Brings the clock to the step first, so a timer due at or before that moment fires before
      // the pointer event is dispatched.
      timers.advance(s.t - timers.nowMs());
      PointerEvent e;
      e.type = s.op == Op::down ? PointerEvent::Type::down
               : s.op == Op::move ? PointerEvent::Type::move
               : s.op == Op::up   ? PointerEvent::Type::up
                                  : PointerEvent::Type::cancel;
      e.pointer = s.pointer;
      // A lift reports no pressed buttons; the other operations carry the step's own.
      e.buttons = s.op == Op::up ? 0 : s.buttons;
      QPointF p(s.x, s.y);
      // A lift or cancel takes the pointer's last point even if the step gives one. A move to
      // exactly 0,0 counts as no position given, whereas a down at 0,0 is taken literally.
      if (s.op == Op::up || s.op == Op::cancel || (s.x == 0 && s.y == 0 && s.op != Op::down)) p = last_[s.pointer];
      // Needs the previous point, so it comes before last_ is overwritten. A down has no previous
      // point and gets a zero delta.
      e.delta = s.op == Op::down ? QPointF() : p - last_[s.pointer];
      last_[s.pointer] = p;
      e.position = p;
      e.localPosition = p;
      // A recognizer left out becomes a null slot, so the remaining ones keep their table order,
      // and with it their order in the arena.
      GestureRecognizer* all[] = {&tap, &doubleTap, &longPress, &holdTapMove, &doubleFinerTap, custom.get()};
      for (unsigned i = 0; i < 6; ++i)
        if (!(members_ & (1u << i))) all[i] = nullptr;
      dispatchPointer(binding, all, e);
    }
    // Runs on after the last step, so timers still pending at that point can fire and be recorded.
    timers.advance(end - timers.nowMs());
  }
  // Events whose name starts with one of the prefixes.
  std::vector<std::string> of(std::initializer_list<const char*> prefixes) const {
    // Keeps the order of the events. A prefix with "@" matches one name exactly: "tap@" finds the
    // tap alone, while "tap" also finds tapDown and tapUp.
    std::vector<std::string> out;
    for (const auto& e : events)
      for (const char* p : prefixes)
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          break;
        }
    return out;
  }
  std::vector<std::string> lines() const { return console.lines(); }

 private:
  unsigned members_;
  // Keyed by pointer, so fingers that move in turn each get their delta from their own last point.
  std::map<int, QPointF> last_;
};
// Bit 3 is the fourth slot of the array in play, holdTapMove.
constexpr unsigned kHoldTapMoveOnly = 1u << 3;

using Events = std::vector<std::string>;

struct Row {
  const char* name;
  std::vector<Step> steps;
  int64_t end;
  Events expected;
};

TEST(GestureArena, SweepHoldAndTheLastMemberLeft) {
  struct Member : ArenaMember {
    std::string name;
    std::vector<std::string>* out;
    void acceptGesture(int) override { out->push_back(name + " won"); }
    void rejectGesture(int) override { out->push_back(name + " lost"); }
  };
  std::vector<std::string> out;
  Member a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  a.out = b.out = c.out = &out;
  GestureArena arena;
  // The sweep at the up gives the arena to its first member.
  arena.add(1, &a), arena.add(1, &b);
  // Closing ends the joining but decides nothing while two members are left.
  arena.close(1);
  arena.sweep(1);
  EXPECT_EQ(out, (std::vector<std::string>{"a won", "b lost"}));
  // A hold postpones the sweep until its holder releases.
  out.clear();
  arena.add(2, &a), arena.add(2, &b), arena.add(2, &c);
  arena.close(2);
  arena.hold(2, &b);
  arena.sweep(2);
  EXPECT_TRUE(out.empty());
  // Still undecided: the arena was closed to new members and swept, but b's hold keeps it waiting.
  EXPECT_TRUE(arena.isOpen(2));
  // The release carries out the postponed sweep, which favours the first member and not the
  // holder.
  arena.release(2, &b);
  EXPECT_EQ(out, (std::vector<std::string>{"a won", "b lost", "c lost"}));
  // A holder that leaves no longer holds the arena back; the last member left wins.
  out.clear();
  ArenaEntry ea = arena.add(3, &a);
  ArenaEntry eb = arena.add(3, &b);
  arena.close(3);
  arena.hold(3, &b);
  arena.sweep(3);
  // b's leaving makes a the last member, and a wins at once without waiting for a release.
  eb.resolve(Disposition::rejected);
  EXPECT_EQ(out, (std::vector<std::string>{"b lost", "a won"}));
  EXPECT_EQ(arena.size(), 0u);
  // Accepting while the arena is open wins when it closes.
  out.clear();
  arena.add(4, &a);
  ArenaEntry ec = arena.add(4, &c);
  // An early accept is remembered until the close, since more members could still join.
  ec.resolve(Disposition::accepted);
  EXPECT_TRUE(out.empty());
  arena.close(4);
  // Here the loser is told before the winner, while a sweep tells the winner first.
  EXPECT_EQ(out, (std::vector<std::string>{"a lost", "c won"}));
  // ea belongs to arena 3, which was decided above, so neither member hears anything more.
  ea.resolve(Disposition::accepted);  // decided arenas ignore late answers
  EXPECT_EQ(out.size(), 2u);
}

TEST(GestureRecognizers, HoldThenMoveTimelines) {
  // The hold counts 300 ms from the second landing: down at 150 gives the start at 450. The 40 ms
  // minimum counts from the first landing and not from its lift: a second down at 40 counts
  // although the lift was at 10, while one at 30 becomes the new first tap. The longest pause
  // counts from the lift: up at 50 and down at 400 is 350 ms, too late.
  const std::vector<Row> rows = {
      {"a second touch held still 300 ms starts without a move, its lift ends",
       {{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {150, Op::down, 2, 105, 100}, {500, Op::up, 2}},
       600,
       {"holdDragStart@450", "holdDragEnd@500"}},
      {"a second touch lifted at 200 ms without moving reports only the end",
       {{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {150, Op::down, 2, 105, 100}, {350, Op::up, 2}},
       800,
       {"holdDragEnd@350"}},
      {"only moves more than 18 px from the landing point are reported",
       {{0, Op::down, 1, 100, 100},
        {50, Op::up, 1},
        {150, Op::down, 2, 100, 100},
        {160, Op::move, 2, 110, 100},
        {170, Op::move, 2, 119, 100},
        {180, Op::move, 2, 125, 100},
        {190, Op::move, 2, 110, 100},
        {200, Op::up, 2}},
       600,
       {"holdDragStart@170", "holdDragUpdate(119,100)@170", "holdDragUpdate(125,100)@180", "holdDragEnd@200"}},
      {"a touch farther than 100 px is ignored and does not reset the first tap",
       {{0, Op::down, 1, 100, 100},
        {50, Op::up, 1},
        {100, Op::down, 2, 300, 100},
        {120, Op::up, 2},
        {150, Op::down, 3, 100, 105},
        {460, Op::up, 3}},
       900,
       {"holdDragStart@450", "holdDragEnd@460"}},
      {"a second touch under 40 ms after the first restarts with it as the first",
       {{0, Op::down, 1, 100, 100},
        {10, Op::up, 1},
        {30, Op::down, 2, 100, 100},
        {60, Op::up, 2},
        {150, Op::down, 3, 100, 100},
        {500, Op::up, 3}},
       900,
       {"holdDragStart@450", "holdDragEnd@500"}},
      {"a second touch at 40 ms counts",
       {{0, Op::down, 1, 100, 100}, {10, Op::up, 1}, {40, Op::down, 2, 100, 100}, {400, Op::up, 2}},
       900,
       {"holdDragStart@340", "holdDragEnd@400"}},
      {"a second touch with other buttons restarts the sequence",
       {{0, Op::down, 1, 100, 100},
        {50, Op::up, 1},
        {150, Op::down, 2, 100, 100, kSecondaryButton},
        {500, Op::up, 2}},
       900,
       {}},
      {"a touch that joins the drag leaves at its lift and the drag goes on",
       {{0, Op::down, 1, 100, 100},
        {50, Op::up, 1},
        {150, Op::down, 2, 105, 100},
        {160, Op::down, 3, 105, 140},
        {200, Op::move, 2, 140, 100},
        {220, Op::up, 3},
        {240, Op::move, 2, 150, 100},
        {300, Op::up, 2}},
       900,
       {"holdDragStart@200", "holdDragUpdate(140,100)@200", "holdDragUpdate(150,100)@240", "holdDragEnd@300"}},
      {"no second touch within 300 ms of the lift resets",
       {{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {400, Op::down, 2, 100, 100}, {900, Op::up, 2}},
       1400,
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new Rig per row starts the clock at 0 and carries nothing over. With the hold-drag
    // recognizer alone, no competitor can take the arena, so the row shows its own timing.
    Rig rig(kHoldTapMoveOnly);
    rig.play(r.steps, r.end);
    // Distance is measured from the landing point, not between moves: after landing at x 100, 110
    // is silent, 119 starts and updates, 125 updates, and going back to 110 is silent again
    // because it lies 10 px away.
    EXPECT_EQ(rig.of({"holdDrag"}), r.expected);
    EXPECT_EQ(rig.binding.arena.size(), 0u) << "every arena decided";
    EXPECT_EQ(rig.binding.router.routeCount(), 0u) << "no route left behind";
    // Trackers and the started flag must be back to idle, or the next sequence would begin halfway
    // through a gesture.
    EXPECT_EQ(rig.holdTapMove.trackerCount(), 0u);
    EXPECT_FALSE(rig.holdTapMove.started());
  }
  // Beside the others, a second touch lifted at once is a double tap, and one held is a
  // hold-drag that no double tap or long press takes.
  Rig quick;
  // These are the touches that gave a lone holdDragEnd@350 in the table above. With the other
  // recognizers present the double tap wins at that lift, and the hold-drag reports nothing.
  quick.play({{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {150, Op::down, 2, 105, 100}, {350, Op::up, 2}}, 900);
  EXPECT_EQ(quick.of({"holdDrag", "doubleTap@", "longPress@"}), (Events{"doubleTap@350"}));
  Rig held;
  // The hold-drag claims the second touch at 450, before a long press of that touch could fire at
  // 150 + 500 = 650.
  held.play({{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {150, Op::down, 2, 105, 100}, {900, Op::up, 2}}, 1400);
  EXPECT_EQ(held.of({"holdDrag", "doubleTap@", "longPress@", "tap@"}), (Events{"holdDragStart@450", "holdDragEnd@900"}));
  EXPECT_EQ(held.binding.arena.size(), 0u);
}

TEST(GestureRecognizers, TwoFingerTapTimelines) {
  struct TapRow {
    const char* name;
    std::vector<Step> steps;
    Events expected;
    // Expected numbers of the two console lines. Each landing adds one; a lift counts only while
    // its pointer is still tracked, so a finger that slid away or a lift after the 300 ms mark is
    // missing from ups.
    int added, ups;
  };
  // The 300 ms run from the first finger's landing, and the tap is reported when they are over and
  // not at the last lift: downs at 0 and 20, lifts at 100 and 120, tap at 300. The slide is
  // measured from the landing: 150 to 169 is 19 px, over the limit of 18. The down callback comes
  // for the second finger and again for a third, so it does not promise a tap.
  const std::vector<TapRow> rows = {
      {"two fingers lifted within 300 ms give one tap at the 300 ms mark",
       {{0, Op::down, 1, 100, 100}, {20, Op::down, 2, 150, 100}, {100, Op::up, 1}, {120, Op::up, 2}},
       {"twoFingerTapDown(150,100)@20", "twoFingerTap@300"},
       2,
       2},
      {"three fingers give none",
       {{0, Op::down, 1, 100, 100},
        {10, Op::down, 2, 150, 100},
        {20, Op::down, 3, 200, 100},
        {100, Op::up, 1},
        {110, Op::up, 2},
        {120, Op::up, 3}},
       {"twoFingerTapDown(150,100)@10", "twoFingerTapDown(200,100)@20"},
       3,
       3},
      {"a finger that slid more than 18 px gives none",
       {{0, Op::down, 1, 100, 100},
        {20, Op::down, 2, 150, 100},
        {50, Op::move, 2, 169, 100},
        {100, Op::up, 1},
        {120, Op::up, 2}},
       {"twoFingerTapDown(150,100)@20"},
       2,
       1},
      {"fingers lifted after 300 ms give none",
       {{0, Op::down, 1, 100, 100}, {20, Op::down, 2, 150, 100}, {320, Op::up, 1}, {330, Op::up, 2}},
       {"twoFingerTapDown(150,100)@20"},
       2,
       0},
  };
  for (const TapRow& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.play(r.steps, 1500);
    EXPECT_EQ(rig.of({"twoFinger"}), r.expected);
    auto lines = rig.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "addAllowedPointer"), r.added);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PointerUpEvent"), r.ups);
    EXPECT_EQ(rig.binding.arena.size(), 0u);
  }
  // A two-finger tap takes both touches: no single tap comes of them.
  Rig rig;
  // The steps of the first row again, now watching what the other recognizers say.
  rig.play({{0, Op::down, 1, 100, 100}, {20, Op::down, 2, 150, 100}, {100, Op::up, 1}, {120, Op::up, 2}}, 1500);
  EXPECT_TRUE(rig.of({"tapUp", "tap@", "doubleTap@", "longPress@"}).empty()) << rig.of({"tap"}).size();
}

TEST(GestureRecognizers, CustomTouchTimelinesAndConsoleLines) {
  struct CustomRow {
    const char* name;
    std::vector<Step> steps;
    int64_t end;
    Events expected;
    std::vector<std::string> console;
  };
  // The scale is the finger distance over the distance when the current set of fingers began:
  // 140/100 gives 1.4 and 90/50 gives 1.8. In the three-finger row the remaining two are 50 px
  // apart at the lift at 20, and sqrt(50² + 20²)/50 gives 1.07703 at 300. Drag deltas are those of
  // the fingers' mean point: one of three moving 40 px gives 13.3333, one of two moving 10 px
  // gives 5.
  const std::vector<CustomRow> rows = {
      {"a one-finger pan starts past the pan slop, updates, ends",
       {{0, Op::down, 1, 100, 100},
        {10, Op::move, 1, 110, 100},
        {20, Op::move, 1, 140, 100},
        {30, Op::move, 1, 150, 100},
        {40, Op::up, 1}},
       400,
       {"panStart(140,100)@20", "panUpdate(30,0)@20", "panUpdate(10,0)@30", "panEnd@40"},
       {"start oneFingerPan", "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd"}},
      {"a pan within 200 ms of a pan's end continues without a new start",
       {{0, Op::down, 1, 100, 100},
        {20, Op::move, 1, 140, 100},
        {40, Op::up, 1},
        {100, Op::down, 2, 300, 300},
        {150, Op::move, 2, 300, 340},
        {160, Op::up, 2}},
       600,
       {"panStart(140,100)@20", "panUpdate(40,0)@20", "panEnd@40", "panUpdate(0,40)@150", "panEnd@160"},
       {"start oneFingerPan", "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd",
        "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd"}},
      {"a pinch starts at once; after a lift, one finger keeps pinching until it rests 200 ms",
       {{0, Op::down, 1, 100, 100},
        {0, Op::down, 2, 200, 100},
        {10, Op::move, 2, 240, 100},
        {50, Op::up, 2},
        {60, Op::move, 1, 90, 100},
        {300, Op::move, 1, 80, 100},
        {310, Op::up, 1}},
       800,
       {"scaleStart@10", "scaleUpdate n=2 s=1.4@10", "scaleEnd@50", "scaleUpdate n=1 s=1@60",
        "panStart(90,100)@260", "panUpdate(-10,0)@300", "panEnd@310"},
       {"start twoFingerScale", "ScaleGestureRecognizer onEnd", "TwoFingerState.scale onEnd",
        "debounce start oneFingerPan", "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd"}},
      {"three fingers drag vertically; two fingers after them wait 200 ms for the pinch",
       {{0, Op::down, 1, 100, 100},
        {0, Op::down, 2, 150, 100},
        {0, Op::down, 3, 200, 100},
        {10, Op::move, 1, 100, 140},
        {10, Op::move, 2, 150, 140},
        {10, Op::move, 3, 200, 140},
        {20, Op::up, 3},
        {30, Op::move, 1, 100, 150},
        {300, Op::move, 1, 100, 160},
        {310, Op::up, 1},
        {320, Op::up, 2}},
       900,
       {"threeFingerUpdate(0,13.3333)@10", "threeFingerUpdate(0,5)@30", "scaleStart@230",
        "scaleUpdate n=2 s=1.07703@300", "scaleEnd@310"},
       {"start threeFingerScale", "ScaleGestureRecognizer onEnd", "ThreeFingerState.vertical onEnd",
        "debounce start twoFingerScale", "ScaleGestureRecognizer onEnd", "TwoFingerState.scale onEnd"}},
      {"four pointers keep the state and say so once",
       {{0, Op::down, 1, 100, 100},
        {0, Op::down, 2, 150, 100},
        {10, Op::move, 2, 190, 100},
        {20, Op::down, 3, 300, 300},
        {20, Op::down, 4, 350, 300},
        {30, Op::move, 4, 360, 300},
        {40, Op::move, 4, 370, 300}},
       100,
       {"scaleStart@10", "scaleUpdate n=2 s=1.8@10", "scaleEnd@20", "scaleUpdate n=4 s=1.01357@30",
        "scaleUpdate n=4 s=1.02759@40"},
       {"start twoFingerScale", "ScaleGestureRecognizer onEnd", "TwoFingerState.scale onEnd",
        "Touch with 4 pointers keeps the gesture state"}},
      {"a pan that loses the arena of a touch within 200 ms of its end is cancelled",
       {{0, Op::down, 1, 100, 100},
        {20, Op::move, 1, 140, 100},
        {40, Op::up, 1},
        {50, Op::down, 2, 300, 300},
        {60, Op::up, 2},
        {110, Op::down, 3, 100, 300},
        {120, Op::move, 3, 100, 380},
        {130, Op::up, 3}},
       600,
       {"panStart(140,100)@20", "panUpdate(40,0)@20", "panEnd@40", "panCancel@60", "panStart(100,380)@120",
        "panUpdate(0,80)@120", "panEnd@130"},
       {"start oneFingerPan", "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd", "start oneFingerPan",
        "ScaleGestureRecognizer onEnd", "OneFingerState.pan onEnd"}},
  };
  for (const CustomRow& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.play(r.steps, r.end);
    // A changed finger count takes over 200 ms after the last event: the move at 60 gives
    // panStart@260, and the one at 30 gives scaleStart@230. A new pan within 200 ms of the last
    // end goes on without a panStart, but once panCancel has been reported, as at 60, the next pan
    // starts anew even though it is just as close.
    EXPECT_EQ(rig.of({"pan", "scale", "threeFinger"}), r.expected);
    std::vector<std::string> console;
    // Drops the lines that the two-finger test counts and the construction line, so what is left
    // follows the custom recognizer's states.
    for (const auto& l : rig.lines())
      if (l != "addAllowedPointer" && l != "PointerUpEvent" && l != "CustomTouchGestureRecognizer init")
        console.push_back(l);
    EXPECT_EQ(console, r.console);
    EXPECT_EQ(rig.lines().front(), "CustomTouchGestureRecognizer init");
  }
}

TEST(GestureRecognizers, StandardTapDoubleTapAndLongPress) {
  {
    SCOPED_TRACE("a tap is reported once the arena is decided");
    Rig rig;
    // The lift at 50 does not decide the arena, since a second tap may follow for 300 ms. That is
    // why tapDown, tapUp and tap all arrive together at 350, while longPressDown is reported at
    // the touch itself.
    rig.play({{0, Op::down, 1, 100, 100}, {50, Op::up, 1}}, 1000);
    EXPECT_EQ(rig.of({"tap", "longPress", "doubleTap"}),
              (Events{"longPressDown(100,100)@0", "tapDown(100,100)@350", "tapUp(100,100)@350", "tap@350"}));
    EXPECT_EQ(rig.binding.arena.size(), 0u);
  }
  {
    SCOPED_TRACE("a double tap");
    Rig rig;
    // The second touch lands 100 ms after the lift and 10 px away, near enough in time and place.
    // The double tap is reported at its lift, and no single tap follows.
    rig.play({{0, Op::down, 1, 100, 100}, {50, Op::up, 1}, {150, Op::down, 2, 110, 100}, {200, Op::up, 2}}, 1000);
    EXPECT_EQ(rig.of({"doubleTap", "tapUp"}), (Events{"doubleTapDown(110,100)@150", "doubleTap@200"}));
    EXPECT_EQ(rig.binding.arena.size(), 0u);
  }
  {
    SCOPED_TRACE("a long press, moved, lifted");
    Rig rig;
    // The long press wins at 500 from its timer alone, with no pointer event. The 50 px move at
    // 600 is therefore a long-press move and cannot start a pan any more.
    rig.play({{0, Op::down, 1, 100, 100}, {600, Op::move, 1, 150, 100}, {700, Op::up, 1}}, 1000);
    EXPECT_EQ(rig.of({"longPress", "tapUp", "pan"}),
              (Events{"longPressDown(100,100)@0", "longPress@500", "longPressMove(150,100)@600", "longPressUp@700"}));
  }
}

}  // namespace
}  // namespace korvane::gestures
