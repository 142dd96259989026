/*
 * Does the arithmetic and small shared steps under a session's geometry: checked real-to-integer
 * conversion, version and number text, and the bounding rectangle of the displays in view. That
 * rectangle gives the origin from which the first image places the cursor and remote pointer.
 * Reconnecting resets per-connection state in a fixed order, and the view position is serialised
 * to JSON and stored as a session option.
 */
#include "models/session_model/session_utils.hpp"

#include <cmath>
#include <limits>
#include <QStringList>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"

namespace korvane {

std::optional<int32_t> truncToInt(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // The range is tested before the cast, because casting an out-of-range double to an integer is
  // undefined. Truncating first lets 2147483647.9 through as 2147483647.
  if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(t);
}

std::optional<int64_t> roundToInt64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);  // half away from zero
  // 2^63 is the first value that does not fit.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Numeric comparison puts 1.10 after 1.9, and 1.2 equals 1.2.0. A part that is not a plain number
// reads as 0.
int compareVersions(const std::string& a, const std::string& b) {
  QStringList pa = QString::fromStdString(a).split('.'), pb = QString::fromStdString(b).split('.');
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i].toLongLong() : 0, y = i < pb.size() ? pb[i].toLongLong() : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string realText(double v) {
  // Handled before the ".0" step, which would otherwise turn to_chars' "inf" into "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

bool FfiModel::keyboard() const {
  auto it = permissions.find("keyboard");
  // A missing entry counts as granted, so the keyboard is allowed again once clearPermissions has
  // emptied the map.
  return it == permissions.end() || it->second;
}

void FfiModel::cancelPendingMonitorRestore() {
  pendingMonitorRestoreTimer.cancel();
  pendingMonitorRestore.reset();
}

std::optional<RemoteRect> FfiModel::getDisplaysRect(std::span<const Display> displays, bool useDisplayScale) const {
  if (displays.empty()) return std::nullopt;
  bool scaled = useDisplayScale || isPeerLinux();
  std::optional<RemoteRect> r;
  for (const Display& d : displays) {
    double w = d.width, h = d.height;
    if (scaled) {
      // A scale below 1 (or not a number) counts as 1.
      double s = d.scale >= 1 ? d.scale : 1;
      // Only the size is divided, never the origin: 3840 wide at scale 1.5 gives 2560, with d.x
      // unchanged.
      w = std::trunc(w / s);
      h = std::trunc(h / s);
    }
    RemoteRect one{d.x, d.y, d.x + w, d.y + h};
    if (!r) {
      // The union starts from the first display rather than from an empty rectangle, which would
      // wrongly pull (0, 0) into it.
      r = one;
      continue;
    }
    r->left = std::min(r->left, one.left);
    r->top = std::min(r->top, one.top);
    r->right = std::max(r->right, one.right);
    r->bottom = std::max(r->bottom, one.bottom);
  }
  return r;
}

std::optional<RemoteRect> FfiModel::displaysRect() const {
  // Read several times per pointer event: the current displays are looked at in place.
  std::span<const Display> all = pi.displays;
  // -1 stands for all displays; any other index outside the list gives no rectangle.
  if (pi.currentDisplay == -1) return getDisplaysRect(all, false);
  if (pi.currentDisplay < 0 || static_cast<std::size_t>(pi.currentDisplay) >= all.size()) return std::nullopt;
  return getDisplaysRect(all.subspan(static_cast<std::size_t>(pi.currentDisplay), 1), false);
}

void FfiModel::reconnect(PlatformFFI& core, SessionDialogs& dialogs, const QUuid& sid, bool forceRelay) {
  if (relativeMouseModeOff) relativeMouseModeOff();
  cancelPendingMonitorRestore();
  (void)core.ffiBind().sessionReconnect(sid, forceRelay);
  clearPermissions();
  // Must come before showLoading, or the new loading box would be dismissed too.
  dialogs.dismissAll();
  QString text = QStringLiteral("Connecting...");
  dialogs.showLoading(translate ? translate(text) : text);
}

QCoro::Task<> initializeCursorAndCanvas(std::weak_ptr<SessionParent> weak) {
  // The lock holds the SessionParent across the await below, but not the models it points to.
  auto p = weak.lock();
  if (!p) co_return;
  RemoteRect r = p->ffiModel.displaysRect().value_or(RemoteRect{});
  if (CursorModel* cursor = p->cursorModel) {
    cursor->displayOriginX = r.left;
    cursor->displayOriginY = r.top;
    cursor->x = r.left + 1;
    cursor->y = r.top + 1;
  }
  if (p->moveMouse) {
    auto move = p->moveMouse(r.left, r.top);
    co_await move;
  }
  if (p->canvasModel) p->canvasModel->resetOffset();
  // The cursor fields were written directly, so listeners are told once, after the canvas offset
  // is reset.
  if (p->cursorModel) p->cursorModel->notifyListeners();
}

std::string canvasConfigText(int currentDisplay, double xCursor, double yCursor, double xCanvas, double yCanvas,
                             double scale) {
  // Reals keep their fraction (1.0); the display index is an integer.
  nlohmann::ordered_json j{{"xCursor", xCursor}, {"yCursor", yCursor}, {"xCanvas", xCanvas},
                           {"yCanvas", yCanvas}, {"scale", scale},     {"currentDisplay", currentDisplay}};
  return j.dump();
}

QCoro::Task<> setCanvasConfig(PlatformFFI& core, QUuid sessionId, int currentDisplay, double xCursor,
                              double yCursor, double xCanvas, double yCanvas, double scale) {
  // The text and key are locals of the coroutine, so they live until the awaited call finishes;
  // `core` is a reference and must outlive the task.
  std::string text = canvasConfigText(currentDisplay, xCursor, yCursor, xCanvas, yCanvas, scale);
  std::string key = "canvas";
  co_await core.ffiBind().sessionSetVantileOption(sessionId, key, text);
}

}  // namespace korvane
