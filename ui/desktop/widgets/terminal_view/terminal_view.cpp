/*
 * Draws a terminal's buffer and turns keys, wheel and mouse into terminal input, scrolling or a
 * selection. Output reaches the view through the terminal's onScreenChanged hook, which adjusts
 * the scroll bar and books a paint; a resize goes the other way and gives the terminal a new grid.
 * The scroll bar's value is the first buffer line shown, and followOutput_ records whether it sits
 * at the bottom. A mouse event is offered to the drag reporter first, then to the terminal, and
 * what neither takes becomes a local selection. The view keeps the anchor of that drag, while the
 * selected range lives in the controller.
 */
#include "desktop/widgets/terminal_view/terminal_view.hpp"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

namespace korvane {

const TerminalTheme& TerminalTheme::dark() {
  // The values follow the declaration order of the fields, so reordering the struct would swap
  // colours without a compile error. Cursor and selection carry alpha 170 of 255 because they are
  // painted over the glyphs, which must stay readable.
  static const TerminalTheme theme{
      QColor(0xAE, 0xAF, 0xAD, 170), QColor(0xAE, 0xAF, 0xAD, 170), QColor(QRgb(0xCCCCCC)), QColor(QRgb(0x1E1E1E)),
      QColor(QRgb(0xFFFF2B)), QColor(QRgb(0x31FF26)), QColor(QRgb(0x000000)),
      {QColor(QRgb(0x000000)), QColor(QRgb(0xCD3131)), QColor(QRgb(0x0DBC79)), QColor(QRgb(0xE5E510)), QColor(QRgb(0x2472C8)), QColor(QRgb(0xBC3FBC)),
       QColor(QRgb(0x11A8CD)), QColor(QRgb(0xE5E5E5)), QColor(QRgb(0x666666)), QColor(QRgb(0xF14C4C)), QColor(QRgb(0x23D18B)), QColor(QRgb(0xF5F543)),
       QColor(QRgb(0x3B8EEA)), QColor(QRgb(0xD670D6)), QColor(QRgb(0x29B8DB)), QColor(QRgb(0xFFFFFF))}};
  return theme;
}

QFont terminalFont(qreal pixelSize) {
  QFont f(QStringLiteral("monospace"));
  f.setFamilies({QStringLiteral("monospace"), QStringLiteral("Noto Mono"), QStringLiteral("DejaVu Sans Mono"),
                 QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("Noto Color Emoji")});
  f.setStyleHint(QFont::Monospace);
  // Qt takes whole pixels here, so 12.5 becomes 13.
  f.setPixelSize(int(std::lround(pixelSize)));
  return f;
}

namespace {

// Kinds other than rgb and indexed yield dflt. For backgrounds the caller passes an invalid
// QColor, which later means "fill nothing".
QColor colorOf(const TerminalColor& c, const QColor& dflt) {
  using K = TerminalColor::Kind;
  if (c.kind == K::rgb) return QColor(c.r, c.g, c.b);
  if (c.kind != K::indexed) return dflt;
  const auto& pal = TerminalTheme::dark().palette;
  if (c.index < 16) return pal[c.index];
  if (c.index < 232) {
    // Indexes 16 to 231 form a 6x6x6 colour cube. Index 208 gives i = 192, so the levels are 5, 2
    // and 0, and the colour is (255, 135, 0).
    int i = c.index - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + v * 40; };
    return QColor(level(i / 36), level((i / 6) % 6), level(i % 6));
  }
  // The grey ramp runs from 8 at index 232 to 238 at index 255.
  int g = 8 + (c.index - 232) * 10;
  return QColor(g, g, g);
}

// Strict reading order: equal points give false, so a selection of one cell is not swapped.
bool before(const TerminalController::Point& a, const TerminalController::Point& b) {
  return a.line < b.line || (a.line == b.line && a.col < b.col);
}

}  // namespace

