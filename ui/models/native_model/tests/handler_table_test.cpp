// The global event stream and the handler table, driven through the stand-in's global
// stream of a main window.
#include "bridge_fixture.hpp"

namespace korvane::testing {
namespace {

// Opens when told; coroutines waiting on it resume then.
struct Gate {
  // Nothing in the struct sets this back to false, so a wait that begins after release() does not
  // suspend at all.
  bool open = false;
  std::vector<std::coroutine_handle<>> waiters;
  // Resumes the waiters inline, so each coroutine runs up to its next suspension before this call
  // returns. The flag is set first, which lets a resumed coroutine that waits again pass straight
  // through, and the exchange empties the list so that the loop walks a vector no waiter can
  // change.
  void release() {
    open = true;
    for (auto h : std::exchange(waiters, {})) h.resume();
  }
  struct Awaiter {
    Gate& g;
    bool await_ready() const { return g.open; }
    void await_suspend(std::coroutine_handle<> h) { g.waiters.push_back(h); }
    void await_resume() {}
  };
  Awaiter wait() { return Awaiter{*this}; }
};

// One step that prepares the table before the item is pushed. For an unregister step just the name
// and tag are read.
struct Op {
  bool reg;  // register, else unregister
  std::string name, tag;
  // Tells two registrations of one tag apart in the trace: tag "a" with version 2 is recorded as
  // "a#2".
  int version = 1;
  bool replace = false;
  // The result registerEventHandler must return, false where the tag is already taken and replace
  // is off.
  bool want = true;
  bool throws = false;
};

struct TableCase {
  const char* label;
  std::vector<Op> ops;
  std::string item;  // the global item's text
  bool withCallback;
  // The exact calls in order. An empty list means that neither a handler nor the fallback may run.
  std::vector<std::string> trace;
  // Expected for a handler that throws as well as for text that does not decode to an object,
  // since both end in the same log line.
  bool decodeFailLogged;
};

class HandlerTableTest : public BridgeTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(HandlerTableTest, RoutesTheItem) {
  const TableCase& c = GetParam();
  auto& ffi = boundFFI();
  // Each handler holds a share of the vector, so it lives as long as any handler that could still
  // write to it.
  auto trace = std::make_shared<std::vector<std::string>>();
  for (const Op& op : c.ops) {
    if (!op.reg) {
      ffi.unregisterEventHandler(op.name, op.tag);
      continue;
    }
    std::string mark = op.tag + "#" + std::to_string(op.version);
    bool throws = op.throws;
    bool got = ffi.registerEventHandler(
        op.name, op.tag,
        [trace, mark, throws](const PlatformFFI::Event&) -> QCoro::Task<> {
          trace->push_back(mark);
          if (throws) throw std::runtime_error("handler broke");
          co_return;
        },
        op.replace);
    EXPECT_EQ(got, op.want) << mark;
  }
  if (c.withCallback)
    QCoro::waitFor(ffi.setEventCallback([trace](const PlatformFFI::Event&) -> QCoro::Task<> {
      trace->push_back("fallback");
      co_return;
    }));
  klog::ScopedCapture log;
  // A count of 1 shows that the push found the main window's stream. Without this check, a case
  // that expects an empty trace would also pass when nothing was delivered.
  ASSERT_EQ(standin::control({{"op", "push_global"}, {"app_type", "main"}, {"text", c.item}})["delivered"], 1);
  // With an empty expected trace the condition can never hold, so the wait runs to its limit of
  // 200 and gives an unwanted call time to appear.
  pumpUntil([&] { return trace->size() >= c.trace.size() && !c.trace.empty(); }, 200);
  // The wait stops as soon as the trace is long enough. One more pump lets a surplus call show up
  // and break the comparison below.
  pump();
  EXPECT_EQ(*trace, c.trace);
  EXPECT_EQ(!log.matching("json.decode fail(): ").empty(), c.decodeFailLogged);
}

// Most cases push this same item, so what differs between them is the table and not the input.
const std::string kTheme = R"({"name":"theme","dark":"dark"})";

// In "replace_keeps_the_place" the tags a and b are registered and a is then replaced, which gives
// "a#2", "b#1": the new handler takes the old slot and does not move to the end. In
// "throwing_handler_stops_later_ones" a throws, so neither b nor the fallback runs. The labels
// become test names, so they must be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerTableTest,
    ::testing::Values(
        TableCase{"registered_handler_runs", {{true, "theme", "theme"}}, kTheme, true, {"theme#1"}, false},
        TableCase{"second_without_replace_keeps_first",
                  {{true, "theme", "theme", 1}, {true, "theme", "theme", 2, false, false}},
                  kTheme, true, {"theme#1"}, false},
        TableCase{"replace_keeps_the_place",
                  {{true, "theme", "a", 1}, {true, "theme", "b", 1}, {true, "theme", "a", 2, true, true}},
                  kTheme, true, {"a#2", "b#1"}, false},
        TableCase{"registration_order", {{true, "theme", "z"}, {true, "theme", "a"}}, kTheme, true,
                  {"z#1", "a#1"}, false},
        TableCase{"removed_only_tag_goes_to_callback",
                  {{true, "theme", "theme"}, {false, "theme", "theme"}}, kTheme, true, {"fallback"}, false},
        TableCase{"removing_an_absent_tag_changes_nothing",
                  {{true, "theme", "theme"}, {false, "theme", "other"}, {false, "nothing", "x"}}, kTheme,
                  true, {"theme#1"}, false},
        TableCase{"other_name_goes_to_callback", {{true, "language", "language"}}, kTheme, true,
                  {"fallback"}, false},
        TableCase{"no_name_goes_to_callback", {{true, "theme", "theme"}}, R"({"dark":"x"})", true,
                  {"fallback"}, false},
        TableCase{"null_name_goes_to_callback", {}, R"({"name":null})", true, {"fallback"}, false},
        TableCase{"no_handler_no_callback_drops_silently", {}, kTheme, false, {}, false},
        TableCase{"throwing_handler_stops_later_ones",
                  {{true, "theme", "a", 1, false, true, true}, {true, "theme", "b"}}, kTheme, true,
                  {"a#1"}, true},
        TableCase{"array_item_is_dropped", {}, "[1,2]", true, {}, true},
        TableCase{"non_json_item_is_dropped", {}, "not json", true, {}, true}),
    [](const auto& p) { return std::string(p.param.label); });

// Holds both items inside their first handler and lets item 2 go before item 1. Were items queued
// behind one another, item 2 could not start, let alone finish first.
TEST_F(BridgeTest, ItemsInterleaveWhileHandlersOfOneItemRunInSequence) {
  auto& ffi = boundFFI();
  std::vector<std::string> trace;
  Gate gate1, gate2;
  int calls = 0;
  ffi.registerEventHandler("ev", "first", [&](const PlatformFFI::Event& e) -> QCoro::Task<> {
    // The text is copied before the first suspension, so the line after the gate does not depend
    // on the event still being there.
    std::string n = e["n"].get<std::string>();
    trace.push_back("first-start " + n);
    ++calls;
    if (n == "1") co_await gate1.wait();
    else co_await gate2.wait();
    trace.push_back("first-end " + n);
  });
  ffi.registerEventHandler("ev", "second", [&](const PlatformFFI::Event& e) -> QCoro::Task<> {
    trace.push_back("second " + e["n"].get<std::string>());
    co_return;
  });
  for (const char* n : {"1", "2"})
    standin::control({{"op", "push_global"}, {"app_type", "main"},
                      {"text", json({{"name", "ev"}, {"n", n}}).dump()}});
  // Two starts with both gates closed show that item 2 did not wait for item 1. The trace then
  // holds no "second" entry, because that handler waits for the first one of its own item.
  ASSERT_TRUE(pumpUntil([&] { return calls == 2; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"first-start 1", "first-start 2"}));
  // The gates open in reverse order, so "second 2" has to come before "first-end 1".
  gate2.release();
  gate1.release();
  pump();
  EXPECT_EQ(trace, (std::vector<std::string>{"first-start 1", "first-start 2", "first-end 2", "second 2",
                                             "first-end 1", "second 1"}));
}

// Asks three times with the same event: before registration, while registered and after removal.
// The last answer must be false again, so a name whose only tag was removed counts as having no
// handler.
TEST_F(BridgeTest, TryHandleReportsWhetherAHandlerRan) {
  auto& ffi = boundFFI();
  EXPECT_FALSE(QCoro::waitFor(ffi.tryHandle({{"name", "load_group_peers"}})));
  ffi.registerEventHandler("load_group_peers", "group peer",
                           [](const PlatformFFI::Event&) -> QCoro::Task<> { co_return; });
  EXPECT_TRUE(QCoro::waitFor(ffi.tryHandle({{"name", "load_group_peers"}})));
  ffi.unregisterEventHandler("load_group_peers", "group peer");
  EXPECT_FALSE(QCoro::waitFor(ffi.tryHandle({{"name", "load_group_peers"}})));
}

TEST_F(BridgeTest, RegistrationsAreLogged) {
  auto& ffi = boundFFI();
  // The capture starts after the binding, so just the two calls below are counted.
  klog::ScopedCapture log;
  ffi.registerEventHandler("theme", "theme", [](const PlatformFFI::Event&) -> QCoro::Task<> { co_return; });
  ffi.unregisterEventHandler("theme", "theme");
  EXPECT_EQ(log.matching("registerEventHandler theme theme").size(), 2u);  // also matches "un..."
  EXPECT_EQ(log.matching("unregisterEventHandler theme theme").size(), 1u);
}

// Both instances register the same name and tag, which leaves the app type of the stream as the
// one thing that can separate them.
TEST_F(BridgeTest, GlobalEventsReachOnlyTheirOwnInstance) {
  auto& mainFfi = boundFFI();
  // These arguments give the app type "remote,2", the one the push below addresses.
  auto& remoteFfi = boundFFI(parseStartArguments({"multi_window", "2", R"({"type":1})"}));
  int mainHits = 0, remoteHits = 0;
  mainFfi.registerEventHandler("x", "x", [&](const PlatformFFI::Event&) -> QCoro::Task<> {
    ++mainHits;
    co_return;
  });
  remoteFfi.registerEventHandler("x", "x", [&](const PlatformFFI::Event&) -> QCoro::Task<> {
    ++remoteHits;
    co_return;
  });
  standin::control({{"op", "push_global"}, {"app_type", "remote,2"}, {"text", R"({"name":"x"})"}});
  ASSERT_TRUE(pumpUntil([&] { return remoteHits == 1; }));
  // Gives a wrongly routed item the chance to reach the main window before its counter is compared
  // with zero.
  pump();
  EXPECT_EQ(mainHits, 0);
}

}  // namespace
}  // namespace korvane::testing
