/*
 * Finds the local screens, places session windows on them and switches which remote displays a
 * session shows. Screen lists arrive as JSON from the core or the main window, or directly from
 * Qt, and end up as left/top/right/bottom rectangles. A chosen rectangle travels to the main
 * window inside the open_monitor_session request and is read back from window arguments under the
 * same "l", "t", "r", "b" keys. Placement first moves the window onto the screen and only then
 * turns it full screen. The coroutines keep references to the instance context, so it must outlive
 * them.
 */
#include "main/screens.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <stdexcept>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/window_position.hpp"
#include "common/tasks.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

constexpr int kTargetOffset = 30;
constexpr int kTargetWidth = 600;
constexpr int kTargetHeight = 400;
constexpr int64_t kFullscreenDelayMs = 300;

// Throws for a non-object, a missing key or a non-numeric value. parseList turns that into a log
// line, while parseParamScreenRect lets it through to its caller.
double number(const Json& o, const char* key) {
  if (!o.is_object()) throw std::invalid_argument("expected an object");
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
  return it->get<double>();
}

template <typename Read>
std::vector<QRectF> parseList(const std::string& text, DebugLog& log, const char* label, Read read) {
  std::vector<QRectF> out;
  // Empty text means no screens and is not logged as a failure.
  if (text.empty()) return out;
  try {
    Json list = parseOutside<Json>(text, "screens");
    if (!list.is_array()) throw std::invalid_argument("expected a list");
    // The first bad element ends the loop: if the second of three is malformed, only the first
    // rectangle is returned.
    for (const Json& e : list) out.push_back(read(e));
  } catch (const std::exception& e) {
    log.print(std::string(label) + e.what());
  }
  return out;
}

QRectF ltrb(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }

}  // namespace

std::vector<QRectF> parseDisplayList(const std::string& text, DebugLog& log) {
  return parseList(text, log, "Failed to parse displays: ", [](const Json& d) {
    double x = number(d, "x"), y = number(d, "y");
    // The core gives sizes, not edges: x 1920, y 0, w 1280, h 720 becomes left 1920, top 0, right
    // 3200, bottom 720.
    return ltrb(x, y, x + number(d, "w"), y + number(d, "h"));
  });
}

std::vector<QRectF> parseScreenList(const std::string& text, DebugLog& log) {
  return parseList(text, log, "Failed to parse screenList: ", [](const Json& s) {
    if (!s.is_object() || !s.contains("frame")) throw std::invalid_argument("no \"frame\"");
    const Json& f = s["frame"];
    return ltrb(number(f, "l"), number(f, "t"), number(f, "r"), number(f, "b"));
  });
}

std::optional<QRectF> parseParamScreenRect(const Json& args) {
  // Only an absent key means no screen was chosen; a "screen_rect" that is present but null
  // throws, as it is not an object.
  if (!args.is_object() || !args.contains("screen_rect")) return std::nullopt;
  const Json& r = args["screen_rect"];
  return ltrb(number(r, "l"), number(r, "t"), number(r, "r"), number(r, "b"));
}

// A screen whose corner is at (1920, 0) gives a 600 x 400 frame at (1950, 30), just inside that
// corner. Fractions are cut off toward zero.
QRect fullscreenTargetFrame(const QRectF& screen) {
  return QRect(static_cast<int>(screen.left()) + kTargetOffset,
               static_cast<int>(screen.top()) + kTargetOffset, kTargetWidth, kTargetHeight);
}

bool alreadyOnTarget(bool isFullscreen, const QRect& current, const QRect& target) {
  return isFullscreen && current.left() <= target.left() && current.top() <= target.top() &&
         current.width() >= kTargetWidth && current.height() >= kTargetHeight;
}

QCoro::Task<std::vector<QRectF>> getScreenRectList(InstanceContext& ctx) {
  if (!ctx.bind().mainCurrentIsWayland()) co_return parseDisplayList(ctx.bind().mainGetDisplays(), ctx.log());
  if (ctx.desktopType == DesktopType::main || ctx.desktopType == DesktopType::cm) {
    std::vector<QRectF> out;
    for (QScreen* s : QGuiApplication::screens()) {
      QRect g = s->geometry();
      // Built from the width and height because QRect::right() is one less than left plus width.
      out.push_back(QRectF(g.x(), g.y(), g.width(), g.height()));
    }
    co_return out;
  }
  // On Wayland the other window types ask the main window. An answer that is not a string becomes
  // empty text, hence an empty list.
  Json answer = co_await korvaneWinManager(ctx).call(WindowType::Main, "get_screen_list", Json(""));
  co_return parseScreenList(answer.is_string() ? answer.get<std::string>() : std::string(), ctx.log());
}

