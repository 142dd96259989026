// The one-after-the-other event queue on a virtual clock.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <map>
#include <string>
#include <vector>

#include "common/event_loop.hpp"
#include "common/timer_service.hpp"

namespace korvane::testing {
namespace {

enum class Kind { Ask, Note, Unhandled };

// A handler that can be held open, like a dialog waiting for the user. Awaited through
// wait(): awaitables are copied on their way into a task.
struct Gate {
  bool open = false;
  std::coroutine_handle<> waiter;
  // Holds a pointer to the gate, so every copy of the awaiter stores its handle in the same place.
  struct Awaiter {
    Gate* g;
    bool await_ready() const { return g->open; }
    // There is room for one waiting coroutine; a second wait on a closed gate would overwrite the
    // first handle.
    void await_suspend(std::coroutine_handle<> h) { g->waiter = h; }
    void await_resume() {}
  };
  Awaiter wait() { return Awaiter{this}; }
  // Opens the gate first, so a later wait passes straight through, and clears waiter before
  // resuming, so a second release resumes nothing. The handler, and the batch behind it, run
  // inside this call, which is why tests can read the log right after it.
  void release() {
    open = true;
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }
};

struct Recorder {
  std::vector<std::string> log;
  std::map<std::string, Gate*> gates;
};

class TestEvent : public BaseEvent<Kind, std::string> {
 public:
  TestEvent(Kind k, std::string d, Recorder& r) : BaseEvent(k, std::move(d)), r_(r) {}
  std::optional<Callback> findCallback(Kind k) override {
    // No callback for this kind: the loop has to cope with an event that nobody handles.
    if (k == Kind::Unhandled) return std::nullopt;
    // After the wait the coroutine still reaches r_ through the captured this, so the event and
    // its callback must outlive the suspended handler.
    return Callback([this](std::string d) -> QCoro::Task<> {
      r_.log.push_back("start " + d);
      auto it = r_.gates.find(d);
      if (it != r_.gates.end()) co_await it->second->wait();
      r_.log.push_back("end " + d);
    });
  }

 private:
  Recorder& r_;
};

class TestLoop : public BaseEventLoop<Kind, std::string> {
 public:
  TestLoop(VirtualTimerService& t, Recorder& r) : BaseEventLoop(periodicTimers(t)), r_(r) {}
  void push(Kind k, std::string d) { pushEvent(std::make_unique<TestEvent>(k, std::move(d), r_)); }
  // Runs after the "pre" line is logged and before the handler starts, which lets a test act
  // between the two.
  std::function<void()> onPre;

 protected:
  QCoro::Task<> onPreConsume(Event& e) override {
    r_.log.push_back("pre " + e.data());
    if (onPre) onPre();
    co_return;
  }
  QCoro::Task<> onEventsClear() override {
    r_.log.push_back("clear");
    co_return;
  }

 private:
  Recorder& r_;
};

class EventLoopTest : public ::testing::Test {
 protected:
  // Declared before loop, which holds references to the clock and the recorder; members are
  // destroyed in reverse, so loop goes first.
  VirtualTimerService timers;
  Recorder rec;
  TestLoop loop{timers, rec};
  // The poller starts in onReady; without it pushed events would stay in the queue.
  void SetUp() override { QCoro::waitFor(loop.onReady()); }
};

TEST_F(EventLoopTest, ConsumesInPushOrderEachToItsEndAtTheNextPoll) {
  Gate second;
  rec.gates["b"] = &second;
  loop.push(Kind::Ask, "a");
  loop.push(Kind::Ask, "b");
  loop.push(Kind::Note, "c");
  // The poll interval is 100 ms: nothing happens at 99, and the next millisecond runs the batch.
  timers.advance(99);
  EXPECT_TRUE(rec.log.empty());
  timers.advance(1);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a", "pre b", "start b"}));
  // No second batch while a handler waits, however long.
  EXPECT_FALSE(loop.polling());
  timers.advance(1000);
  EXPECT_EQ(rec.log.size(), 5u);
  second.release();
  // release runs the rest of the batch with no further clock movement, and "clear" comes once the
  // queue is empty.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a", "pre b", "start b",
                                               "end b", "pre c", "start c", "end c", "clear"}));
  EXPECT_TRUE(loop.polling());
}

