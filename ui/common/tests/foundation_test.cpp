// The per-window foundation: observables, the dependency container, virtual timers,
// the debug-log sink, detached tasks, and two instance contexts sharing nothing.
#include "common/helpers.hpp"
#include "common/observable.hpp"
#include "common/registry.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "instance_context_fixture.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"
#include "models/state_model.hpp"

namespace korvane::testing {
namespace {

TEST(Observables, ValuesNotifyOnChangeAndRefreshAlways) {
  app();
  Rx<int> v{1};
  int seen = 0;
  v.addListener([&] { ++seen; });
  // Setting the value it already holds is not a change, so no listener runs.
  v.set(1);
  EXPECT_EQ(seen, 0);
  v.set(2);
  v = 3;
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(v(), 3);
  v.refresh();
  EXPECT_EQ(seen, 3);
  // update edits the value in place and notifies once after the function returns.
  v.update([](int& x) { x += 1; });
  EXPECT_EQ(v.value(), 4);
  EXPECT_EQ(seen, 4);
}

TEST(Observables, ListenersDieWithTheirContext) {
  app();
  Rx<QString> v;
  int seen = 0;
  {
    QObject view;
    // The connection belongs to view, so it ends with the inner scope and set("b") reaches nobody.
    v.listen(&view, [&] { ++seen; });
    v.set("a");
  }
  v.set("b");
  EXPECT_EQ(seen, 1);
  auto c = v.addListener([&] { ++seen; });
  // A listener added without a context has no object to die with; it ends through the connection
  // that addListener returned.
  Notifier::removeListener(c);
  v.set("c");
  EXPECT_EQ(seen, 1);
}

TEST(Observables, ListsAndMapsNotifyOncePerChange) {
  app();
  RxList<QString> list;
  int ls = 0;
  list.addListener([&] { ++ls; });
  list.add("a");
  list.insert(0, "b");
  list.insert(99, "c");  // past the end appends
  EXPECT_EQ(list.items(), (std::vector<QString>{"b", "a", "c"}));
  // A failed remove returns false and does not notify.
  EXPECT_FALSE(list.remove("zz"));
  EXPECT_TRUE(list.remove("a"));
  list.removeAt(0);
  list.setAt(0, "d");
  // Replacing the whole content counts as one change, however many elements come in.
  list.assign({"x", "y"});
  list.clear();
  // Add, two inserts, the successful remove, removeAt, setAt, assign and clear make eight; the
  // failed remove adds nothing.
  EXPECT_EQ(ls, 8);

  RxMap<QString, bool> map;
  int ms = 0;
  map.addListener([&] { ++ms; });
  map.set("p", true);
  map.set("p", true);  // unchanged
  map.set("p", false);
  EXPECT_FALSE(map.remove("q"));
  EXPECT_EQ(map.value("p"), false);
  EXPECT_EQ(map.value("q"), std::nullopt);
  EXPECT_TRUE(map.remove("p"));
  map.clear();  // already empty
  // Counted are the first set, the change to false and the removal of p. The repeated set, the
  // failed remove and clearing an empty map stay silent.
  EXPECT_EQ(ms, 3);
}

struct Widget {
  int n;
};
// Has the same layout as Widget, so the type alone tells their entries apart under one tag.
struct Other {
  int n;
};

TEST(Registry, EntriesAreKeyedByTypeAndTag) {
  Registry r;
  r.put(std::make_shared<Widget>(Widget{1}));
  r.put(std::make_shared<Widget>(Widget{2}), "peer_1");
  r.put(std::make_shared<Other>(Other{3}), "peer_1");
  // An entry put without a tag has its own key, and "peer_1" neither hides nor replaces it.
  EXPECT_EQ(r.find<Widget>()->n, 1);
  EXPECT_EQ(r.find<Widget>("peer_1")->n, 2);
  EXPECT_EQ(r.find<Other>("peer_1")->n, 3);
  EXPECT_FALSE(r.isRegistered<Other>());
  // tryFind answers a missing entry with null, where find throws.
  EXPECT_EQ(r.tryFind<Other>(), nullptr);
  // Tags match exactly: no trimming, no case folding.
  EXPECT_FALSE(r.isRegistered<Widget>("peer_1 "));
  EXPECT_FALSE(r.isRegistered<Widget>("PEER_1"));
  r.put(std::make_shared<Widget>(Widget{4}), "peer_1");  // replaces
  EXPECT_EQ(r.find<Widget>("peer_1")->n, 4);
}

TEST(Registry, AMissingEntryIsATypedError) {
  Registry r;
  r.put(std::make_shared<Widget>(Widget{1}), "a");
  try {
    r.find<Widget>("b");
    FAIL() << "no error";
  } catch (const NotRegistered& e) {
    EXPECT_EQ(e.tag(), "b");
    // The error carries the readable C++ type name with its namespaces, and what() is built from
    // that name and the tag.
    EXPECT_EQ(e.type(), "korvane::testing::(anonymous namespace)::Widget");
    EXPECT_STREQ(e.what(), "\"korvane::testing::(anonymous namespace)::Widget\" with tag \"b\" not found");
  }
  // Tag "a" exists, but for Widget; a tag match with another type is still a miss.
  EXPECT_THROW(r.find<Other>("a"), NotRegistered);
  r.put(std::make_shared<Rx<bool>>(true), "block_input_1");
  try {
    r.find<Rx<bool>>("block_input_2");
  } catch (const NotRegistered& e) {
    EXPECT_EQ(e.type(), "korvane::Rx<bool>");
  }
  EXPECT_FALSE(r.remove<Widget>("b"));  // absent: nothing happens
  // Left are the Widget under "a" and the Rx<bool> under "block_input_1"; the failed lookups and
  // the failed remove changed nothing.
  EXPECT_EQ(r.size(), 2u);
}

TEST(Registry, PermanentEntriesStayUntilForced) {
  Registry r;
  auto first = r.put(std::make_shared<Widget>(Widget{1}), {}, true);
  auto second = r.put(std::make_shared<Widget>(Widget{2}));
  // A put onto a permanent entry does not replace it: the caller gets the first object back, and
  // Widget{2} is not registered.
  EXPECT_EQ(second, first);
  EXPECT_FALSE(r.remove<Widget>());
  EXPECT_TRUE(r.isRegistered<Widget>());
  // The second argument forces the removal, which the plain call above refused.
  EXPECT_TRUE(r.remove<Widget>({}, true));
  EXPECT_FALSE(r.isRegistered<Widget>());
}

TEST(Registry, ClearReleasesTheNewestFirst) {
  std::vector<int> order;
  struct Probe {
    std::vector<int>* order;
    int n;
    ~Probe() { order->push_back(n); }
  };
  {
    Registry r;
    r.put(std::make_shared<Probe>(Probe{&order, 1}), "b");
    r.put(std::make_shared<Probe>(Probe{&order, 2}), "a");
    r.put(std::make_shared<Probe>(Probe{&order, 3}), "c");
    order.clear();  // the temporaries' moved-from copies
  }
  // The tags b, a, c were put in that order, so sorting by tag would give 2, 1, 3 or 3, 1, 2. Only
  // reverse insertion order gives 3, 2, 1.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(VirtualTimers, RunInDueOrderAndOnlyWhenTimeMoves) {
  // Starts the clock at 1000, so a due time computed from zero instead of from now would show up.
  VirtualTimerService t(1000);
  std::vector<std::string> runs;
  t.start(30, [&] { runs.push_back("b30"); });
  t.start(10, [&] { runs.push_back("a10"); });
  t.start(30, [&] { runs.push_back("c30"); });
  auto p = periodic(t, 20, [&] { runs.push_back("p@" + std::to_string(t.nowMs() - 1000)); });
  t.start(0, [&] { runs.push_back("now"); });
  EXPECT_TRUE(runs.empty());  // never inside start()
  // Runs what is already due without moving the clock and returns how many callbacks ran, here the
  // 0 ms timer alone.
  EXPECT_EQ(t.runDue(), 1);
  t.advance(60);
  // Timers due at the same time run in the order they were started (b30 before c30), and one due
  // exactly at the end of the advance still runs (p@60).
  EXPECT_EQ(runs, (std::vector<std::string>{"now", "a10", "p@20", "b30", "c30", "p@40", "p@60"}));
  EXPECT_EQ(t.nowMs(), 1060);
  p.cancel();
  // One-shot timers leave the service once they have run, so cancelling the periodic one leaves
  // none.
  EXPECT_EQ(t.activeCount(), 0u);
  EXPECT_EQ(t.advance(1000), 0);
}

TEST(VirtualTimers, CallbacksMayStartAndCancelTimers) {
  VirtualTimerService t;
  std::vector<int64_t> at;
  // Declared before the callback that captures it by reference, because the callback cancels its
  // own timer through it.
  Timer self;
  int ticks = 0;
  self = periodic(t, 10, [&] {
    at.push_back(t.nowMs());
    if (++ticks == 3) self.cancel();
    // Runs on the third tick too, after the cancel, hence the last entry -35. The minus sign marks
    // entries of these one-shot timers.
    t.start(5, [&] { at.push_back(-t.nowMs()); });
  });
  t.advance(100);
  // While a callback runs, the clock shows that callback's due time: ticks at 10, 20 and 30, each
  // follow-up 5 ms later.
  EXPECT_EQ(at, (std::vector<int64_t>{10, -15, 20, -25, 30, -35}));
  {
    Timer scoped = singleShot(t, 10, [&] { at.push_back(999); });
    EXPECT_TRUE(scoped.isActive());
  }
  t.advance(100);
  EXPECT_EQ(at.back(), -35);  // the handle cancelled it when it went
}

TEST(VirtualTimers, ARunawayTimerIsStopped) {
  VirtualTimerService t;
  // Each run starts another timer that is due at once, so an advance of 0 ms would never run out
  // of work.
  std::function<void()> again = [&] { t.start(0, again); };
  t.start(0, again);
  EXPECT_THROW(t.advance(0, 50), std::logic_error);
}

// Holds its parameters by reference, so the service and the vector must outlive the suspended
// coroutine.
QCoro::Task<> sleeper(TimerService& t, std::vector<int64_t>& woke) {
  co_await sleepFor(t, 100);
  woke.push_back(t.nowMs());
  co_await sleepFor(t, 50);
  woke.push_back(t.nowMs());
}

TEST(VirtualTimers, CoroutinesSleepOnTheServiceClock) {
  VirtualTimerService t;
  std::vector<int64_t> woke;
  detach(sleeper(t, woke));
  t.advance(99);
  EXPECT_TRUE(woke.empty());
  t.advance(1);
  EXPECT_EQ(woke, (std::vector<int64_t>{100}));
  t.advance(1000);
  // A single advance of 1000 wakes the second sleep at 150 and not at 1100, because the clock
  // stops at each due time on its way.
  EXPECT_EQ(woke, (std::vector<int64_t>{100, 150}));
}

TEST(QtTimers, FireOnTheQtLoop) {
  app();
  QtTimerService t;
  int once = 0, ticks = 0;
  t.start(0, [&] { ++once; });
  auto p = periodic(t, 1, [&] { ++ticks; });
  // Even a 0 ms timer waits for the Qt loop, so nothing has run before the pump.
  EXPECT_EQ(once, 0);
  EXPECT_TRUE(pumpUntil([&] { return once == 1 && ticks >= 3; }));
  p.cancel();
  // The one-shot timer removed itself after firing and the periodic one is cancelled here.
  EXPECT_EQ(t.activeCount(), 0u);
  EXPECT_LE(t.nowMs() - t.nowMs(), 0);
  EXPECT_GT(t.wallMs(), 1'600'000'000'000);
}

QCoro::Task<> shortSleeper(TimerService& t, std::vector<int>& steps) {
  co_await sleepFor(t, 2);
  steps.push_back(1);
  co_await sleepFor(t, 1);
  steps.push_back(2);
}

TEST(QtTimers, CoroutinesSleepOnTheQtLoop) {
  app();
  QtTimerService t;
  std::vector<int> steps;
  detach(shortSleeper(t, steps));
  EXPECT_TRUE(steps.empty());  // resumed only by the loop
  EXPECT_TRUE(pumpUntil([&] { return steps.size() == 2; }));
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
}

QCoro::Task<> throwsNonStd(TimerService& t) {
  co_await sleepFor(t, 1);
  // An int has no what(), so the log can only name it "unknown error".
  throw 42;
}

QCoro::Task<> failing(TimerService& t) {
  co_await sleepFor(t, 1);
  throw std::runtime_error("boom");
}

TEST_F(ContextTest, DetachedTaskErrorsGoToTheInstanceLog) {
  auto& ctx = context();
  DebugLog::Capture cap(ctx.log());
  // Nobody awaits a detached task, so its exception would have no receiver; the log and label
  // passed here give it one, written as label, colon, message.
  detach(failing(ctx.timers()), &ctx.log(), "tick");
  // The tasks sleep on this context's virtual clock, so they throw inside the advance and the
  // order of the log lines is fixed.
  clockOf(ctx).advance(1);
  detach(throwsNonStd(ctx.timers()), &ctx.log(), "other");
  clockOf(ctx).advance(1);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"tick: boom", "other: unknown error"}));
}

