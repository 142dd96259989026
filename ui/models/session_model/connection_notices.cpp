// The connection notices of a session: the restart reconnect's reset and the audit
// server's identifier of the connection.
#include <QCoreApplication>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <array>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/http_service.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

// A GUID is short; anything longer is not one (and is not stored in the core).
constexpr std::size_t kMaxAuditGuid = 1024;
// Bodies quoted in log lines are cut to this.
constexpr std::size_t kLoggedBody = 256;

// Cuts the body first, then turns control bytes and DEL into '?', so a quoted body always stays on
// one log line; bytes from 0x80 up pass unchanged. The full size is added only when something was
// cut: a 300-byte body gives its first 256 bytes and "... (300 bytes)".
std::string loggable(const QByteArray& body) {
  std::string out;
  for (char c : body.left(static_cast<qsizetype>(kLoggedBody)))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (static_cast<std::size_t>(body.size()) > kLoggedBody) out += "... (" + std::to_string(body.size()) + " bytes)";
  return out;
}

// The audit address with the connection's parameters, each value percent-encoded, so that
// no value adds a parameter or changes where the request goes. None for an address that is
// not an http(s) URL with a host.
std::optional<QUrl> auditQueryUrl(const std::string& address, const std::string& peerId,
                                  const std::string& connSessionId, int32_t connType) {
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) return std::nullopt;
  // Starts from the query already in the address, so its own parameters are kept and the three
  // below are appended to them.
  QUrlQuery query(url);
  auto add = [&query](const char* key, const std::string& value) {
    // The value is encoded before it is handed to the query, because a raw "&", "=" or "#" could
    // be read as a delimiter: "a&b=c" goes in as "a%26b%3Dc".
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value))));
  };
  add("id", peerId);
  add("session_id", connSessionId);
  add("conn_type", std::to_string(connType));
  url.setQuery(query);
  return url;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them from a text that is really empty.
std::string textField(const nlohmann::ordered_json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString qtext(const nlohmann::ordered_json& e, const char* key) { return QString::fromStdString(textField(e, key)); }

QString translated(const SessionParent& p, const QString& text) { return p.window.translate ? p.window.translate(text) : text; }

// Closes by peer id, not by session id.
void closeTab(SessionParent& p) {
  if (p.window.closeConnection) p.window.closeConnection(p.peerId);
}

// Where the automatic reconnection's doubling stops: it has no bound of its own, but an
// integer has.
constexpr int kMaxReconnectTimeout = 1 << 30;

}  // namespace

void FfiModel::resetRestartReconnectState() { restartReconnectTimer.cancel(); }

// The order matters: showConnectedWaitingForImage returns at once unless waitForFirstImage is
// true, and renderPathSwitched keeps the timer it starts from sending the empty OS password. Any
// "v" other than the text "Y" turns texture rendering off.
void FfiModel::handleUseTextureRender(const Json& evt, const QUuid& sid) {
  auto p = parent.lock();
  if (!p || !p->ffi) return;
  p->ffi->imageModel().setUseTextureRender(textField(evt, "v") == "Y");
  waitForFirstImage.set(true);
  renderPathSwitched = true;
  showConnectedWaitingForImage(sid, "success", "Successful", "Connected, waiting for image...");
}

// Adapts the window's optional callbacks to the SessionDialogs interface and passes them to the
// other overload. The adapter lives on this stack frame, so that overload must not keep a
// reference to it after returning.
void FfiModel::reconnect(bool forceRelay) {
  auto p = parent.lock();
  if (!p || !p->core) return;
  struct WindowDialogs : SessionDialogs {
    SessionWindow& w;
    explicit WindowDialogs(SessionWindow& win) : w(win) {}
    void dismissAll() override {
      if (w.dismissAllDialogs) w.dismissAllDialogs();
    }
    void showLoading(const QString& text) override {
      if (w.showLoading) w.showLoading(text);
    }
  } dialogs(p->window);
  reconnect(*p->core, dialogs, sessionId, forceRelay);
}

