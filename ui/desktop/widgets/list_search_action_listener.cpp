/*
 * Turns key presses on a list into type-ahead searches. An event filter picks out printable
 * characters, the timed buffer decides between a new search and a step to the next match, and the
 * matching callback gets the buffer's text.
 */
#include "desktop/widgets/list_search_action_listener.hpp"

#include <QEvent>
#include <QKeyEvent>

#include "common/timer_service.hpp"

namespace korvane {

TimeoutStringBuffer::TimeoutStringBuffer(TimerService& timers) : timers_(timers), lastInput_(timers.nowMs()) {}

ListSearchAction TimeoutStringBuffer::input(QChar c) {
  const QString ch = QString(c).toLower();
  const int64_t now = timers_.nowMs();
  ListSearchAction answer;
  // Exactly 1500 ms still continues the prefix. Typing "a", "a", "b" quickly gives search "a",
  // next "a", search "ab"; a further "b" searches "abb", as only a buffer equal to the one letter
  // means next.
  if (now - lastInput_ > kTypeAheadTimeoutMs) {
    buffer_ = ch;
    answer = ListSearchAction::search;
  } else if (ch == buffer_) {
    answer = ListSearchAction::next;
  } else {
    buffer_ += ch;
    answer = ListSearchAction::search;
  }
  lastInput_ = now;
  return answer;
}

ListSearchActionListener::ListSearchActionListener(QWidget* list, TimeoutStringBuffer& buffer,
                                                   std::function<void(const QString&)> onSearch,
                                                   std::function<void(const QString&)> onNext)
    : QObject(list), list_(list), buffer_(buffer), onSearch_(std::move(onSearch)), onNext_(std::move(onNext)) {
  list->installEventFilter(this);
  // A list that is already visible gets no Show event now, so it is focused here.
  if (list->isVisible()) list->setFocus(Qt::OtherFocusReason);
}

bool ListSearchActionListener::eventFilter(QObject* watched, QEvent* e) {
  if (watched != list_) return false;
  if (e->type() == QEvent::Show) {
    list_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (e->type() != QEvent::KeyPress) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  const QString text = k->text();
  // Only presses that type a character count (not arrows, modifiers or control keys).
  if (text.size() != 1 || !text[0].isPrint() || (k->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
    return false;
  const ListSearchAction a = buffer_.input(text[0]);
  if (a == ListSearchAction::next) {
    if (onNext_) onNext_(buffer_.text());
  } else if (onSearch_) {
    onSearch_(buffer_.text());
  }
  // Consumes the key, so the list's own key handling does not act on it too.
  return true;
}

}  // namespace korvane
