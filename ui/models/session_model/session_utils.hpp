// The small facts of a session that its geometry models share: the peer's machine record
// and displays, the rectangle of the displays in view, permissions, reconnecting, and the
// checked real-to-integer conversion every geometry step goes through.
#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/conn_type.hpp"
#include "models/session_model/peer_info.hpp"

class QObject;

namespace korvane {

class PlatformFFI;
class CanvasModel;
class CursorModel;
class RecordingModel;
class QualityMonitorModel;

// Truncates towards zero; none for a value that is not finite or does not fit 32 bits.
std::optional<int32_t> truncToInt(double v);
// Rounds half away from zero; none for a value that is not finite or does not fit 64 bits.
std::optional<int64_t> roundToInt64(double v);
// Dotted versions compared part by part as numbers (a missing part counts as 0): negative,
// zero or positive.
int compareVersions(const std::string& a, const std::string& b);
// A real as the log writes it: shortest form, with ".0" on integral values.
std::string realText(double v);

// What a reconnect does to the session's dialogs.
class SessionDialogs {
 public:
  virtual ~SessionDialogs() = default;
  virtual void dismissAll() = 0;
  // A loading box with the given (translated) text whose cancel closes the connection.
  virtual void showLoading(const QString& text) = 0;
};

class DebugLog;
class FFI;
class InputModel;
class OverlayDialogManager;
class TextureModel;
struct SessionParent;

// The shared dialogs a message box of the core opens, by its type.
enum class SessionPrompt {
  wrongPassword,          // "re-input-password"
  twoFactor,              // "input-2fa"
  password,               // "input-password"
  userLogin,              // "terminal-admin-login"
  userLoginAndPassword,   // "terminal-admin-login-password"
  waitAccept,             // "wait-remote-accept-nook"
  onBlock,                // "on-uac", "on-foreground-elevated"
  waitUac,                // "wait-uac"
  elevationError,         // "elevation-error"
};

// The standard message box of a session, with automatic reconnection when `reconnect` is
// given: a "Connection Error" box then counts down `reconnectTimeout` seconds on its
// "Reconnect" button.
struct SessionMsgBox {
  QUuid sessionId;
  QString type, title, text, link;
  std::function<void()> reconnect;
  std::optional<int> reconnectTimeout;
  std::function<void()> onSubmit;
};

enum class RelayHintChoice { close, relay, retry };
enum class SessionToastKind { loading, error, info };

// What a session's handlers reach of the window that shows it. Every hook may be unset
// (a window without that part, or a test): the step is then skipped. Per-peer states
// tolerate their absence.
struct SessionWindow {
  enum class Kind { other, main, remoteDesktop, fileTransfer, viewCamera, portForward, terminal, cm };
  Kind kind = Kind::other;
  // The per-peer shared states of the window.
  std::function<void(const std::string& peerId, int display)> setCurrentDisplay;
  std::function<void(const std::string& peerId, bool on)> setKeyboardEnabled;
  std::function<void(const std::string& peerId, const std::string& implKey)> setPrivacyMode;
  std::function<void(const std::string& peerId, bool on)> setBlockInput;
  std::function<void(const std::string& peerId, bool on)> setShowRemoteCursor;
  std::function<void(const std::string& peerId, const std::string& fingerprint)> setFingerprint;
  std::function<void(const std::string& peerId, bool secure, bool direct, const std::string& streamType)>
      setConnectionType;
  // The session's dialog manager (the stack of the page that shows the session; null
  // without one) and the window's boxes and toasts.
  OverlayDialogManager* dialogManager = nullptr;
  std::function<void()> dismissAllDialogs;
  std::function<void(const QString& tag)> dismissDialog;
  std::function<void(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                     const QString& link)>
      msgBox;
  std::function<void(const QString& text)> showToast;
  // The message boxes of the core's "msgbox" events (texts untranslated; the dialogs
  // translate them), all in the session's dialog manager.
  std::function<void(SessionPrompt prompt, const QUuid& sessionId, const QString& type, const QString& title,
                     const QString& text)>
      showPrompt;
  std::function<void(const SessionMsgBox& box)> showMsgBox;
  // Under the tag "<session id>-<type>"; `body` is translated. Closing the dialog counts
  // as `close`.
  std::function<void(const QUuid& sessionId, const QString& type, const QString& title, const QString& body,
                     std::function<void(RelayHintChoice)> chosen)>
      showRelayHint;
  // Under the tag "<session id>-waiting-for-image"; Cancel and closing run onCancel.
  std::function<void(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                     std::function<void()> onCancel)>
      showWaitingForImage;
  // "Connecting..." (translated) over the session; its cancel closes the connection.
  std::function<void(const QString& text)> showLoading;
  // The connection-end note: whether it applies (the audit-note rule, not on closing),
  // and the dialog itself, true when the user cancelled it.
  std::function<bool(const QUuid& sessionId)> allowAskForNote;
  std::function<QCoro::Task<bool>(std::weak_ptr<SessionParent> session, QString type, QString title, QString text)>
      showConnEndNote;
  // A toast for `durationMs` that a click closes (the text already translated).
  std::function<void(SessionToastKind kind, const QString& text, int durationMs)> showSessionToast;
  // The chooser among the peer's Windows sessions (a JSON list of {"sid", "name"}).
  std::function<void(const QUuid& sessionId, const QString& title, const QString& text, const QString& sessions)>
      showWindowsSessions;
  // Deep links and the window itself.
  std::function<bool(const QString& url)> handleUriLink;
  std::function<QCoro::Task<>()> closeAllSubWindows;
  std::function<void()> closeWindow;
  std::function<void()> windowOnTop;
  std::function<QString(const QString&)> translate;
  // Puts the text on the local clipboard; unset: the application's clipboard.
  std::function<void(const QString& text)> setClipboardText;
  // Closes the tab of the peer in this window.
  std::function<void(const std::string& peerId)> closeConnection;
  // Calls a method of another window; none when it does not answer.
  std::function<QCoro::Task<std::optional<std::string>>(int windowId, QString method, std::string argument)>
      invokeWindow;
  // The main window's personal address book (only the main window sets it).
  std::function<QCoro::Task<bool>(QString id, QString hash)> changePersonalHashPassword;
  // The window's UI state.
  std::function<void(const std::string& peerId)> resetLastResolutionGroupValues;
  std::function<bool()> isInputSourceVantile;
  std::function<void()> refreshInputSource;
  // Local screens, for spreading the remote displays over them.
  std::function<QCoro::Task<std::vector<RemoteRect>>()> getScreenRectList;
  std::function<QCoro::Task<>(std::optional<RemoteRect> screen)> tryMoveToScreenAndSetFullscreen;
  std::function<void(int display, const std::string& peerId, const PeerInfo& pi, RemoteRect screen)>
      openMonitorInNewTabOrWindow;
  // The screenshot dialog under `tag` (message-box content of type, title and text, the
  // texts untranslated) with its three buttons: "Save as...", "Copy to clipboard", "Cancel".
  struct ScreenshotActions {
    std::function<void()> saveAs, copy, cancel;
  };
  std::function<void(const QUuid& sessionId, const QString& tag, const QString& type, const QString& title,
                     const QString& text, ScreenshotActions actions)>
      showScreenshotDialog;
  // The platform's save-file dialog: the chosen path, none when the user cancels.
  std::function<QCoro::Task<std::optional<QString>>(QString title, QString proposedName, QStringList extensions)>
      saveFileDialog;
};

// Whether an elevation request can be offered and whether the peer's elevated service runs.
class ElevationModel : public Notifier {
 public:
  bool canElevate = false;
  bool running = false;
  void onPeerInfo(const PeerInfo& pi);
};

// Owned by the FfiModel; no desktop window reads or changes it.
class VirtualMouseMode : public Notifier {
 public:
  bool showVirtualMouse = false;
  bool showVirtualJoystick = false;
  double virtualMouseScale = 1.0;
};

class FfiModel : public Notifier {
 public:
  using Json = nlohmann::ordered_json;
  FfiModel() { clear(); }

