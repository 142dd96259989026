// Local screens and the first placement of a session window on a chosen screen.
#pragma once

#include <QRect>
#include <QRectF>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consts/consts.hpp"

namespace korvane {

class DebugLog;
class FfiModel;
class InstanceContext;
struct PeerInfo;
using Json = nlohmann::ordered_json;

// The core's display list (objects of "x", "y", "w", "h") as left, top, right, bottom
// rectangles. A failure logs "Failed to parse displays: " and the error and keeps the
// rectangles read before it.
std::vector<QRectF> parseDisplayList(const std::string& text, DebugLog& log);
// The main window's "get_screen_list" answer (objects with a "frame" of "l", "t", "r",
// "b"); a failure logs "Failed to parse screenList: " and keeps what was read.
std::vector<QRectF> parseScreenList(const std::string& text, DebugLog& log);

// A window's "screen_rect" argument. Throws std::invalid_argument when a member is not a
// number (the caller's arguments are wrong).
std::optional<QRectF> parseParamScreenRect(const Json& args);

// The frame a new session window takes on a screen before it turns full screen.
QRect fullscreenTargetFrame(const QRectF& screen);
// Whether a window in full screen with this frame already sits on the target's screen.
bool alreadyOnTarget(bool isFullscreen, const QRect& current, const QRect& target);

// On Wayland the window system's screens (asked of the main window from a sub-window),
// else the core's displays.
QCoro::Task<std::vector<QRectF>> getScreenRectList(InstanceContext& ctx);

// Moves this instance's window onto the screen and turns full screen 300 ms later;
// nothing without a rectangle or when the window is already there.
QCoro::Task<> tryMoveToScreenAndSetFullscreen(InstanceContext& ctx, std::optional<QRectF> screen);

// The first placement of a session window that got a new tab: onto the chosen screen in
// full screen, else, for a window that had no tabs yet, its saved frame. A window that
// already shows tabs stays where it is.
QCoro::Task<> setNewConnectWindowFrame(InstanceContext& ctx, int windowId, QString peerId, int preSessionCount,
                                       WindowType type, std::optional<int> display = std::nullopt,
                                       std::optional<QRectF> screenRect = std::nullopt);

// The "open_monitor_session" request this window sends the main window, as its JSON text.
std::string openMonitorSessionRequest(InstanceContext& ctx, int display, const QString& peerId,
                                      const PeerInfo& pi, std::optional<QRectF> screenRect);
// Asks the main window to open the monitor as a session of its own (not awaited).
void openMonitorInNewTabOrWindow(InstanceContext& ctx, int display, const QString& peerId, const PeerInfo& pi,
                                 std::optional<QRectF> screenRect = std::nullopt);

// What showing other monitors in a session's tab needs of that session.
struct MonitorSession {
  QUuid sessionId;
  QString peerId;
  FfiModel* ffiModel = nullptr;  // the pending restore of a chosen display
  std::function<void(int display)> rememberChosenDisplay;
  // Drops the frame image in view, so that a combined picture is not drawn at a new size.
  std::function<void()> clearCurrentImage;
  // The session model's switch; unset, only the peer's shared current display follows.
  std::function<void(int display, bool updateCursorPos)> switchToNewDisplay;
};

// The displays a choice shows: all of them for -1, else the one.
std::vector<int32_t> displaysToShow(int display, const PeerInfo& pi);

// Shows the display (-1: all of them) in the session's own tab.
QCoro::Task<> openMonitorInTheSameTab(InstanceContext& ctx, int display, MonitorSession& session,
                                      const PeerInfo& pi, bool recordSelection = true, bool updateCursorPos = true);

// A full refresh of every shown display, one after the other.
QCoro::Task<> sessionRefreshVideo(InstanceContext& ctx, QUuid sessionId, const PeerInfo& pi);

}  // namespace korvane
