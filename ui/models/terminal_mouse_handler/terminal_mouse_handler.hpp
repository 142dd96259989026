// Mouse reports of the terminal: the text of one report in each encoding, the reports of
// clicks and wheel turns the emulator sends for its view, and the reporter of drags with
// the primary button for programs that track button or any motion.
#pragma once

#include <QObject>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>

#include "models/korvane_terminal/korvane_terminal.hpp"

namespace korvane {

// A cell of the view, zero-based.
struct TerminalCell {
  int col = 0, line = 0;
  bool operator==(const TerminalCell&) const = default;
};

// Bits of a report's button code.
inline constexpr int kMouseShiftBit = 4, kMouseAltBit = 8, kMouseControlBit = 16, kMouseMotionBit = 32;
inline constexpr int kMouseWheelUp = 64, kMouseWheelDown = 65;
// The largest coordinate the UTF-8 encoding carries (two UTF-8 bytes).
inline constexpr int kMouseUtf8Limit = 2015;
// The normal encoding's coordinates travel as text to the remote shell: a character from
// U+0080 up would go as two UTF-8 bytes and be misread, so the limit stops short of it.
inline constexpr int kMouseNormalLimit = 0x7F - 32;

QString encodeTerminalMouseReport(TerminalMouseEncoding encoding, int code, TerminalCell cell, bool release = false);

// The report bits of the modifiers held (Shift 4, Alt 8, Control 16).
int terminalMouseModifierCode(unsigned mods);

// What the tracking mode reports: the wheel (1000 and up), drags (1002, 1003).
bool terminalMouseReportsWheel(TerminalMouseMode mode);
bool terminalMouseReportsDrags(TerminalMouseMode mode);

// The emulator's own reports of a click or motion (not a wheel): presses only in click
// mode (9), presses and releases from 1000, motion with a button from 1002, any motion
// in 1003. None when the mode does not report the event.
std::optional<QString> standardTerminalMouseReport(const KorvaneTerminal& terminal, const TerminalMouseEvent& e);

// The emulator's mouse handler: clicks as the standard reports; a wheel turn, when the
// mode reports the wheel, as a press of button 64 or 65 without modifiers at the cell
// under the pointer (from the source when there is one), never a release.
class WheelButtonFixMouseHandler {
 public:
  using CellSource = std::function<std::optional<TerminalCell>()>;
  explicit WheelButtonFixMouseHandler(CellSource source = nullptr) : source_(std::move(source)) {}
  std::optional<QString> operator()(const KorvaneTerminal& terminal, const TerminalMouseEvent& e) const;
  // For installing on a KorvaneTerminal.
  KorvaneTerminal::MouseHandler handler() const;

 private:
  CellSource source_;
};

// A pointer event of the view as the reporters see it.
struct TerminalPointerEvent {
  int pointerId = 0;
  bool isMouse = true;
  bool primaryPressed = false;
  QPointF position;   // in view coordinates
  unsigned mods = kModNone;  // Shift, Alt and Control held on the hardware keyboard
};

// What the reporters need of the laid-out view: the cell under a point.
class TerminalViewGeometry {
 public:
  virtual ~TerminalViewGeometry() = default;
  virtual TerminalCell cellAt(QPointF viewPosition) const = 0;
};

// Reports drags with the primary button while the program tracks drags; the view's own
// pointer handling (click reports, selection) is suspended meanwhile. A null view (not
// laid out) makes every handler give up.
class TerminalMouseDragReporter {
 public:
  TerminalMouseDragReporter();
  ~TerminalMouseDragReporter();

  bool handleDown(const TerminalPointerEvent& e, KorvaneTerminal& terminal, const TerminalViewGeometry* view,
                  TerminalController* controller);
  bool handleMove(const TerminalPointerEvent& e, KorvaneTerminal& terminal, const TerminalViewGeometry* view);
  bool handleEnd(const TerminalPointerEvent& e, KorvaneTerminal& terminal, const TerminalViewGeometry* view);
  void cancel();
  void updateController(TerminalController* controller);

  std::optional<int> activePointer() const { return pointer_; }
  TerminalController* controller() const { return controller_; }
  bool isSuspended() const { return suspended_; }
  bool isPressPending() const { return pressPending_; }
  bool isDragging() const { return dragging_; }
  bool hasMoved() const { return moved_; }
  TerminalCell lastReportedPosition() const { return last_; }

 private:
  void finishRelease(const TerminalPointerEvent& e, KorvaneTerminal& terminal, const TerminalViewGeometry* view);
  void record(TerminalCell cell);
  // Runs fn once the handling of the current event has finished, ahead of later events.
  void afterEvent(std::function<void()> fn);

  std::optional<int> pointer_;
  TerminalController* controller_ = nullptr;
  TerminalCell last_;
  bool suspended_ = false, pressPending_ = false, dragging_ = false, moved_ = false;
  QObject guard_;
};

// Whether the user may scroll the view's history: never while the alternate screen shows.
bool terminalShouldAcceptUserScroll(const KorvaneTerminal* terminal);

// A wheel turn of `lines` lines (negative: up) over the alternate screen, as the view
// simulates scrolling: a report from the terminal's mouse handler when the program tracks
// the wheel, else one arrow key per line in the current cursor-key mode. False over the
// main screen, whose history the view scrolls itself.
bool simulateTerminalScroll(KorvaneTerminal& terminal, int lines, TerminalCell cell);

}  // namespace korvane
