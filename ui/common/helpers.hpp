// Small shared helpers that need nothing of an instance: texts of booleans, numbers, sizes
// and durations, window titles, the model of a text field and timers that also fire at once.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"

namespace korvane {

// Texts as the system prints them: "true"/"false"; reals always with a fraction ("5.0").
QString boolText(bool b);
QString doubleText(double d);

// Two decimals (halves of the exact value rounded up) and "B", "KB", "MB" or "GB".
QString readableFileSize(double bytes);
// "HH:MM:SS" of the whole seconds; hours not wrapped.
QString formatDurationToTime(std::chrono::milliseconds d);
QString toCapitalized(const QString& text);
bool isPointInRect(const QPointF& p, const QRectF& r);

enum class Brightness { light, dark };
QStringList logoAssetCandidatesForBrightness(Brightness b);

// The content size of an incoming-only build's home (280 x 300) and its window size.
inline constexpr QSize kIncomingOnlyHomeSize{280, 300};
QSize getIncomingOnlyHomeSize();

// The title of a window kind ("Remote Desktop - Korvane").
QString getWindowName(std::optional<WindowType> type);

// The model of a text field, kept outside the widget so that a rebuilt view keeps it:
// text, selection (-1 for none; start == end is a caret) and composing range.
class TextController : public Notifier {
 public:
  QString text;
  int selectionStart = -1;
  int selectionEnd = -1;
  int composingStart = -1;
  int composingEnd = -1;
  bool hasSelection() const {
    return selectionStart >= 0 && selectionEnd >= 0 && selectionStart < selectionEnd;
  }
};

// Replaces a field's text, clearing selection and composing range; when it had a
// selection, the whole new text is selected.
void updateTextAndPreserveSelection(TextController& field, const QString& text);

// Runs callback once on the loop right away, then after every period; the callback's
// task is started on each tick. The returned timer stops it.
Timer periodicImmediate(TimerService& timers, int64_t periodMs,
                        std::function<QCoro::Task<>()> callback);

}  // namespace korvane