// All three services are held by reference and must outlive the view, since the destructor still
// calls into the terminal. The view also occupies the terminal's single onScreenChanged slot, so a
// second view on the same terminal would cut off the first.
TerminalView::TerminalView(KorvaneTerminal& terminal, TerminalController& controller, TimerService& timers,
                           QWidget* parent)
    : QAbstractScrollArea(parent), terminal_(terminal), controller_(controller), timers_(timers),
      font_(terminalFont(13)) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setAutoFillBackground(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFontMetricsF m(font_);
  // The height is rounded up so that rows start a whole number of pixels apart: a font height of
  // 16 gives 19.2, hence 20. The width stays fractional.
  cell_ = QSizeF(m.horizontalAdvance(QLatin1Char('M')), std::ceil(m.height() * 1.2));
  previousHandler_ = terminal_.mouseHandler;
  // The callback runs when the terminal handles a mouse event, not now. It reads lastPointer_,
  // which is why the mouse and wheel handlers store the position before anything else.
  terminal_.mouseHandler = WheelButtonFixMouseHandler([this]() -> std::optional<TerminalCell> {
                             if (!laidOut()) return std::nullopt;
                             return cellAt(lastPointer_);
                           }).handler();
  terminal_.onScreenChanged = [this] {
    syncScrollRange();
    scheduleRepaint();
  };
  // Runs for user scrolling and for setValue() in this class alike, so reaching the bottom by
  // either way turns following back on.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
    followOutput_ = v == verticalScrollBar()->maximum();
    scheduleRepaint();
  });
}

TerminalView::~TerminalView() {
  drag_.cancel();
  endSelectionDrag();
  // Both hooks hold a lambda that captures this view; left in place, the terminal's next output or
  // mouse event would call into a destroyed object.
  terminal_.onScreenChanged = nullptr;
  terminal_.mouseHandler = previousHandler_;
}

void TerminalView::scheduleRepaint() {
  if (repaintPending_) return;
  repaintPending_ = true;
  // One frame later; every change until then goes into the same paint.
  QTimer::singleShot(16, this, [this] {
    // Cleared before the paint, so a change arriving from here on books another frame. The timer
    // is bound to the view and is dropped with it; being Qt's own, it runs in real time even when
    // timers_ is a virtual clock.
    repaintPending_ = false;
    viewport()->update();
  });
}

int TerminalView::topLine() const { return verticalScrollBar()->value(); }

void TerminalView::syncScrollRange() {
  // The highest top line that still fills the view: 100 lines in 24 rows give a range of 0 to 76.
  int extra = std::max(0, terminal_.lineCount() - terminal_.viewHeight());
  QScrollBar* bar = verticalScrollBar();
  // Copied first, because setRange() can clamp the value and so run the handler that rewrites
  // followOutput_.
  bool follow = followOutput_;
  bar->setRange(0, extra);
  bar->setPageStep(terminal_.viewHeight());
  if (follow) bar->setValue(extra);
}

void TerminalView::relayout() {
  if (cell_.width() <= 0) return;
  // Padding counts on both sides and a partial cell is dropped: 640 pixels, padding 5 and a cell
  // of 8 give 630 / 8 = 78 columns.
  int cols = int((viewport()->width() - 2 * padding_.x()) / cell_.width());
  int rows = int((viewport()->height() - 2 * padding_.y()) / cell_.height());
  // A viewport too small for one cell keeps the terminal's previous grid.
  if (cols < 1 || rows < 1) return;
  terminal_.resize(cols, rows, int(std::lround(cell_.width())), int(std::lround(cell_.height())));
}

void TerminalView::setPadding(QPointF padding) {
  if (padding == padding_) return;
  padding_ = padding;
  relayout();
  scheduleRepaint();
}

void TerminalView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  relayout();
}

// Callers check laidOut() first. Points in the padding or outside the grid are clamped to the
// nearest cell, and the inner max keeps the upper bound from falling below 0, which std::clamp
// does not allow.
TerminalCell TerminalView::cellAt(QPointF p) const {
  int col = int(std::floor((p.x() - padding_.x()) / cell_.width()));
  int row = int(std::floor((p.y() - padding_.y()) / cell_.height()));
  return {std::clamp(col, 0, std::max(0, terminal_.viewWidth() - 1)), std::clamp(row, 0, std::max(0, terminal_.viewHeight() - 1))};
}

TerminalController::Point TerminalView::pointAt(QPointF p) const {
  TerminalCell c = cellAt(p);
  int row = int(std::floor((p.y() - padding_.y()) / cell_.height()));
  return {std::clamp(topLine() + row, 0, std::max(0, terminal_.lineCount() - 1)), c.col};
}