TEST_F(EventLoopTest, EventPushedDuringAWaitJoinsTheBatchBeforeTheClear) {
  Gate g;
  rec.gates["a"] = &g;
  loop.push(Kind::Ask, "a");
  timers.advance(100);
  // The queue is looked at again after a ends, so "late" needs no new poll and delays the "clear".
  loop.push(Kind::Ask, "late");
  g.release();
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a", "pre late",
                                               "start late", "end late", "clear"}));
}

TEST_F(EventLoopTest, UnhandledTypeIsDroppedAndTheLoopGoesOn) {
  loop.push(Kind::Unhandled, "x");
  loop.push(Kind::Note, "y");
  timers.advance(100);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre x", "pre y", "start y", "end y", "clear"}));
  loop.push(Kind::Note, "z");
  timers.advance(100);
  EXPECT_EQ(rec.log.back(), "clear");
  // Five lines from the first batch, then "pre z", "start z", "end z" and "clear".
  EXPECT_EQ(rec.log.size(), 9u);
}

TEST_F(EventLoopTest, IdleLoopKeepsPollingWithoutCallingTheHooks) {
  timers.advance(1000);
  // A poll that finds an empty queue logs no "clear" either; the hook belongs to a batch that
  // consumed something.
  EXPECT_TRUE(rec.log.empty());
  EXPECT_TRUE(loop.polling());
  loop.push(Kind::Note, "a");
  timers.advance(100);
  EXPECT_EQ(rec.log.front(), "pre a");
}

TEST_F(EventLoopTest, NothingIsConsumedAfterClose) {
  loop.push(Kind::Note, "a");
  loop.close();
  timers.advance(1000);
  EXPECT_TRUE(rec.log.empty());
  // close stops the polling but leaves the queue as it was.
  EXPECT_EQ(loop.queued(), 1u);
  EXPECT_EQ(timers.activeCount(), 0u);
}

// A close while a handler waits used to be undone by the timer the batch starts at its end.
TEST_F(EventLoopTest, CloseDuringABatchStopsItAndStartsNoTimer) {
  Gate g;
  rec.gates["a"] = &g;
  loop.push(Kind::Ask, "a");
  loop.push(Kind::Ask, "b");
  timers.advance(100);
  loop.close();
  // A push after close must not wake the loop again.
  loop.push(Kind::Ask, "c");
  g.release();
  timers.advance(1000);
  // The running handler is allowed to finish, but b is not taken and no "clear" follows.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a"}));
  EXPECT_FALSE(loop.polling());
  EXPECT_EQ(timers.activeCount(), 0u);
}

// A session that starts again closes the loop and starts it: one poller, and the batch
// of the earlier start ends after its current event.
TEST_F(EventLoopTest, StartAfterCloseRunsOnePoller) {
  Gate g;
  rec.gates["a"] = &g;
  loop.push(Kind::Ask, "a");
  loop.push(Kind::Note, "b");
  timers.advance(100);
  loop.close();
  // Starts a new poller while the earlier batch is still suspended in a's handler.
  QCoro::waitFor(loop.onReady());
  EXPECT_EQ(timers.activeCount(), 1u);
  g.release();
  timers.advance(100);
  // The earlier batch logs only "end a"; b waits for the new poller's next tick, so it is consumed
  // once.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a", "pre b", "start b", "end b", "clear"}));
  EXPECT_TRUE(loop.polling());
  EXPECT_EQ(timers.activeCount(), 1u);
}

TEST_F(EventLoopTest, CloseInsideThePreConsumeHookSkipsThatEvent) {
  loop.push(Kind::Note, "a");
  loop.onPre = [this] { loop.close(); };
  timers.advance(100);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a"}));
}

TEST(EventLoopLifetime, DestroyedWhileAHandlerWaitsTouchesNothingAfterwards) {
  VirtualTimerService timers;
  Recorder rec;
  Gate g;
  rec.gates["a"] = &g;
  auto loop = std::make_unique<TestLoop>(timers, rec);
  QCoro::waitFor(loop->onReady());
  loop->push(Kind::Ask, "a");
  loop->push(Kind::Ask, "b");
  timers.advance(100);
  // Destroys the loop while a's handler is suspended. That handler still logs "end a" afterwards,
  // so the running event must not die with the queue.
  loop.reset();
  g.release();  // the handler ends; the batch notices the loop is gone
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pre a", "start a", "end a"}));
  EXPECT_EQ(timers.activeCount(), 0u);
}

}  // namespace
}  // namespace korvane::testing
