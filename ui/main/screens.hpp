// Local screens and the first placement of a session window on a chosen screen.
#pragma once

#include <QRect>
#include <QRectF>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane {

class DebugLog;
class InstanceContext;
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

}  // namespace korvane
