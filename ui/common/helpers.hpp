// Small shared helpers of the shell: texts of numbers, sizes and durations, peer search,
// window titles and tab labels, the printer list, timers that also fire at once and the
// keep-awake manager.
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
#include <set>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"
#include "models/peer_model.hpp"

namespace korvane {

class InstanceContext;

// Texts as the system prints them: "true"/"false"; reals always with a fraction ("5.0").
QString dartBool(bool b);
QString dartDouble(double d);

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

// Peer search: an empty text matches; else id, host name, user name or alias, each
// lower-cased, contains the text as given; the note too on the ab and group tabs.
bool matchPeer(const QString& searchText, const Peer& peer, PeerTabIndex tab);

// The title of a window kind ("Remote Desktop - Korvane").
QString getWindowName(std::optional<WindowType> type);
// Helpers that ask the core (through the instance's binding).
int64_t versionCmp(InstanceContext& ctx, const QString& v1, const QString& v2);
QString getWindowName(InstanceContext& ctx, std::optional<WindowType> overrideType = std::nullopt);
QString getWindowNameWithId(InstanceContext& ctx, const QString& peerId,
                            std::optional<WindowType> overrideType = std::nullopt);
QString getDesktopTabLabel(InstanceContext& ctx, const QString& peerId, const QString& alias);
QStringList getPrinterNames(InstanceContext& ctx);
bool isInputSourceVantile(InstanceContext& ctx);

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

// Keeps the display awake while any session page wants it.
class WakelockManager {
 public:
  explicit WakelockManager(InstanceContext& ctx) : ctx_(ctx) {}
  void enable(const QString& key);
  void disable(const QString& key);
  bool held() const { return held_; }
  const std::set<QString>& keys() const { return keys_; }

 private:
  void setHeld(bool on);
  InstanceContext& ctx_;
  std::set<QString> keys_;
  bool held_ = false;
};

}  // namespace korvane
