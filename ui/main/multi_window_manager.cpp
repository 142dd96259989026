/*
 * Keeps track of the session windows and decides where a new session goes: into an open window,
 * into a hidden one that is reused, or into a fresh one. Ids are held per window kind, and
 * separately in an active and an inactive set that registering and unregistering move them
 * between. Most requests become JSON text and pass through newSession and newSessionImpl;
 * terminals go straight to a new window, while moved tabs and monitor sessions enter at
 * newSessionImpl. Once the active set is empty, onActiveWindowChanged closes the remaining windows
 * and ends the application.
 */
#include "main/multi_window_manager.hpp"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/helpers.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/deep_links.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"

namespace korvane {

namespace {

bool contains(const std::vector<int>& v, int id) { return std::find(v.begin(), v.end(), id) != v.end(); }
// Keeps ids unique, so registering a window that is already active does not leave a second entry
// that a later removal would have to find.
void addTo(std::vector<int>& v, int id) {
  if (!contains(v, id)) v.push_back(id);
}
void removeFrom(std::vector<int>& v, int id) { v.erase(std::remove(v.begin(), v.end(), id), v.end()); }

QString setText(const std::vector<int>& v) {
  QStringList parts;
  for (int id : v) parts << QString::number(id);
  return "{" + parts.join(", ") + "}";
}

// The comparison is exact and case-sensitive, so a new secret field has to be added here before it
// is masked in logs and errors.
bool isSecretKey(const std::string& k) {
  return k == "password" || k == "connToken" || k == "switch_uuid";
}

constexpr const char* kRedacted = "<redacted>";

const WindowType kSessionKinds[] = {WindowType::RemoteDesktop, WindowType::FileTransfer,
                                    WindowType::ViewCamera, WindowType::PortForward,
                                    WindowType::Terminal};

}  // namespace

// Returns a masked copy and leaves the input untouched. It descends through objects, arrays and
// strings that themselves hold JSON, because payloads often travel as text: the string
// {"id":"7","password":"x"} comes back as a string with the password replaced.
Json redactSecrets(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A null secret stays null, so a log still shows that no password was given.
      if (isSecretKey(it.key()) && !it.value().is_null())
        out[it.key()] = kRedacted;
      else
        out[it.key()] = redactSecrets(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(redactSecrets(v));
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // Only text that starts like an object or array is parsed; a plain string such as "123" must
    // not be taken for a JSON number.
    if (!s.empty() && (s.front() == '{' || s.front() == '[')) {
      Json inner = Json::parse(s, nullptr, false);
      if (!inner.is_discarded()) {
        Json red = redactSecrets(inner);
        // Re-serialized only if something was masked; otherwise the original text is returned with
        // its own spacing.
        if (red != inner) return red.dump();
      }
    }
  }
  return value;
}

QString redactArgument(const QString& text) {
  // Wrapping the text in a JSON string selects the string branch of redactSecrets, which yields a
  // string again, so get<std::string>() cannot fail on the type. Links are then handled by
  // redactLink.
  Json j = redactSecrets(Json(text.toStdString()));
  return redactLink(QString::fromStdString(j.get<std::string>()));
}

KorvaneMultiWindowManager::KorvaneMultiWindowManager(InstanceContext& ctx) : ctx_(ctx) {
  // Creates an empty list for each session kind. listOf relies on this: it returns null for a kind
  // that has no entry, so new ids of such a kind are not recorded.
  for (WindowType t : kSessionKinds) lists_[t];
}

KorvaneMultiWindowManager& korvaneWinManager(InstanceContext& ctx) {
  return ctx.single<KorvaneMultiWindowManager>();
}

std::vector<int>* KorvaneMultiWindowManager::listOf(WindowType type) {
  auto it = lists_.find(type);
  return it == lists_.end() ? nullptr : &it->second;
}

// Returns a copy, which lets callers loop over it with awaits inside while windows are being added
// or cleared. The main kind is answered with id 0 without checking that the window is open.
std::vector<int> KorvaneMultiWindowManager::findWindowsByType(WindowType type) const {
  if (type == WindowType::Main) return {0};
  auto it = lists_.find(type);
  return it == lists_.end() ? std::vector<int>{} : it->second;
}

QCoro::Task<Json> KorvaneMultiWindowManager::invoke(int target, QString method, Json args) {
  AppShell& shell = shellOf(ctx_);
  co_return co_await shell.hub().invokeMethod(shell.windowId(), target, method, std::move(args));
}

// Delivers to one window of the kind: the first active one, or the first in the list if none is
// active. With windows 2, 5, 7 and active set 0, 5 the target is 5. Without a window of that kind
// the answer is null.
QCoro::Task<Json> KorvaneMultiWindowManager::call(WindowType type, QString methodName, Json args) {
  std::vector<int> windows = findWindowsByType(type);
  if (windows.empty()) co_return Json();
  int target = windows.front();
  for (int id : windows)
    if (contains(active_, id)) {
      target = id;
      break;
    }
  co_return co_await invoke(target, methodName, std::move(args));
}

Json KorvaneMultiWindowManager::buildPayload(WindowType type, const QString& remoteId,
                                             const SessionRequest& r) const {
  Json msg = Json::object();
  msg["type"] = indexOf(type);
  msg["id"] = remoteId.toStdString();
  // The keys password and forceRelay are written even when unset, as null; the optional ones below
  // are left out entirely when unset.
  msg["password"] = r.password ? Json(r.password->toStdString()) : Json();
  msg["forceRelay"] = r.forceRelay ? Json(*r.forceRelay) : Json();
  if (r.switchUuid) msg["switch_uuid"] = r.switchUuid->toStdString();
  if (r.isRDP) msg["isRDP"] = *r.isRDP;
  if (r.isSharedPassword) msg["isSharedPassword"] = *r.isSharedPassword;
  if (r.connToken) msg["connToken"] = r.connToken->toStdString();
  return msg;
}

QCoro::Task<Json> KorvaneMultiWindowManager::newSession(WindowType type, QString methodName,
                                                        QString remoteId, SessionRequest request) {
  QString msg = QString::fromStdString(buildPayload(type, remoteId, request).dump());
  // Kinds other than remote desktop always open in tabs; for remote desktop the local option
  // decides.
  bool openInTabs = type != WindowType::RemoteDesktop ||
                    ctx_.options().mainGetLocalBoolOptionSync("enable-open-new-connections-in-tabs");
  std::vector<int> windows = findWindowsByType(type);
  // Asks the windows whether one already shows this peer and can bring it forward. With a single
  // window and tabs the question is skipped, because newSessionImpl sends the request to that very
  // window; with several, the peer may sit in another one than call() would choose.
  if (windows.size() > 1 || !openInTabs) {
    for (int id : windows) {
      Json res = co_await invoke(id, "active_session", Json(remoteId.toStdString()));
      if (res.is_boolean() && res.get<bool>()) co_return Json();
    }
  }
  co_await newSessionImpl(openInTabs, type, methodName, remoteId, msg, std::nullopt);
  co_return Json();
}

QCoro::Task<> KorvaneMultiWindowManager::newSessionImpl(bool openInTabs, WindowType type,
                                                        QString methodName, QString remoteId,
                                                        QString msg,
                                                        std::optional<QRectF> screenRect) {
  // Looked up again rather than passed in, because the caller may have awaited answers since its
  // own lookup.
  std::vector<int> windows = findWindowsByType(type);
  if (openInTabs && !windows.empty()) {
    co_await call(type, methodName, Json(msg.toStdString()));
    co_return;
  }
  if (!openInTabs && !inactive_.empty()) {
    for (int id : windows) {
      // The inactive set mixes all kinds, so the search runs over this kind's windows and picks
      // the first hidden one.
      if (!contains(inactive_, id)) continue;
      // A given screen rectangle already fixes the place, so the stored position is restored only
      // without one.
      if (!screenRect && restoreWindowPosition) co_await restoreWindowPosition(type, id, remoteId);
      if (!screenRect && !restoreWindowPosition) shellOf(ctx_).noteUnset("restoreWindowPosition");
      co_await invoke(id, methodName, Json(msg.toStdString()));
      // A remote-desktop window shows itself once it has placed itself.
      if (methodName != "new_remote_desktop") shellOf(ctx_).hub().show(id);
      // Moves the id from the inactive to the active set, so that the next request does not take
      // this window as a hidden one.
      co_await registerActiveWindow(id);
      co_return;
    }
  }
  co_await newSessionWindow(type, remoteId, msg, screenRect.has_value());
}

// Creates the window with the request as its start argument, so no separate method call follows as
// it does for a reused window.
QCoro::Task<int> KorvaneMultiWindowManager::newSessionWindow(WindowType type, QString remoteId,
                                                             QString msg, bool withScreenRect) {
  WindowHub& hub = shellOf(ctx_).hub();
  int id = co_await hub.createWindow(msg);
  if (!withScreenRect) {
    // Size grows with the id so that windows centred on the same spot do not cover each other
    // exactly: id 3 gives 1340 by 780.
    hub.setFrame(id, QRect(0, 0, 1280 + 20 * id, 720 + 20 * id));
    hub.center(id);
  }
  hub.setTitle(id, getWindowNameWithId(ctx_, remoteId, type));
  QPointer<WindowHub> hp(&hub);
  // Showing is postponed to the next turn of the event loop. By then the window may have been
  // closed, hence the check of the guarded hub pointer and of isOpen.
  QTimer::singleShot(0, &hub, [hp, id] {
    if (hp && hp->isOpen(id)) hp->show(id);
  });
  co_await registerActiveWindow(id);
  // Recorded after the listeners have run, so a listener that looks windows up by kind does not
  // find this one yet.
  if (auto* list = listOf(type)) list->push_back(id);
  co_return id;
}

QCoro::Task<Json> KorvaneMultiWindowManager::newRemoteDesktop(QString remoteId, SessionRequest r) {
  r.connToken.reset();  // a remote-desktop request carries no connection token
  r.isRDP.reset();
  co_return co_await newSession(WindowType::RemoteDesktop, "new_remote_desktop", remoteId, r);
}

QCoro::Task<Json> KorvaneMultiWindowManager::newFileTransfer(QString remoteId, SessionRequest r) {
  // The request is this call's own copy. Clearing a field makes buildPayload omit its key, which
  // keeps options of other kinds out of the payload.
  r.switchUuid.reset();
  r.isRDP.reset();
  co_return co_await newSession(WindowType::FileTransfer, "new_file_transfer", remoteId, r);
}

QCoro::Task<Json> KorvaneMultiWindowManager::newViewCamera(QString remoteId, SessionRequest r) {
  r.switchUuid.reset();
  r.isRDP.reset();
  co_return co_await newSession(WindowType::ViewCamera, "new_view_camera", remoteId, r);
}

QCoro::Task<Json> KorvaneMultiWindowManager::newPortForward(QString remoteId, bool isRDP,
                                                            SessionRequest r) {
  r.switchUuid.reset();
  // The parameter overrides whatever the request held, so a port-forward payload carries isRDP
  // even when it is false.
  r.isRDP = isRDP;
  co_return co_await newSession(WindowType::PortForward, "new_port_forward", remoteId, r);
}

// Terminals do not share windows as tabs through this path: unless an open window answers that it
// already has the peer, a new one is created. Hidden terminal windows are not reused either.
QCoro::Task<Json> KorvaneMultiWindowManager::newTerminal(QString remoteId, SessionRequest r) {
  // Taken before anything is awaited, so that no other request can pick it up.
  const bool marked = std::exchange(nextTerminalAdmin_, false);
  // The one-time mark and the request's own wish are equal in effect. The mark is used up even
  // when an existing window takes the request below.
  const bool admin = marked || r.isTerminalAdmin.value_or(false);
  std::vector<int> windows = findWindowsByType(WindowType::Terminal);
  // Asks the newest window first, since ids are appended in order of creation.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    Json res = co_await invoke(*it, "active_session", Json(remoteId.toStdString()));
    if (res.is_boolean() && res.get<bool>()) co_return Json();
  }
  Json msg = Json::object();
  msg["type"] = indexOf(WindowType::Terminal);
  msg["id"] = remoteId.toStdString();
  msg["password"] = r.password ? Json(r.password->toStdString()) : Json();
  msg["forceRelay"] = r.forceRelay ? Json(*r.forceRelay) : Json();
  // Unlike buildPayload, this payload writes isSharedPassword and connToken as null when they are
  // unset.
  msg["isSharedPassword"] = r.isSharedPassword ? Json(*r.isSharedPassword) : Json();
  msg["connToken"] = r.connToken ? Json(r.connToken->toStdString()) : Json();
  // The key is present only for an administrator terminal; otherwise it is absent, not false.
  if (admin) msg[kTerminalAdminKey] = true;
  co_await newSessionWindow(WindowType::Terminal, remoteId, QString::fromStdString(msg.dump()), false);
  co_return Json();
}

