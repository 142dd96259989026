// The terminal emulator a terminal tab shows: text in, hooks out. Output of the remote
// side is parsed by the engine; everything the terminal produces for the remote side (keys,
// pastes, mouse reports, answers to queries) leaves through the output hook; the view
// reports its cell grid through resize; every OSC the terminal does not handle itself
// reaches the private-OSC hook whole, up to the cap.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "models/korvane_terminal/terminal_engine.hpp"
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

namespace korvane {

class DebugLog;

// A pointer event over the terminal, in cells (0-based).
struct TerminalMouseEvent {
  enum class Button { left, middle, right, wheelUp, wheelDown, none } button = Button::left;
  bool pressed = true;
  bool motion = false;
  int col = 0, row = 0;
  unsigned mods = kModNone;
};

// The view's selection state: line-wise, from one (line, column) to another.
class TerminalController {
 public:
  struct Point {
    int line = 0, col = 0;
    bool operator==(const Point&) const = default;
  };
  void setSelection(Point from, Point to) { selection_ = std::make_pair(from, to); }
  void clearSelection() { selection_.reset(); }
  const std::optional<std::pair<Point, Point>>& selection() const { return selection_; }
  void setSuspended(bool s) { suspended_ = s; }
  bool suspended() const { return suspended_; }

 private:
  std::optional<std::pair<Point, Point>> selection_;
  bool suspended_ = false;
};

class KorvaneTerminal {
 public:
  // What a pointer event turns into for the remote side; nothing when it is not reported.
  using MouseHandler = std::function<std::optional<QString>(const KorvaneTerminal&, const TerminalMouseEvent&)>;

  explicit KorvaneTerminal(int cols = 80, int rows = 24, int historyLines = TerminalEngine::kDefaultHistory);
  ~KorvaneTerminal();
  KorvaneTerminal(const KorvaneTerminal&) = delete;
  KorvaneTerminal& operator=(const KorvaneTerminal&) = delete;

  // Text towards the remote side.
  std::function<void(const QString&)> onOutput;
  // The cell grid changed: columns, rows, cell width and height in pixels.
  std::function<void(int cols, int rows, int cellWidth, int cellHeight)> onResize;
  // Every OSC sequence but the window title, complete; an oversized one without content.
  std::function<void(const TerminalOsc&)> onPrivateOsc;
  // The action for CSI 3 J; eraseScrollbackOnly unless replaced.
  std::function<void()> eraseSavedLinesAction;
  // The screen or the history changed (output parsed, size changed): the view repaints.
  std::function<void()> onScreenChanged;
  // Turns pointer events into reports; none reports nothing (libvterm's encoder is not used).
  MouseHandler mouseHandler;

  // OSC 52 clipboard writes of the remote program: the permission is asked anew for each
  // request (denied while unset); a write that waits for the user, or failed, goes to
  // onClipboardWriteBlocked; a successful one is told to onClipboardWritten.
  std::function<TerminalClipboardWritePermission()> resolveClipboardWritePermission;
  std::function<void(const QString&)> onClipboardWriteBlocked;
  std::function<void(const QString&)> onClipboardWritten;
  // Where the handler's lines go (none: not logged) and the clipboard it writes.
  DebugLog* log = nullptr;
  TerminalClipboard* clipboard = nullptr;
  // The handler of OSC sequences the emulator does not show itself: code and the
  // ';'-separated fields after it.
  void handlePrivateOsc(const QString& code, const QList<QByteArray>& parameters);

  // Parses output of the remote side.
  void write(const QString& text);
  // The view's cell grid: the emulator takes the size, then the resize hook hears of it.
  void resize(int cols, int rows, int cellWidth, int cellHeight);

  int viewWidth() const { return engine_.cols(); }
  int viewHeight() const { return engine_.rows(); }
  bool bracketedPasteMode() const { return engine_.bracketedPaste(); }
  TerminalMouseMode mouseMode() const { return engine_.mouseMode(); }
  TerminalMouseEncoding mouseReportMode() const { return engine_.mouseEncoding(); }
  bool isUsingAltBuffer() const { return engine_.altScreen(); }
  QString title() const { return title_; }
  // The lines of the current buffer (history and screen on the main buffer).
  QStringList lines() const;
  int lineCount() const { return int(engine_.lineCount()); }

  void eraseScrollbackOnly() { engine_.eraseScrollbackOnly(); }

  // Keys, characters and pastes, encoded by the emulator and sent through onOutput.
  void keyInput(TerminalKey key, unsigned mods = kModNone) { engine_.key(key, mods); }
  void textInput(const QString& text, unsigned mods = kModNone);
  void paste(const QString& text) { engine_.paste(text.toStdString()); }
  // Text the terminal itself sends to the remote side (a mouse report), as typed text.
  void sendOutput(const QString& text) {
    if (onOutput && !text.isEmpty()) onOutput(text);
  }
  // A pointer event through the mouse handler; true when it produced a report.
  bool mouseInput(const TerminalMouseEvent& e);

  TerminalEngine& engine() { return engine_; }
  const TerminalEngine& engine() const { return engine_; }

 private:
  void logLine(const char* line) const;
  void writeClipboard(QString text);

  TerminalEngine engine_;
  QString title_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
