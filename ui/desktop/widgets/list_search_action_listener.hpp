// Type-ahead over a list: typed characters build a prefix that selects the first entry
// starting with it; the same letter typed again steps to the next such entry.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace korvane {

class TimerService;

inline constexpr int64_t kTypeAheadTimeoutMs = 1500;

enum class ListSearchAction { search, next };

// The typed prefix of one list; it starts over after 1500 ms without input.
class TimeoutStringBuffer {
 public:
  explicit TimeoutStringBuffer(TimerService& timers);
  // One typed character (taken in lower case).
  ListSearchAction input(QChar c);
  const QString& text() const { return buffer_; }

 private:
  TimerService& timers_;
  QString buffer_;
  int64_t lastInput_;
};

// Watches the key presses of `list` (which it focuses once shown): a press that types a
// character goes to the buffer, and the answer runs onSearch or onNext with its text.
class ListSearchActionListener : public QObject {
  Q_OBJECT
 public:
  ListSearchActionListener(QWidget* list, TimeoutStringBuffer& buffer, std::function<void(const QString&)> onSearch,
                           std::function<void(const QString&)> onNext);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QPointer<QWidget> list_;
  TimeoutStringBuffer& buffer_;
  std::function<void(const QString&)> onSearch_;
  std::function<void(const QString&)> onNext_;
};

}  // namespace korvane
