// Fixture of the instance-context tests: instance contexts on virtual time, bound to the
// stand-in core that is reset for every test.
#pragma once

#include <memory>
#include <vector>

#include "bridge_fixture.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {

class ContextTest : public BridgeTest {
 protected:
  void TearDown() override {
    pump();
    contexts_.clear();
    BridgeTest::TearDown();
  }
  // A context with a virtual clock and locale "de_DE"; its binding is built.
  InstanceContext& boundContext(StartArguments start = {}, InstanceSeams seams = {}) {
    auto& ctx = context(start, std::move(seams));
    QCoro::waitFor(ctx.platformFFI().init(appTypeOf(start.desktopType)));
    EXPECT_TRUE(ctx.platformFFI().hasBinding());
    return ctx;
  }
  InstanceContext& context(StartArguments start = {}, InstanceSeams seams = {}) {
    auto clock = std::make_unique<VirtualTimerService>();
    clocks_.push_back(clock.get());
    if (!seams.timers) seams.timers = std::move(clock);
    if (!seams.localeName) seams.localeName = [] { return QString("de_DE"); };
    contexts_.push_back(std::make_unique<InstanceContext>(start, fakeServices(),
                                                          bridge::processImageLookup(),
                                                          std::move(seams)));
    return *contexts_.back();
  }
  VirtualTimerService& clockOf(InstanceContext& ctx) {
    return static_cast<VirtualTimerService&>(ctx.timers());
  }
  // Journal entries of one call after the start-up calls.
  static std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  // Answers of the stand-in for sync calls: {"call": value}.
  static void answers(const json& values) {
    json c = json::object();
    for (auto& [k, v] : values.items()) c[k] = {{"value", v}};
    standin::scenario({{"calls", c}});
  }

  std::vector<VirtualTimerService*> clocks_;
  std::vector<std::unique_ptr<InstanceContext>> contexts_;
};

}  // namespace korvane::testing
