/*
 * Keeps one message thread per peer, sends what the user types to the core, files received texts,
 * and opens the place where a thread is shown. Typed text runs from the key filter through
 * sendInput to send, which stores it before routing it to the session or to a client connection. A
 * received text first opens its page, then raises a window, tab or unread count, and is stored
 * last. Both roads end in insertMessage, which re-keys the peer's thread to the connection now in
 * use. The coroutines hold a QPointer to the model and test it after waiting, since the model may
 * be destroyed meanwhile.
 */
#include "models/chat_model/chat_model.hpp"

#include <QKeyEvent>
#include <QWidget>

#include <functional>
#include <limits>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"

namespace korvane {

namespace {

// X11 key codes of the two Shift keys.
constexpr quint32 kLeftShiftScanCode = 50;
constexpr quint32 kRightShiftScanCode = 62;

bool isEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

}  // namespace

bool MessageKey::isOut() const { return connId == ChatModel::clientModeID; }

// Must agree with operator==, so the connection id enters only through isOut: {"a", 5} and {"a",
// 7} hash alike, while {"a", -1} takes the other constant.
std::size_t MessageKey::hash() const {
  return std::hash<std::string>{}(peerId) ^ static_cast<std::size_t>(isOut() ? 1231 : 1237);
}

// The log reference falls back to the model's own log when the services bring none. The first
// overlay host has no insert function, so no chat window can open until setOverlayState supplies a
// host that has one.
ChatModel::ChatModel(ModelParent parent, ModelServices services, CmWindowEnv env)
    : parent_(std::move(parent)),
      services_(services),
      env_(std::move(env)),
      log_(services.log ? *services.log : ownLog_),
      overlayHost_(std::make_shared<ChatOverlayHost>()) {
  localUser_.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  localUser_.name = env_.translate ? env_.translate("Me") : QStringLiteral("Me");
  if (parent_.sessionId) sessionId_ = parent_.sessionId();
}

// The overlay host is shared and may outlive the model, and its listener captures this model.
ChatModel::~ChatModel() { QObject::disconnect(overlayListener_); }

// Entries already stored keep the old name, because each carries its own copy of the sender.
void ChatModel::setWindowEnv(CmWindowEnv env) {
  env_ = std::move(env);
  if (env_.translate) localUser_.name = env_.translate("Me");
}

// Matches with MessageKey equality, so {"a", 1} finds a thread stored under {"a", 9}. The pointer
// lasts only until a thread is added or re-keyed, as both change the vector.
const MessageBody* ChatModel::thread(const MessageKey& key) const {
  for (auto& [k, body] : messages_)
    if (k == key) return &body;
  return nullptr;
}

MessageBody* ChatModel::find(const MessageKey& key) { return const_cast<MessageBody*>(thread(key)); }

ServerModel* ChatModel::serverModel() const { return parent_.serverModel ? parent_.serverModel() : nullptr; }

std::optional<ChatSender> ChatModel::currentUser() const {
  if (const MessageBody* b = thread(currentKey_)) return b->threadUser;
  return std::nullopt;
}

// ---- the chat input ----

void ChatModel::attachInput(QWidget* field) {
  if (inputField_) inputField_->removeEventFilter(this);
  inputField_ = field;
  // The release of a Shift held in the previous field will not reach the new one, so tracking
  // starts afresh.
  leftShiftDown_ = rightShiftDown_ = false;
  if (field) field->installEventFilter(this);
}

bool ChatModel::inputHasFocus() const { return inputField_ && inputField_->hasFocus(); }

bool ChatModel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == inputField_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
    return handleInputKey(static_cast<QKeyEvent*>(event));
  // Once the focus is gone the Shift release goes to another widget; without this reset the key
  // would count as held for good.
  if (watched == inputField_ && event->type() == QEvent::FocusOut) leftShiftDown_ = rightShiftDown_ = false;
  return QObject::eventFilter(watched, event);
}