// The sets are changed before the listeners run, so they see the new state. Listeners are awaited
// one after another, and the caller resumes after the last.
QCoro::Task<> KorvaneMultiWindowManager::registerActiveWindow(int windowId) {
  addTo(active_, windowId);
  removeFrom(inactive_, windowId);
  // Iterates over a copy because a listener registered during an await could reallocate the member
  // vector.
  std::vector<Listener> listeners = listeners_;
  for (Listener& l : listeners) co_await l();
}

// Hiding window 4 with active set 0, 4 leaves 0 active and puts 4 into the inactive set, where
// newSessionImpl can pick it up.
QCoro::Task<> KorvaneMultiWindowManager::unregisterActiveWindow(int windowId) {
  removeFrom(active_, windowId);
  if (windowId != 0) addTo(inactive_, windowId);  // the main window is never reused
  std::vector<Listener> listeners = listeners_;
  for (Listener& l : listeners) co_await l();
}

QCoro::Task<> KorvaneMultiWindowManager::endAfterFailedStart() {
  // The main window never became active and no listener may be registered yet.
  removeFrom(active_, 0);
  // If other windows are still active this only logs; otherwise it goes through the normal
  // shutdown.
  co_await onActiveWindowChanged();
}

QCoro::Task<> KorvaneMultiWindowManager::sessionWindowHidden(int id) {
  AppShell& shell = shellOf(ctx_);
  // The main window holds the active set that counts, so it is told through its "hide" method. If
  // it is no longer open, nobody is left to decide, and the application is ended from here.
  if (shell.hub().isOpen(0)) {
    Json arg = Json::object();
    arg["id"] = id;
    (void)co_await call(WindowType::Main, "hide", std::move(arg));
    co_return;
  }
  ctx_.log().print("Start closing Korvane...");
  co_await shell.windowUtil().terminate();
}

