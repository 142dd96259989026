// A queue of events that need answers one after the other (overwrite questions of a file
// transfer): each event's handler runs to its end, dialogs included, before the next starts.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/tasks.hpp"
#include "common/timer_service.hpp"

namespace korvane {

// Starts a periodic timer on the instance's loop; the returned function cancels it.
using PeriodicTimerStarter =
    std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;

// Periodic timers of an instance's timer service (the service outlives the loop).
inline PeriodicTimerStarter periodicTimers(TimerService& service) {
  return [&service](std::chrono::milliseconds period, std::function<void()> fn) {
    TimerService::Id id = service.start(period.count(), std::move(fn), period.count());
    return std::function<void()>([&service, id] { service.cancel(id); });
  };
}

template <typename Type, typename Data>
class BaseEvent {
 public:
  using Callback = std::function<QCoro::Task<>(Data)>;
  BaseEvent(Type type, Data data) : type_(type), data_(std::move(data)) {}
  virtual ~BaseEvent() = default;

  Type type() const { return type_; }
  const Data& data() const { return data_; }

  // The handler of an event type; none drops the event.
  virtual std::optional<Callback> findCallback(Type type) = 0;

  QCoro::Task<> consume() {
    std::optional<Callback> cb = findCallback(type_);
    if (cb && *cb) co_await (*cb)(data_);
  }

 private:
  Type type_;
  Data data_;
};

template <typename Type, typename Data>
class BaseEventLoop {
 public:
  using Event = BaseEvent<Type, Data>;
  static constexpr std::chrono::milliseconds kPollInterval{100};

  explicit BaseEventLoop(PeriodicTimerStarter startTimer)
      : startTimer_(std::move(startTimer)), alive_(std::make_shared<bool>(true)) {}
  virtual ~BaseEventLoop() {
    *alive_ = false;
    cancelTimer();
  }
  BaseEventLoop(const BaseEventLoop&) = delete;
  BaseEventLoop& operator=(const BaseEventLoop&) = delete;

  // Starts polling every 100 ms, also after a close (a session that starts again); a
  // batch of the earlier start stops after its current event, so one poller runs.
  QCoro::Task<> onReady() {
    closed_ = false;
    armTimer();
    co_return;
  }

  // Appends at the end; taken up at the next poll, or by the running batch.
  void pushEvent(std::unique_ptr<Event> event) { queue_.push_back(std::move(event)); }

  // Stops polling. Queued events stay queued and are never consumed; a batch that is
  // running stops after its current event and starts no new timer.
  void close() {
    closed_ = true;
    ++epoch_;
    cancelTimer();
  }

  std::size_t queued() const { return queue_.size(); }
  bool polling() const { return static_cast<bool>(cancel_); }

 protected:
  // Given the next event before it is consumed (shared decisions for the batch).
  virtual QCoro::Task<> onPreConsume(Event&) { co_return; }
  // Once the queue has been emptied.
  virtual QCoro::Task<> onEventsClear() { co_return; }

 private:
  void armTimer() {
    cancelTimer();
    cancel_ = startTimer_(kPollInterval, [this] { tick(); });
  }
  void cancelTimer() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  void tick() {
    if (queue_.empty() || closed_) return;
    cancelTimer();
    detach(runBatch(), nullptr, "event loop");  // runs on the loop; keeps itself alive until done
  }
  QCoro::Task<> runBatch() {
    std::shared_ptr<bool> alive = alive_;
    const uint64_t epoch = epoch_;
    auto stopped = [&] { return !*alive || closed_ || epoch_ != epoch; };
    while (!queue_.empty()) {
      std::unique_ptr<Event> event = std::move(queue_.front());
      queue_.pop_front();
      co_await onPreConsume(*event);
      if (stopped()) co_return;
      co_await event->consume();
      if (stopped()) co_return;
    }
    co_await onEventsClear();
    if (stopped()) co_return;
    armTimer();
  }

  PeriodicTimerStarter startTimer_;
  std::function<void()> cancel_;
  std::deque<std::unique_ptr<Event>> queue_;
  bool closed_ = false;
  uint64_t epoch_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace korvane