// Picks the dialog by type first, then by text, then by title; whatever matches none of these ends
// in showMsgBox. The event and id are taken by value because the coroutine can outlast its
// caller's arguments.
QCoro::Task<> FfiModel::handleMsgBox(Json evt, QUuid sid) {
  auto p = parent.lock();
  if (!p || !p->ffi) co_return;
  for (const char* key : {"type", "title", "text"})
    if (!evt.contains(key) || !evt[key].is_string())
      printTo(p->log, std::string("msgbox without a text \"") + key + "\", taken as empty");
  const QString type = qtext(evt, "type"), title = qtext(evt, "title"), text = qtext(evt, "text"),
                link = qtext(evt, "link");
  // The flag is expected as the text "true"; a JSON boolean reads as an empty text and so counts
  // as no retry.
  const bool hasRetry = textField(evt, "hasRetry") == "true";
  // The substring test also covers types such as "elevation-error", so relative mouse mode is off
  // before their prompts appear.
  if (title == "Connection Error" || type == "error" || type == "restarting" || type.contains("error"))
    if (relativeMouseModeOff) relativeMouseModeOff();
  // Captures p and the texts by reference, so it may only be called before p is reset and not from
  // a callback that runs later.
  auto prompt = [&](SessionPrompt which) {
    if (p->window.showPrompt) p->window.showPrompt(which, sid, type, title, text);
  };
  if (type == "re-input-password") {
    prompt(SessionPrompt::wrongPassword);
  } else if (type == "input-2fa") {
    prompt(SessionPrompt::twoFactor);
  } else if (type == "input-password") {
    prompt(SessionPrompt::password);
  } else if (type == "terminal-admin-login") {
    prompt(SessionPrompt::userLogin);
  } else if (type == "terminal-admin-login-password") {
    prompt(SessionPrompt::userLoginAndPassword);
  } else if (type == "restarting") {
    // A second "restarting" while the first one's reconnect is pending does nothing.
    if (restartReconnectTimer.isActive() || !p->timers) co_return;
    if (relativeMouseModeOff) relativeMouseModeOff();
    cancelPendingMonitorRestore();
    // The core is asked to reconnect at once without waiting for the answer; the timer below then
    // makes the full reconnect five seconds later.
    detachAwait(p->core->ffiBind().sessionReconnect(sid, false), p->log, "session_reconnect");
    clearPermissions();
    std::weak_ptr<SessionParent> weak = parent;
    restartReconnectTimer = singleShot(*p->timers, 5000, [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->ffiModel.restartReconnectTimer.release();
      // With ffi set, a session closed during the five seconds is not brought back.
      if (s->ffi && s->closed) return;
      s->ffiModel.reconnect(false);
    });
  } else if (type == "restarting-show") {
    // The delayed reconnect is dropped first, otherwise the session would reconnect now and once
    // more when that timer fired.
    restartReconnectTimer.cancel();
    reconnect(false);
  } else if (type == "wait-remote-accept-nook") {
    prompt(SessionPrompt::waitAccept);
  } else if (type == "on-uac" || type == "on-foreground-elevated") {
    prompt(SessionPrompt::onBlock);
  } else if (type == "wait-uac") {
    prompt(SessionPrompt::waitUac);
  } else if (type == "elevation-error") {
    prompt(SessionPrompt::elevationError);
  } else if (type == "relay-hint" || type == "relay-hint2") {
    // The strong reference is given up before waiting, so an open dialog does not keep the session
    // alive. Nothing after the wait touches the session.
    p.reset();
    co_await showRelayHintDialog(sid, type, title, text);
  } else if (text == "Connected, waiting for image...") {
    showConnectedWaitingForImage(sid, type, title, text);
  } else if (title == "Privacy mode") {
    showPrivacyFailedDialog(sid, type, title, text, link, hasRetry);
  } else {
    // The offline check has a side effect, as its first match starts the 30-second window; it is
    // skipped when the event itself asks for a retry.
    const bool retry = hasRetry || shouldAutoRetryOnOffline(type, title, text);
    p.reset();
    co_await showMsgBox(sid, type, title, text, link, retry);
  }
}

