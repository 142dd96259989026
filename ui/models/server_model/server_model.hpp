// The controlled side as the UI sees it: this machine's connection status, its ID and
// temporary password as shown, the password and approval settings mirrored from the core,
// and, in the connection-manager process, the connected clients with one tab each.
#pragma once

#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/debug_log.hpp"
#include "common/observable.hpp"
#include "common/timer_service.hpp"

namespace korvane {

namespace bridge {
class KorvaneImpl;
}
class FFI;
class ServerModel;
class ChatModel;

enum class ClientType { remote, file, camera, terminal, portForward };

// One connected client as the core reports it.
struct Client {
  int32_t id = 0;
  bool authorized = false;
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  std::string portForward;
  std::string name;
  std::string avatar;
  std::string peerId;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool blockInput = false;
  bool privacyMode = false;
  bool disconnected = false;
  bool fromSwitch = false;
  bool inVoiceCall = false;
  bool incomingVoiceCall = false;
  // Not in JSON: raised by the chat, shown on the tab, cleared when the tab is selected.
  std::shared_ptr<Rx<int>> unreadChatMessageCount = std::make_shared<Rx<int>>(0);

  // Rejects the record (nullopt, the reason in `error`) when a required key is missing,
  // null or of another JSON type, or when "id" is not a 32-bit integer.
  static std::optional<Client> fromJson(const nlohmann::ordered_json& j, std::string* error = nullptr);
  // The 21 keys in the core's order.
  nlohmann::ordered_json toJson() const;
  ClientType type() const;
};

// "LOGIN" followed by the connection id: the tag of a client's login dialog.
QString getLoginDialogTag(int64_t connId);

// What the controlled-side and chat models reach through the session aggregate that owns
// them. The aggregate fills it in when it makes them and keeps it for its life; an unset
// part counts as gone, and every step through it is then skipped.
struct ModelParent {
  FFI* ffi = nullptr;
  // The aggregate's peer id (`id`) and session id.
  std::function<std::string()> peerId;
  std::function<QUuid()> sessionId;
  // The user name of the session's peer information.
  std::function<std::optional<QString>()> peerUserName;
  std::function<ServerModel*()> serverModel;
  std::function<ChatModel*()> chatModel;
  // Dismisses the dialog under a tag in the aggregate's dialog manager.
  std::function<void(const QString& tag)> dismissDialog;
  // Installs the aggregate's session event dispatcher as the window's event callback for
  // its session id and an empty peer id.
  std::function<void()> installEventListener;
};

// What the models take of the instance: the core, the clock, the debug console.
struct ModelServices {
  bridge::KorvaneImpl* core = nullptr;
  TimerService* timers = nullptr;
  DebugLog* log = nullptr;
};

// One tab of the connection manager as the model describes it: key (the connection id in
// decimal), label (the name), never closable; the window puts the client's card on it.
struct CmTab {
  QString key;
  QString label;
  int32_t connId = 0;
};

// What the models reach of their window; bound by the window (or a test). Unset hooks do
// nothing; the defaults describe a window that is not the connection manager.
struct CmWindowEnv {
  bool isCm = false;
  // The window stays hidden ("hide_cm").
  std::function<bool()> hideCm;
  std::function<QCoro::Task<>()> showCmWindow;
  std::function<QCoro::Task<>()> hideCmWindow;
  // windowOnTop without a window id (nullopt) or with one.
  std::function<QCoro::Task<>(std::optional<int> windowId)> windowOnTop;
  std::function<void()> closeWindow;
  std::function<void()> minimizeWindow;
  std::function<QCoro::Task<bool>()> isMinimized;
  // The window's id (0 for main and connection manager).
  std::function<int()> windowId;
  // Shows the window and resizes it to width x height at the top right of its screen.
  std::function<QCoro::Task<>(int width, int height)> alignedResize;

  // The connection manager's tab controller. `addTab` adds and selects a tab, or only
  // selects it when one with that key exists; `clearTabs` empties the list without the
  // removal callback; `jumpToTab` selects the index and calls the selection handler.
  std::function<void(const CmTab&)> addTab;
  std::function<void(int index)> removeTab;
  std::function<void()> clearTabs;
  std::function<void(int index)> jumpToTab;
  std::function<std::optional<QString>()> selectedTabKey;

  // A session window's own tab controller (client mode): whether a tab of that key
  // exists and whether it is selected; selecting it.
  std::function<std::optional<bool>(const QString& key)> sessionTabSelected;
  std::function<void(const QString& key)> selectSessionTab;
  // The peer's shared unread-chat counter (client mode, not minimised, elsewhere).
  std::function<void(const QString& peerId)> raiseUnreadChatCount;

