/*
 * Runs queued tasks on the thread that calls run_pending() or advance(), with due times read from
 * a VirtualClock. Both go through run_one_ready(), which first moves due delayed tasks behind the
 * ready ones and then runs the front task. The mutex guards both containers but is released before
 * a task runs, so a task can queue more work without deadlock.
 */
#include "platform/manual_main_queue.hpp"

#include <condition_variable>

namespace platform {

ManualMainQueue::ManualMainQueue(VirtualClock& clock) : clock_(clock), main_(std::this_thread::get_id()) {}

bool ManualMainQueue::is_main_thread() const { return std::this_thread::get_id() == main_; }

void ManualMainQueue::async(Task task) {
  std::lock_guard lock(m_);
  ready_.push_back(std::move(task));
}

void ManualMainQueue::after(std::chrono::milliseconds delay, Task task) {
  const auto due = clock_.monotonic() + delay;
  std::lock_guard lock(m_);
  delayed_.emplace(due, std::move(task));
}

bool ManualMainQueue::run_one_ready() {
  Task task;
  {
    std::lock_guard lock(m_);
    const auto now = clock_.monotonic();
    // The multimap keeps tasks with equal due times in the order they were added.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (ready_.empty()) return false;
    task = std::move(ready_.front());
    ready_.pop_front();
  }
  task();
  return true;
}

std::size_t ManualMainQueue::run_pending() {
  std::size_t n = 0;
  while (run_one_ready()) ++n;
  return n;
}

std::size_t ManualMainQueue::advance(std::chrono::milliseconds duration) {
  const auto target = clock_.monotonic() + duration;
  std::size_t n = run_pending();
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(m_);
      // The earliest due time is looked up afresh each round, since a task that just ran may have
      // added an earlier one.
      if (delayed_.empty() || delayed_.begin()->first > target) break;
      due = delayed_.begin()->first;
    }
    const auto now = clock_.monotonic();
    if (due > now) clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
    n += run_pending();
  }
  // Covers what is left after the last due time: 50 ms if advance(250ms) from 0 last stopped at
  // 200.
  const auto now = clock_.monotonic();
  if (target > now) clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(target - now));
  return n + run_pending();
}

std::size_t ManualMainQueue::queued() const {
  std::lock_guard lock(m_);
  return ready_.size();
}

std::size_t ManualMainQueue::delayed() const {
  std::lock_guard lock(m_);
  return delayed_.size();
}

}  // namespace platform