void TerminalView::paintEvent(QPaintEvent*) {
  ++paints_;
  runs_ = 0;
  const TerminalTheme& theme = TerminalTheme::dark();
  QPainter p(viewport());
  QColor bg = theme.background;
  bg.setAlphaF(kBackgroundOpacity);
  // Source mode replaces the pixels together with their alpha; blending would mix the translucent
  // background with whatever was there before.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(viewport()->rect(), bg);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setFont(font_);
  const auto& sel = controller_.selection();
  std::optional<std::pair<TerminalController::Point, TerminalController::Point>> range;
  // A selection dragged backwards has its end before its anchor; the per-line code below needs
  // them in reading order.
  if (sel) range = before(sel->second, sel->first) ? std::make_pair(sel->second, sel->first) : *sel;
  const int top = topLine();
  const int cols = terminal_.viewWidth();
  for (int row = 0; row < terminal_.viewHeight(); ++row) {
    const int line = top + row;
    if (line >= terminal_.lineCount()) break;
    // The loop below indexes columns up to viewWidth(), so the line must come with at least that
    // many cells.
    const std::vector<TerminalCellView> cells = terminal_.engine().lineCells(std::size_t(line));
    const qreal y = padding_.y() + row * cell_.height();
    int col = 0;
    while (col < cols) {
      // One run: cells of the same style and width class.
      const TerminalCellStyle style = cells[std::size_t(col)].style;
      const bool wide = cells[std::size_t(col)].width == 2;
      int end = col;
      QString text;
      // A wide character ends its run at once, so each is placed on its own grid column and cannot
      // shift the text after it. "ab", one wide character and "c" in one style give three runs
      // over columns 0-1, 2-3 and 4.
      while (end < cols && cells[std::size_t(end)].style == style && (cells[std::size_t(end)].width == 2) == wide &&
             (!wide || end == col)) {
        const TerminalCellView& c = cells[std::size_t(end)];
        // Width 0 marks the second half of a wide character and adds no text; an empty cell adds a
        // blank so that later characters keep their column.
        if (c.width != 0) text += c.text.empty() ? QStringLiteral(" ") : QString::fromStdString(c.text);
        end += c.width == 2 ? 2 : 1;
        if (end < cols && cells[std::size_t(end)].width == 2 && !wide) break;
      }
      // A wide character starting in the last column would otherwise reach one column past the
      // grid.
      end = std::min(end, cols);
      QColor fg = colorOf(style.fg, theme.foreground);
      QColor back = colorOf(style.bg, QColor());
      // Bold lifts the eight basic colours to their bright versions: index 2 is drawn with palette
      // entry 10. Rgb colours and higher indexes stay as they are.
      if (style.bold && style.fg.kind == TerminalColor::Kind::indexed && style.fg.index < 8)
        fg = theme.palette[style.fg.index + 8];
      // With default colours the background is invalid, so after the swap the text takes the
      // theme's background colour on a block of its foreground colour.
      if (style.reverse) std::swap(fg, back), back = back.isValid() ? back : theme.foreground,
                                              fg = fg.isValid() ? fg : theme.background;
      const QRectF rect(padding_.x() + col * cell_.width(), y, (end - col) * cell_.width(), cell_.height());
      if (back.isValid()) p.fillRect(rect, back);
      if (!text.trimmed().isEmpty()) {
        QFont f = font_;
        f.setBold(style.bold);
        f.setItalic(style.italic);
        f.setUnderline(style.underline != 0);
        f.setStrikeOut(style.strike);
        p.setFont(f);
        p.setPen(fg);
        p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
      }
      ++runs_;
      col = std::max(end, col + 1);
    }
    if (range) {
      const auto& [from, to] = *range;
      if (line >= from.line && line <= to.line) {
        // Both ends are inclusive, hence the + 1 in the width. A selection over three lines covers
        // the first from its start column, the middle one whole and the last up to its end column.
        int a = line == from.line ? from.col : 0;
        int b = line == to.line ? to.col : cols - 1;
        if (b >= a)
          p.fillRect(QRectF(padding_.x() + a * cell_.width(), y, (b - a + 1) * cell_.width(), cell_.height()),
                     theme.selection);
      }
    }
  }
  // A block cursor while the view has the focus and shows the screen's last lines.
  if (hasFocus() && followOutput_) {
    // The cursor's row counts from the top of the screen, not of the buffer, so it matches the
    // painted rows only while the view is at the bottom.
    auto [crow, ccol] = terminal_.engine().cursor();
    p.fillRect(QRectF(padding_.x() + ccol * cell_.width(), padding_.y() + crow * cell_.height(), cell_.width(),
                      cell_.height()),
               theme.cursor);
  }
}