void KorvaneMultiWindowManager::registerActiveWindowListener(Listener listener) {
  listeners_.push_back(std::move(listener));
}

void KorvaneMultiWindowManager::setMethodHandler(WindowHub::MethodHandler handler) {
  AppShell& shell = shellOf(ctx_);
  shell.hub().setMethodHandler(shell.windowId(), std::move(handler));
}

QCoro::Task<> KorvaneMultiWindowManager::closeAllSubWindows() {
  // QCoro tasks start running when they are created, so the kinds are closed interleaved at their
  // awaits and the second loop only waits for them to finish. The main kind returns at once.
  std::vector<QCoro::Task<>> running;
  for (WindowType t : {WindowType::Main, WindowType::RemoteDesktop, WindowType::FileTransfer,
                       WindowType::ViewCamera, WindowType::PortForward, WindowType::Terminal,
                       WindowType::Unknown})
    running.push_back(closeWindows(t));
  for (auto& t : running) co_await t;
}

QCoro::Task<> KorvaneMultiWindowManager::closeWindows(WindowType type) {
  if (type == WindowType::Main) co_return;
  std::vector<int> windows = findWindowsByType(type);
  if (windows.empty()) co_return;
  WindowHub& hub = shellOf(ctx_).hub();
  for (int id : windows) {
    // For terminals only the last window's position is saved: of 3, 6 and 9 just 9 is stored,
    // though all three are closed. Other kinds save every window.
    if (!(type == WindowType::Terminal && id != windows.back())) {
      ctx_.log().print("closing multi window, type: " + textForm(type) + " id: " + QString::number(id));
      // A failed save is logged and the window is closed all the same.
      try {
        if (saveWindowPosition)
          co_await saveWindowPosition(type, id);
        else
          shellOf(ctx_).noteUnset("saveWindowPosition");
      } catch (const std::exception& e) {
        ctx_.log().print("Failed to save window position of " + QString::number(id) + ", " + e.what());
      }
    }
    try {
      // The close guard has to be lifted before the close request. The id is then removed
      // directly, without running the listeners, so closing does not set off another round of
      // active-window notices.
      hub.setPreventClose(id, false);
      hub.close(id);
      removeFrom(active_, id);
    } catch (const std::exception& e) {
      ctx_.log().print(QString::fromUtf8(e.what()));
      // Leaves before clearWindowType, so the kind's list is kept when a close throws.
      co_return;
    }
  }
  clearWindowType(type);
}

