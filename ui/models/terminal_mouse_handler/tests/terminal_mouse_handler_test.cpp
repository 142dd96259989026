// Mouse reports: the text of each encoding, the wheel and click handler per tracking mode,
// drag reporting with the primary button, and wheel turns over the alternate screen.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "models/terminal_mouse_handler/terminal_mouse_handler.hpp"

namespace korvane {
namespace {

using Enc = TerminalMouseEncoding;
using B = TerminalMouseEvent::Button;

QString text(const char* s) { return QString::fromLatin1(s); }

TEST(TerminalMouseReportTest, EncodesEveryFormAndLimit) {
  // Column 300 is coordinate 301, above the normal limit of 95, so NUL is expected; the UTF-8 form
  // carries it as 301 + 32 = 333.
  QString normal300 = text("\x1b[M");
  normal300 += QChar(32);
  normal300 += QChar(char16_t(0));
  normal300 += QChar(33);
  QString utf300 = text("\x1b[M");
  utf300 += QChar(32);
  utf300 += QChar(char16_t(333));
  utf300 += QChar(33);
  // The urxvt rows add 32 to the code: a Control release is (16 & 28) | 3 = 19, sent as 51, and
  // right with Alt is 2 | 8 = 10, sent as 42.
  struct Case {
    Enc encoding;
    int code, col, line;
    bool release;
    QString expected;
  } cases[] = {
      {Enc::sgr, kMouseShiftBit, 0, 0, false, text("\x1b[<4;1;1M")},
      {Enc::sgr, kMouseShiftBit, 0, 0, true, text("\x1b[<4;1;1m")},
      {Enc::sgr, kMouseWheelUp, 4, 2, false, text("\x1b[<64;5;3M")},
      {Enc::sgr, 0, 4999, 3999, false, text("\x1b[<0;5000;4000M")},
      {Enc::urxvt, kMouseControlBit, 9, 19, true, text("\x1b[51;10;20M")},
      {Enc::urxvt, 2 | kMouseAltBit, 9, 19, false, text("\x1b[42;10;20M")},
      {Enc::normal, 0, 300, 0, false, normal300},
      {Enc::utf8, 0, 300, 0, false, utf300},
      {Enc::normal, 0, 94, 94, false, text("\x1b[M \x7f\x7f")},  // the last column under U+0080
      {Enc::normal, kMouseShiftBit, 0, 0, true, text("\x1b[M'!!")},  // release: (4 & 28) | 3 = 7
  };
  for (const Case& c : cases)
    EXPECT_EQ(encodeTerminalMouseReport(c.encoding, c.code, {c.col, c.line}, c.release), c.expected)
        << int(c.encoding) << " " << c.code << " " << c.col;
  // Index 4 is the column: three characters of introducer and the button code come before it.
  // Column 95 is the first one past the normal limit.
  QString edge = encodeTerminalMouseReport(Enc::normal, 0, {95, 0});
  EXPECT_EQ(edge[4], QChar(char16_t(0)));
  QString utfEdge = encodeTerminalMouseReport(Enc::utf8, 0, {2014, 2015});
  EXPECT_EQ(utfEdge[4], QChar(char16_t(2047)));
  EXPECT_EQ(utfEdge[5], QChar(char16_t(0)));
}

// The wheel handler and the standard click reports, for every tracking mode.
TEST(TerminalMouseReportTest, HandlerReportsWhatTheModeAsksFor) {
  // The event fields are button, pressed, motion, column, row and modifiers. Control+right is 2 |
  // 16 = 18, motion without a button 3 | 32 = 35, and a urxvt release of the middle button 3 + 32
  // = 35.
  struct Case {
    const char* modes;
    TerminalMouseEvent event;
    std::optional<QString> expected;
  } cases[] = {
      {"", {B::wheelUp, true, false, 4, 2, kModNone}, std::nullopt},
      {"\x1b[?9h", {B::wheelUp, true, false, 4, 2, kModNone}, std::nullopt},
      {"\x1b[?1000;1006h", {B::wheelUp, true, false, 4, 2, kModShift}, text("\x1b[<64;5;3M")},
      {"\x1b[?1000;1006h", {B::wheelDown, true, false, 4, 2, kModNone}, text("\x1b[<65;5;3M")},
      {"\x1b[?1000;1006h", {B::wheelUp, false, false, 4, 2, kModNone}, std::nullopt},
      {"\x1b[?9h", {B::left, true, false, 1, 1, kModShift}, text("\x1b[M \"\"")},  // no modifiers in click mode
      {"\x1b[?9h", {B::left, false, false, 1, 1, kModNone}, std::nullopt},
      {"\x1b[?1000;1006h", {B::right, true, false, 1, 1, kModCtrl}, text("\x1b[<18;2;2M")},
      {"\x1b[?1000;1006h", {B::right, false, false, 1, 1, kModCtrl}, text("\x1b[<18;2;2m")},
      {"\x1b[?1000;1006h", {B::left, true, true, 1, 1, kModNone}, std::nullopt},
      {"\x1b[?1002;1006h", {B::left, true, true, 1, 1, kModNone}, text("\x1b[<32;2;2M")},
      {"\x1b[?1002;1006h", {B::none, true, true, 1, 1, kModNone}, std::nullopt},
      {"\x1b[?1003;1006h", {B::none, true, true, 1, 1, kModNone}, text("\x1b[<35;2;2M")},
      {"\x1b[?1000;1015h", {B::middle, false, false, 1, 1, kModNone}, text("\x1b[35;2;2M")},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh terminal, so modes set by one row do not leak into the next.
    KorvaneTerminal t;
    t.write(QString::fromLatin1(c.modes));
    WheelButtonFixMouseHandler handler;
    EXPECT_EQ(handler(t, c.event), c.expected) << c.modes << " " << int(c.event.button);
  }
  // The cell under the last known pointer position wins over the event's.
  KorvaneTerminal t;
  t.write("\x1b[?1000;1006h");
  // The source's zero-based cell 7, 8 must come out as 8;9; the event's own cell 0, 0 would give
  // 1;1.
  WheelButtonFixMouseHandler fromPointer([] { return std::optional<TerminalCell>(TerminalCell{7, 8}); });
  EXPECT_EQ(fromPointer(t, {B::wheelUp, true, false, 0, 0, kModNone}), text("\x1b[<64;8;9M"));
}

// A view of 10-pixel square cells.
struct GridView : TerminalViewGeometry {
  TerminalCell cellAt(QPointF p) const override { return {int(p.x() / 10), int(p.y() / 10)}; }
};

// The reporter is declared after the controller and is therefore destroyed first, while the
// controller its destructor may resume still exists. The output callback holds the rig's address,
// so a rig must stay where it was built.
struct DragRig {
  KorvaneTerminal terminal;
  TerminalController controller;
  GridView view;
  TerminalMouseDragReporter reporter;
  QStringList sent;
  DragRig(const char* modes) {
    testing::app();
    terminal.write(QString::fromLatin1(modes));
    terminal.onOutput = [this](const QString& s) { sent << s; };
  }
  TerminalPointerEvent at(double x, double y, bool pressed = true, unsigned mods = kModNone) {
    return {1, true, pressed, {x, y}, mods};
  }
};

TEST(TerminalMouseDragTest, ButtonDragsReportPressMotionAndReleaseAtTheLastCell) {
  DragRig r("\x1b[?1002;1006h");
  // A selection has to exist beforehand, or the check after the press could not show that
  // handleDown() clears it.
  r.controller.setSelection({0, 0}, {0, 3});
  ASSERT_TRUE(r.reporter.handleDown(r.at(5, 5, true, kModShift), r.terminal, &r.view, &r.controller));
  EXPECT_TRUE(r.controller.suspended());
  EXPECT_FALSE(r.controller.selection());
  EXPECT_TRUE(r.reporter.handleMove(r.at(7, 5), r.terminal, &r.view));   // same cell: reported all the same
  r.controller.setSelection({0, 0}, {0, 1});  // the view's own drag selection
  EXPECT_TRUE(r.reporter.handleMove(r.at(25, 15), r.terminal, &r.view));
  // Runs the queued clearing; until then the selection made between the two moves is still there.
  QCoreApplication::processEvents();
  EXPECT_FALSE(r.controller.selection());
  EXPECT_TRUE(r.reporter.hasMoved());
  EXPECT_FALSE(r.reporter.handleMove({2, true, true, {0, 0}, kModNone}, r.terminal, &r.view));  // another pointer
  EXPECT_TRUE(r.reporter.handleEnd(r.at(25, 15, false), r.terminal, &r.view));
  // The suspension is lifted by the call handleEnd() queued, so the checks below hold only after
  // the events have run.
  QCoreApplication::processEvents();
  // Shift is held for the press alone, hence 4 and then plain 32. Points 5,5 and 7,5 share cell
  // 1;1, and 25,15 is 3;2. The release keeps button 0 and differs by the final m.
  EXPECT_EQ(r.sent, (QStringList{"\x1b[<4;1;1M", "\x1b[<32;1;1M", "\x1b[<32;3;2M", "\x1b[<0;3;2m"}));
  EXPECT_FALSE(r.controller.suspended());
  EXPECT_FALSE(r.controller.selection());
  EXPECT_FALSE(r.reporter.activePointer());
}

TEST(TerminalMouseDragTest, OnlyPrimaryMouseDragsInDragModesAreTaken) {
  // The event fields are pointer id, mouse, primary button, position and modifiers. Each refused
  // row changes one condition of a press that would otherwise be taken.
  struct Case {
    const char* modes;
    TerminalPointerEvent e;
    bool suspended, viewThere, taken;
  } cases[] = {
      {"\x1b[?1000h", {1, true, true, {0, 0}, 0}, false, true, false},
      {"\x1b[?9h", {1, true, true, {0, 0}, 0}, false, true, false},
      {"\x1b[?1003h", {1, true, true, {0, 0}, 0}, false, true, true},
      {"\x1b[?1002h", {1, false, true, {0, 0}, 0}, false, true, false},  // a touch
      {"\x1b[?1002h", {1, true, false, {0, 0}, 0}, false, true, false},  // no primary button
      {"\x1b[?1002h", {1, true, true, {0, 0}, 0}, true, true, false},    // already suspended
      {"\x1b[?1002h", {1, true, true, {0, 0}, 0}, false, false, false},  // not laid out
  };
  for (const Case& c : cases) {
    DragRig r(c.modes);
    r.controller.setSuspended(c.suspended);
    EXPECT_EQ(r.reporter.handleDown(c.e, r.terminal, c.viewThere ? &r.view : nullptr, &r.controller), c.taken)
        << c.modes;
    // A taken press sends its report at once, and a refused one must leave the program without any
    // output.
    EXPECT_EQ(r.sent.isEmpty(), !c.taken);
  }
}

TEST(TerminalMouseDragTest, LeavingDragTrackingMidDragOwesNoRelease) {
  DragRig r("\x1b[?1002;1006h");
  ASSERT_TRUE(r.reporter.handleDown(r.at(0, 0), r.terminal, &r.view, &r.controller));
  // Turning the mode off between press and move is what makes the next move forget the owed
  // release.
  r.terminal.write("\x1b[?1002l");
  EXPECT_TRUE(r.reporter.handleMove(r.at(30, 0), r.terminal, &r.view));
  EXPECT_FALSE(r.reporter.isPressPending());
  EXPECT_TRUE(r.reporter.activePointer());  // taken until the button goes up
  EXPECT_TRUE(r.reporter.handleEnd(r.at(30, 0, false), r.terminal, &r.view));
  QCoreApplication::processEvents();
  // Just the press was sent: neither the move after the mode change nor the end adds a report.
  EXPECT_EQ(r.sent, QStringList{"\x1b[<0;1;1M"});
  EXPECT_FALSE(r.controller.suspended());
}

TEST(TerminalMouseDragTest, AnotherControllerTakesOverTheSuspension) {
  DragRig r("\x1b[?1002;1006h");
  TerminalController other;
  ASSERT_TRUE(r.reporter.handleDown(r.at(0, 0), r.terminal, &r.view, &r.controller));
  // Gives the new controller a selection, so the takeover can be seen clearing it.
  other.setSelection({0, 0}, {1, 1});
  r.reporter.updateController(&other);
  EXPECT_FALSE(r.controller.suspended());
  EXPECT_TRUE(other.suspended());
  EXPECT_FALSE(other.selection());
  // The drag goes on because the new controller was not suspended before; a suspended or null one
  // would have ended it.
  EXPECT_TRUE(r.reporter.isDragging());
  // Besides the check, this makes the reporter let go of `other`, which is declared after the rig
  // and so destroyed before the reporter.
  r.reporter.cancel();
  EXPECT_FALSE(other.suspended());
  // Without an active pointer an update only cancels.
  r.reporter.updateController(&r.controller);
  EXPECT_FALSE(r.controller.suspended());
  EXPECT_FALSE(r.reporter.controller());
}

TEST(TerminalMouseScrollTest, WheelOverTheAlternateScreenReportsOrSendsArrowsInTheCursorKeyMode) {
  // Negative lines go up. Two lines up give two arrows, or two reports with code 64 at 5;3 for
  // cell 4, 2. Setting mode 1 switches the arrow's form from ESC [ to ESC O.
  struct Case {
    const char* modes;
    int lines;
    bool handled;
    QString sent;
  } cases[] = {
      {"", -2, false, ""},  // main screen: the view scrolls its history
      {"\x1b[?1000;1006h", -1, false, ""},
      {"\x1b[?1049h", -2, true, "\x1b[A\x1b[A"},
      {"\x1b[?1049h\x1b[?1h", 1, true, "\x1bOB"},
      {"\x1b[?1049h\x1b[?9h", -1, true, "\x1b[A"},  // click-only tracking reports no wheel
      {"\x1b[?1049h\x1b[?1000;1006h", -2, true, "\x1b[<64;5;3M\x1b[<64;5;3M"},
  };
  for (const Case& c : cases) {
    KorvaneTerminal t;
    // The handler object is a temporary; the installed function works on its own copy.
    t.mouseHandler = WheelButtonFixMouseHandler().handler();
    // The modes are written before the output callback is set, so `sent` collects just what the
    // scroll produces.
    t.write(QString::fromLatin1(c.modes));
    QString sent;
    t.onOutput = [&](const QString& s) { sent += s; };
    EXPECT_EQ(simulateTerminalScroll(t, c.lines, {4, 2}), c.handled) << c.modes;
    EXPECT_EQ(sent, c.sent) << c.modes;
    EXPECT_EQ(terminalShouldAcceptUserScroll(&t), !t.isUsingAltBuffer());
  }
}

}  // namespace
}  // namespace korvane
