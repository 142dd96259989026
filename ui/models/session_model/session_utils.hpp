// The small facts of a session that its geometry models share: the peer's machine record
// and displays, the rectangle of the displays in view, permissions, reconnecting, and the
// checked real-to-integer conversion every geometry step goes through.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"

namespace korvane {

class PlatformFFI;
class CanvasModel;
class CursorModel;

// Truncates towards zero; none for a value that is not finite or does not fit 32 bits.
std::optional<int32_t> truncToInt(double v);
// Rounds half away from zero; none for a value that is not finite or does not fit 64 bits.
std::optional<int64_t> roundToInt64(double v);
// Dotted versions compared part by part as numbers (a missing part counts as 0): negative,
// zero or positive.
int compareVersions(const std::string& a, const std::string& b);
// A real as the log writes it: shortest form, with ".0" on integral values.
std::string realText(double v);

// A rectangle in remote or screen pixels; contains() includes the edges.
struct RemoteRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool contains(double x, double y) const { return left <= x && x <= right && top <= y && y <= bottom; }
  bool operator==(const RemoteRect&) const = default;
};

struct Display {
  double x = 0, y = 0;
  int width = 1080, height = 720;
  bool cursorEmbedded = false;
  int originalWidth = -1, originalHeight = -1;
  double scale = 1;
};

struct PeerInfo {
  std::string platform;
  std::string version;
  std::string username;
  std::string hostname;
  // -1: all displays are shown together.
  int currentDisplay = 0;
  std::vector<Display> displays;

  std::vector<Display> getCurDisplays() const;
  std::optional<Display> tryGetDisplay() const;
  bool cursorEmbedded() const;
};

// What a reconnect does to the session's dialogs.
class SessionDialogs {
 public:
  virtual ~SessionDialogs() = default;
  virtual void dismissAll() = 0;
  // A loading box with the given (translated) text whose cancel closes the connection.
  virtual void showLoading(const QString& text) = 0;
};

class FfiModel : public Notifier {
 public:
  std::map<std::string, bool> permissions;
  PeerInfo pi;
  bool viewOnly = false;
  bool showMyCursor = false;
  // The pending restore of the display selection after a reconnect.
  Timer pendingMonitorRestore;
  std::optional<int> pendingMonitorIndex;
  // Turns relative mouse mode off in the session's input model; empty once it is gone.
  std::function<void()> relativeMouseModeOff;
  // Translates a text for display; unset: the text itself.
  std::function<QString(const QString&)> translate;

  bool keyboard() const;
  bool isPeerAndroid() const { return pi.platform == "Android"; }
  bool isPeerLinux() const { return pi.platform == "Linux"; }
  bool isPeerWindows() const { return pi.platform == "Windows"; }
  void clearPermissions() { permissions.clear(); }
  void cancelPendingMonitorRestore();

  std::optional<RemoteRect> displaysRect() const;
  // The union of the displays; Linux peers always apply each display's scale.
  std::optional<RemoteRect> getDisplaysRect(std::span<const Display> displays, bool useDisplayScale) const;

  // Relative mouse off, restore cancelled, the core reconnects (not awaited), permissions
  // cleared, dialogs dismissed, "Connecting..." shown.
  void reconnect(PlatformFFI& core, SessionDialogs& dialogs, const QUuid& sessionId, bool forceRelay);
};

// What the session's models reach of their aggregate. Held weakly: a model whose session
// has gone answers its fallbacks.
struct SessionParent {
  // The peer's id while the session runs.
  std::string peerId;
  FfiModel ffiModel;
  CanvasModel* canvasModel = nullptr;
  CursorModel* cursorModel = nullptr;
  // The input model's pointer refresh and move (both do nothing without an input model).
  std::function<void()> refreshMousePos;
  std::function<QCoro::Task<>(double x, double y)> moveMouse;
};

// The first image of a session: the cursor's display origin goes to the top-left of the
// displays in view ((0, 0) without any), the cursor one pixel inside it, the remote pointer
// to the origin, and the canvas is recentred. A saved canvas position is not restored.
QCoro::Task<> initializeCursorAndCanvas(std::weak_ptr<SessionParent> parent);

// The view position kept for the next session with this peer, as the session's option
// "canvas": {"xCursor", "yCursor", "xCanvas", "yCanvas", "scale", "currentDisplay"}.
std::string canvasConfigText(int currentDisplay, double xCursor, double yCursor, double xCanvas, double yCanvas,
                             double scale);
QCoro::Task<> setCanvasConfig(PlatformFFI& core, QUuid sessionId, int currentDisplay, double xCursor,
                              double yCursor, double xCanvas, double yCanvas, double scale);

}  // namespace korvane