  // Bool options through the shell's option rules; without them "Y" is true.
  std::function<QCoro::Task<bool>(QString key)> getBoolOption;
  std::function<QCoro::Task<>(QString key, bool value)> setBoolOption;
  // Texts in the user's language; without it the text itself.
  std::function<QString(const QString&)> translate;
  // Formats an ID for ID fields (blanks between groups); without it the ID itself.
  std::function<QString(const QString&)> formatId;
};

class ServerModel : public Notifier {
  Q_OBJECT
 public:
  // Schedules the first status tick (after `option_synced`) and starts the 500 ms poll.
  ServerModel(ModelParent parent, ModelServices services, CmWindowEnv env = {});
  ~ServerModel() override;

  // Binds the window (connection-manager process: tabs and window operations).
  void setWindowEnv(CmWindowEnv env);
  const CmWindowEnv& windowEnv() const { return env_; }
  const ModelParent& parent() const { return parent_; }
  // Ends the status poll; the session aggregate calls it when it closes. Only the
  // instance's global aggregate, which never closes, keeps polling.
  void close();
  bool polling() const { return poll_.isActive(); }

  // ---- state ----
  int connectStatus() const { return connectStatus_; }
  QString verificationMethod() const;
  QString temporaryPasswordLength() const;
  const QString& storedVerificationMethod() const { return verificationMethod_; }
  const QString& storedTemporaryPasswordLength() const { return temporaryPasswordLength_; }
  bool allowNumericOneTimePassword() const { return allowNumericOneTimePassword_; }
  const QString& approveMode() const { return approveMode_; }
  int zeroClientLengthCounter() const { return zeroClientLengthCounter_; }
  // The ID as shown (formatted) and without blanks; the password as shown or "-".
  const QString& serverIdText() const { return serverIdText_; }
  QString serverId() const;
  const QString& serverPasswd() const { return serverPasswd_; }
  const std::vector<Client>& clients() const { return clients_; }
  std::vector<Client>& mutableClients() { return clients_; }
  // The tabs in client order (the model's side of the tab controller).
  const std::vector<CmTab>& tabs() const { return tabs_; }
  bool cmHiddenTimerPending() const { return cmHiddenTimer_.isActive(); }
  void cancelCmHiddenTimer() { cmHiddenTimer_.cancel(); }
  bool showElevation() const { return showElevation_; }

  // ---- operations ----
  QCoro::Task<> startService();
  QCoro::Task<> updateClientState();
  void addConnection(const nlohmann::ordered_json& evt);
  void onClientRemove(const nlohmann::ordered_json& evt);
  void updateVoiceCallState(const nlohmann::ordered_json& evt);
  void setShowElevation(bool show);
  QCoro::Task<> sendLoginResponse(int32_t connId, bool res);
  QCoro::Task<> closeAll();
  void jumpTo(int64_t connId);
  QCoro::Task<> fetchID();
  QCoro::Task<> setVerificationMethod(QString method);
  QCoro::Task<> setTemporaryPasswordLength(QString length);
  QCoro::Task<> setApproveMode(QString mode);
  QCoro::Task<> switchAllowNumericOneTimePassword();
  QCoro::Task<> updatePasswordModel();
  // One status tick (the poll runs it every 500 ms).
  QCoro::Task<> statusTick();

  // The client with that connection id; null when none has it.
  Client* clientById(int64_t connId);
  int indexOf(int64_t connId) const;

 private:
  void addTab(const Client& client);
  void removeAt(std::size_t index);
  void emptyClients();
  QString tr(const QString& text) const;
  QCoro::Task<bool> boolOption(QString key);
  bool hideCm() const { return env_.hideCm && env_.hideCm(); }
  void showCm();
  void hideCmNow();
  void onTop();

  ModelParent parent_;
  ModelServices services_;
  CmWindowEnv env_;
  DebugLog ownLog_;
  DebugLog& log_;

  int connectStatus_ = 0;
  QString verificationMethod_;
  QString temporaryPasswordLength_;
  bool allowNumericOneTimePassword_ = false;
  QString approveMode_;
  int zeroClientLengthCounter_ = 0;
  QString serverIdText_;
  QString serverPasswd_;
  std::vector<Client> clients_;
  std::vector<CmTab> tabs_;
  Timer cmHiddenTimer_;
  bool showElevation_ = false;
  Timer poll_;
  Timer firstTick_;
};

}  // namespace korvane