  CachedPeerData cachedPeerData;
  PeerInfo pi;
  // The display the user last chose in this window (-1: all).
  std::optional<int> selectedMonitor;
  // The display to switch back to after a reconnect, and its fallback timer.
  std::optional<int> pendingMonitorRestore;
  Timer pendingMonitorRestoreTimer;
  std::optional<RemoteRect> lastDisplaysRect;
  // The same map as the cached data's, so a window taking the session over gets the grants.
  std::map<std::string, bool>& permissions = cachedPeerData.permissions;
  std::optional<bool> secure, direct;
  bool touchMode = false;
  VirtualMouseMode virtualMouseMode;
  Timer reconnectTimer;
  Timer restartReconnectTimer;
  int reconnectTimeout = 1;
  std::optional<int64_t> offlineRetryStart;
  bool viewOnly = false;
  bool showMyCursor = false;
  std::weak_ptr<SessionParent> parent;
  QUuid sessionId;
  Rx<bool> waitForImageDialogShow{true};
  Timer waitForImageTimer;
  Rx<bool> waitForFirstImage{true};
  bool renderPathSwitched = false;
  Timer screenshotTimer;

  // Turns relative mouse mode off in the session's input model; empty once it is gone.
  std::function<void()> relativeMouseModeOff;
  // The relay hint's body as shown (translated, with the tip unless the text names a reset).
  static QString relayHintBody(const QString& text, const std::function<QString(const QString&)>& tr);
  // Translates a text for display; unset: the text itself.
  std::function<QString(const QString&)> translate;

