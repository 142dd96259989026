/*
 * Runs callbacks after delays, either on Qt timers in real time or on a clock that moves only when
 * advance() is called, and parks coroutines on top of both. A sleeping coroutine hands its handle
 * to addSleeper, which starts a timer through the virtual start(); that timer or endSleeps() then
 * resumes it, whichever comes first. The list holds each Sleeper weakly, so the awaiter in the
 * coroutine decides how long it lives.
 */
#include "common/timer_service.hpp"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

#include <chrono>
#include <climits>
#include <stdexcept>
#include <utility>

namespace korvane {

namespace {
// Delays are 64-bit but QTimer takes an int: -5 becomes 0 and 3,000,000,000 becomes INT_MAX
// (2,147,483,647 ms) instead of wrapping.
int qtInterval(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)); }
}  // namespace

void TimerService::addSleeper(int64_t ms, std::coroutine_handle<> h, const std::shared_ptr<Sleeper>& s) {
  std::erase_if(sleepers_, [](const std::weak_ptr<Sleeper>& w) { return w.expired(); });
  s->handle = h;
  s->timer = start(ms, [w = std::weak_ptr<Sleeper>(s)] {
    // The handle is emptied before resume(), so no second path can resume the same coroutine.
    if (auto live = w.lock(); live && live->handle) std::exchange(live->handle, nullptr).resume();
  });
  sleepers_.push_back(s);
}

void TimerService::endSleeps() {
  // The flag goes up before the loop: a resumed coroutine that sleeps again is then ended in
  // await_ready and adds nothing to the list.
  sleepsEnded_ = true;
  for (const std::weak_ptr<Sleeper>& w : std::exchange(sleepers_, {})) {
    std::shared_ptr<Sleeper> s = w.lock();
    if (!s || !s->handle) continue;
    cancel(s->timer);
    s->ended = true;
    std::exchange(s->handle, nullptr).resume();
  }
}

struct QtTimerService::Impl {
  QObject owner;
  std::map<Id, QTimer*> timers;
  Id next = 0;
};

QtTimerService::QtTimerService() : impl_(std::make_unique<Impl>()) {}
QtTimerService::~QtTimerService() = default;  // the owner deletes its timers

int64_t QtTimerService::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t QtTimerService::wallMs() const { return QDateTime::currentMSecsSinceEpoch(); }

TimerService::Id QtTimerService::start(int64_t delayMs, std::function<void()> fn, int64_t periodMs) {
  Id id = ++impl_->next;
  auto* t = new QTimer(&impl_->owner);
  t->setTimerType(Qt::PreciseTimer);
  t->setSingleShot(true);
  impl_->timers[id] = t;
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  QObject::connect(t, &QTimer::timeout, t, [this, t, id, periodMs, shared] {
    if (periodMs > 0) {
      // A single shot covers the first delay and the first timeout switches to the period, so
      // start(50, fn, 1000) fires at 50, then 1050.
      if (t->isSingleShot()) {
        t->setSingleShot(false);
        t->start(qtInterval(periodMs));
      }
    } else {
      // Removed before the callback runs, so isActive(id) is already false inside it.
      impl_->timers.erase(id);
      t->deleteLater();
    }
    auto keep = shared;  // the callback may cancel this timer
    (*keep)();
  });
  t->start(qtInterval(delayMs));
  return id;
}

void QtTimerService::cancel(Id id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  it->second->stop();
  it->second->deleteLater();
  impl_->timers.erase(it);
}

bool QtTimerService::isActive(Id id) const { return impl_->timers.count(id) != 0; }
std::size_t QtTimerService::activeCount() const { return impl_->timers.size(); }

TimerService::Id VirtualTimerService::start(int64_t delayMs, std::function<void()> fn,
                                            int64_t periodMs) {
  Id id = ++nextId_;
  timers_[id] = Entry{now_ + std::max<int64_t>(0, delayMs), periodMs, ++seq_, std::move(fn)};
  return id;
}

int64_t VirtualTimerService::nextDue() const {
  int64_t best = -1;
  for (auto& [id, e] : timers_)
    if (best < 0 || e.due < best) best = e.due;
  return best;
}

int VirtualTimerService::advance(int64_t ms, int maxRuns) {
  const int64_t target = now_ + std::max<int64_t>(0, ms);
  int runs = 0;
  for (;;) {
    // The lowest (due, seq) is searched afresh each round, because a callback may start or cancel
    // timers. With a 100 ms period begun at 0, advance(250) runs at 100 and 200, returns 2 and
    // leaves 300 as the next due time.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= target &&
          (next == timers_.end() || it->second.due < next->second.due ||
           (it->second.due == next->second.due && it->second.seq < next->second.seq)))
        next = it;
    if (next == timers_.end()) break;
    if (++runs > maxRuns) throw std::logic_error("virtual timers: too many runs in one advance");
    now_ = std::max(now_, next->second.due);
    std::function<void()> fn;
    if (next->second.period > 0) {
      next->second.due += next->second.period;
      // A new seq puts the repeat behind timers already waiting for the same time.
      next->second.seq = ++seq_;
      fn = next->second.fn;  // a copy: the callback may cancel its own timer
    } else {
      fn = std::move(next->second.fn);
      timers_.erase(next);
    }
    fn();
  }
  now_ = target;
  return runs;
}

}  // namespace korvane
