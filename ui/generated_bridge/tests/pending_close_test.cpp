// Calls still waiting for the core when their window closes: the waiting coroutines resume
// with CallCancelled while the window still exists, every frame is freed, and a late answer
// is dropped and freed once.
#include <log/log.hpp>

#include <exception>
#include <memory>
#include <string>

#include "common/tasks.hpp"
#include "instance_context_fixture.hpp"
#include "main/instance_context.hpp"

namespace korvane::testing {
namespace {

const json kHeldCursor = {
    {"calls", {{"session_get_cursor_shape", {{"hold", true}, {"value", {1, 1, 1, 1, {{"$ext_u8", {1, 2, 3, 4}}}}}}}}}};

// How far a chain of tasks got; `alive` expires when every frame holding the token is gone.
struct Probe {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  bool innerResumed = false, outerResumed = false, observed = false;
  std::string outerError, retryError;
};

// Two task frames above the waiting call, each keeping the token in its frame.
QCoro::Task<int> cursorWidth(bridge::KorvaneImpl& bind, std::shared_ptr<int> token, Probe& p) {
  auto shape = co_await bind.sessionGetCursorShape(QUuid::createUuid(), "c");
  p.innerResumed = true;
  co_return shape ? static_cast<int>(shape->width) + *token : -1;
}

// The outer task, when cancelled, still uses its window (its log and binding) and tries one
// more call: all of it must be alive, and the new call must fail at once.
void startWaiting(InstanceContext& ctx, Probe& p) {
  spawn([token = p.token, &ctx, &p]() -> QCoro::Task<> {
    std::exception_ptr cancelled;
    try {
      (void)co_await cursorWidth(ctx.bind(), token, p);
      p.outerResumed = true;
    } catch (const bridge::CallCancelled& e) {
      p.outerError = e.what();
      cancelled = std::current_exception();
    }
    if (!cancelled) co_return;
    ctx.log().print("cancelled while closing");
    try {
      (void)co_await ctx.bind().mainGetOption("theme");
    } catch (const bridge::CallCancelled& again) {
      p.retryError = again.what();
    }
    std::rethrow_exception(cancelled);  // reaches the detached task's guard, which stays silent
  });
  ctx.bind().sessionGetCursorShape(QUuid::createUuid(), "d").then([&p](auto&) { p.observed = true; });
}

class PendingCloseTest : public ContextTest {
 protected:
  void expectFreedOnce() {
    auto c = standin::counters();
    EXPECT_EQ(standin::counter(c, "external_made"), 2);
    EXPECT_EQ(standin::counter(c, "external_released"), 2);
  }
  int release() {
    return standin::control({{"op", "release"}, {"call", "session_get_cursor_shape"}})["released"];
  }
};

TEST_F(PendingCloseTest, ClosingBeforeTheAnswerUnwindsTheWaitingTasks) {
  struct Case {
    const char* name;
    bool answerQueued;  // the answer is posted to the port but not yet handled
  };
  for (Case c : {Case{"no answer yet", false}, Case{"answer queued", true}}) {
    SCOPED_TRACE(c.name);
    standin::reset();
    standin::scenario(kHeldCursor);
    klog::ScopedCapture log;
    Probe p;
    startWaiting(boundContext(), p);
    p.token.reset();
    ASSERT_FALSE(p.alive.expired());
    if (c.answerQueued) {
      EXPECT_EQ(release(), 2);
    }
    contexts_.clear();

    EXPECT_TRUE(p.alive.expired());  // every frame of the chain is gone
    EXPECT_EQ(p.outerError, "the call's window closed before its answer");
    EXPECT_EQ(p.retryError, "the call's window closed before its answer");
    EXPECT_EQ(log.matching("cancelled while closing").size(), 1u);
    EXPECT_TRUE(log.matching("task failed").empty());
    if (!c.answerQueued) {
      EXPECT_EQ(release(), 2);  // the posts find no port
    }
    pump(50);
    EXPECT_FALSE(p.innerResumed || p.outerResumed || p.observed);
    expectFreedOnce();
    expectBalanced();  // the call made while closing handed its records to the core
  }
}

TEST_F(PendingCloseTest, AnAnsweredCallStillResumesItsTasks) {
  standin::scenario(kHeldCursor);
  Probe p;
  startWaiting(boundContext(), p);
  p.token.reset();
  EXPECT_EQ(release(), 2);
  EXPECT_TRUE(pumpUntil([&] { return p.outerResumed && p.observed; }));
  EXPECT_TRUE(p.innerResumed);
  EXPECT_TRUE(p.outerError.empty());
  EXPECT_TRUE(p.alive.expired());
  expectFreedOnce();
}

TEST_F(PendingCloseTest, AStreamOpenAtCloseEndsWithoutItsListener) {
  auto& ctx = boundContext();
  auto s = ctx.bind().startGlobalEventStream("probe");
  int items = 0, ends = 0;
  s.listen([&](std::string) { ++items; }, [&](std::exception_ptr) { ++ends; }, [&] { ++ends; });
  EXPECT_EQ(standin::control({{"op", "push_global"}, {"app_type", "probe"}, {"text", "{}"}})["delivered"], 1);
  ASSERT_TRUE(pumpUntil([&] { return items == 1; }));
  contexts_.clear();
  EXPECT_EQ(standin::control({{"op", "push_global"}, {"app_type", "probe"}, {"text", "{}"}})["delivered"], 0);
  pump(50);
  EXPECT_EQ(items, 1);
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace korvane::testing