// Ends in one of three ways: a note dialog and then a closed tab (note without retry), a box with
// a reconnect button and a timed reconnect (retry), or a plain box. Only the retry path lets the
// delay grow; the other two set it back to one second and clear the offline window.
QCoro::Task<> FfiModel::showMsgBox(QUuid sid, QString type, QString title, QString text, QString link, bool retry) {
  auto p = parent.lock();
  if (!p) co_return;
  const bool note = p->ffi && p->window.allowAskForNote && p->window.showConnEndNote && p->window.allowAskForNote(sid) &&
                    (title == "Connection Error" || type == "restarting");
  std::weak_ptr<SessionParent> weak = parent;
  if (note && !retry) {
    // Only the note, then the tab closes.
    reconnectTimer.cancel();
    reconnectTimeout = 1;
    offlineRetryStart.reset();
    // The task is created while the session is held and awaited after p is dropped. The session
    // may therefore go while the dialog is open, which is why it is locked again before the tab is
    // closed.
    auto asking = p->window.showConnEndNote(parent, type, title, text);
    p.reset();
    co_await std::move(asking);
    if (auto s = weak.lock()) closeTab(*s);
    co_return;
  }
  SessionMsgBox box{sid, type, title, text, link, {}, std::nullopt, {}};
  if (retry) {
    // The box may outlive the session, so its callbacks hold a weak reference and do nothing once
    // the session is gone.
    box.reconnect = [weak] {
      if (auto s = weak.lock()) s->ffiModel.reconnect(false);
    };
    // The box gets the same delay as the timer below; the doubling happens only after both have
    // taken it.
    box.reconnectTimeout = reconnectTimeout;
    if (note)
      box.onSubmit = [weak, type, title, text] {
        auto s = weak.lock();
        if (!s) return;
        // The automatic reconnect is stopped first, or it could fire while the user is still
        // writing the note. The tab closes once the note dialog is done.
        s->ffiModel.reconnectTimer.cancel();
        if (!s->window.showConnEndNote) return;
        auto asking = s->window.showConnEndNote(weak, type, title, text);
        spawn(
            [weak, asking = std::move(asking)]() mutable -> QCoro::Task<> {
              co_await std::move(asking);
              if (auto t = weak.lock()) closeTab(*t);
            },
            s->log, "connection-end note");
      };
  }
  if (p->window.showMsgBox) p->window.showMsgBox(box);
  // An earlier pending reconnect is dropped with or without retry, so at most one is waiting.
  reconnectTimer.cancel();
  if (retry) {
    // The delay is widened to 64 bits before the multiplication, because seconds near the cap
    // times 1000 do not fit an int.
    if (p->timers)
      reconnectTimer = singleShot(*p->timers, static_cast<int64_t>(reconnectTimeout) * 1000, [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->ffiModel.reconnectTimer.release();
        s->ffiModel.reconnect(false);
      });
    // Successive retries wait 1, 2, 4, 8 seconds and so on. From half the cap upward the value is
    // set to the cap instead of doubled, so it cannot overflow.
    reconnectTimeout = reconnectTimeout >= kMaxReconnectTimeout / 2 ? kMaxReconnectTimeout : reconnectTimeout * 2;
  } else {
    reconnectTimeout = 1;
    offlineRetryStart.reset();
  }
}

// Accepts only this exact offline error, and only once pi is set. The first match records the time
// and returns true; later ones return true until the window has passed. The start is not cleared
// here but by showMsgBox when it shows something without retry, after which a new window can
// begin.
bool FfiModel::shouldAutoRetryOnOffline(const QString& type, const QString& title, const QString& text) {
  if (type != "error" || title != "Connection Error" || text != "Remote desktop is offline" || !pi.isSet) return false;
  auto p = parent.lock();
  if (!p || !p->timers) return false;
  const int64_t now = p->timers->nowMs();
  if (!offlineRetryStart) {
    offlineRetryStart = now;
    return true;
  }
  // Whole seconds are compared: 29,999 ms gives 29 and still retries, 30,000 ms gives 30 and does
  // not.
  return (now - *offlineRetryStart) / 1000 < 30;
}

// Shows the ordinary message box three seconds later. Everything is captured by value because the
// caller's frame is gone by then, and the timer's handle is released, so no member can cancel it.
void FfiModel::showPrivacyFailedDialog(QUuid sid, QString type, QString title, QString text, QString link, bool retry) {
  auto p = parent.lock();
  if (!p || !p->timers) return;
  std::weak_ptr<SessionParent> weak = parent;
  singleShot(*p->timers, 3000, [weak, sid, type, title, text, link, retry] {
    auto s = weak.lock();
    if (!s) return;
    detach(s->ffiModel.showMsgBox(sid, type, title, text, link, retry), s->log, "privacy mode box");
  }).release();
}

