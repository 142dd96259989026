// Window-position memory: every window kind keeps its last frame (size, top-left,
// maximised, full screen) as a UI-only option of the core, and remote-desktop and
// view-camera windows keep one per peer as well. Saves are debounced by one second.
#pragma once

#include <QRectF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/timer_service.hpp"
#include "consts/consts.hpp"

namespace korvane {

class DebugLog;
class InstanceContext;

struct LastWindowPosition {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> offsetWidth;
  std::optional<double> offsetHeight;
  std::optional<bool> isMaximized;
  std::optional<bool> isFullscreen;

  // Compact JSON with the six keys in order; absent members are null, real numbers
  // always carry a fraction ("1280.0").
  std::string toString() const;
  // No record for an empty text or one whose members are not null or of their type
  // (a whole-number literal is not a real number); the latter is logged.
  static std::optional<LastWindowPosition> loadFromString(DebugLog& log, const std::string& text);
  bool equals(const LastWindowPosition& o) const;
};

// "wm_", then "incoming_" or "outgoing_" for those builds, then the kind's name.
QString windowFramePrefix(InstanceContext& ctx);
QString windowFrameKey(InstanceContext& ctx, WindowType type);

// The size and offset a restore applies, after the checks against the screens.
struct CheckedFrame {
  double width = 1280;
  double height = 720;
  std::optional<QPointF> offset;
};
CheckedFrame checkRestoredFrame(const LastWindowPosition& pos, const std::vector<QRectF>& screens);

class WindowPositionMemory {
 public:
  explicit WindowPositionMemory(InstanceContext& ctx);

  // The screens' frames in the window system's units; QGuiApplication's screens when unset.
  std::function<std::vector<QRectF>()> screens;
  // A peer's UI-only option; the core's per-peer calls when unset.
  std::function<std::string(const QString& peerId, const QString& key)> getPeerOption;
  std::function<void(const QString& peerId, const QString& key, const std::string& value)> setPeerOption;

  QCoro::Task<> saveWindowPosition(WindowType type, std::optional<int> windowId = std::nullopt,
                                   bool flush = false);
  QCoro::Task<> restoreWindowPosition(WindowType type, std::optional<int> windowId = std::nullopt,
                                      std::optional<QString> peerId = std::nullopt,
                                      std::optional<int> display = std::nullopt);

  const std::optional<LastWindowPosition>& lastPosition() const { return last_; }
  bool savePending() const { return debounce_.isActive(); }

 private:
  QCoro::Task<> writeSave(WindowType type, std::optional<int> windowId);
  std::vector<QRectF> screenFrames() const;
  std::string peerOption(const QString& peerId, const QString& key);
  void storePeerOption(const QString& peerId, const QString& key, const std::string& value);

  InstanceContext& ctx_;
  std::optional<LastWindowPosition> last_;
  Timer debounce_;
  Timer delayed_;
};

// The instance's memory, wired into its window manager's position seams.
WindowPositionMemory& windowPositions(InstanceContext& ctx);
void installWindowPositionMemory(InstanceContext& ctx);

}  // namespace korvane
