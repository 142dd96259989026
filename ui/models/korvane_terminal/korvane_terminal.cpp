#include "models/korvane_terminal/korvane_terminal.hpp"

namespace korvane {

KorvaneTerminal::KorvaneTerminal(int cols, int rows, int historyLines) : engine_(cols, rows, historyLines) {
  engine_.onOutput = [this](std::string_view bytes) {
    if (onOutput) onOutput(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
  };
  engine_.onOsc = [this](const TerminalOsc& osc) {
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

void KorvaneTerminal::write(const QString& text) {
  QByteArray bytes = text.toUtf8();
  engine_.write(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

void KorvaneTerminal::resize(int cols, int rows, int cellWidth, int cellHeight) {
  if (cols >= 1 && rows >= 1) engine_.resize(cols, rows);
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
  for (char32_t cp : text.toStdU32String()) engine_.character(uint32_t(cp), mods);
}

bool KorvaneTerminal::mouseInput(const TerminalMouseEvent& e) {
  if (!mouseHandler) return false;
  std::optional<QString> report = mouseHandler(*this, e);
  if (!report || report->isEmpty()) return false;
  if (onOutput) onOutput(*report);
  return true;
}

}  // namespace korvane
