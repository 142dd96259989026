/*
 * Turns numbers, sizes, durations and window kinds into display text, and holds a few small
 * helpers for geometry, text fields and timers. Sizes and whole reals go through one decimal
 * formatter that rounds on the exact binary value, so their rounding is the same everywhere. The
 * functions keep no state between calls; the text field helper changes only the controller it is
 * given, and the timer helper leaves its work to the timer service.
 */
#include "common/helpers.hpp"

#include <QLocale>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/tasks.hpp"

namespace korvane {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// d with `digits` decimals, a half of the exact binary value rounded away from zero.
QString fixed(double d, int digits) {
  // Handled first because snprintf prints these without a '.', which the split below relies on.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  bool negative = std::signbit(d) && d != 0.0;
  // Exact for every double of magnitude >= 2^-60 (at most 60 binary fraction digits
  // matter for the tie test below that).
  char buf[512];
  // The largest double has 309 whole digits; with the point and 120 decimals that is 430
  // characters, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%.120f", std::fabs(d));
  std::string t(buf);
  std::size_t point = t.find('.');
  std::string whole = t.substr(0, point);
  std::string frac = t.substr(point + 1);
  std::string kept = frac.substr(0, static_cast<std::size_t>(digits));
  // The first dropped digit decides alone: 0.125 to two digits keeps "12", sees '5' and gives
  // "0.13".
  bool up = frac.size() > static_cast<std::size_t>(digits) && frac[static_cast<std::size_t>(digits)] >= '5';
  std::string digitsAll = whole + kept;
  if (up) {
    int i = static_cast<int>(digitsAll.size()) - 1;
    for (; i >= 0; --i) {
      if (digitsAll[static_cast<std::size_t>(i)] == '9') {
        digitsAll[static_cast<std::size_t>(i)] = '0';
      } else {
        ++digitsAll[static_cast<std::size_t>(i)];
        break;
      }
    }
    // Every digit was 9 and the carry ran off the front: 9.999 to two digits goes from "999" to
    // "000" to "1000". Cutting by the length of kept then yields "10.00".
    if (i < 0) digitsAll.insert(digitsAll.begin(), '1');
  }
  std::string wholeOut = digitsAll.substr(0, digitsAll.size() - kept.size());
  std::string out = wholeOut;
  if (digits > 0) out += "." + digitsAll.substr(wholeOut.size());
  // A negative value that rounds to zero loses its sign: -0.001 to two digits is "0.00".
  bool allZero = out.find_first_not_of("0.") == std::string::npos;
  if (negative && !allZero) out = "-" + out;
  return q(out);
}

}  // namespace

QString boolText(bool b) { return b ? "true" : "false"; }

QString doubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Whole values need the added fraction, since the shortest form of 5.0 would be just "5".
  if (d == std::floor(d) && std::fabs(d) < 1e21) return fixed(d, 1);
  return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Each limit belongs to the larger unit, so 1024 gives "1.00 KB". GB is the last unit: 2048 GB
// stays "2048.00 GB".
QString readableFileSize(double bytes) {
  constexpr double kb = 1024.0, mb = kb * 1024.0, gb = mb * 1024.0;
  if (bytes < kb) return fixed(bytes, 2) + " B";
  if (bytes < mb) return fixed(bytes / kb, 2) + " KB";
  if (bytes < gb) return fixed(bytes / mb, 2) + " MB";
  return fixed(bytes / gb, 2) + " GB";
}

// Milliseconds are cut, not rounded: 3725999 ms is 3725 s, hence "01:02:05".
QString formatDurationToTime(std::chrono::milliseconds d) {
  long long secs = d.count() / 1000;
  long long h = secs / 3600, m = (secs % 3600) / 60, sec = secs % 60;
  auto two = [](long long v) { return QString::number(v).rightJustified(2, '0'); };
  return two(h) + ":" + two(m) + ":" + two(sec);
}

QString toCapitalized(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1);
}

// All four edges count as inside, so a point on the border shared by two rectangles is in both.
bool isPointInRect(const QPointF& p, const QRectF& r) {
  return r.left() <= p.x() && p.x() <= r.right() && r.top() <= p.y() && p.y() <= r.bottom();
}

QStringList logoAssetCandidatesForBrightness(Brightness b) {
  if (b == Brightness::dark) return {"assets/logo_dark.png", "assets/logo.png"};
  return {"assets/logo_light.png", "assets/logo.png"};
}

QSize getIncomingOnlyHomeSize() {
  return {kIncomingOnlyHomeSize.width() + 2, kIncomingOnlyHomeSize.height() + 38};
}

QString getWindowName(std::optional<WindowType> type) {
  const QString name = kProductName;
  if (!type) return name;
  switch (*type) {
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    default: return name;
  }
}

void updateTextAndPreserveSelection(TextController& field, const QString& text) {
  // Must be read before the fields below are cleared. A bare caret does not count as a selection
  // and is dropped.
  bool hadSelection = field.hasSelection();
  field.text = text;
  field.selectionStart = field.selectionEnd = -1;
  field.composingStart = field.composingEnd = -1;
  if (hadSelection) {
    field.selectionStart = 0;
    field.selectionEnd = static_cast<int>(text.size());
  }
  field.notifyListeners();
}

Timer periodicImmediate(TimerService& timers, int64_t periodMs,
                        std::function<QCoro::Task<>()> callback) {
  // spawn does not wait, so a callback that takes longer than the period can overlap its next run.
  // Each run keeps its own copy of the callback.
  auto run = [callback] { spawn(callback, nullptr, "periodic_immediate"); };
  timers.start(0, run);
  return periodic(timers, periodMs, run);
}

}  // namespace korvane
