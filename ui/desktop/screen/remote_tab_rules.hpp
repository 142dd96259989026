// The remote-desktop window's decisions that need no window: the method-call log line,
// the tab list texts, the session id check, the tab's connection icon and fingerprint
// tooltip, the tab menu's entries and the window close button's answer.
#pragma once

#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>

#include <optional>
#include <vector>

namespace korvane {

class DebugLog;
class TimerService;

// "[Remote Page] call <method> with args <args> from window <id>", secrets redacted.
QString remoteMethodLogLine(const QString& method, const nlohmann::ordered_json& args, int fromWindow);

struct RemoteTabEntry {
  QString peerId;
  QUuid sessionId;
};
// "get_remote_list": the peer ids in tab order joined by ",".
QString remoteListText(const std::vector<RemoteTabEntry>& tabs);
// "get_session_id_list": "peer,uuid" per tab joined by ";".
QString sessionIdListText(const std::vector<RemoteTabEntry>& tabs);

// A "session_id" argument: absent when not given; a text that is no UUID is refused with
// a log line and makes the caller drop the request.
struct SessionIdArg {
  bool ok = true;
  std::optional<QUuid> id;
};
SessionIdArg parseSessionIdArg(const nlohmann::ordered_json& args, DebugLog& log);

// "assets/secure.svg", "assets/insecure_relay.svg" and the like.
QString connectionIconAsset(const QString& secure, const QString& direct);
// A fingerprint over 40 characters is broken after the 39th, dropping the 40th (a separator).
QString fingerprintTooltipText(const QString& fingerprint);

struct RemoteTabMenuFacts {
  bool toolbarHidden = false;
  int tabCount = 1;
  // Permissions as the peer sent them; absent counts as granted.
  std::optional<bool> restartPermission;
  std::optional<bool> keyboardPermission;
  QString platform;
  bool viewOnly = false;
  bool sasEnabled = false;
};
enum class RemoteTabMenuEntry { toggleToolbar, moveTab, restart, insertLock, insertCtrlAltDel, divider, copyFingerprint, close };
std::vector<RemoteTabMenuEntry> remoteTabMenuEntries(const RemoteTabMenuFacts& f);
// The entry's English text before translation.
QString remoteTabMenuText(RemoteTabMenuEntry e, bool toolbarHidden);
// What the main window gets for "move_tab_to_new_window".
QString moveTabArgument(int windowId, const QString& peerId, const QUuid& sessionId);

// After the last tab went: asks the window to close every 100 ms, up to 20 times, and
// stops as soon as a tab came back or the window is hidden.
struct CloseLoopHooks {
  std::function<bool()> hasTab;
  std::function<bool()> isHidden;
  std::function<void()> closeWindow;
};
inline constexpr int kCloseWindowRounds = 20;
inline constexpr int64_t kCloseWindowRetryMs = 100;
QCoro::Task<> loopCloseWindow(TimerService& timers, CloseLoopHooks hooks);

}  // namespace korvane