// Returning true makes the event filter swallow the key; false lets the field handle it as usual.
// Shift events are recorded but always passed on.
bool ChatModel::handleInputKey(QKeyEvent* event) {
  if (event->key() == Qt::Key_Shift) {
    const bool down = event->type() == QEvent::KeyPress;
    if (event->nativeScanCode() == kRightShiftScanCode) rightShiftDown_ = down;
    else leftShiftDown_ = down;  // the left one, or a Shift the platform does not tell apart
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  const bool enter = isEnter(event->key());
  // Consumed so that the field does not start with an empty line. Spaces alone are not empty here:
  // they go on to sendInput, where send drops them and the input is cleared.
  if (enter && inputText.value().isEmpty()) return true;
  if (!enter) return false;
  if (event->modifiers() & Qt::ShiftModifier) {
    // Only a right Shift known to be held alone sends; any other Shift breaks the line.
    if (!rightShiftDown_ || leftShiftDown_) return false;
  }
  sendInput();
  return true;
}

// The input is cleared whether or not send accepted the text.
void ChatModel::sendInput() {
  ChatEntry e;
  e.text = inputText.value();
  e.sender = localUser_;
  e.createdAt = services_.timers ? QDateTime::fromMSecsSinceEpoch(services_.timers->wallMs())
                                 : QDateTime::currentDateTime();
  send(std::move(e));
  inputText.set(QString());
}

// ---- threads ----

void ChatModel::send(ChatEntry entry) {
  const QString trimmed = entry.text.trimmed();
  if (trimmed.isEmpty()) return;
  entry.text = trimmed;
  MessageKey key = currentKey_;
  // Stored before the core is asked, so the entry shows in the thread even when there is no core
  // or no connection to send on.
  insertMessage(key, entry);
  bridge::KorvaneImpl* core = services_.core;
  if (core) {
    const std::string text = trimmed.toStdString();
    if (key.isOut() && ownerAlive()) {
      detachAwait(core->sessionSendChat(sessionId_, text), &log_, "session_send_chat");
    } else {
      // The thread's own connection is the fallback. With thread {"a", 5} and tab "7" selected,
      // the text goes to 7 if client 7 is a remote or camera connection of peer a, otherwise to 5.
      int64_t conn = key.connId;
      // A reply goes to the selected client's connection when that client is this peer's
      // chatting connection.
      if (ServerModel* server = serverModel(); server && env_.selectedTabKey) {
        if (auto selected = env_.selectedTabKey()) {
          bool ok = false;
          int64_t id = selected->toLongLong(&ok);
          Client* c = ok ? server->clientById(id) : nullptr;
          if (c && c->peerId == key.peerId &&
              (c->type() == ClientType::remote || c->type() == ClientType::camera))
            conn = c->id;
        }
      }
      // The core call takes a 32-bit id; a larger value would be narrowed to a different
      // connection, so it is logged instead.
      if (conn >= std::numeric_limits<int32_t>::min() && conn <= std::numeric_limits<int32_t>::max())
        detachAwait(core->cmSendChat(static_cast<int32_t>(conn), text), &log_, "cm_send_chat");
      else
        log_.print("cm_send_chat: no connection for the thread");
    }
  }
  notifyListeners();
  if (inputField_) inputField_->setFocus();
}

// Re-keying comes before the lookup because it moves elements of the vector and would leave the
// body pointer stale. The sender of a thread's first entry becomes its user.
void ChatModel::insertMessage(const MessageKey& key, ChatEntry entry) {
  updateConnIdOfKey(key);
  MessageBody* body = find(key);
  if (!body) {
    MessageBody b;
    b.threadUser = entry.sender;
    messages_.emplace_back(key, std::move(b));
    body = &messages_.back().second;
  }
  body->insert(std::move(entry));
}

// Moves a matching thread to the end under its new id: {a,5}, {b,6} updated with {a,9} becomes
// {b,6}, {a,9}. The loop must stop there, since the erase invalidates its iterator.
void ChatModel::updateConnIdOfKey(const MessageKey& key) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (it->first == key && it->first.connId != key.connId) {
      MessageBody body = std::move(it->second);
      messages_.erase(it);
      messages_.emplace_back(key, std::move(body));
      break;
    }
  }
  // A current key without a peer is the initial placeholder, so the first key to come along
  // replaces it.
  if (currentKey_ == key || currentKey_.peerId.empty()) currentKey_ = key;
}

// Selects a thread, creating an empty one if the peer has none. The user's name comes from the
// session's peer or from the first client with that peer id.
void ChatModel::changeCurrentKey(const MessageKey& key) {
  updateConnIdOfKey(key);
  std::optional<QString> name;
  if (ownerAlive()) {
    if (key.isOut()) {
      if (parent_.peerUserName) name = parent_.peerUserName();
    } else if (ServerModel* server = serverModel()) {
      for (auto& c : server->clients())
        if (c.peerId == key.peerId) {
          name = QString::fromStdString(c.name);
          break;
        }
    }
  }
  if (MessageBody* body = find(key)) {
    // A missing or empty name leaves the known one in place.
    if (name && !name->isEmpty()) body->threadUser.name = name;
  } else {
    MessageBody b;
    b.threadUser = ChatSender{key.peerId, name};
    messages_.emplace_back(key, std::move(b));
  }
  currentKey_ = key;
  notifyListeners();
}

