/*
 * Holds the remote tab logic that needs no widgets: text built from tab lists and method calls,
 * session id parsing, tab menu contents and the window-closing loop. The functions keep no state
 * between calls; they work from their arguments, and effects go through the log, timers or hooks
 * passed in.
 */
#include "desktop/screen/remote_tab_rules.hpp"

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "main/multi_window_manager.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

QString remoteMethodLogLine(const QString& method, const Json& args, int fromWindow) {
  const Json red = redactSecrets(args);
  // A bare string is logged as it is, because dump() would add quotes and escapes.
  const std::string text = red.is_string() ? red.get<std::string>() : red.dump();
  return "[Remote Page] call " + method + " with args " + QString::fromStdString(text) + " from window " +
         QString::number(fromWindow);
}

QString remoteListText(const std::vector<RemoteTabEntry>& tabs) {
  QStringList parts;
  for (const auto& t : tabs) parts << t.peerId;
  return parts.join(",");
}

QString sessionIdListText(const std::vector<RemoteTabEntry>& tabs) {
  QStringList parts;
  // Commas join the fields and semicolons the tabs, so tabs a and b give "a,<uuid>;b,<uuid>"; no
  // tabs give an empty string.
  for (const auto& t : tabs) parts << t.peerId + "," + t.sessionId.toString(QUuid::WithoutBraces);
  return parts.join(";");
}

// A missing or null session_id returns the default result without logging, while a wrong type or
// malformed text is logged and clears ok, so callers can tell the two apart.
SessionIdArg parseSessionIdArg(const Json& args, DebugLog& log) {
  SessionIdArg out;
  if (!args.is_object() || !args.contains("session_id") || args["session_id"].is_null()) return out;
  const Json& v = args["session_id"];
  if (!v.is_string()) {
    log.print("[Remote Page] session_id is not a text: " + QString::fromStdString(v.dump()));
    out.ok = false;
    return out;
  }
  const QString text = QString::fromStdString(v.get<std::string>());
  // Only the plain 36-character form; braces or other shapes are not a session id.
  const QUuid id = QUuid::fromString(text);
  // QUuid also parses the braced form, which has 38 characters, so the length is checked too; the
  // all-zero UUID fails as null.
  if (text.size() != 36 || id.isNull()) {
    log.print("[Remote Page] session_id is not a UUID: " + text);
    out.ok = false;
    return out;
  }
  out.id = id;
  return out;
}

QString connectionIconAsset(const QString& secure, const QString& direct) {
  return "assets/" + secure + direct + ".svg";
}

QString fingerprintTooltipText(const QString& fingerprint) {
  if (fingerprint.size() <= 40) return fingerprint;
  // The newline replaces the character at index 39. With 64 digits in space-separated groups of
  // four (79 characters), that is the space after the eighth group, leaving 39 characters on each
  // line.
  return fingerprint.left(39) + "\n" + fingerprint.mid(40);
}

std::vector<RemoteTabMenuEntry> remoteTabMenuEntries(const RemoteTabMenuFacts& f) {
  using E = RemoteTabMenuEntry;
  std::vector<E> out{E::toggleToolbar};
  if (f.tabCount >= 2) out.push_back(E::moveTab);
  // A permission that is not set counts as granted. A lone Windows tab with both unset, not
  // view-only and without sasEnabled gets the toolbar, restart and lock entries, then the divider,
  // fingerprint and close.
  if (f.restartPermission.value_or(true) &&
      (f.platform == "Linux" || f.platform == "Windows" || f.platform == "Mac OS"))
    out.push_back(E::restart);
  if (f.keyboardPermission.value_or(true) && !f.viewOnly) {
    out.push_back(E::insertLock);
    if (f.platform == "Linux" || f.sasEnabled) out.push_back(E::insertCtrlAltDel);
  }
  out.push_back(E::divider);
  out.push_back(E::copyFingerprint);
  out.push_back(E::close);
  return out;
}

QString remoteTabMenuText(RemoteTabMenuEntry e, bool toolbarHidden) {
  switch (e) {
    case RemoteTabMenuEntry::toggleToolbar: return toolbarHidden ? "Show Toolbar" : "Hide Toolbar";
    case RemoteTabMenuEntry::moveTab: return "Move tab to new window";
    case RemoteTabMenuEntry::restart: return "Restart remote device";
    case RemoteTabMenuEntry::insertLock: return "Insert Lock";
    case RemoteTabMenuEntry::insertCtrlAltDel: return "Insert Ctrl + Alt + Del";
    case RemoteTabMenuEntry::divider: return QString();
    case RemoteTabMenuEntry::copyFingerprint: return "Copy Fingerprint";
    case RemoteTabMenuEntry::close: return "Close";
  }
  return QString();
}

QString moveTabArgument(int windowId, const QString& peerId, const QUuid& sessionId) {
  return QString::number(windowId) + "," + peerId + "," + sessionId.toString(QUuid::WithoutBraces) +
         ",RemoteDesktop";
}

// The hooks are taken by value so they live in the coroutine frame across waits; the timers are
// only referenced and must outlive the loop.
QCoro::Task<> loopCloseWindow(TimerService& timers, CloseLoopHooks hooks) {
  for (int round = 0; round < kCloseWindowRounds; ++round) {
    // Checked before every attempt, so a tab added or a window hidden during the wait stops
    // further closing.
    if (hooks.hasTab() || hooks.isHidden()) co_return;
    hooks.closeWindow();
    try {
      auto wait = sleepFor(timers, kCloseWindowRetryMs);
      co_await wait;
    } catch (const Cancelled&) {
      co_return;
    }
  }
}

}  // namespace korvane
