/*
 * Joins the terminal engine to the UI's hooks and decides what becomes of OSC 52 clipboard
 * requests. Remote text enters through write as UTF-8, and the engine calls back from within that
 * call, so OSC and title handling run before onScreenChanged. An accepted clipboard request passes
 * from handlePrivateOsc to writeClipboard, whose task can outlast the terminal and therefore
 * checks alive_ before using it again.
 */
#include "models/korvane_terminal/korvane_terminal.hpp"

#include <QRegularExpression>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"

namespace korvane {

namespace {

// The selections an OSC 52 request may name: clipboard, primary, secondary, cut buffers.
const QRegularExpression& osc52Selection() {
  // The empty string matches too, so a request that names no selection gets past this check.
  static const QRegularExpression pattern(QStringLiteral("^[cpqs0-7]*$"));
  return pattern;
}

}  // namespace

KorvaneTerminal::KorvaneTerminal(int cols, int rows, int historyLines) : engine_(cols, rows, historyLines) {
  engine_.onOutput = [this](std::string_view bytes) {
    if (onOutput) onOutput(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
  };
  engine_.onOsc = [this](const TerminalOsc& osc) {
    if (osc.oversized) {
      // Its payload went beyond the cap while it was collected.
      if (osc.code == "52") logLine("Rejected oversized OSC 52 payload");
    } else {
      // The sequence "52;c;aGk=" arrives as code "52" with the fields "c" and "aGk=".
      QList<QByteArray> params;
      for (const std::string& a : osc.args) params << QByteArray(a.data(), qsizetype(a.size()));
      handlePrivateOsc(QString::fromStdString(osc.code), params);
    }
    // Runs after the clipboard handling and whatever its outcome, so the hook also hears of
    // refused OSC 52 requests.
    if (onPrivateOsc) onPrivateOsc(osc);
  };
  engine_.onTitle = [this](const std::string& t) { title_ = QString::fromStdString(t); };
  engine_.onEraseSavedLines = [this] {
    if (eraseSavedLinesAction)
      eraseSavedLinesAction();
    else
      eraseScrollbackOnly();
  };
}

KorvaneTerminal::~KorvaneTerminal() { *alive_ = false; }

void KorvaneTerminal::logLine(const char* line) const {
  if (log) log->print(QStringLiteral("[KorvaneTerminal] ") + QLatin1String(line));
}

void KorvaneTerminal::handlePrivateOsc(const QString& code, const QList<QByteArray>& parameters) {
  if (code != QLatin1String("52")) return;
  // Exactly a selection and a payload: a further ';' in the payload makes a third field and is
  // refused here.
  if (parameters.size() != 2) {
    logLine("Rejected malformed OSC 52 command");
    return;
  }
  const QString selection = QString::fromLatin1(parameters[0]);
  if (!osc52Selection().match(selection).hasMatch()) {
    logLine("Rejected malformed OSC 52 command");
    return;
  }
  // A query would send the local clipboard to the remote side: never answered.
  if (parameters[1] == "?") {
    logLine("Rejected OSC 52 clipboard query");
    return;
  }
  // Asked before the payload is decoded, so a denied request costs no decoding.
  TerminalClipboardWritePermission permission =
      resolveClipboardWritePermission ? resolveClipboardWritePermission() : TerminalClipboardWritePermission::denied;
  if (permission == TerminalClipboardWritePermission::denied) {
    logLine("Rejected unauthorized OSC 52 write");
    return;
  }
  // An empty selection counts as the clipboard. "p" alone stops here, while "pc" goes on and is
  // merely logged below as partly unsupported.
  if (!selection.isEmpty() && !selection.contains(QLatin1Char('c'))) {
    logLine("Ignored unsupported OSC 52 selection");
    return;
  }
  if (selection.contains(QRegularExpression(QStringLiteral("[^c]")))) logLine("Ignored unsupported OSC 52 selections");
  Osc52Decoded decoded = decodeOsc52Payload(parameters[1]);
  if (decoded.error == Osc52Decoded::Error::oversized) {
    logLine("Rejected oversized OSC 52 payload");
    return;
  }
  if (decoded.error == Osc52Decoded::Error::malformed) {
    logLine("Rejected malformed OSC 52 payload");
    return;
  }
  // Checked after decoding, so the blocked hook receives readable text and a malformed payload
  // never reaches it.
  if (permission == TerminalClipboardWritePermission::unconfigured) {
    logLine("Blocked OSC 52 write pending consent");
    if (onClipboardWriteBlocked) onClipboardWriteBlocked(decoded.text);
    return;
  }
  writeClipboard(std::move(decoded.text));
}

void KorvaneTerminal::writeClipboard(QString text) {
  // alive_ holds the one strong reference, so this weak one expires once the terminal's members
  // are destroyed.
  std::weak_ptr<bool> alive = alive_;
  spawn(
      [this, alive, text = std::move(text)]() -> QCoro::Task<> {
        auto write = writeTerminalClipboardPlatform(text, log, clipboard);
        bool ok = co_await std::move(write);
        // The terminal may have gone during the wait; the hooks and logLine below would then use a
        // dead object.
        if (alive.expired()) co_return;
        if (ok) {
          if (onClipboardWritten) onClipboardWritten(text);
          co_return;
        }
        logLine("OSC 52 clipboard write requires interaction");
        if (onClipboardWriteBlocked) onClipboardWriteBlocked(text);
      },
      log, "writing the clipboard");
}

void KorvaneTerminal::write(const QString& text) {
  QByteArray bytes = text.toUtf8();
  engine_.write(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (onScreenChanged) onScreenChanged();
}

void KorvaneTerminal::resize(int cols, int rows, int cellWidth, int cellHeight) {
  // A grid without a column or row leaves the engine at its old size, yet both hooks still run.
  if (cols >= 1 && rows >= 1) engine_.resize(cols, rows);
  if (onScreenChanged) onScreenChanged();
  if (onResize) onResize(cols, rows, cellWidth, cellHeight);
}

QStringList KorvaneTerminal::lines() const {
  QStringList out;
  std::size_t n = engine_.lineCount();
  out.reserve(qsizetype(n));
  for (std::size_t i = 0; i < n; ++i) out << QString::fromStdString(engine_.lineText(i));
  return out;
}

void KorvaneTerminal::textInput(const QString& text, unsigned mods) {
  // Goes by code point, not UTF-16 unit: a surrogate pair such as U+1F600 reaches the engine as
  // one character.
  for (char32_t cp : text.toStdU32String()) engine_.character(uint32_t(cp), mods);
}

bool KorvaneTerminal::mouseInput(const TerminalMouseEvent& e) {
  if (!mouseHandler) return false;
  std::optional<QString> report = mouseHandler(*this, e);
  if (!report || report->isEmpty()) return false;
  // The result tells that a report was made, even when no output hook is set to take it.
  if (onOutput) onOutput(*report);
  return true;
}

}  // namespace korvane