void KorvaneMultiWindowManager::clearWindowType(WindowType type) {
  if (auto* list = listOf(type)) list->clear();
}

QCoro::Task<> KorvaneMultiWindowManager::moveTabToNewWindow(int windowId, QString peerId,
                                                            QString sessionId, WindowType type) {
  // Other kinds are ignored without an error.
  if (type != WindowType::RemoteDesktop && type != WindowType::ViewCamera) co_return;
  Json msg = Json::object();
  msg["type"] = indexOf(type);
  msg["id"] = peerId.toStdString();
  msg["tab_window_id"] = windowId;
  msg["session_id"] = sessionId.toStdString();
  // Passing false for openInTabs keeps the tab from landing in a window that is already active: it
  // goes to a hidden window of the kind or to a new one.
  co_await newSessionImpl(false, type,
                          type == WindowType::RemoteDesktop ? "new_remote_desktop" : "new_view_camera",
                          peerId, QString::fromStdString(msg.dump()), std::nullopt);
}

QCoro::Task<> KorvaneMultiWindowManager::openMonitorSession(int windowId, QString peerId, int display,
                                                            int displayCount,
                                                            std::optional<QRectF> screenRect,
                                                            int windowTypeIndex) {
  // Any index other than the camera's is treated as remote desktop when looking for windows, while
  // the payload keeps the index as it was sent.
  bool camera = windowTypeIndex == indexOf(WindowType::ViewCamera);
  WindowType kind = camera ? WindowType::ViewCamera : WindowType::RemoteDesktop;
  std::vector<int> windows = findWindowsByType(kind);
  if (windows.size() > 1) {
    Json q = Json::object();
    q["id"] = peerId.toStdString();
    q["display"] = display;
    std::string text = q.dump();
    for (int id : windows) {
      Json res = co_await invoke(id, "active_display_session", Json(text));
      if (res.is_boolean() && res.get<bool>()) co_return;
    }
  }
  Json displays = Json::array();
  // The value -1 stands for all displays: with a count of 3 the list is 0, 1, 2, while display 1
  // gives just 1. The field "display" keeps the -1.
  if (display == -1)
    for (int i = 0; i < displayCount; ++i) displays.push_back(i);
  else
    displays.push_back(display);
  Json msg = Json::object();
  msg["type"] = windowTypeIndex;
  msg["id"] = peerId.toStdString();
  msg["tab_window_id"] = windowId;
  msg["display"] = display;
  msg["displays"] = displays;
  if (screenRect) {
    Json r = Json::object();
    r["l"] = screenRect->x();
    r["t"] = screenRect->y();
    // Back to edges from origin and size, the reverse of what the "open_monitor_session" handler
    // did. The rectangle is also passed on separately, which suppresses the default placement.
    r["r"] = screenRect->x() + screenRect->width();
    r["b"] = screenRect->y() + screenRect->height();
    msg["screen_rect"] = r;
  }
  co_await newSessionImpl(false, windowTypeFromIndex(windowTypeIndex),
                          camera ? "new_view_camera" : "new_remote_desktop", peerId,
                          QString::fromStdString(msg.dump()), screenRect);
}

