/*
 * Turns mouse events into the escape sequences a terminal program reads, deciding by tracking mode
 * whether an event is reported. Clicks and wheel turns come back as optional text from the
 * handler, while primary-button drags go straight to the terminal from a reporter that keeps state
 * from press to end. During a drag the reporter holds the view's controller suspended and gives it
 * back through cancel() or updateController(). The clean-up after a normal end is queued, so an
 * event loop has to run. A wheel turn over the alternate screen tries the mouse handler first and
 * falls back to arrow keys.
 */
#include "models/terminal_mouse_handler/terminal_mouse_handler.hpp"

#include <QMetaObject>

#include <cstdlib>

namespace korvane {

namespace {

QChar reportChar(int value) { return QChar(char16_t(value)); }

}  // namespace

QString encodeTerminalMouseReport(TerminalMouseEncoding encoding, int code, TerminalCell cell, bool release) {
  const int x = cell.col + 1, y = cell.line + 1;
  // Keeps the modifier bits (4, 8, 16) and puts 3 in place of the button, so the released button's
  // identity is lost: Control+right, 18, becomes 19. SGR does not use this value.
  const int releaseCode = (code & 28) | 3;
  switch (encoding) {
    case TerminalMouseEncoding::sgr:
      return QStringLiteral("\x1b[<%1;%2;%3%4").arg(code).arg(x).arg(y).arg(release ? QLatin1Char('m') : QLatin1Char('M'));
    case TerminalMouseEncoding::urxvt:
      return QStringLiteral("\x1b[%1;%2;%3M").arg((release ? releaseCode : code) + 32).arg(x).arg(y);
    case TerminalMouseEncoding::normal:
    case TerminalMouseEncoding::utf8: {
      const int limit = encoding == TerminalMouseEncoding::utf8 ? kMouseUtf8Limit : kMouseNormalLimit;
      // The limit applies to the one-based coordinate before 32 is added. In the normal encoding
      // column 94 gives 95 + 32 = 127, while column 95 gives 96, past the limit, and goes out as
      // NUL.
      auto coordinate = [&](int v) { return v > limit ? QChar(char16_t(0)) : reportChar(v + 32); };
      QString out = QStringLiteral("\x1b[M");
      out += reportChar((release ? releaseCode : code) + 32);
      out += coordinate(x);
      out += coordinate(y);
      return out;
    }
  }
  return {};
}

int terminalMouseModifierCode(unsigned mods) {
  return (mods & kModShift ? kMouseShiftBit : 0) | (mods & kModAlt ? kMouseAltBit : 0) |
         (mods & kModCtrl ? kMouseControlBit : 0);
}

bool terminalMouseReportsWheel(TerminalMouseMode mode) {
  return mode != TerminalMouseMode::none && mode != TerminalMouseMode::x10;
}

bool terminalMouseReportsDrags(TerminalMouseMode mode) {
  return mode == TerminalMouseMode::buttonEvent || mode == TerminalMouseMode::anyEvent;
}

std::optional<QString> standardTerminalMouseReport(const KorvaneTerminal& terminal, const TerminalMouseEvent& e) {
  using B = TerminalMouseEvent::Button;
  const TerminalMouseMode mode = terminal.mouseMode();
  if (mode == TerminalMouseMode::none) return std::nullopt;
  // Everything but the three real buttons maps to 3, wheel buttons included; below, 3 means that
  // no button is held.
  int button = e.button == B::left ? 0 : e.button == B::middle ? 1 : e.button == B::right ? 2 : 3;
  const TerminalCell cell{e.col, e.row};
  const TerminalMouseEncoding enc = terminal.mouseReportMode();
  if (mode == TerminalMouseMode::x10) {
    if (!e.pressed || e.motion || button == 3) return std::nullopt;
    return encodeTerminalMouseReport(enc, button, cell);
  }
  const int mods = terminalMouseModifierCode(e.mods);
  if (e.motion) {
    bool withButton = button != 3;
    if (!(mode == TerminalMouseMode::anyEvent || (mode == TerminalMouseMode::buttonEvent && withButton)))
      return std::nullopt;
    // Motion without a button goes out as 3 | 32 = 35, a left drag as 0 | 32 = 32. The release
    // flag stays false, so e.pressed has no influence here.
    return encodeTerminalMouseReport(enc, button | mods | kMouseMotionBit, cell);
  }
  if (button == 3) return std::nullopt;
  return encodeTerminalMouseReport(enc, button | mods, cell, !e.pressed);
}

std::optional<QString> WheelButtonFixMouseHandler::operator()(const KorvaneTerminal& terminal,
                                                              const TerminalMouseEvent& e) const {
  using B = TerminalMouseEvent::Button;
  if (e.button != B::wheelUp && e.button != B::wheelDown) return standardTerminalMouseReport(terminal, e);
  if (!terminalMouseReportsWheel(terminal.mouseMode()) || !e.pressed) return std::nullopt;
  TerminalCell cell{e.col, e.row};
  if (source_) {
    if (std::optional<TerminalCell> under = source_()) cell = *under;
  }
  return encodeTerminalMouseReport(terminal.mouseReportMode(), e.button == B::wheelUp ? kMouseWheelUp : kMouseWheelDown,
                                   cell);
}

KorvaneTerminal::MouseHandler WheelButtonFixMouseHandler::handler() const {
  // The lambda holds a copy of the handler, so the result stays usable after a temporary handler
  // is gone.
  return [self = *this](const KorvaneTerminal& t, const TerminalMouseEvent& e) { return self(t, e); };
}

TerminalMouseDragReporter::TerminalMouseDragReporter() = default;
TerminalMouseDragReporter::~TerminalMouseDragReporter() { cancel(); }

void TerminalMouseDragReporter::afterEvent(std::function<void()> fn) {
  // guard_ is the context object: Qt drops calls still queued for it when it is destroyed, so a
  // lambda holding `this` does not run after the reporter is gone.
  QMetaObject::invokeMethod(&guard_, std::move(fn), Qt::QueuedConnection);
}

void TerminalMouseDragReporter::record(TerminalCell cell) {
  // The comparison needs the previous cell, so it comes before the assignment. Once set, moved_
  // stays set until the next press or cancel().
  if (cell != last_) moved_ = true;
  last_ = cell;
}

bool TerminalMouseDragReporter::handleDown(const TerminalPointerEvent& e, KorvaneTerminal& terminal,
                                           const TerminalViewGeometry* view, TerminalController* controller) {
  // A controller that is already suspended is refused, because cancel() would later lift a
  // suspension this drag did not start.
  if (!e.isMouse || !e.primaryPressed || !terminalMouseReportsDrags(terminal.mouseMode()) || !view || !controller ||
      controller->suspended())
    return false;
  cancel();
  pointer_ = e.pointerId;
  controller_ = controller;
  suspended_ = pressPending_ = dragging_ = true;
  moved_ = false;
  controller->setSuspended(true);
  controller->clearSelection();
  last_ = view->cellAt(e.position);
  terminal.sendOutput(encodeTerminalMouseReport(terminal.mouseReportMode(), terminalMouseModifierCode(e.mods), last_));
  return true;
}

bool TerminalMouseDragReporter::handleMove(const TerminalPointerEvent& e, KorvaneTerminal& terminal,
                                           const TerminalViewGeometry* view) {
  if (!pointer_ || *pointer_ != e.pointerId) return false;
  const bool drags = terminalMouseReportsDrags(terminal.mouseMode());
  if (view && e.primaryPressed) {
    // Once dragging_ is false it stays so until the next press, even if the program turns drag
    // tracking on again. The pointer remains taken, so the view does not start handling it
    // halfway.
    if (dragging_ && drags) {
      record(view->cellAt(e.position));
      terminal.sendOutput(encodeTerminalMouseReport(
          terminal.mouseReportMode(), terminalMouseModifierCode(e.mods) | kMouseMotionBit, last_));
    } else {
      // The program left drag tracking: no release is owed any more.
      if (!drags && pressPending_) pressPending_ = false;
      dragging_ = false;
    }
    // The view may select text while handling this same move, so clearing waits until the event is
    // over. The comparison skips a controller that was replaced in between.
    TerminalController* c = controller_;
    afterEvent([this, c] {
      if (controller_ == c && c) c->clearSelection();
    });
    return true;
  }
  // A move without the button means the end was missed: the owed release is sent now, then the
  // state is dropped. With a null view it is dropped without a release.
  if (view && !e.primaryPressed && pressPending_ && drags) finishRelease(e, terminal, view);
  cancel();
  return true;
}

bool TerminalMouseDragReporter::handleEnd(const TerminalPointerEvent& e, KorvaneTerminal& terminal,
                                          const TerminalViewGeometry* view) {
  if (!pointer_ || *pointer_ != e.pointerId) return false;
  if (view && pressPending_ && terminalMouseReportsDrags(terminal.mouseMode())) finishRelease(e, terminal, view);
  TerminalController* c = controller_;
  if (c) c->clearSelection();
  // Only the pointer is given up here. The controller stays suspended until the queued call, which
  // backs out if a new press or another controller has arrived by then.
  pointer_.reset();
  afterEvent([this, c] {
    if (pointer_ || controller_ != c) return;
    if (c) c->clearSelection();
    cancel();
  });
  return true;
}

void TerminalMouseDragReporter::finishRelease(const TerminalPointerEvent& e, KorvaneTerminal& terminal,
                                              const TerminalViewGeometry* view) {
  // After dragging has stopped the release goes out at the last recorded cell instead of the
  // pointer's.
  if (dragging_ && view) record(view->cellAt(e.position));
  terminal.sendOutput(
      encodeTerminalMouseReport(terminal.mouseReportMode(), terminalMouseModifierCode(e.mods), last_, true));
  pressPending_ = false;
}

void TerminalMouseDragReporter::cancel() {
  // Lifts the suspension only if this reporter set it. No release is sent, so callers that owe one
  // call finishRelease() first.
  if (suspended_ && controller_) controller_->setSuspended(false);
  pointer_.reset();
  controller_ = nullptr;
  suspended_ = pressPending_ = dragging_ = moved_ = false;
}

void TerminalMouseDragReporter::updateController(TerminalController* controller) {
  if (!pointer_ || !controller_) {
    cancel();
    return;
  }
  if (controller == controller_) return;
  if (suspended_) controller_->setSuspended(false);
  // A null controller, or one suspended by someone else, is not ours to resume: dragging stops,
  // but pressPending_ is kept so the release can still be sent.
  suspended_ = controller && !controller->suspended();
  controller_ = controller;
  if (!suspended_) dragging_ = false;
  if (suspended_) controller->setSuspended(true);
  if (controller) controller->clearSelection();
}

bool terminalShouldAcceptUserScroll(const KorvaneTerminal* terminal) { return !terminal || !terminal->isUsingAltBuffer(); }

bool simulateTerminalScroll(KorvaneTerminal& terminal, int lines, TerminalCell cell) {
  // Over the main screen the wheel scrolls the view's history.
  if (!terminal.isUsingAltBuffer()) return false;
  // Sends one report or one arrow per line; zero lines send nothing, yet the turn counts as
  // handled.
  for (int i = 0; i < std::abs(lines); ++i) {
    TerminalMouseEvent e;
    e.button = lines < 0 ? TerminalMouseEvent::Button::wheelUp : TerminalMouseEvent::Button::wheelDown;
    e.col = cell.col;
    e.row = cell.line;
    if (terminal.mouseInput(e)) continue;
    // libvterm encodes the arrows in the cursor-key mode the program set (DECCKM).
    terminal.keyInput(lines < 0 ? TerminalKey::up : TerminalKey::down);
  }
  return true;
}

}  // namespace korvane