  // Binds the model to its aggregate and takes the session id from it.
  void attach(std::weak_ptr<SessionParent> p, const QUuid& id);
  void clear();

  bool keyboard() const;
  bool isPeerAndroid() const { return pi.platform == "Android"; }
  bool isPeerLinux() const { return pi.platform == "Linux"; }
  bool isPeerWindows() const { return pi.platform == "Windows"; }
  void clearPermissions() { permissions.clear(); }
  void cancelPendingMonitorRestore();

  std::optional<RemoteRect> displaysRect() const;
  // The union of the displays; Linux peers always apply each display's scale.
  std::optional<RemoteRect> getDisplaysRect(std::span<const Display> displays, bool useDisplayScale) const;
  std::optional<RemoteRect> globalDisplaysRect() const { return getDisplaysRect(pi.displays, true); }
  bool isOriginalResolution() const;
  bool isOriginalResolutionSet() const;
  bool isVirtualDisplayResolution() const;

  // Relative mouse off, restore cancelled, the core reconnects (not awaited), permissions
  // cleared, dialogs dismissed, "Connecting..." shown.
  void reconnect(PlatformFFI& core, SessionDialogs& dialogs, const QUuid& sid, bool forceRelay);

  // Peer information and displays.
  QCoro::Task<> handlePeerInfo(Json evt, std::string peerId, bool fromCache);
  QCoro::Task<> handleSyncPeerInfo(Json evt, QUuid sessionId, std::string peerId);
  void handlePlatformAdditions(const Json& evt);
  QCoro::Task<> handleSwitchDisplay(Json evt, QUuid sessionId, std::string peerId);
  QCoro::Task<> handleFollowCurrentDisplay(Json evt, QUuid sessionId, std::string peerId);
  // A "resolutions" value (a JSON text); a failure keeps the old list.
  void handleResolutions(const Json& value);
  QCoro::Task<> updateCurDisplay(QUuid sessionId, bool updateCursorPos = false);
  void updateSessionWidthHeight(const QUuid& sessionId);
  QCoro::Task<> switchToNewDisplay(int display, QUuid sessionId, std::string peerId, bool updateCursorPos = false);
  QCoro::Task<> tryUseAllMyDisplaysForTheRemoteSession(std::string peerId);
  QCoro::Task<> checkDesktopKeyboardMode();
  QCoro::Task<> handleCachedPeerData(CachedPeerData data, std::string peerId);
  void setPermissions(const std::map<std::string, bool>& grants);
  // The connection as "connection_ready" reports it.
  void setConnectionType(const std::string& peerId, bool secure, bool direct, const std::string& streamType);