QCoro::Task<> tryMoveToScreenAndSetFullscreen(InstanceContext& ctx, std::optional<QRectF> screen) {
  if (!screen) co_return;
  StateGlobal& state = ctx.stateGlobal();
  WindowHub& hub = shellOf(ctx).hub();
  const int windowId = state.windowId;
  QRect target = fullscreenTargetFrame(*screen);
  if (alreadyOnTarget(state.fullscreen.value(), hub.frame(windowId), target)) co_return;
  hub.setFrame(windowId, target);
  // The frame has to be set before this wait, so that the window is on the chosen screen when full
  // screen is requested.
  co_await sleepFor(ctx.timers(), kFullscreenDelayMs);
  state.setFullscreen(true);
}

QCoro::Task<> setNewConnectWindowFrame(InstanceContext& ctx, int windowId, QString peerId, int preSessionCount,
                                       WindowType type, std::optional<int> display,
                                       std::optional<QRectF> screenRect) {
  // This branch ignores windowId and the session count: the window moved is the one in the
  // context's global state, even if it already shows tabs.
  if (screenRect) {
    co_await tryMoveToScreenAndSetFullscreen(ctx, screenRect);
    co_return;
  }
  if (preSessionCount != 0) co_return;
  std::optional<int> window = windowId;
  std::optional<QString> peer = peerId;
  auto restoring = windowPositions(ctx).restoreWindowPosition(type, window, peer, display);
  co_await restoring;
}

std::string openMonitorSessionRequest(InstanceContext& ctx, int display, const QString& peerId,
                                      const PeerInfo& pi, std::optional<QRectF> screenRect) {
  Json req = Json::object();
  req["window_id"] = ctx.stateGlobal().windowId;
  req["peer_id"] = peerId.toStdString();
  req["display"] = display;
  req["display_count"] = pi.displays.size();
  req["window_type"] = indexOf(ctx.kWindowType.value_or(WindowType::RemoteDesktop));
  // The member is left out rather than set to null, since parseParamScreenRect takes only its
  // absence as no screen.
  if (screenRect) {
    Json r = Json::object();
    r["l"] = screenRect->left();
    r["t"] = screenRect->top();
    r["r"] = screenRect->right();
    r["b"] = screenRect->bottom();
    req["screen_rect"] = r;
  }
  return req.dump();
}

void openMonitorInNewTabOrWindow(InstanceContext& ctx, int display, const QString& peerId, const PeerInfo& pi,
                                 std::optional<QRectF> screenRect) {
  // Json built from a std::string is a string value, not a parsed object, so the request is sent
  // as text holding JSON.
  Json text = openMonitorSessionRequest(ctx, display, peerId, pi, screenRect);
  detachAwait(korvaneWinManager(ctx).call(WindowType::Main, "open_monitor_session", std::move(text)), &ctx.log(),
              "open_monitor_session");
}

// With three displays, -1 gives {0, 1, 2} and 1 gives {1}. A single index is not checked against
// the display count.
std::vector<int32_t> displaysToShow(int display, const PeerInfo& pi) {
  std::vector<int32_t> out;
  if (display != -1) return {display};
  for (std::size_t i = 0; i < pi.displays.size(); ++i) out.push_back(static_cast<int32_t>(i));
  return out;
}

// The session is used again after the switch is awaited, so it must outlive the task.
QCoro::Task<> openMonitorInTheSameTab(InstanceContext& ctx, int display, MonitorSession& session,
                                      const PeerInfo& pi, bool recordSelection, bool updateCursorPos) {
  // An explicit choice replaces a restore still pending, which could otherwise switch the display
  // again later.
  if (recordSelection) {
    if (session.rememberChosenDisplay) session.rememberChosenDisplay(display);
    if (session.ffiModel) session.ffiModel->cancelPendingMonitorRestore();
  }
  std::vector<int32_t> displays = displaysToShow(display, pi);
  // Needed only when going from all displays to a single one.
  if (pi.currentDisplay == -1 && display != -1 && session.clearCurrentImage) session.clearCurrentImage();
  auto switching = ctx.bind().sessionSwitchDisplay(session.sessionId, displays);
  co_await switching;
  if (session.switchToNewDisplay) {
    session.switchToNewDisplay(display, updateCursorPos);
  } else if (auto current = ctx.registry().tryFind<PeerState<int>::Value>(CurrentDisplayState.tag(session.peerId))) {
    // Without a session model the shared state follows instead, if the registry holds one for this
    // peer.
    current->set(display);
  }
}

QCoro::Task<> sessionRefreshVideo(InstanceContext& ctx, QUuid sessionId, const PeerInfo& pi) {
  std::vector<int32_t> displays;
  // The list is complete before the first await, so a later change of pi does not affect the loop.
  // Expanding -1 here also keeps it out of the unsigned cast below.
  if (pi.currentDisplay == -1)
    displays = displaysToShow(-1, pi);
  else
    displays = {pi.currentDisplay};
  for (int32_t d : displays) {
    auto refresh = ctx.bind().sessionRefresh(sessionId, static_cast<uint64_t>(d));
    co_await refresh;
  }
}

}  // namespace korvane
