// The terminal's view: the emulator's lines painted per run of equal attributes on the
// dark theme, at most one repaint per frame; the grid that fits sets the emulator's size;
// keys, the Command+C/V/A shortcuts, secondary-click copy and paste, wheel and pointer
// input with drag reporting and a selection that auto-scrolls beyond the view's edges.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>

#include <array>
#include <functional>
#include <optional>

#include "common/timer_service.hpp"
#include "models/korvane_terminal/korvane_terminal.hpp"
#include "models/terminal_copy_shortcut/terminal_copy_shortcut.hpp"
#include "models/terminal_mouse_handler/terminal_mouse_handler.hpp"

namespace korvane {

// The view's colours.
struct TerminalTheme {
  QColor cursor, selection, foreground, background, searchHit, searchHitCurrent, searchHitText;
  std::array<QColor, 16> palette;
  static const TerminalTheme& dark();
};

// The monospace family and its fallbacks for wide characters and emoji.
QFont terminalFont(qreal pixelSize = 13);

class TerminalView : public QAbstractScrollArea, private TerminalViewGeometry {
  Q_OBJECT
 public:
  static constexpr int kAutoScrollMs = 50;
  static constexpr double kBackgroundOpacity = 0.7;

  TerminalView(KorvaneTerminal& terminal, TerminalController& controller, TimerService& timers,
               QWidget* parent = nullptr);
  ~TerminalView() override;

  // The page's secondary click; unset: copy the selection, or paste when there is none.
  std::function<void()> onSecondaryTap;
  // The page's key handler, consulted through the copy hook before the shortcuts.
  TerminalKeyHandler pageKeyHandler;

  // Asks for a repaint of the next frame; any number of calls before it make one paint.
  void scheduleRepaint();
  // Paints that happened (for tests), and the attribute runs of the last paint.
  int paintCount() const { return paints_; }
  int lastPaintRuns() const { return runs_; }

  QSizeF cellSize() const { return cell_; }
  // The space left and right (x) and above and below (y) the grid; half pixels stay, as
  // the painter's offset.
  void setPadding(QPointF padding);
  QPointF padding() const { return padding_; }
  // The first buffer line shown.
  int topLine() const;
  // Line and column under a point of the viewport.
  TerminalController::Point pointAt(QPointF viewportPos) const;
  QString selectedText() const;
  void copySelection();
  void pasteClipboard();
  void selectAll();
  // The auto-scroll direction of a selection drag (-1 up, 0 none, +1 down).
  int autoScrollDirection() const { return direction_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  TerminalCell cellAt(QPointF viewPosition) const override;
  TerminalPointerEvent pointerOf(const QMouseEvent& e) const;
  void syncScrollRange();
  void relayout();
  void setDirection(int direction);
  void autoScrollStep();
  void endSelectionDrag();
  void updateSelectionTo(QPointF viewportPos);
  bool laidOut() const { return isVisible() && cell_.width() > 0 && viewport()->width() > 0 && viewport()->height() > 0; }

  KorvaneTerminal& terminal_;
  TerminalController& controller_;
  TimerService& timers_;
  QFont font_;
  QSizeF cell_;
  QPointF padding_{5, 2};
  bool repaintPending_ = false;
  bool followOutput_ = true;
  int paints_ = 0, runs_ = 0;
  TerminalMouseDragReporter drag_;
  KorvaneTerminal::MouseHandler previousHandler_;
  QPointF lastPointer_;
  // The selection drag: anchor, the buffer it belongs to (alternate or not), pointer.
  std::optional<TerminalController::Point> anchor_;
  bool anchorAlt_ = false;
  QPointF dragPos_;
  Timer autoScroll_;
  bool autoScrolled_ = false;
  int direction_ = 0;
};

}  // namespace korvane