// The error codes are looked for in the original text, not in its translation. A text without them
// gets the translated tip after a blank line; without a translator both parts stay as they are.
QString FfiModel::relayHintBody(const QString& text, const std::function<QString(const QString&)>& translate) {
  auto t = [&](const QString& s) { return translate ? translate(s) : s; };
  QString body = t(text);
  // A connection reset (10054 on Windows, 104 elsewhere) is not helped by a relay.
  if (!text.contains("10054") && !text.contains("104")) body += "\n\n" + t("relay_hint_tip");
  return body;
}

QCoro::Task<> FfiModel::showRelayHintDialog(QUuid sid, QString type, QString title, QString text) {
  auto p = parent.lock();
  if (!p) co_return;
  const QString body = relayHintBody(text, p->window.translate);
  std::weak_ptr<SessionParent> weak = parent;
  // With notes allowed and pi set, the note dialog replaces the relay choices altogether. A true
  // result means the user cancelled, and then the tab stays open.
  if (p->ffi && p->window.allowAskForNote && p->window.showConnEndNote && p->window.allowAskForNote(sid) && pi.isSet) {
    auto asking = p->window.showConnEndNote(parent, type, title, body);
    p.reset();
    bool cancelled = co_await std::move(asking);
    if (auto s = weak.lock(); s && !cancelled) closeTab(*s);
    co_return;
  }
  if (!p->window.showRelayHint) co_return;
  // Both reconnecting choices run the same reconnect; only relay forces the relay.
  p->window.showRelayHint(sid, type, title, body, [weak](RelayHintChoice choice) {
    auto s = weak.lock();
    if (!s) return;
    switch (choice) {
      case RelayHintChoice::close: closeTab(*s); break;
      case RelayHintChoice::relay: s->ffiModel.reconnect(true); break;
      case RelayHintChoice::retry: s->ffiModel.reconnect(false); break;
    }
  });
}

void FfiModel::showConnectedWaitingForImage(const QUuid& sid, const QString& type, const QString& title,
                                            const QString& text) {
  // Once the first image has arrived there is nothing to wait for, so a late message opens no
  // dialog and starts no timer.
  if (!waitForFirstImage.value()) return;
  auto p = parent.lock();
  if (!p || !p->core) return;
  std::weak_ptr<SessionParent> weak = parent;
  if (p->window.showWaitingForImage)
    p->window.showWaitingForImage(sid, type, title, text, [weak] {
      if (auto s = weak.lock()) closeTab(*s);
    });
  waitForImageDialogShow.set(true);
  if (p->timers)
    waitForImageTimer = singleShot(*p->timers, 1500, [weak, sid] {
      auto s = weak.lock();
      if (!s || !s->core) return;
      FfiModel& m = s->ffiModel;
      m.waitForImageTimer.release();
      // Wakes a peer that waits at its sign-in screen; not after a switch of the render path.
      if (m.waitForFirstImage.value() && !m.renderPathSwitched)
        detachAwait(s->core->ffiBind().sessionInputOsPassword(sid, ""), s->log, "session_input_os_password");
    });
  detachAwait(p->core->ffiBind().sessionOnWaitingForImageDialogShow(sid), p->log,
              "session_on_waiting_for_image_dialog_show");
}

// Shows a toast for 2000 ms unless the event gives its own duration. Accepted are integers from 0
// to 3,600,000 (one hour); an unsigned number too large for 64 signed bits turns negative in the
// conversion and is refused as well.
void FfiModel::handleToast(const Json& evt) {
  auto p = parent.lock();
  if (!p) return;
  int duration = 2000;
  if (auto it = evt.find("dur_msec"); it != evt.end()) {
    // A duration that is not an integer (or not a sensible one) is not shown.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 3'600'000) {
      printTo(p->log, "toast: \"dur_msec\" is not an integer of milliseconds, not shown");
      return;
    }
    duration = static_cast<int>(it->get<int64_t>());
  }
  // A missing type becomes "info", and one that is not a string becomes empty; both end as an info
  // toast, since only a type containing "error" is shown as an error.
  const QString type = evt.contains("type") ? qtext(evt, "type") : QStringLiteral("info");
  const QString text = qtext(evt, "text");
  if (!p->window.showSessionToast) return;
  // An empty text selects the loading toast, whatever the type says.
  if (text.isEmpty()) p->window.showSessionToast(SessionToastKind::loading, QString(), duration);
  else
    p->window.showSessionToast(type.contains("error") ? SessionToastKind::error : SessionToastKind::info, translated(*p, text),
                               duration);
}