// Drops the text when the owner, the peer or the client cannot be found. The page is opened before
// the entry is stored, so a client that leaves during the wait can still cause a drop after the
// page has opened.
QCoro::Task<> ChatModel::receive(int64_t id, QString text) {
  QPointer<ChatModel> self(this);
  if (!ownerAlive()) {
    log_.print("Failed to receive msg, session state is null");
    co_return;
  }
  if (text.isEmpty()) co_return;
  if (env_.isCm && env_.showCmWindow) {
    co_await env_.showCmWindow();
    if (!self) co_return;
  }
  std::optional<std::string> peerId;
  if (id == clientModeID) {
    if (parent_.peerId) peerId = parent_.peerId();
  } else if (ServerModel* server = serverModel()) {
    if (Client* c = server->clientById(id)) peerId = c->peerId;
  }
  if (!peerId) {
    log_.print("Failed to receive msg, peerId is null");
    co_return;
  }
  MessageKey key(*peerId, id);
  co_await showChatPage(key);
  if (!self) co_return;

  ChatSender sender;
  if (id == clientModeID) {
    sender = ChatSender{*peerId, parent_.peerUserName ? parent_.peerUserName() : std::nullopt};
    const QString ownerId = QString::fromStdString(*peerId);
    bool elsewhere = false;
    if (env_.sessionTabSelected) {
      auto selected = env_.sessionTabSelected(ownerId);
      // No answer about the tab counts as not elsewhere; only a definite "not selected" does.
      elsewhere = selected && !*selected;
    }
    bool minimized = false;
    if (env_.isMinimized) {
      minimized = co_await env_.isMinimized();
      if (!self) co_return;
    }
    // A minimized window is raised and switched to the peer's tab. A visible one keeps the user's
    // tab and only raises the unread count.
    if (minimized) {
      if (env_.windowOnTop)
        detach(env_.windowOnTop(env_.windowId ? std::optional<int>(env_.windowId()) : std::nullopt), &log_,
               "windowOnTop");
      if (elsewhere && env_.selectSessionTab) env_.selectSessionTab(ownerId);
    } else if (elsewhere && env_.raiseUnreadChatCount) {
      env_.raiseUnreadChatCount(ownerId);
    }
  } else {
    // Looked up again because the client list may have changed during the waits above.
    ServerModel* server = serverModel();
    Client* client = server ? server->clientById(id) : nullptr;
    if (!client) {
      log_.print("Failed to receive msg, client is null");
      co_return;
    }
    if (env_.windowOnTop) detach(env_.windowOnTop(std::nullopt), &log_, "windowOnTop");
    std::optional<QString> selected = env_.selectedTabKey ? env_.selectedTabKey() : std::nullopt;
    // The tab is switched only if that does not interrupt typing to someone else. With the input
    // focused in tab 1, a text from client 2 takes its count from 0 to 1 and leaves the tab alone.
    if ((selected && *selected == QString::number(id)) || !inputHasFocus()) {
      if (ownerAlive()) server->jumpTo(id);
    } else {
      auto& unread = *client->unreadChatMessageCount;
      unread.set(unread.value() + 1);
    }
    sender = ChatSender{client->peerId, QString::fromStdString(client->name)};
  }
  ChatEntry entry;
  entry.text = text;
  entry.sender = sender;
  entry.createdAt = services_.timers ? QDateTime::fromMSecsSinceEpoch(services_.timers->wallMs())
                                     : QDateTime::currentDateTime();
  insertMessage(key, std::move(entry));
  if (id == clientModeID || currentKey_.peerId.empty()) currentKey_ = key;
  notifyListeners();
}

// ---- where a thread is shown ----

QCoro::Task<> ChatModel::showChatPage(MessageKey key) {
  // A page or chat window already open is left as it is, since the calls below are toggles and
  // would close it.
  if (cmRole) {
    if (!isShowCMSidePage_) co_await toggleCMChatPage(std::move(key));
  } else if (!chatOverlayEntry_) {
    toggleChatOverlay();
  }
}

QCoro::Task<> ChatModel::toggleCMChatPage(MessageKey key) {
  QPointer<ChatModel> self(this);
  if (!(currentKey_ == key)) changeCurrentKey(key);
  co_await toggleCMSidePage();
}

QCoro::Task<> ChatModel::toggleCMFilePage() { co_await toggleCMSidePage(); }

