// A main queue that runs only when the test says so, on virtual time: the thread that
// made it is the main thread.
#pragma once

#include "platform/desktop/main_queue.hpp"
#include "platform/virtual_clock.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class ManualMainQueue : public desktop::MainQueue {
 public:
  explicit ManualMainQueue(VirtualClock& clock);

  bool is_main_thread() const override;
  void async(Task task) override;
  void after(std::chrono::milliseconds delay, Task task) override;
  // From another thread: queues the task and waits until the main thread runs it.

  // Runs queued work and delayed work that is due, in order, until none is left.
  std::size_t run_pending();
  // Moves virtual time forward by `duration`, running every delayed task at its due
  // time (the clock stands at that time while it runs) and what it queues.
  std::size_t advance(std::chrono::milliseconds duration);
  std::size_t queued() const;   // ready now
  std::size_t delayed() const;  // waiting for their time

 private:
  bool run_one_ready();

  VirtualClock& clock_;
  std::thread::id main_;
  mutable std::mutex m_;
  std::deque<Task> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
};

}  // namespace platform
