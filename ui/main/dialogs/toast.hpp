// Toasts and the small shared helpers that derive looks from texts: the stable colour of a
// text, the colours of address-book tags, the platform icon's name and the avatar source.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QPointF>
#include <QString>

#include <optional>
#include <vector>

#include "common/observable.hpp"

class QLabel;

namespace korvane {

class InstanceContext;
class OverlayEntry;

inline constexpr int kToastMs = 3000;
// The text colours of failure and notice toasts.
inline constexpr QRgb kToastRed = 0xFFF44336;
inline constexpr QRgb kToastLightBlue = 0xFF03A9F4;

// Shows `text` unchanged (callers translate it) on the overlay of the window's navigator
// for 3 seconds; clicks pass through. Toasts are not queued. Returns the entry, or nullptr
// when the window has no overlay. A coloured toast (red for failures, light blue) is the same
// toast with `textColor` for the text.
OverlayEntry* showToast(InstanceContext& ctx, const QString& text, QPointF alignment = {0, 0.8},
                        std::optional<QColor> textColor = std::nullopt);

// The toast of a session's "toast" event: `text` (translated by the caller) or, with
// `loading`, a spinner; `durationMs` long; a click closes it, and it replaces the session
// toast shown before it in the window.
OverlayEntry* showSessionToast(InstanceContext& ctx, const QString& text, int durationMs, bool loading,
                               std::optional<QColor> textColor = std::nullopt);

// hash = hash * 31 + code unit over the UTF-16 text (64-bit wrap); red, green, blue are
// its low 24 bits with bit 15 cleared.
QColor str2color(const QString& text, int alpha = 255);
// The tag colour: a palette name as it is, "yellow" too; else by the sum of the code
// units, moved to the first palette colour not in use when taken.
QColor str2color2(const QString& text, const std::vector<QRgb>& existing = {});
// The palette of str2color2, in order.
const std::vector<QRgb>& tagPalette();

// The word of the platform icon "assets/<word>.svg"; empty for an empty platform name.
QString platformImageWord(const QString& platform);

// Where an avatar's image comes from.
struct AvatarSource {
  enum class Kind { fallback, bytes, url } kind = Kind::fallback;
  QByteArray bytes;  // "data:image/..." after the first ","
  QString url;       // "http://..." or "https://..."
};
AvatarSource avatarSource(const QString& avatar);

// The red badge of an unread count: hidden below 1, `size` by `size` with the count in
// white at `fontSize`.
QLabel* unreadMessageCountBadge(int count, int size = 16, int fontSize = 10);
// The same badge following an observable count; hidden without one.
QLabel* unreadMessageCountBuilder(Rx<int>* count, int size = 16, int fontSize = 10);

}  // namespace korvane
