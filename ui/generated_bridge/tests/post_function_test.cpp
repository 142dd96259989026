// The post function under concurrent posting from many core threads.
#include <thread>

#include "bridge_fixture.hpp"

namespace korvane::testing {
namespace {

// Eight threads post 1000 numbered messages each to 50 ports, which alternate between two
// instances. The checks are that no post is refused, that each message arrives at the port it was
// sent to, and that one thread's messages to one port keep their order.
TEST_F(BridgeTest, PostFunctionKeepsPerPortOrderAcrossThreadsAndInstances) {
  auto& a = makeInstance();
  auto& b = makeInstance();
  constexpr int kPorts = 50, kThreads = 8, kPerThread = 1000;
  std::vector<int64_t> ports;
  // The handlers share ownership of this map, so one still held by a port host after the test body
  // returns does not refer to a dead local.
  auto gotPtr = std::make_shared<std::map<int64_t, std::vector<int32_t>>>();
  auto& got = *gotPtr;
  std::map<int64_t, bridge::PortHost*> owner;
  for (int i = 0; i < kPorts; ++i) {
    bridge::PortHost* host = i % 2 ? b.ports() : a.ports();
    // The handler needs its own port number, which is known only once open returns. It reads the
    // number through this slot, which is filled before any thread posts.
    auto slot = std::make_shared<int64_t>(0);
    int64_t port = host->open(
        [gotPtr, slot](bridge::Value v) { (*gotPtr)[*slot].push_back(static_cast<int32_t>(v.asInt())); },
        false);
    *slot = port;
    ports.push_back(port);
    owner[port] = host;
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        kv_cobject o{};
        o.type = kv_Int32;
        // The thread goes in the bits above 20 and the counter below them, so thread 3 with k 5
        // sends 3145733. The counter stays under 1000 and cannot spill into the thread bits.
        o.value.as_int32 = (t << 20) | k;
        // Each thread starts at a different port and walks round them all: thread 3 with k 49
        // posts to index 52 % 50 = 2. Every thread hits every port 20 times.
        if (!bridge::postCObject(ports[static_cast<std::size_t>((k + t) % kPorts)], &o)) ++failures;
      }
    });
  // All posting is over before pumping starts, so the wait below only has to drain what is queued.
  for (auto& th : threads) th.join();
  std::size_t total = static_cast<std::size_t>(kThreads) * kPerThread;
  std::size_t n = 0;
  pumpUntil([&] {
    // The predicate may run many times, so the count restarts from zero on each pass.
    n = 0;
    for (auto& [p, v] : got) n += v.size();
    return n == total;
  });
  ASSERT_EQ(n, total);
  EXPECT_EQ(failures, 0);
  for (auto& [port, values] : got) {
    // Order is tracked per thread within one port. How different threads interleave is left open.
    std::map<int, int> last;
    for (int32_t v : values) {
      int t = v >> 20, k = v & 0xFFFFF;
      // The index worked out from the payload must match the port that received it, which catches
      // a message delivered to the wrong port.
      EXPECT_EQ((k + t) % kPorts, std::find(ports.begin(), ports.end(), port) - ports.begin());
      auto it = last.find(t);
      if (it != last.end()) {
        EXPECT_LT(it->second, k) << "port " << port << " thread " << t;
      }
      last[t] = k;
    }
  }
  // A closed port refuses posts; so does a port that never existed.
  a.ports()->close(ports[0]);
  kv_cobject o{};
  o.type = kv_Null;
  EXPECT_FALSE(bridge::postCObject(ports[0], &o));
  EXPECT_FALSE(bridge::postCObject(-5, &o));
  o.type = kv_Int32;
  o.value.as_int32 = 1 << 20;
  // Closing ports[0] must leave the others of both instances open.
  EXPECT_TRUE(bridge::postCObject(ports[1], &o));
  pump();
}

TEST_F(BridgeTest, PortsOfAClosedInstanceAreGone) {
  auto inst = std::make_unique<UiInstance>(StartArguments{}, fakeServices());
  int64_t port = inst->ports()->open([](bridge::Value) {}, false);
  kv_cobject o{};
  o.type = kv_Null;
  EXPECT_TRUE(bridge::postCObject(port, &o));
  // The message accepted above has not been pumped yet when the instance goes away, so the last
  // pump also runs with the port's owner already destroyed.
  inst.reset();
  EXPECT_FALSE(bridge::postCObject(port, &o));
  pump();
}

TEST_F(BridgeTest, ExternalListsAreReleasedWhenTheUiDropsThem) {
  auto& ffi = boundFFI();
  standin::scenario({{"calls", {{"session_get_cursor_shape", {{"value", {1, 1, 1, 1, {{"$ext_u8", {1, 2, 3, 4}}}}}}}}}});
  auto shape = await(ffi.ffiBind().sessionGetCursorShape(QUuid::createUuid(), "c"));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->colors, (std::vector<uint8_t>{1, 2, 3, 4}));
  pump();
  auto c = standin::counters();
  // The decoded shape is still alive here, yet the core's list is already released: its colors are
  // a copy, not a view of the core's memory.
  EXPECT_EQ(standin::counter(c, "external_made"), 1);
  EXPECT_EQ(standin::counter(c, "external_released"), 1);
}

// A refused post leaves the message, external lists included, with the core: the UI must
// not release them, and the core releases each exactly once.
TEST_F(BridgeTest, ARefusedPostLeavesExternalListsToTheCore) {
  (void)boundFFI();  // hands the post function to the core
  auto& inst = *instances_.back();
  int64_t open = inst.ports()->open([](bridge::Value) {}, false);
  int64_t closed = inst.ports()->open([](bridge::Value) {}, false);
  inst.ports()->close(closed);
  const json ext = {{"$ext_u8", {1, 2, 3}}};
  struct Case {
    const char* name;
    json message;
    bool toOpenPort;
    int released;  // after the UI dropped what it took
  };
  for (const Case& c : {Case{"bare, refused", ext, false, 1}, Case{"nested, refused", {0, {ext, ext}}, false, 2},
                        Case{"nested, delivered", {0, {ext, ext}}, true, 2}}) {
    SCOPED_TRACE(c.name);
    // The counters must start from zero in each case, because the checks below compare absolute
    // numbers.
    standin::reset();
    auto out = standin::control({{"op", "post"}, {"port", c.toOpenPort ? open : closed}, {"message", c.message}});
    EXPECT_EQ(out["ok"], c.toOpenPort);
    // A delivered message keeps its lists until its handler has run and dropped them, so the
    // counts are read only after pumping.
    pump();
    auto k = standin::counters();
    EXPECT_EQ(standin::counter(k, "external_made"), c.released);
    EXPECT_EQ(standin::counter(k, "external_released"), c.released);
  }
}

}  // namespace
}  // namespace korvane::testing
