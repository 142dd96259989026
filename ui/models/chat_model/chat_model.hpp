// The text chat of one session aggregate: its threads, the voice-call status, and the two
// places a thread is shown (the connection manager's side page, a session window's chat
// window).
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_log.hpp"
#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/server_model/server_model.hpp"

#include <QWidget>

class QKeyEvent;

namespace korvane {

// Names one thread. Equality and hash look at the peer and at whether the key is the
// session window's own (connection id clientModeID): the same peer reconnecting under a
// new connection id finds its old thread.
struct MessageKey {
  std::string peerId;
  int64_t connId = -2;
  MessageKey() = default;
  MessageKey(std::string peer, int64_t conn) : peerId(std::move(peer)), connId(conn) {}
  bool isOut() const;
  bool operator==(const MessageKey& o) const { return peerId == o.peerId && isOut() == o.isOut(); }
  // hash(peerId) xor (1231 when isOut, else 1237).
  std::size_t hash() const;
};

struct ChatSender {
  std::string id;
  std::optional<QString> name;
};

struct ChatEntry {
  QString text;
  ChatSender sender;
  QDateTime createdAt;
  QString status = QStringLiteral("none");
};

// One thread; entries newest first.
struct MessageBody {
  ChatSender threadUser;
  std::deque<ChatEntry> entries;
  void insert(ChatEntry e) { entries.push_front(std::move(e)); }
  void clear() { entries.clear(); }
};

enum class VoiceCallStatus { notStarted, waitingForResponse, connected, incoming };

// The host of a session window's chat window: its middle-blocked flag covers the session
// view while the chat window holds the focus; `insert` puts the chat window into the
// host's overlay and returns its remover (empty when the host has no overlay).
struct ChatOverlayHost {
  Rx<bool> middleBlocked{false};
  std::function<std::function<void()>(class ChatModel& model, QPoint position, int width, int height)> insert;
};

class ChatModel : public Notifier {
  Q_OBJECT
 public:
  static constexpr int64_t clientModeID = -1;

  ChatModel(ModelParent parent, ModelServices services, CmWindowEnv env = {});
  ~ChatModel() override;

  void setWindowEnv(CmWindowEnv env);
  const CmWindowEnv& windowEnv() const { return env_; }

  // ---- state ----
  bool cmRole = false;
  Rx<bool> chatWindowFocused{true};
  Rx<VoiceCallStatus> voiceCallStatus{VoiceCallStatus::notStarted};
  // The chat input's text (the page keeps it and the field in step).
  Rx<QString> inputText;
  QPoint chatWindowPosition{20, 80};
  const ChatSender& localUser() const { return localUser_; }
  const MessageKey& currentKey() const { return currentKey_; }
  // Threads in insertion order.
  const std::vector<std::pair<MessageKey, MessageBody>>& messages() const { return messages_; }
  const MessageBody* thread(const MessageKey& key) const;
  bool isShowCMSidePage() const { return isShowCMSidePage_; }
  bool sidePageBusy() const { return sidePageBusy_; }
  bool chatWindowShown() const { return bool(chatOverlayEntry_); }
  std::shared_ptr<ChatOverlayHost> overlayHost() const { return overlayHost_; }
  const QUuid& sessionId() const { return sessionId_; }
  std::optional<ChatSender> currentUser() const;

  // ---- the chat input ----
  // The page's text field: it gets the key rules below and takes the focus on request.
  void attachInput(QWidget* field);
  QWidget* inputField() const { return inputField_; }
  bool inputHasFocus() const;
  // Decides a key press of the input: true when it is consumed. Enter on an empty input is
  // consumed; with the left Shift held, or without Enter, the field gets it; otherwise the
  // input is sent and cleared. Shift key events keep track of which Shift is held.
  bool handleInputKey(QKeyEvent* event);

  // ---- operations ----
  void send(ChatEntry entry);
  void insertMessage(const MessageKey& key, ChatEntry entry);
  void updateConnIdOfKey(const MessageKey& key);
  void changeCurrentKey(const MessageKey& key);
  QCoro::Task<> receive(int64_t id, QString text);
  QCoro::Task<> showChatPage(MessageKey key);
  QCoro::Task<> toggleCMChatPage(MessageKey key);
  QCoro::Task<bool> toggleCMSidePage();
  QCoro::Task<> toggleCMFilePage();
  void requestChatInputFocus();
  void toggleChatOverlay(std::optional<QPoint> chatInitPos = std::nullopt);
  void showChatWindowOverlay(std::optional<QPoint> position = std::nullopt);
  void hideChatWindowOverlay();
  // A pointer press inside the chat window.
  void onChatWindowPressed();
  void setChatWindowPosition(QPoint p);
  void setOverlayState(std::shared_ptr<ChatOverlayHost> host);
  void resetClientMode();
  void close();
  void onVoiceCallWaiting();
  void onVoiceCallStarted();
  void onVoiceCallClosed();
  void onVoiceCallIncoming();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MessageBody* find(const MessageKey& key);
  ServerModel* serverModel() const;
  bool ownerAlive() const { return parent_.ffi != nullptr; }
  void sendInput();

  ModelParent parent_;
  ModelServices services_;
  CmWindowEnv env_;
  DebugLog ownLog_;
  DebugLog& log_;
  ChatSender localUser_;
  std::vector<std::pair<MessageKey, MessageBody>> messages_;
  MessageKey currentKey_{"", -2};
  bool isShowCMSidePage_ = false;
  bool sidePageBusy_ = false;
  QUuid sessionId_;
  std::shared_ptr<ChatOverlayHost> overlayHost_;
  QMetaObject::Connection overlayListener_;
  std::function<void()> chatOverlayEntry_;
  QPointer<QWidget> inputField_;
  bool leftShiftDown_ = false;
  bool rightShiftDown_ = false;
  Timer focusTimer_;
};

}  // namespace korvane

template <>
struct std::hash<korvane::MessageKey> {
  std::size_t operator()(const korvane::MessageKey& k) const noexcept { return k.hash(); }
};
