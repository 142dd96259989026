// The terminal view: painting per attribute run on the theme, one repaint per frame, keys
// and the Command (Super) shortcuts, secondary-click copy and paste, the wheel on each
// screen, pointer events before layout, and selection auto-scroll on the virtual clock.
#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "bridge_fixture.hpp"
#include "common/timer_service.hpp"
#include "desktop/widgets/terminal_view/terminal_view.hpp"
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"
#include "ui_shots.hpp"

namespace korvane {
namespace {

// Keeps clipboard text in memory, so the tests neither read nor change the desktop's clipboard.
struct MemoryBoard : TerminalClipboard {
  QString held;
  bool setText(const QString& t, QString*) override {
    held = t;
    return true;
  }
  QString text() override { return held; }
};

// A view on a real terminal emulator, with a virtual clock for auto-scroll and a record of what
// would go to the shell. Repaints still use real time, which is why they are awaited by pumping
// events.
struct ViewRig {
  KorvaneTerminal terminal{80, 24, 1000};
  TerminalController controller;
  VirtualTimerService timers;
  MemoryBoard board;
  QString sent;
  std::unique_ptr<TerminalView> view;
  // With show false the view stays hidden, so its laidOut() check fails and pointer input is
  // dropped. Otherwise the constructor returns after the first paint, when the grid has been
  // fitted to the window.
  explicit ViewRig(bool show = true) {
    testing::app();
    TerminalClipboard::setSystemForTesting(&board);
    terminal.onOutput = [this](const QString& s) { sent += s; };
    view = std::make_unique<TerminalView>(terminal, controller, timers);
    view->resize(640, 320);
    if (show) {
      view->show();
      view->setFocus();
      EXPECT_TRUE(testing::pumpUntil([&] { return view->paintCount() > 0; }));
    }
  }
  ~ViewRig() {
    // The view goes first because its destructor restores hooks on the terminal. The clipboard is
    // withdrawn next, before the board it points to is destroyed with the other members.
    view.reset();
    TerminalClipboard::setSystemForTesting(nullptr);
  }
  // Delivered straight to the view, so the result does not depend on the window system granting
  // focus.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, k, mods, text);
    QApplication::sendEvent(view.get(), &e);
  }
  // Goes to the viewport, from which the scroll area passes mouse events to the view's handlers.
  // The held argument is the state after the event: a left release passes NoButton.
  void mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, pos, view->viewport()->mapToGlobal(pos), button, held, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &e);
  }
  // Half a cell is added so that rounding to whole pixels cannot land in a neighbouring cell.
  QPointF cellCenter(int col, int row) const {
    return {view->padding().x() + (col + 0.5) * view->cellSize().width(),
            view->padding().y() + (row + 0.5) * view->cellSize().height()};
  }
  void repaintNow() {
    // Counted from the call, so a paint that already happened does not satisfy the wait.
    int before = view->paintCount();
    EXPECT_TRUE(testing::pumpUntil([&] { return view->paintCount() > before; }));
  }
};

TEST(TerminalViewTest, PaintsRunsOnTheThemeOnceAFrameAndSizesTheGrid) {
  ViewRig r;
  // The 10 is the default horizontal padding of 5 on both sides.
  EXPECT_EQ(r.terminal.viewWidth(), int((640 - 10) / r.view->cellSize().width()));
  EXPECT_EQ(r.terminal.viewHeight(), int((320 - 7) / r.view->cellSize().height()));
  // More lines than the grid holds bring up the scroll bar, which narrows the viewport and causes
  // paints of its own. That has to settle before the paints are counted.
  for (int i = 0; i < 200; ++i) r.terminal.write(QString("line %1\r\n").arg(i));
  r.repaintNow();  // the history's scroll bar is shown
  QCoreApplication::processEvents();
  int before = r.view->paintCount();
  for (int i = 0; i < 200; ++i) r.terminal.write(QString("more %1\r\n").arg(i));
  r.terminal.write("\x1b[2J\x1b[H\x1b[41m    \x1b[0m \x1b[1;32mgreen\x1b[0m \x1b[38;5;208morange\x1b[0m "
                   "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 e\xcc\x81\r\n\x1b[7mreverse\x1b[0m");
  r.repaintNow();
  QCoreApplication::processEvents();
  EXPECT_EQ(r.view->paintCount(), before + 1);  // 201 writes, one paint
  // Runs: the red block, blank, green, blank, orange, blank, the wide characters one by one…
  EXPECT_GT(r.view->lastPaintRuns(), 8);
  QImage shot = r.view->viewport()->grab().toImage();
  // Column 1 lies within the four blanks written with a red background. The mask removes alpha,
  // leaving the colour itself to compare.
  QPointF red = r.cellCenter(1, 0);
  EXPECT_EQ(QColor(shot.pixel(red.toPoint())).rgb() & 0xFFFFFF, QColor(QRgb(0xCD3131)).rgb() & 0xFFFFFF);
  // Columns 0 to 6 inclusive are the seven letters of "reverse", on the second screen row.
  r.controller.setSelection({r.view->topLine() + 1, 0}, {r.view->topLine() + 1, 6});
  r.view->scheduleRepaint();
  r.repaintNow();
  testing::saveShot(r.view.get(), "terminal-view-colours-cjk-emoji-selection");
  EXPECT_EQ(r.view->selectedText(), "reverse");
  const TerminalTheme& theme = TerminalTheme::dark();
  EXPECT_EQ(theme.background, QColor(QRgb(0x1E1E1E)));
  EXPECT_EQ(theme.foreground, QColor(QRgb(0xCCCCCC)));
  EXPECT_EQ(theme.selection, QColor(0xAE, 0xAF, 0xAD, 170));
  EXPECT_EQ(theme.palette[1], QColor(QRgb(0xCD3131)));
  EXPECT_EQ(theme.palette[12], QColor(QRgb(0x3B8EEA)));
  EXPECT_DOUBLE_EQ(TerminalView::kBackgroundOpacity, 0.7);
}