TEST_F(ContextTest, DebugLogCapturesPerInstanceAndReachesTheProcessLog) {
  auto& a = context();
  auto& b = context();
  klog::ScopedCapture process;
  DebugLog::Capture ca(a.log());
  {
    // Lives in an inner scope, so that "after" is printed when b's capture has already ended.
    DebugLog::Capture cb(b.log());
    a.log().print("from a");
    b.log().print(QString("from b"));
    EXPECT_EQ(cb.lines(), (std::vector<std::string>{"from b"}));
  }
  b.log().print("after");
  EXPECT_EQ(ca.lines(), (std::vector<std::string>{"from a"}));
  EXPECT_TRUE(ca.contains("from"));
  auto lines = process.matching("from ");
  // The process log sees both instances, while "after" does not match "from ".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, kDebugLog);
}

// Takes the context in its constructor, which is how single<Counter>() builds it.
struct Counter {
  explicit Counter(InstanceContext& c) : ctx(c) {}
  InstanceContext& ctx;
  int n = 0;
};

TEST_F(ContextTest, TwoContextsShareNothing) {
  auto& a = boundContext();
  auto& b = boundContext({DesktopType::remote, WindowType::RemoteDesktop, 3});
  a.kWindowId = 1;
  b.kWindowId = 3;
  b.kWindowType = WindowType::RemoteDesktop;
  b.desktopType = DesktopType::remote;

  // State
  a.stateGlobal().setFullscreen(true);
  a.stateGlobal().setLastResolutionGroupValue("p", 0, "1920x1080");
  EXPECT_FALSE(b.stateGlobal().fullscreen());
  EXPECT_EQ(b.stateGlobal().getLastResolutionGroupValue("p", 0), std::nullopt);
  // b's window type was set above; an unset one here shows that the field is not shared.
  EXPECT_FALSE(a.kWindowType.has_value());
  // Container entries
  a.registry().put(std::make_shared<Widget>(Widget{1}), "x");
  EXPECT_FALSE(b.registry().isRegistered<Widget>("x"));
  EXPECT_THROW(b.registry().find<Widget>("x"), NotRegistered);
  // Singletons
  a.single<Counter>().n = 5;
  // hasSingle looks without creating; the single call below builds b's own Counter, starting at 0.
  EXPECT_FALSE(b.hasSingle<Counter>());
  EXPECT_EQ(b.single<Counter>().n, 0);
  EXPECT_EQ(&b.single<Counter>().ctx, &b);
  // Timers
  int fired = 0;
  a.timers().start(10, [&] { ++fired; });
  // Moves b's clock far past the 10 ms of a's timer, which must stay put because a's own clock did
  // not move.
  clockOf(b).advance(100);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(b.timers().activeCount(), 0u);
  // Handler tables: an event pushed to every stream runs only a's handler.
  int ran = 0;
  EXPECT_TRUE(a.platformFFI().registerEventHandler(
      "theme", "t", [&](const PlatformFFI::Event&) -> QCoro::Task<> {
        ++ran;
        co_return;
      }));
  EXPECT_TRUE(b.platformFFI().registerEventHandler(
      "theme", "t", [&](const PlatformFFI::Event&) -> QCoro::Task<> { co_return; }));
  // Removes b's handler under the same event name and key that a uses; with a shared table a's
  // handler would vanish too.
  b.platformFFI().unregisterEventHandler("theme", "t");
  int fallbackB = 0;
  // Takes the events b has no handler for, so b's copy of the event can be seen arriving.
  QCoro::waitFor(b.platformFFI().setEventCallback([&](const PlatformFFI::Event&) -> QCoro::Task<> {
    ++fallbackB;
    co_return;
  }));
  auto out = standin::control({{"op", "push_global"}, {"text", R"({"name":"theme","dark":"x"})"}});
  // One push reaches both contexts' streams; the two counters below then show that each took its
  // own path.
  EXPECT_EQ(out["delivered"], 2);
  EXPECT_TRUE(pumpUntil([&] { return ran == 1 && fallbackB == 1; }));
  // Bindings are the instance's own.
  EXPECT_NE(&a.bind(), &b.bind());
  EXPECT_NE(&a.ui(), &b.ui());
}

