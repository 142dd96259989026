// The window's fallback event callback belongs to the session that installed it last: the
// connection manager's events reach that session's models, and a session that goes takes
// its callback with it, but never one another session installed after it.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "cm_harness.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::testing {
namespace {

class EventCallbackTest : public ContextTest {
 protected:
  void send(InstanceContext& ctx, const json& event) { QCoro::waitFor(ctx.platformFFI().handleGlobalItem(event.dump())); }
  static void install(FFI& ffi) { QCoro::waitFor(ffi.updateEventListener(ffi.sessionId(), "")); }
};

TEST_F(EventCallbackTest, ASessionThatGoesWithdrawsOnlyTheCallbackItInstalled) {
  InstanceContext& ctx = boundContext({DesktopType::cm});
  PlatformFFI& platform = ctx.platformFFI();
  auto first = std::make_shared<FFI>(platform, QUuid(), "");
  install(*first);
  ASSERT_TRUE(platform.hasEventCallback());
  send(ctx, addConnectionEvent(clientJson(1, "peer-a", false)));
  ASSERT_EQ(first->serverModel().clients().size(), 1u);

  // A second session takes over the callback; the first one going leaves it in place.
  auto second = std::make_shared<FFI>(platform, QUuid(), "");
  install(*second);
  first.reset();
  ASSERT_TRUE(platform.hasEventCallback());
  send(ctx, addConnectionEvent(clientJson(2, "peer-b", false)));
  ASSERT_EQ(second->serverModel().clients().size(), 1u);
  EXPECT_EQ(second->serverModel().clients()[0].peerId, "peer-b");

  // The last one going leaves no callback behind: later events reach nothing.
  second.reset();
  EXPECT_FALSE(platform.hasEventCallback());
  send(ctx, addConnectionEvent(clientJson(3, "peer-c", false)));
  send(ctx, {{"name", "on_client_remove"}, {"id", "3"}, {"close", "true"}});

  // A session that never installed one leaves the current callback alone.
  auto third = std::make_shared<FFI>(platform, QUuid(), "");
  install(*third);
  { auto bystander = std::make_shared<FFI>(platform, QUuid(), ""); }
  EXPECT_TRUE(platform.hasEventCallback());
}

}  // namespace
}  // namespace korvane::testing
