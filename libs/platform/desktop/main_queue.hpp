// The main dispatch queue and the main thread. Work that the window server wants on
// the main thread (event taps, display monitors, key releases) is queued here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform::desktop {

class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;
  virtual bool is_main_thread() const = 0;
  // Queues `task` and returns at once.
  virtual void async(Task task) = 0;
  // Queues `task` once `delay` has passed on the process clock.
  virtual void after(std::chrono::milliseconds delay, Task task) = 0;
  // Queues `task` and waits until the main thread has run it. On the main thread itself
  // this would wait forever, as the system's queue does: callers test is_main_thread().
  void sync(Task task);
};

// A thread of its own posing as the main thread, serving the queue in order. Delayed
// work becomes due by the process clock (platform::clock().monotonic()); with a virtual
// clock, advance it and call poke() so the thread looks again.
class ThreadMainQueue : public MainQueue {
 public:
  ThreadMainQueue();
  ~ThreadMainQueue() override;
  ThreadMainQueue(const ThreadMainQueue&) = delete;
  ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

  bool is_main_thread() const override;
  void async(Task task) override;
  void after(std::chrono::milliseconds delay, Task task) override;
  // Wakes the thread to look at the delayed work again.
  void poke();
  // Work queued and not yet started, delayed work that has come due included.
  std::size_t ready_count() const;

 private:
  void run();
  // With m_ held: delayed work that has come due joins the queue, as a fired timer does.
  void promote_due_locked();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::desktop