void FfiModel::cancelMsgBox(const Json& evt, const QUuid& sid) {
  auto p = parent.lock();
  if (!p || !p->window.dismissDialog) return;
  // The key is the session id without braces, a hyphen and the event's tag; the window must have
  // registered the dialog under exactly this form for it to be dismissed.
  p->window.dismissDialog(sid.toString(QUuid::WithoutBraces) + "-" + qtext(evt, "tag"));
}

// The session list is handed on as the text it arrived in; it is not parsed here.
void FfiModel::handleMultipleWindowsSession(const Json& evt, const QUuid& sid) {
  auto p = parent.lock();
  if (!p || !p->window.showWindowsSessions) return;
  p->window.showWindowsSessions(sid, translated(*p, "Multiple Windows sessions found"),
                                translated(*p, "Please select the session you want to connect to"),
                                qtext(evt, "windows_sessions"));
}

// Tries three readings in order: a link with the application's prefix, the word "close", and
// anything else, which only raises the window. A link that the handler declines falls through to
// the last.
void FfiModel::onUrlSchemeReceived(const Json& evt) {
  auto p = parent.lock();
  if (!p || !p->core) return;
  const QString url = qtext(evt, "url").trimmed();
  const QString prefix = QString::fromStdString(p->core->ffiBind().mainUriPrefixSync());
  if (!prefix.isEmpty() && url.startsWith(prefix) && p->window.handleUriLink && p->window.handleUriLink(url)) return;
  if (url == "close") {
    printTo(p->log, "closing all instances");
    if (!p->timers) return;
    std::weak_ptr<SessionParent> weak = parent;
    // Right after the current work: all sub-windows first, then this one.
    singleShot(*p->timers, 0, [weak] {
      auto s = weak.lock();
      if (!s) return;
      // The two callbacks are copied out of the window, so the coroutine does not need the session
      // while the sub-windows close.
      spawn(
          [closeAll = s->window.closeAllSubWindows, closeWindow = s->window.closeWindow]() -> QCoro::Task<> {
            if (closeAll) {
              auto closing = closeAll();
              co_await std::move(closing);
            }
            if (closeWindow) closeWindow();
          },
          s->log, "closing all instances");
    }).release();
    return;
  }
  if (p->window.windowOnTop) p->window.windowOnTop();
}

