// Timers and clocks of one UI instance. Every delay of the shell goes through this
// service, so tests drive time with the virtual implementation instead of sleeping.
#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

#include "common/tasks.hpp"

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace korvane {

class TimerService {
 public:
  using Id = uint64_t;
  virtual ~TimerService() = default;

  // Monotonic milliseconds (for delays and intervals).
  virtual int64_t nowMs() const = 0;
  // Wall-clock milliseconds since the epoch.
  virtual int64_t wallMs() const = 0;
  // Runs fn once after delayMs (>= 0) and, when periodMs > 0, every periodMs after that
  // until cancelled. fn runs on the instance's loop, never inside start().
  virtual Id start(int64_t delayMs, std::function<void()> fn, int64_t periodMs = 0) = 0;
  virtual void cancel(Id id) = 0;
  virtual bool isActive(Id id) const = 0;
  // Live timers (one-shots not yet fired and periodic timers not cancelled).
  virtual std::size_t activeCount() const = 0;

  // One coroutine waiting in sleepFor.
  struct Sleeper {
    std::coroutine_handle<> handle;
    Id timer = 0;
    bool ended = false;  // resumes with Cancelled
  };
  void addSleeper(int64_t ms, std::coroutine_handle<> h, const std::shared_ptr<Sleeper>& s);
  // The window goes: every coroutine still in sleepFor resumes now with Cancelled and
  // unwinds while what it may touch still exists; later sleeps end at once the same way.
  void endSleeps();
  bool sleepsEnded() const { return sleepsEnded_; }

 private:
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
  bool sleepsEnded_ = false;
};

// Owns one timer of a service and cancels it when it goes; movable.
class Timer {
 public:
  Timer() = default;
  Timer(TimerService* s, TimerService::Id id) : service_(s), id_(id) {}
  Timer(Timer&& o) noexcept : service_(o.service_), id_(o.id_) { o.service_ = nullptr; }
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      cancel();
      service_ = o.service_;
      id_ = o.id_;
      o.service_ = nullptr;
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() {
    if (service_) service_->cancel(id_);
    service_ = nullptr;
  }
  bool isActive() const { return service_ && service_->isActive(id_); }
  // Gives up ownership: the timer runs on.
  TimerService::Id release() {
    service_ = nullptr;
    return id_;
  }

 private:
  TimerService* service_ = nullptr;
  TimerService::Id id_ = 0;
};

inline Timer singleShot(TimerService& s, int64_t delayMs, std::function<void()> fn) {
  return Timer(&s, s.start(delayMs, std::move(fn)));
}
inline Timer periodic(TimerService& s, int64_t periodMs, std::function<void()> fn) {
  return Timer(&s, s.start(periodMs, std::move(fn), periodMs));
}

// co_await sleepFor(timers, ms): resumes on the loop after ms of the service's clock, or
// with Cancelled when the service's window goes first.
struct SleepAwaiter {
  TimerService& service;
  int64_t ms;
  std::shared_ptr<TimerService::Sleeper> sleeper = std::make_shared<TimerService::Sleeper>();
  bool await_ready() const noexcept {
    if (!service.sleepsEnded()) return false;
    sleeper->ended = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) { service.addSleeper(ms, h, sleeper); }
  void await_resume() const {
    if (sleeper->ended) throw Cancelled("the window closed during a wait");
  }
};
inline SleepAwaiter sleepFor(TimerService& s, int64_t ms) { return SleepAwaiter{s, ms}; }

// Real time on the Qt loop.
class QtTimerService : public TimerService {
 public:
  QtTimerService();
  ~QtTimerService() override;
  int64_t nowMs() const override;
  int64_t wallMs() const override;
  Id start(int64_t delayMs, std::function<void()> fn, int64_t periodMs = 0) override;
  void cancel(Id id) override;
  bool isActive(Id id) const override;
  std::size_t activeCount() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Time that moves only when a test advances it. Due timers run in order of their due
// time, ties in order of their start.
class VirtualTimerService : public TimerService {
 public:
  explicit VirtualTimerService(int64_t startMs = 0, int64_t wallStartMs = 1'700'000'000'000)
      : now_(startMs), wallOffset_(wallStartMs - startMs) {}
  int64_t nowMs() const override { return now_; }
  int64_t wallMs() const override { return now_ + wallOffset_; }
  Id start(int64_t delayMs, std::function<void()> fn, int64_t periodMs = 0) override;
  void cancel(Id id) override { timers_.erase(id); }
  bool isActive(Id id) const override { return timers_.count(id) != 0; }
  std::size_t activeCount() const override { return timers_.size(); }

  // Moves the clock by ms, running every timer that falls due on the way; returns the
  // number of runs. Throws std::logic_error after maxRuns runs (a runaway timer).
  int advance(int64_t ms, int maxRuns = 100000);
  // Runs the timers due now (zero delays).
  int runDue() { return advance(0); }
  // Due time of the next timer, or -1.
  int64_t nextDue() const;

 private:
  struct Entry {
    int64_t due;
    int64_t period;
    uint64_t seq;
    std::function<void()> fn;
  };
  int64_t now_;
  int64_t wallOffset_;
  uint64_t nextId_ = 0;
  uint64_t seq_ = 0;
  std::map<Id, Entry> timers_;
};

}  // namespace korvane