TEST(TerminalViewTest, KeysReachTheShellAndSuperGivesTheShortcuts) {
  ViewRig r;
  // The text field is what Qt would attach to the key event, and sent is what the shell must
  // receive. They differ for Alt, which adds an escape byte in front, for the arrow, which has no
  // text, and for Backspace, which sends 0x7f instead of 0x08.
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* text;
    const char* sent;
  } cases[] = {
      {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
      {Qt::Key_D, Qt::ControlModifier, "\x04", "\x04"},
      {Qt::Key_X, Qt::AltModifier, "x", "\x1bx"},
      {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
      {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
      {Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
      {Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
      {Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
  };
  for (const Case& c : cases) {
    r.sent.clear();
    r.key(c.key, c.mods, QString::fromLatin1(c.text));
    EXPECT_EQ(r.sent, QString::fromLatin1(c.sent)) << c.text;
  }
  // Switches the cursor keys to application mode, where Up sends ESC O A instead of ESC [ A.
  r.terminal.write("\x1b[?1h");
  r.sent.clear();
  r.key(Qt::Key_Up);
  EXPECT_EQ(r.sent, "\x1bOA");
  // Super+A selects everything, Super+C copies, Super+V pastes: nothing else is sent.
  r.terminal.write("\x1b[2J\x1b[Hhello");
  r.sent.clear();
  r.key(Qt::Key_A, Qt::MetaModifier, "a");
  ASSERT_TRUE(r.controller.selection());
  r.key(Qt::Key_C, Qt::MetaModifier, "c");
  EXPECT_TRUE(r.board.held.contains("hello"));
  EXPECT_TRUE(r.sent.isEmpty());
  r.board.held = "ls\necho x";
  r.key(Qt::Key_V, Qt::MetaModifier, "v");
  EXPECT_EQ(r.sent, "ls\necho x");
  // Turns on bracketed paste: the same clipboard text now arrives between start and end markers,
  // where the paste before went out bare.
  r.terminal.write("\x1b[?2004h");
  r.sent.clear();
  r.key(Qt::Key_V, Qt::MetaModifier, "v");
  EXPECT_EQ(r.sent, "\x1b[200~ls\necho x\x1b[201~");
}

TEST(TerminalViewTest, SecondaryClickCopiesTheSelectionOrPastes) {
  ViewRig r;
  r.terminal.write("copy me");
  // Columns 0 to 3 inclusive hold "copy".
  r.controller.setSelection({r.view->topLine(), 0}, {r.view->topLine(), 3});
  r.mouse(QEvent::MouseButtonPress, r.cellCenter(2, 2), Qt::RightButton, Qt::RightButton);
  EXPECT_EQ(r.board.held, "copy");
  EXPECT_FALSE(r.controller.selection());
  EXPECT_TRUE(r.sent.isEmpty());
  // The first click cleared the selection, so this one takes the paste branch and sends back what
  // that click copied.
  r.mouse(QEvent::MouseButtonPress, r.cellCenter(2, 2), Qt::RightButton, Qt::RightButton);
  EXPECT_EQ(r.sent, "copy");
}

TEST(TerminalViewTest, PointerEventsBeforeLayoutDoNothing) {
  ViewRig r(false);
  r.view->resize(0, 0);
  // With these modes on, a press, drag or release in a laid-out view would be reported, so an
  // empty record shows that the layout check held them back.
  r.terminal.write("\x1b[?1002;1006h");
  r.mouse(QEvent::MouseButtonPress, {3, 3}, Qt::LeftButton, Qt::LeftButton);
  r.mouse(QEvent::MouseMove, {30, 3}, Qt::NoButton, Qt::LeftButton);
  r.mouse(QEvent::MouseButtonRelease, {30, 3}, Qt::LeftButton, Qt::NoButton);
  QWheelEvent wheel({3, 3}, {3, 3}, {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(r.view->viewport(), &wheel);
  EXPECT_TRUE(r.sent.isEmpty());
  // The press must not leave the controller suspended, or later clicks would no longer reach the
  // program.
  EXPECT_FALSE(r.controller.suspended());
}

TEST(TerminalViewTest, WheelScrollsHistoryOnlyOnTheMainScreen) {
  ViewRig r;
  for (int i = 0; i < 100; ++i) r.terminal.write(QString("line %1\r\n").arg(i));
  QScrollBar* bar = r.view->verticalScrollBar();
  int bottom = bar->value();
  ASSERT_GT(bottom, 0);
  auto wheelUp = [&] {
    QWheelEvent e(r.cellCenter(4, 2), r.view->viewport()->mapToGlobal(r.cellCenter(4, 2)), {}, {0, 120},
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(r.view->viewport(), &e);
  };
  wheelUp();
  // One notch of 120 divided by 40 is three lines.
  EXPECT_EQ(bar->value(), bottom - 3);
  EXPECT_TRUE(r.sent.isEmpty());
  // The alternate screen has no history to scroll, so the same notch becomes three Up keys for the
  // program.
  r.terminal.write("\x1b[?1049h");
  int alt = bar->value();
  wheelUp();
  EXPECT_EQ(bar->value(), alt);
  EXPECT_EQ(r.sent, "\x1b[A\x1b[A\x1b[A");
  r.sent.clear();
  r.terminal.write("\x1b[?1000;1006h");
  wheelUp();
  // With mouse reporting on, the notch is sent as three reports of button 64, wheel up.
  // Coordinates count from 1, so cell (4, 2) appears as 5;3.
  EXPECT_EQ(r.sent, "\x1b[<64;5;3M\x1b[<64;5;3M\x1b[<64;5;3M");
}

TEST(TerminalViewTest, DragsAreReportedInButtonModeWithoutASelection) {
  ViewRig r;
  // Mode 1002 reports motion while a button is held, and 1006 selects the text format checked
  // below.
  r.terminal.write("\x1b[?1002;1006h");
  r.mouse(QEvent::MouseButtonPress, r.cellCenter(0, 0), Qt::LeftButton, Qt::LeftButton);
  r.mouse(QEvent::MouseMove, r.cellCenter(1, 0), Qt::NoButton, Qt::LeftButton);
  r.mouse(QEvent::MouseMove, r.cellCenter(3, 1), Qt::NoButton, Qt::LeftButton);
  r.mouse(QEvent::MouseButtonRelease, r.cellCenter(3, 1), Qt::LeftButton, Qt::NoButton);
  QCoreApplication::processEvents();
  // Code 0 is the left button and 32 is added for motion. A final M marks a press or move, a final
  // m the release. Cell (3, 1) is reported as 4;2.
  EXPECT_EQ(r.sent, "\x1b[<0;1;1M\x1b[<32;2;1M\x1b[<32;4;2M\x1b[<0;4;2m");
  EXPECT_FALSE(r.controller.selection());
  EXPECT_FALSE(r.controller.suspended());
}

TEST(TerminalViewTest, ASelectionDraggedAboveTheViewScrollsEvery50Ms) {
  ViewRig r;
  for (int i = 0; i < 100; ++i) r.terminal.write(QString("line %1\r\n").arg(i));
  QScrollBar* bar = r.view->verticalScrollBar();
  // Leaves the bottom, so output is no longer followed, and allows exactly three steps up.
  bar->setValue(3);
  r.mouse(QEvent::MouseButtonPress, r.cellCenter(2, 2), Qt::LeftButton, Qt::LeftButton);
  // A y of -10 is above the viewport, which starts the upward scroll with an immediate step.
  r.mouse(QEvent::MouseMove, {20, -10}, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(bar->value(), 2);  // one line at once
  EXPECT_EQ(r.view->autoScrollDirection(), -1);
  r.timers.advance(50);
  EXPECT_EQ(bar->value(), 1);
  r.timers.advance(100);
  EXPECT_EQ(bar->value(), 0);  // the oldest line: it stops
  EXPECT_EQ(r.view->autoScrollDirection(), 0);
  ASSERT_TRUE(r.controller.selection());
  EXPECT_EQ(r.controller.selection()->second.line, 0);
  // Back inside the view: no more scrolling.
  bar->setValue(10);
  r.mouse(QEvent::MouseMove, {20, -10}, Qt::NoButton, Qt::LeftButton);
  r.mouse(QEvent::MouseMove, r.cellCenter(2, 3), Qt::NoButton, Qt::LeftButton);
  // Read after the pointer came back, since leaving the view had already moved the bar by one
  // line.
  int at = bar->value();
  r.timers.advance(500);
  EXPECT_EQ(bar->value(), at);
  // A switch of screens ends the drag at the next step.
  r.mouse(QEvent::MouseMove, {20, -10}, Qt::NoButton, Qt::LeftButton);
  r.terminal.write("\x1b[?1049h");
  // The tick finds that the anchor belongs to the main screen while the alternate one is showing,
  // and drops the drag.
  r.timers.advance(50);
  EXPECT_EQ(r.view->autoScrollDirection(), 0);
  // No timer may be left running on the clock once the drag has ended.
  EXPECT_EQ(r.timers.activeCount(), 0u);
  r.mouse(QEvent::MouseButtonRelease, {20, -10}, Qt::LeftButton, Qt::NoButton);
}

}  // namespace
}  // namespace korvane