  // Connection notices.
  // Routes a "msgbox" event to its dialog, and runs the automatic reconnection.
  QCoro::Task<> handleMsgBox(Json evt, QUuid sessionId);
  QCoro::Task<> showMsgBox(QUuid sessionId, QString type, QString title, QString text, QString link, bool retry);
  // "Remote desktop is offline" after a connection: retried for 30 s from the first box.
  bool shouldAutoRetryOnOffline(const QString& type, const QString& title, const QString& text);
  void showPrivacyFailedDialog(QUuid sessionId, QString type, QString title, QString text, QString link, bool retry);
  QCoro::Task<> showRelayHintDialog(QUuid sessionId, QString type, QString title, QString text);
  void showConnectedWaitingForImage(const QUuid& sessionId, const QString& type, const QString& title,
                                    const QString& text);
  void handleToast(const Json& evt);
  void cancelMsgBox(const Json& evt, const QUuid& sessionId);
  void handleMultipleWindowsSession(const Json& evt, const QUuid& sessionId);
  void onUrlSchemeReceived(const Json& evt);
  // The reconnect of the boxes and timers, through the session's window.
  void reconnect(bool forceRelay);
  // Cancels the 5-second reconnect of a restarting peer.
  void resetRestartReconnectState();
  // "use_texture_render": the core switched the render path; the waiting notice is raised
  // again and the next frame or texture runs the whole first-frame hook.
  void handleUseTextureRender(const Json& evt, const QUuid& sessionId);
  // Fetches the audit server's identifier of this connection and hands it to the core;
  // outcomes are only logged. Started without waiting by the peer information.
  QCoro::Task<> queryAuditGuid(std::string peerId);

  // Permissions and session switches.
  void updatePermission(const Json& evt, const std::string& peerId);
  QCoro::Task<> updatePrivacyMode(QUuid sessionId, std::string peerId);
  void updateBlockInputState(const Json& evt, const std::string& peerId);
  void setViewOnly(const std::string& peerId, bool value);
  void setShowMyCursor(bool value);
  QCoro::Task<> handleSyncPeerOption(Json evt, std::string peerId);
  void handlePortableServiceRunning(const Json& evt);
  // The session event "screenshot": the core's error, or the dialog of what to do with the
  // screenshot it holds.
  void handleScreenshot(const Json& evt, const QUuid& sessionId);

 private:
  void setSharedCurrentDisplay(const std::string& peerId, int display);
  void armMonitorRestore();
};

// What the session's models reach of their aggregate. Held weakly: a model whose session
// has gone answers its fallbacks.
struct SessionParent {
  // The aggregate while it lives.
  FFI* ffi = nullptr;
  // The peer's id while the session runs.
  std::string peerId;
  QUuid sessionId;
  PlatformFFI* core = nullptr;
  DebugLog* log = nullptr;
  TimerService* timers = nullptr;
  ConnType connType = ConnType::defaultConn;
  bool closed = false;
  SessionWindow window;
  FfiModel ffiModel;
  ElevationModel elevationModel;
  CanvasModel* canvasModel = nullptr;
  CursorModel* cursorModel = nullptr;
  RecordingModel* recordingModel = nullptr;
  QualityMonitorModel* qualityMonitorModel = nullptr;
  InputModel* inputModel = nullptr;
  // The input model's pointer refresh and move (both do nothing without an input model).
  std::function<void()> refreshMousePos;
  std::function<QCoro::Task<>(double x, double y)> moveMouse;
  // The aggregate's pending monitor restore (nothing once it is gone).
  std::function<void()> applyPendingMonitorRestore;
  // An incoming print job of the session's window.
  std::function<void(const nlohmann::ordered_json& event, const QUuid& sessionId)> printerRequest;
  // Live as long as the aggregate: the session's HTTP requests end with it, and their
  // clock goes with it (a request's time limit never outlives the request's frame).
  QObject* httpOwner = nullptr;
  TimerService* httpTimers = nullptr;
};

// The first image of a session: the cursor's display origin goes to the top-left of the
// displays in view ((0, 0) without any), the cursor one pixel inside it, the remote pointer
// to the origin, and the canvas is recentred. A saved canvas position is not restored.
QCoro::Task<> initializeCursorAndCanvas(std::weak_ptr<SessionParent> parent);

// The view position kept for the next session with this peer, as the session's option
// "canvas": {"xCursor", "yCursor", "xCanvas", "yCanvas", "scale", "currentDisplay"}.
std::string canvasConfigText(int currentDisplay, double xCursor, double yCursor, double xCanvas, double yCanvas,
                             double scale);
QCoro::Task<> setCanvasConfig(PlatformFFI& core, QUuid sessionId, int currentDisplay, double xCursor,
                              double yCursor, double xCanvas, double yCanvas, double scale);

}  // namespace korvane
