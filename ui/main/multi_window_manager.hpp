// The main window's register of session windows: opens a session as a tab of an existing
// window, in a reused hidden window or in a new one; keeps which windows are shown; closes
// them all and ends the application when the last shown window goes; carries method calls
// between windows. Every instance has one (`korvaneWinManager`); only the main window's
// fills its lists, a session window uses its own to call the main window.
#pragma once

#include <QRectF>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/timer_service.hpp"
#include "consts/consts.hpp"
#include "main/window_hub.hpp"

namespace korvane {

class InstanceContext;

// The member of a terminal window's argument that makes its terminal run as administrator.
inline constexpr const char* kTerminalAdminKey = "isTerminalAdmin";

// The named values of a new-session request; each is sent only when given, except
// "password" and "forceRelay", which are always present (null when not given).
struct SessionRequest {
  std::optional<QString> password;
  std::optional<bool> forceRelay;
  std::optional<QString> switchUuid;
  std::optional<bool> isRDP;
  std::optional<bool> isSharedPassword;
  std::optional<QString> connToken;
  // A terminal run as administrator; the flag goes to that terminal's window only.
  std::optional<bool> isTerminalAdmin;
};

// Replaces the values of "password", "connToken" and "switch_uuid" (at any depth, also
// inside JSON texts, and as query values of links) so that arguments can be logged.
Json redactSecrets(const Json& value);
QString redactArgument(const QString& text);

class KorvaneMultiWindowManager {
 public:
  using Listener = std::function<QCoro::Task<>()>;
  explicit KorvaneMultiWindowManager(InstanceContext& ctx);

  // Window positions (kept by the window-position memory); nothing while unset.
  std::function<QCoro::Task<>(WindowType type, int windowId, QString peerId)> restoreWindowPosition;
  std::function<QCoro::Task<>(WindowType type, int windowId)> saveWindowPosition;

  // The answer of the called window; null when the kind has no window.
  QCoro::Task<Json> call(WindowType type, QString methodName, Json args);

  QCoro::Task<Json> newSession(WindowType type, QString methodName, QString remoteId,
                               SessionRequest request);
  QCoro::Task<> newSessionImpl(bool openInTabs, WindowType type, QString methodName,
                               QString remoteId, QString msg, std::optional<QRectF> screenRect);
  QCoro::Task<int> newSessionWindow(WindowType type, QString remoteId, QString msg,
                                    bool withScreenRect);

  QCoro::Task<Json> newRemoteDesktop(QString remoteId, SessionRequest request);
  QCoro::Task<Json> newFileTransfer(QString remoteId, SessionRequest request);
  QCoro::Task<Json> newViewCamera(QString remoteId, SessionRequest request);
  QCoro::Task<Json> newPortForward(QString remoteId, bool isRDP, SessionRequest request);
  QCoro::Task<Json> newTerminal(QString remoteId, SessionRequest request);
  // The next terminal request runs as administrator (setEnvTerminalAdmin); taken by it.
  void markNextTerminalAdmin() { nextTerminalAdmin_ = true; }
  bool nextTerminalIsAdmin() const { return nextTerminalAdmin_; }

  QCoro::Task<> registerActiveWindow(int windowId);
  QCoro::Task<> unregisterActiveWindow(int windowId);
  // Ends the App after the main window's failed start, once its error page is closed.
  QCoro::Task<> endAfterFailedStart();
  void registerActiveWindowListener(Listener listener);
  // Installs this window's handler of calls from other windows.
  void setMethodHandler(WindowHub::MethodHandler handler);

  QCoro::Task<> closeAllSubWindows();
  QCoro::Task<> closeWindows(WindowType type);
  void clearWindowType(WindowType type);

  QCoro::Task<> moveTabToNewWindow(int windowId, QString peerId, QString sessionId, WindowType type);
  QCoro::Task<> openMonitorSession(int windowId, QString peerId, int display, int displayCount,
                                   std::optional<QRectF> screenRect, int windowTypeIndex);
  QCoro::Task<std::vector<Json>> getOtherRemoteWindowCoords(int windowId);
  // In a remote-desktop window: the other remote windows' coordinate records (JSON
  // objects), asked of the main window.
  QCoro::Task<std::vector<Json>> getOtherRemoteWindowCoordsFromMain();

  // The main window's listener: closes everything and ends the application once no
  // window is shown.
  QCoro::Task<> onActiveWindowChanged();

  // A session window `id` was hidden by its close: the main window hears of it; a session
  // window started without one ends the application, since nobody else would.
  QCoro::Task<> sessionWindowHidden(int id);

  const std::vector<int>& activeWindows() const { return active_; }
  const std::vector<int>& inactiveWindows() const { return inactive_; }
  std::vector<int> findWindowsByType(WindowType type) const;
  bool terminating() const { return terminateTimer_.isActive(); }

 private:
  std::vector<int>* listOf(WindowType type);
  QCoro::Task<Json> invoke(int target, QString method, Json args);
  Json buildPayload(WindowType type, const QString& remoteId, const SessionRequest& r) const;

  InstanceContext& ctx_;
  std::vector<int> active_;
  std::vector<int> inactive_;
  std::vector<Listener> listeners_;
  std::map<WindowType, std::vector<int>> lists_;
  Timer terminateTimer_;
  bool nextTerminalAdmin_ = false;
};

KorvaneMultiWindowManager& korvaneWinManager(InstanceContext& ctx);

}  // namespace korvane