QCoro::Task<std::vector<Json>> KorvaneMultiWindowManager::getOtherRemoteWindowCoords(int windowId) {
  std::vector<Json> out;
  std::vector<int> windows = findWindowsByType(WindowType::RemoteDesktop);
  for (int id : windows) {
    // Skips the window that asks and the hidden ones, whose positions do not matter on screen.
    // Windows are asked in turn, and null answers are dropped.
    if (id == windowId || !contains(active_, id)) continue;
    Json res = co_await invoke(id, "remote_window_coords", Json(""));
    if (!res.is_null()) out.push_back(res);
  }
  co_return out;
}

// The counterpart for a session window, which asks window 0 and sends its own id as text so that
// it is left out of the result.
QCoro::Task<std::vector<Json>> KorvaneMultiWindowManager::getOtherRemoteWindowCoordsFromMain() {
  int self = shellOf(ctx_).windowId();
  Json res = co_await invoke(0, "remote_window_coords", Json(std::to_string(self)));
  std::vector<Json> out;
  if (!res.is_string()) co_return out;
  Json list = parseOutside<Json>(res.get<std::string>(), "window coordinates");
  // The answer is a list whose entries are JSON texts themselves, so each needs a second parse. An
  // answer that is not a string gave an empty result above.
  for (const Json& text : list) out.push_back(parseOutside<Json>(text.get<std::string>(), "window coordinates"));
  co_return out;
}