// Returns false when another toggle is still waiting for its resize, or when the model is
// destroyed while opening. Closing marks the page hidden before narrowing the window to 300;
// opening widens it to 700 first and marks the page shown afterwards.
QCoro::Task<bool> ChatModel::toggleCMSidePage() {
  QPointer<ChatModel> self(this);
  if (sidePageBusy_) co_return false;
  sidePageBusy_ = true;
  if (isShowCMSidePage_) {
    isShowCMSidePage_ = false;
    notifyListeners();
    if (env_.alignedResize) co_await env_.alignedResize(300, 490);
  } else {
    // Opening the page counts as reading the selected client's messages.
    if (ServerModel* server = serverModel(); server && env_.selectedTabKey) {
      if (auto key = env_.selectedTabKey())
        for (auto& c : server->mutableClients())
          if (QString::number(c.id) == *key) c.unreadChatMessageCount->set(0);
    }
    requestChatInputFocus();
    if (env_.alignedResize) co_await env_.alignedResize(700, 490);
    if (!self) co_return false;
    isShowCMSidePage_ = true;
    notifyListeners();
  }
  if (self) sidePageBusy_ = false;
  co_return true;
}

void ChatModel::requestChatInputFocus() {
  if (!services_.timers) return;
  QPointer<ChatModel> self(this);
  // The field is looked up when the timer fires, so one attached within these 100 ms still gets
  // the focus.
  focusTimer_ = singleShot(*services_.timers, 100, [self] {
    if (!self || !self->inputField_) return;
    QWidget* f = self->inputField_;
    if (f->focusPolicy() != Qt::NoFocus && f->isEnabled()) f->setFocus(Qt::OtherFocusReason);
  });
}

void ChatModel::toggleChatOverlay(std::optional<QPoint> chatInitPos) {
  if (!chatOverlayEntry_) showChatWindowOverlay(chatInitPos);
  else hideChatWindowOverlay();
}

// The stored remover doubles as the sign that the window is shown. An empty remover means nothing
// was inserted, so a later call tries again.
void ChatModel::showChatWindowOverlay(std::optional<QPoint> position) {
  if (chatOverlayEntry_) return;
  chatWindowFocused.set(true);
  overlayHost_->middleBlocked.set(true);
  if (!overlayHost_->insert) return;
  auto remover = overlayHost_->insert(*this, position.value_or(chatWindowPosition), 250, 350);
  if (!remover) return;
  chatOverlayEntry_ = std::move(remover);
  requestChatInputFocus();
}

void ChatModel::hideChatWindowOverlay() {
  if (!chatOverlayEntry_) return;
  overlayHost_->middleBlocked.set(false);
  // The member is emptied before the remover runs, so the window already counts as closed during
  // that call.
  std::exchange(chatOverlayEntry_, nullptr)();
}

void ChatModel::onChatWindowPressed() {
  if (chatWindowFocused.value()) return;
  chatWindowFocused.set(true);
  overlayHost_->middleBlocked.set(true);
}

void ChatModel::setChatWindowPosition(QPoint p) {
  chatWindowPosition = p;
  notifyListeners();
}

// The listener holds a raw host pointer, which stays valid because the old listener is
// disconnected before its host is released. Unblocking the middle, as hiding the window does,
// clears the focus flag through it.
void ChatModel::setOverlayState(std::shared_ptr<ChatOverlayHost> host) {
  if (!host) return;
  QObject::disconnect(overlayListener_);
  overlayHost_ = std::move(host);
  ChatOverlayHost* h = overlayHost_.get();
  overlayListener_ = overlayHost_->middleBlocked.listen(this, [this, h] {
    if (!h->middleBlocked.value()) chatWindowFocused.set(false);
  });
}

// Empties the session window's own thread but keeps the thread and its user.
void ChatModel::resetClientMode() {
  for (auto& [k, body] : messages_)
    if (k.connId == clientModeID) {
      body.clear();
      return;
    }
}

void ChatModel::close() {
  hideChatWindowOverlay();
  notifyListeners();
}

void ChatModel::onVoiceCallWaiting() { voiceCallStatus.set(VoiceCallStatus::waitingForResponse); }
void ChatModel::onVoiceCallStarted() { voiceCallStatus.set(VoiceCallStatus::connected); }
void ChatModel::onVoiceCallClosed() { voiceCallStatus.set(VoiceCallStatus::notStarted); }
void ChatModel::onVoiceCallIncoming() {
  // Outside the connection manager role the status stays as it was, for example connected.
  if (cmRole) voiceCallStatus.set(VoiceCallStatus::incoming);
}

}  // namespace korvane
