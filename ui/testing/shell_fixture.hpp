// Fixture of the shell tests: real instances on one window facility, bound to the stand-in
// core, each on its own virtual clock, with a host channel that records what it is asked.
#pragma once

#include <QTimer>

#include <map>
#include <memory>
#include <vector>

#include "bridge_fixture.hpp"
#include "common/timer_service.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/main.hpp"
#include "main/multi_window_manager.hpp"
#include "main/platform_channel.hpp"
#include "main/window_hub.hpp"

namespace korvane::testing {

// Runs application instances in the test process against a host that records each call and replies
// from a table the test fills. start() hands startInstance a factory whose make step gives the
// instance its own virtual clock and files that clock under the instance's address, where
// clockOf() finds it. Arguments the hub passes to its callback are kept in `opened` and reach the
// same start() through the event loop.
class FakeHost : public MethodChannel {
 public:
  struct Call {
    std::string method;
    json args;
  };
  QCoro::Task<json> invokeMethod(QString method, json args) override {
    calls.push_back({method.toStdString(), args});
    auto it = answers.find(method.toStdString());
    // A method without an entry in `answers` is still recorded and gets JSON null.
    if (it == answers.end()) co_return json();
    co_return it->second;
  }
  std::vector<Call> named(const std::string& m) const {
    std::vector<Call> out;
    for (auto& c : calls)
      if (c.method == m) out.push_back(c);
    return out;
  }
  std::vector<Call> calls;
  std::map<std::string, json> answers;
};

class ShellTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    host = std::make_shared<FakeHost>();
    hub = std::make_unique<WindowHub>([this](QStringList args) {
      opened.push_back(args);
      // Deferred so that the hub's callback returns before the new instance starts; with the hub
      // as context object, a start still queued when the hub is destroyed is dropped.
      QTimer::singleShot(0, hub.get(), [this, args] { start(args); });
    });
  }
  void TearDown() override {
    pump();
    hub.reset();
    idle.clear();
    pump();
    BridgeTest::TearDown();
  }

  InstanceContext& start(const QStringList& args) {
    InstanceFactory f;
    f.views = shellPages();
    f.make = [this](const QStringList& a) {
      InstanceSeams seams;
      auto clock = std::make_unique<VirtualTimerService>();
      // Taken before the move gives the clock away; valid only while its owner lives.
      VirtualTimerService* c = clock.get();
      seams.timers = std::move(clock);
      seams.localeName = [] { return QString("en_US"); };
      auto ctx = std::make_unique<InstanceContext>(parseStartArguments(a), fakeServices(),
                                                   bridge::processImageLookup(), std::move(seams));
      clocks[ctx.get()] = c;
      return ctx;
    };
    f.prepare = [this](InstanceContext& ctx) {
      shellOf(ctx).platformIsDark = [this] { return platformDark; };
      if (prepare) prepare(ctx);
    };
    return startInstance(*hub, host, args, idle, f);
  }
  // Starts an instance and waits until its start routine has shown its window.
  InstanceContext& started(const QStringList& args, int windowId = 0) {
    InstanceContext& ctx = start(args);
    // `windowId` must match `args`, as 2 does for {"multi_window", "2", ...}. Running out of
    // rounds fails the expectation, yet the context is still returned.
    EXPECT_TRUE(pumpUntil([&] { return hub->isOpen(windowId) && hub->window(windowId)->isVisible(); }));
    pump();
    return ctx;
  }
  InstanceContext* instance(int windowId) {
    return static_cast<InstanceContext*>(hub->instance(windowId));
  }
  // `ctx` must come from start(), which is what enters its clock in the map.
  VirtualTimerService& clockOf(InstanceContext& ctx) { return *clocks[&ctx]; }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
  }
  void run(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

  std::shared_ptr<FakeHost> host;
  std::unique_ptr<WindowHub> hub;
  std::vector<std::unique_ptr<QObject>> idle;
  std::vector<QStringList> opened;
  std::map<InstanceContext*, VirtualTimerService*> clocks;
  // Set it before start(); runs after platformIsDark is installed.
  std::function<void(InstanceContext&)> prepare;
  bool platformDark = false;
};

}  // namespace korvane::testing