QString TerminalView::selectedText() const {
  const auto& sel = controller_.selection();
  if (!sel) return {};
  auto [from, to] = before(sel->second, sel->first) ? std::make_pair(sel->second, sel->first) : *sel;
  QStringList out;
  for (int line = from.line; line <= to.line && line < terminal_.lineCount(); ++line) {
    const auto cells = terminal_.engine().lineCells(std::size_t(line));
    int a = line == from.line ? from.col : 0;
    int b = line == to.line ? to.col : int(cells.size()) - 1;
    QString text;
    for (int c = a; c <= b && c < int(cells.size()); ++c)
      if (cells[std::size_t(c)].width != 0)
        text += cells[std::size_t(c)].text.empty() ? QStringLiteral(" ") : QString::fromStdString(cells[std::size_t(c)].text);
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    out << text;
  }
  return out.join(QLatin1Char('\n'));
}

void TerminalView::copySelection() {
  const QString text = selectedText();
  // Without text to copy, the clipboard keeps what it had.
  if (text.isEmpty()) return;
  QString error;
  TerminalClipboard::system().setText(text, &error);
}

void TerminalView::pasteClipboard() {
  const QString text = TerminalClipboard::system().text();
  // Sent through paste() rather than as typed keys, so the terminal can wrap the text in paste
  // markers when the program has asked for them.
  if (!text.isEmpty()) terminal_.paste(text);
}

void TerminalView::selectAll() {
  int last = std::max(0, terminal_.lineCount() - 1);
  controller_.setSelection({0, 0}, {last, std::max(0, terminal_.viewWidth() - 1)});
  scheduleRepaint();
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  // The order decides who gets a key: the page's handler, the shortcuts, the terminal, and last
  // the base class.
  if (terminalCopyHandler(*e, pageKeyHandler)) return;
  switch (terminalShortcutOf(*e)) {
    case TerminalShortcut::copy: copySelection(); return;
    case TerminalShortcut::paste: pasteClipboard(); return;
    case TerminalShortcut::selectAll: selectAll(); return;
    case TerminalShortcut::none: break;
  }
  // Other Command combinations are not typed into the shell; ignoring the event lets a parent
  // widget handle them.
  if (PlatformKeys::isCommand(e->modifiers())) {
    e->ignore();
    return;
  }
  if (sendTerminalKey(terminal_, *e)) {
    controller_.clearSelection();
    // Typing returns to the newest output, and the valueChanged handler resumes following it.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    return;
  }
  QAbstractScrollArea::keyPressEvent(e);
}

void TerminalView::wheelEvent(QWheelEvent* e) {
  lastPointer_ = e->position();
  if (!laidOut()) return;
  // A notch is 120, so rolling up gives -3 lines; deltas below 40 truncate to 0.
  int lines = -e->angleDelta().y() / 40;  // three lines a notch
  if (lines == 0) return;
  // The running program comes first, by mouse reports or simulated arrow keys; the history scrolls
  // only when neither applies.
  if (simulateTerminalScroll(terminal_, lines, cellAt(e->position()))) return;
  if (!terminalShouldAcceptUserScroll(&terminal_)) return;
  verticalScrollBar()->setValue(verticalScrollBar()->value() + lines);
}