// Asks the audit server for the connection's GUID up to six times and stores it in the core. A
// null body, an empty text or an exception leads to the next attempt; a status other than 200, a
// changed connection or a vanished session ends the query. The strong reference is dropped before
// each wait and taken again afterwards.
QCoro::Task<> FfiModel::queryAuditGuid(std::string peerId) {
  std::weak_ptr<SessionParent> weak = parent;
  auto p = weak.lock();
  if (!p || !p->core || !p->timers) co_return;
  DebugLog* log = p->log;
  try {
    auto& bind = p->core->ffiBind();
    const QUuid sid = sessionId;
    if (bind.isDisableAccount()) co_return;
    if (bind.sessionGetAuditServerSync(sid, "conn/active").empty()) co_return;
    if (bind.mainGetLocalOption("allow-ask-for-note") != "Y") co_return;
    // A GUID already in the core ends the query without any request.
    if (!bind.sessionGetAuditGuid(sid).empty()) {
      printTo(log, "Get cached audit GUID");
      co_return;
    }
    const std::string address = bind.sessionGetAuditServerSync(sid, "conn/active");
    if (address.empty()) co_return;
    // Remembered so that each attempt can check that it still concerns the same connection; the
    // address is built once with this id.
    const std::string connSessionId = bind.sessionGetConnSessionId(sid);
    const int32_t connType = p->ffi ? auditConnType(p->connType) : 0;
    std::optional<QUrl> url = auditQueryUrl(address, peerId, connSessionId, connType);
    if (!url) {
      printTo(log, "Error in _queryAuditGuid: the audit address is not an http(s) URL");
      co_return;
    }
    // The wait before attempt n is entry n - 2: attempt 2 waits 1000 ms and attempt 6 waits 3000
    // ms, nine seconds in all besides the requests.
    constexpr std::array<int64_t, 5> kWaitsMs{1000, 1000, 2000, 2000, 3000};
    for (int attempt = 1; attempt <= 6; ++attempt) {
      if (attempt > 1) {
        // Both pointers are copied out because p is empty during the wait.
        TimerService* timers = p->timers;
        QObject* owner = p->httpOwner;
        if (!timers) co_return;
        p.reset();  // the session is not kept alive by its query
        http::OwnerBoundSleep wait{*timers, owner, kWaitsMs[static_cast<std::size_t>(attempt - 2)]};
        co_await wait;
        p = weak.lock();
        if (!p || !p->core || !p->timers) co_return;
        log = p->log;
      }
      auto& b = p->core->ffiBind();
      // After a reconnect the address still names the old connection, and its GUID would be stored
      // for the new one.
      if (b.sessionGetConnSessionId(sid) != connSessionId) {
        printTo(log, "connSessionId changed, stopping audit GUID query");
        co_return;
      }
      printTo(log, "Querying audit GUID, attempt " + std::to_string(attempt) + "/6");
      try {
        http::HttpHeaders headers = http::getHttpHeaders(b);
        headers.insert("Content-Type", "application/json");
        if (!p->log || !p->httpTimers) co_return;
        http::HttpEnv env{b, *p->httpTimers, *p->log, p->httpOwner};
        // The request is created while the session is held; env and headers stay in this block's
        // scope until the answer is in.
        auto request = http::get(env, *url, headers);
        p.reset();
        http::HttpResponse r = co_await std::move(request);
        p = weak.lock();
        if (!p || !p->core) co_return;
        log = p->log;
        if (r.statusCode != 200) {
          printTo(log, "Failed to query audit GUID. Status: " + std::to_string(r.statusCode) +
                           ", Body: " + loggable(r.body));
          co_return;
        }
        // A malformed or empty body makes the parser throw, which counts as a failed attempt and
        // not as the end of the query.
        nlohmann::json body = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size());
        if (body.is_string()) {
          // A reference into body, which lives until the end of this block and so stays valid
          // while the GUID is being stored.
          const std::string& guid = body.get_ref<const std::string&>();
          if (guid.size() > kMaxAuditGuid)
            throw std::runtime_error("the GUID is " + std::to_string(guid.size()) + " bytes long");
          if (!guid.empty()) {
            auto storing = p->core->ffiBind().sessionSetAuditGuid(sid, guid);
            p.reset();
            co_await std::move(storing);
            if (auto q = weak.lock()) printTo(q->log, "Successfully retrieved audit GUID");
            co_return;
          }
        } else if (!body.is_null()) {
          throw std::runtime_error("the body is not a text");
        }
      } catch (const Cancelled&) {
        // Passed to the outer handler, so that cancellation ends the query quietly instead of
        // counting as a failed attempt.
        throw;
      } catch (const std::exception& e) {
        // The exception may have come while p was dropped for the request, and the next round
        // reads p at once, so it must be locked again here.
        p = weak.lock();
        if (!p) co_return;
        log = p->log;
        // A parser's message can quote parts of the server's body, so it is cut and masked like
        // the body itself.
        std::string what = loggable(QByteArray(e.what()));
        printTo(log, "Error querying audit GUID (attempt " + std::to_string(attempt) + "): " + what);
      }
    }
    printTo(log, "Failed to retrieve audit GUID after 6 attempts");
  } catch (const Cancelled&) {
    // The session or its window went during a request.
  } catch (const std::exception& e) {
    if (auto q = weak.lock()) printTo(q->log, std::string("Error in _queryAuditGuid: ") + e.what());
  }
}

}  // namespace korvane
