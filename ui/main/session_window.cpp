/*
 * Connects a SessionWindow to the window that shows the session by filling its callbacks, so that
 * session code can reach states, dialogs, toasts and other windows through that one struct. The
 * callbacks hold plain pointers to the instance, its registry and the dialog manager, so these
 * must live as long as the callbacks can be called. Services such as the shell or the translator
 * are looked up at each call. Dialog callbacks are left untouched without a dialog manager, and so
 * is the personal password change outside the main window.
 */
#include "main/session_window.hpp"

#include "common/tasks.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/multi_window_manager.hpp"
#include "main/screens.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "models/ab_model.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

// An instance without a desktop type counts as other. The switch has no default label, so a
// compiler can warn when a new desktop type has no kind yet.
SessionWindow::Kind kindOf(InstanceContext& ctx) {
  if (!ctx.desktopType) return SessionWindow::Kind::other;
  switch (*ctx.desktopType) {
    case DesktopType::main: return SessionWindow::Kind::main;
    case DesktopType::remote: return SessionWindow::Kind::remoteDesktop;
    case DesktopType::fileTransfer: return SessionWindow::Kind::fileTransfer;
    case DesktopType::viewCamera: return SessionWindow::Kind::viewCamera;
    case DesktopType::portForward: return SessionWindow::Kind::portForward;
    case DesktopType::terminal: return SessionWindow::Kind::terminal;
    case DesktopType::cm: return SessionWindow::Kind::cm;
  }
  return SessionWindow::Kind::other;
}

// Sets a per-peer state when the window has made it.
template <typename T>
void setState(Registry& r, const PeerState<T>& state, const std::string& peerId, T value) {
  // The lookup goes by value type and tag together. A state that is not registered, for instance
  // because removeSharedStates has run for the peer, is skipped and not created again, so a late
  // event leaves nothing behind in the registry.
  if (auto s = r.tryFind<typename PeerState<T>::Value>(state.tag(QString::fromStdString(peerId))))
    s->set(std::move(value));
}

// RemoteRect holds edges, not a size: a rectangle at (10, 20) of 100 by 50 becomes {10, 20, 110,
// 70}.
RemoteRect toRemoteRect(const QRectF& r) { return {r.left(), r.top(), r.right(), r.bottom()}; }
// Built from two corner points, because the four-number constructor of QRectF would read right and
// bottom as width and height.
QRectF toQRectF(const RemoteRect& r) { return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)); }

}  // namespace