// Does nothing but log while any window is active. With none left the order is session windows
// first, then the main window, then termination.
QCoro::Task<> KorvaneMultiWindowManager::onActiveWindowChanged() {
  ctx_.log().print("[MultiWindowHandler] active window changed: " + setText(active_));
  if (!active_.empty()) co_return;
  // Errors are logged and swallowed so that a failure here cannot stop the main window from
  // closing and the application from ending.
  try {
    co_await closeAllSubWindows();
  } catch (const std::exception& e) {
    ctx_.log().print(QString::fromUtf8(e.what()));
  }
  ctx_.log().print("Start closing Korvane...");
  WindowHub& hub = shellOf(ctx_).hub();
  try {
    hub.setPreventClose(0, false);
    hub.close(0);
  } catch (const std::exception& e) {
    ctx_.log().print(QString::fromUtf8(e.what()));
  }
  InstanceContext* ctx = &ctx_;
  // Termination starts from a timer callback instead of being awaited, so this coroutine returns
  // without waiting for it. The callback captures the context, not this manager.
  terminateTimer_ = Timer(&ctx_.timers(), ctx_.timers().start(
                                              0, [ctx] { detach(shellOf(*ctx).windowUtil().terminate(), &ctx->log(), "terminate"); }, 30));
}

}  // namespace korvane
