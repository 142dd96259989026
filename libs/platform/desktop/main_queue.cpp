/*
 * Runs queued tasks one at a time on a thread of its own. async() appends to ready_, after() files
 * a task in delayed_ by due time, and run() moves due tasks across before taking the next. m_
 * guards both queues and the stop flag but is released while a task runs, so tasks can queue more
 * work.
 */
#include "platform/desktop/main_queue.hpp"

#include "platform/clock.hpp"

namespace platform::desktop {

ThreadMainQueue::ThreadMainQueue() : thread_([this] { run(); }) {}

ThreadMainQueue::~ThreadMainQueue() {
  {
    std::lock_guard lock(m_);
    // run() looks at this flag only once ready_ is empty, so ready tasks still run, while delayed
    // ones not yet due are dropped.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool ThreadMainQueue::is_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainQueue::promote_due_locked() {
  const auto now = platform::clock().monotonic();
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    ready_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

std::size_t ThreadMainQueue::ready_count() const {
  std::lock_guard lock(m_);
  const auto now = platform::clock().monotonic();
  std::size_t due = 0;
  for (const auto& [at, task] : delayed_) due += at <= now ? 1 : 0;
  return ready_.size() + due;
}

void ThreadMainQueue::async(Task task) {
  {
    std::lock_guard lock(m_);
    // Delayed tasks already due go ahead of the new one.
    promote_due_locked();
    ready_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void ThreadMainQueue::after(std::chrono::milliseconds delay, Task task) {
  const auto due = platform::clock().monotonic() + delay;
  {
    std::lock_guard lock(m_);
    delayed_.emplace(due, std::move(task));
  }
  cv_.notify_all();
}

// Must not be called from the queue's own thread: the task would wait behind its caller forever.
void MainQueue::sync(Task task) {
  std::mutex done_m;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    task();
    std::lock_guard lock(done_m);
    done = true;
    // Notifying under the lock keeps the waiter from returning and destroying done_cv during the
    // call.
    done_cv.notify_all();
  });
  std::unique_lock lock(done_m);
  done_cv.wait(lock, [&] { return done; });
}

void ThreadMainQueue::poke() { cv_.notify_all(); }

void ThreadMainQueue::run() {
  std::unique_lock lock(m_);
  for (;;) {
    promote_due_locked();
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stop_) return;
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      // The process clock may be virtual, so its due time is looked at again after a
      // short real wait rather than waited for.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
}

}  // namespace platform::desktop