void wireSessionWindow(InstanceContext& ctx, OverlayDialogManager* dialogs, SessionWindow& w) {
  InstanceContext* c = &ctx;
  Registry* r = &ctx.registry();
  // Set before the callbacks because the wiring of changePersonalHashPassword further down depends
  // on it.
  w.kind = kindOf(ctx);
  w.setCurrentDisplay = [r](const std::string& p, int d) { setState(*r, CurrentDisplayState, p, d); };
  w.setKeyboardEnabled = [r](const std::string& p, bool on) { setState(*r, KeyboardEnabledState, p, on); };
  w.setPrivacyMode = [r](const std::string& p, const std::string& k) {
    // setState deduces its type from both the state and the value, so the text has to be a QString
    // before the call; a std::string would not compile.
    setState(*r, PrivacyModeState, p, QString::fromStdString(k));
  };
  w.setBlockInput = [r](const std::string& p, bool on) { setState(*r, BlockInputState, p, on); };
  w.setShowRemoteCursor = [r](const std::string& p, bool on) { setState(*r, ShowRemoteCursorState, p, on); };
  w.setFingerprint = [r](const std::string& p, const std::string& f) {
    setState(*r, FingerprintState, p, QString::fromStdString(f));
  };
  w.setConnectionType = [r](const std::string& p, bool secure, bool direct, const std::string& streamType) {
    // This state is one object with three parts and not a PeerState, hence its own lookup. All
    // three parts are set together, as ConnectionType::isValid looks at each of them.
    auto t = r->tryFind<ConnectionType>(ConnectionTypeState::tag(QString::fromStdString(p)));
    if (!t) return;
    t->setSecure(secure);
    t->setDirect(direct);
    t->setStreamType(QString::fromStdString(streamType));
  };
  if (dialogs) {
    w.dismissAllDialogs = [dialogs] { dialogs->dismissAll(); };
    w.dismissDialog = [dialogs](const QString& tag) { dialogs->dismissByTag(tag); };
    w.msgBox = [dialogs](const QUuid& sid, const QString& type, const QString& title, const QString& text,
                         const QString& link) { msgBox(sid, type, title, text, link, *dialogs); };
  }
  if (dialogs) {
    w.showMsgBox = [dialogs](const SessionMsgBox& box) {
      MsgBoxOptions options;
      // Wrapped only when present: a wrapper around an empty function would itself count as set
      // and throw std::bad_function_call when called. The function is copied into the wrapper, so
      // the message box does not depend on the lifetime of `box`.
      if (box.reconnect)
        options.reconnect = [fn = box.reconnect](OverlayDialogManager&, const QUuid&, bool) { fn(); };
      options.reconnectTimeout = box.reconnectTimeout;
      options.onSubmit = box.onSubmit;
      msgBox(box.sessionId, box.type, box.title, box.text, box.link, *dialogs, std::move(options));
    };
    // Its cancel ends the connection of the tab on top.
    w.showLoading = [c, dialogs](const QString& text) { dialogs->showLoading(text, [c] { closeConnection(*c); }); };
  }
  w.closeConnection = [c](const std::string& peerId) { closeConnection(*c, QString::fromStdString(peerId)); };
  w.showToast = [c](const QString& text) { showToast(*c, text); };
  w.showSessionToast = [c](SessionToastKind kind, const QString& text, int durationMs) {
    std::optional<QColor> color;
    if (kind == SessionToastKind::error) color = QColor::fromRgba(kToastRed);
    showSessionToast(*c, text, durationMs, kind == SessionToastKind::loading, color);
  };
  w.handleUriLink = [c](const QString& url) { return handleUriLink(*c, {}, std::nullopt, url); };
  w.closeAllSubWindows = [c]() -> QCoro::Task<> {
    auto closing = korvaneWinManager(*c).closeAllSubWindows();
    co_await std::move(closing);
  };
  w.closeWindow = [c] {
    AppShell& shell = shellOf(*c);
    shell.hub().close(shell.windowId());
  };
  // The caller does not wait: the coroutine runs on by itself after this callback has returned.
  w.windowOnTop = [c] { detach(windowOnTop(*c), &c->log(), "windowOnTop"); };
  w.translate = [c](const QString& text) { return c->translator().translate(text); };
  w.invokeWindow = [c](int windowId, QString method, std::string arg) -> QCoro::Task<std::optional<std::string>> {
    AppShell& shell = shellOf(*c);
    nlohmann::ordered_json answer;
    try {
      // The argument is sent as a JSON string and is not parsed, so text that looks like JSON
      // still arrives as text.
      answer = co_await shell.hub().invokeMethod(shell.windowId(), windowId, method, nlohmann::ordered_json(arg));
    } catch (const WindowError&) {
      co_return std::nullopt;
    }
    // None therefore stands for a WindowError as well as for an answer that is not a text; other
    // exceptions reach the caller.
    if (!answer.is_string()) co_return std::nullopt;
    co_return answer.get<std::string>();
  };
  if (w.kind == SessionWindow::Kind::main)
    w.changePersonalHashPassword = [c](QString id, QString hash) -> QCoro::Task<bool> {
      co_return co_await abModelOf(*c).changePersonalHashPassword(id, hash);
    };
  w.resetLastResolutionGroupValues = [c](const std::string& p) {
    c->stateGlobal().resetLastResolutionGroupValues(QString::fromStdString(p));
  };
  w.getScreenRectList = [c]() -> QCoro::Task<std::vector<RemoteRect>> {
    auto listing = getScreenRectList(*c);
    std::vector<QRectF> screens = co_await std::move(listing);
    std::vector<RemoteRect> out;
    out.reserve(screens.size());
    for (const QRectF& s : screens) out.push_back(toRemoteRect(s));
    co_return out;
  };
  w.tryMoveToScreenAndSetFullscreen = [c](std::optional<RemoteRect> screen) -> QCoro::Task<> {
    std::optional<QRectF> target;
    // Without a screen the target stays an empty optional, which is not the same as passing an
    // empty rectangle.
    if (screen) target = toQRectF(*screen);
    auto moving = tryMoveToScreenAndSetFullscreen(*c, target);
    co_await std::move(moving);
  };
  w.openMonitorInNewTabOrWindow = [c](int display, const std::string& peerId, const PeerInfo& pi, RemoteRect screen) {
    openMonitorInNewTabOrWindow(*c, display, QString::fromStdString(peerId), pi, toQRectF(screen));
  };
  w.isInputSourceVantile = [c] { return isInputSourceVantile(*c); };
  w.refreshInputSource = [c] { c->stateGlobal().getInputSource(true); };
}

}  // namespace korvane