TerminalPointerEvent TerminalView::pointerOf(const QMouseEvent& e) const {
  TerminalPointerEvent p;
  p.pointerId = int(e.pointingDevice() ? e.pointingDevice()->uniqueId().numericId() : 0);
  p.isMouse = e.source() == Qt::MouseEventNotSynthesized;
  p.primaryPressed = e.buttons().testFlag(Qt::LeftButton);
  p.position = e.position();
  // The current keyboard state is merged with the event's own modifiers, so a key known to just
  // one of them still counts.
  p.mods = PlatformKeys::terminalMods(QGuiApplication::queryKeyboardModifiers() | e.modifiers());
  return p;
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
  lastPointer_ = e->position();
  if (!laidOut()) return;
  setFocus(Qt::MouseFocusReason);
  // A program that tracks the mouse gets the right button as a click report further down instead.
  if (e->button() == Qt::RightButton && terminal_.mouseMode() == TerminalMouseMode::none) {
    if (onSecondaryTap) {
      onSecondaryTap();
    } else if (!selectedText().isEmpty()) {
      copySelection();
      controller_.clearSelection();
      scheduleRepaint();
    } else {
      pasteClipboard();
    }
    return;
  }
  if (drag_.handleDown(pointerOf(*e), terminal_, this, &controller_)) {
    endSelectionDrag();
    return;
  }
  // Click reports of the tracking modes (left drags of 1002/1003 are the reporter's).
  TerminalMouseEvent me;
  me.button = e->button() == Qt::LeftButton ? TerminalMouseEvent::Button::left
              : e->button() == Qt::MiddleButton ? TerminalMouseEvent::Button::middle
                                                : TerminalMouseEvent::Button::right;
  TerminalCell cell = cellAt(e->position());
  me.col = cell.col;
  me.row = cell.line;
  me.mods = PlatformKeys::terminalMods(e->modifiers());
  // While the controller is suspended the terminal is not told of the click, and a left press
  // starts a selection.
  if (!controller_.suspended() && terminal_.mouseInput(me)) return;
  if (e->button() != Qt::LeftButton) return;
  endSelectionDrag();
  // Only the anchor is set; a selection appears once the pointer reaches another cell, so a plain
  // click just clears the old one.
  anchor_ = pointAt(e->position());
  anchorAlt_ = terminal_.isUsingAltBuffer();
  dragPos_ = e->position();
  controller_.clearSelection();
  scheduleRepaint();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
  lastPointer_ = e->position();
  if (drag_.handleMove(pointerOf(*e), terminal_, laidOut() ? this : nullptr)) {
    scheduleRepaint();
    return;
  }
  // A move without the left button means the release was missed, so the drag ends here.
  if (!anchor_ || !laidOut() || !e->buttons().testFlag(Qt::LeftButton)) {
    endSelectionDrag();
    return;
  }
  dragPos_ = e->position();
  setDirection(dragPos_.y() < 0 ? -1 : dragPos_.y() >= viewport()->height() ? 1 : 0);
  updateSelectionTo(dragPos_);
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  lastPointer_ = e->position();
  if (drag_.handleEnd(pointerOf(*e), terminal_, laidOut() ? this : nullptr)) {
    scheduleRepaint();
    return;
  }
  if (!laidOut()) {
    endSelectionDrag();
    return;
  }
  // The release is reported only if the press did not start a local selection; an anchor shows
  // that it did.
  if (e->button() == Qt::LeftButton && terminal_.mouseMode() != TerminalMouseMode::none && !anchor_) {
    TerminalMouseEvent me;
    TerminalCell cell = cellAt(e->position());
    me.col = cell.col;
    me.row = cell.line;
    me.pressed = false;
    me.mods = PlatformKeys::terminalMods(e->modifiers());
    terminal_.mouseInput(me);
    return;
  }
  // Auto-scrolling moved the lines under a resting pointer, so the end point is computed once
  // more.
  if (anchor_ && autoScrolled_) updateSelectionTo(e->position());
  endSelectionDrag();
}

void TerminalView::updateSelectionTo(QPointF viewportPos) {
  if (!anchor_) return;
  TerminalController::Point to = pointAt(viewportPos);
  if (!(to == *anchor_)) controller_.setSelection(*anchor_, to);
  scheduleRepaint();
}

void TerminalView::setDirection(int direction) {
  // Moves that stay beyond the same edge keep the running timer; restarting it would scroll an
  // extra line with each mouse event.
  if (direction == direction_) return;
  autoScroll_.cancel();
  direction_ = direction;
  if (direction == 0) return;
  autoScrollStep();
  // The first step may already have hit the end of the range or ended the drag, and both reset
  // direction_; no timer is started then.
  if (direction_ != 0) autoScroll_ = Timer(&timers_, timers_.start(kAutoScrollMs, [this] { autoScrollStep(); }, kAutoScrollMs));
}

void TerminalView::autoScrollStep() {
  if (!anchor_ || !laidOut()) return;
  if (anchorAlt_ != terminal_.isUsingAltBuffer()) {
    // The program switched screens: the anchor's buffer is gone.
    endSelectionDrag();
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  int target = std::clamp(bar->value() + direction_, bar->minimum(), bar->maximum());
  if (target != bar->value()) {
    bar->setValue(target);
    autoScrolled_ = true;
  } else {
    autoScroll_.cancel();
    direction_ = 0;
  }
  // No mouse event arrives while the pointer rests, so the last position is applied to the newly
  // scrolled lines.
  updateSelectionTo(dragPos_);
}

// Forgets the drag but leaves the controller's selection, which stays highlighted and can be
// copied.
void TerminalView::endSelectionDrag() {
  anchor_.reset();
  autoScrolled_ = false;
  autoScroll_.cancel();
  direction_ = 0;
}

void TerminalView::scrollContentsBy(int, int) {
  // Painted from the lines at the new offset, in the frame's one paint.
  scheduleRepaint();
}

// The cursor is painted only with the focus, so gaining or losing it needs a repaint.
void TerminalView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  scheduleRepaint();
}

void TerminalView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  scheduleRepaint();
}

}  // namespace korvane