TEST_F(ContextTest, TheBindingIsATypedErrorBeforeInit) {
  auto& ctx = context();
  // bind() throws before init, whereas globalFFI() answers with null, so callers must handle the
  // two differently.
  EXPECT_THROW(ctx.bind(), std::logic_error);
  EXPECT_EQ(ctx.globalFFI(), nullptr);
}

TEST_F(ContextTest, TheGlobalFfiIsRegisteredPermanently) {
  auto& ctx = boundContext();
  auto ffi = std::make_shared<FFI>(ctx.platformFFI(), QUuid(), "");
  ctx.setGlobalFFI(ffi);
  EXPECT_EQ(ctx.registry().find<FFI>(), ffi);
  // An unforced remove is refused because the entry is permanent.
  EXPECT_FALSE(ctx.registry().remove<FFI>());
  auto other = std::make_shared<FFI>(ctx.platformFFI(), QUuid(), "");
  // Replaces the permanent entry, which a plain put would not do: that would hand back the first
  // object.
  ctx.setGlobalFFI(other);
  EXPECT_EQ(ctx.registry().find<FFI>(), other);
  EXPECT_EQ(ctx.globalFFI(), other);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST_F(ContextTest, AContextClosedWhileACoreCallWaitsNeverRunsPastTheCall) {
  // Makes the core keep its answer to this call until the release below.
  standin::scenario({{"calls", {{"main_set_option", {{"hold", true}}}}}});
  auto& ctx = boundContext();
  bool finished = false;
  spawn([&]() -> QCoro::Task<> {
    co_await ctx.options().mainSetBoolOption("enable-x", true);
    finished = true;
  });
  EXPECT_EQ(calls("main_set_option").size(), 1u);
  // Destroys the context, so ctx dangles from here on and must not be used again.
  contexts_.clear();  // the window goes while the core still holds the answer
  pump();
  // One held call is let go, so the answer does arrive after its context is gone.
  EXPECT_EQ(standin::control({{"op", "release"}, {"call", "main_set_option"}})["released"], 1);
  // Gives a late resumption time to happen; finished staying false means the coroutine never got
  // past its co_await.
  pump(50);
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST(Tasks, ASpawnedLambdaKeepsItsCapturesAcrossSuspensions) {
  VirtualTimerService t;
  std::vector<std::string> seen;
  {
    std::string name = "captured by value";
    // A lambda coroutine reads its captures from the lambda object and not from its own frame, so
    // spawn has to keep that object alive until the task ends.
    spawn([name, &t, &seen]() -> QCoro::Task<> {
      co_await sleepFor(t, 10);
      seen.push_back(name);  // the lambda object itself is long gone here
    });
  }
  t.advance(10);
  EXPECT_EQ(seen, (std::vector<std::string>{"captured by value"}));
}

TEST(Tasks, PeriodicCallbacksKeepTheirCapturesAcrossSuspensions) {
  VirtualTimerService t;
  std::vector<std::string> seen;
  // The returned handle must stay in scope, because a destroyed Timer cancels its runs.
  Timer timer = periodicImmediate(t, 100, [tag = std::string("tick"), &t, &seen]() -> QCoro::Task<> {
    co_await sleepFor(t, 50);
    seen.push_back(tag);
  });
  // The sleeps end at 50 and 150 and the next run would start at 200, so 160 covers exactly two
  // full runs.
  t.advance(160);  // runs at 0 and 100, each wakes 50 later
  EXPECT_EQ(seen, (std::vector<std::string>{"tick", "tick"}));
}

}  // namespace
}  // namespace korvane::testing
