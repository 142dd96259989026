// The view of a chat model's current thread and its input: the connection manager's side
// page (type desktopCM) and the chat window of a session window (no type).
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "models/chat_model/chat_model.hpp"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace korvane {

enum class ChatPageType { desktopCM, mobileMain };

// The send button's and the local-less bubbles' colour.
inline constexpr QRgb kChatAccent = 0xFF0071FF;
// Bubbles of the local user and of the peer.
inline constexpr QRgb kChatBubble = 0xFF607D8B;

// The time under a bubble: hour without padding, minute with two digits ("9:05").
QString chatTimeText(const QDateTime& t);
// The text of a date separator above an entry created at `t`: "HH:mm" today, "E HH:mm"
// on another day of this week, "dd MMM HH:mm" in this year, "dd MMM yyyy, HH:mm" before.
QString chatDateSeparatorText(const QDateTime& t, const QDateTime& now, const QLocale& locale = QLocale());
// Whether a separator goes between two neighbouring entries: at least a whole day apart.
bool chatNeedsSeparator(const QDateTime& older, const QDateTime& newer);

class ChatPage : public QWidget {
  Q_OBJECT
 public:
  ChatPage(ChatModel& model, std::optional<ChatPageType> type = std::nullopt, QWidget* parent = nullptr);
  ~ChatPage() override;

  // The clock of "today" for the separators (the wall clock when unset); the list is drawn
  // again with it.
  void setNow(std::function<QDateTime()> now);

  bool readOnly() const;
  QScrollArea* list() const { return scroll_; }
  QWidget* inputBar() const { return inputBar_; }
  QPlainTextEdit* input() const { return input_; }
  QToolButton* sendButton() const { return send_; }
  QToolButton* scrollToNewestButton() const { return toNewest_; }
  // The bubbles and separators in display order (oldest first).
  const std::vector<QPointer<QWidget>>& bubbles() const { return bubbles_; }
  const std::vector<QPointer<QLabel>>& separators() const { return separators_; }

  // Re-reads the model: appends the entries that arrived since the last look at the same
  // thread, or shows another thread anew.
  void rebuild();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void appendEntry(const ChatEntry& e, const ChatEntry* older);
  void clearList();
  void sendFromButton();
  void styleInput();
  void updateInputHeight();
  void updateScrollButton();
  void placeScrollButton();
  int bubbleMaxWidth() const;

  ChatModel& model_;
  std::optional<ChatPageType> type_;
  std::function<QDateTime()> now_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QWidget* inputBar_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QToolButton* send_ = nullptr;
  QToolButton* toNewest_ = nullptr;
  std::vector<QPointer<QWidget>> bubbles_;
  std::vector<QPointer<QLabel>> separators_;
  // What the list shows: the thread's key and how many of its entries.
  std::optional<MessageKey> shownKey_;
  const MessageBody* shownBody_ = nullptr;
  std::size_t shown_ = 0;
  bool stickToNewest_ = true;
};

}  // namespace korvane
