// Shared fixture of the UI bridge tests: a Qt application, the stand-in core reset per
// test, a UI instance with fake platform services, and bounded event pumping.
#pragma once

#include <QCoreApplication>
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QUuid>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <log/log.hpp>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>
#include <support/temp_home.hpp>

#include <memory>
#include <set>

#include "common/tasks.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"

namespace korvane::testing {

using json = nlohmann::ordered_json;

inline QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "korvane_app_tests";
  static char* argv[] = {name, nullptr};
  // A widget application, so that widget tests run in the same process.
  static QGuiApplication* a = new QApplication(argc, argv);
  return *a;
}

// Pumps the event loop until pred() holds; false after the bound.
template <typename Pred>
bool pumpUntil(Pred pred, int rounds = 3000) {
  for (int i = 0; i < rounds; ++i) {
    if (pred()) return true;
    // Waits up to 2 ms for events from the core's threads.
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return pred();
}

// Runs `task` to its end, reporting what it throws as a test failure, and calls `step`
// between pumps while it runs (to move a virtual clock for the core's HTTP polls); false
// when the bound passed first.
template <typename Step>
bool driveTask(QCoro::Task<> task, Step step, int rounds = 20000) {
  bool done = false;
  auto wrap = [&]() -> QCoro::Task<> {
    try {
      co_await task;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    done = true;
  };
  detach(wrap());
  return pumpUntil([&] {
    if (!done) step();
    return done;
  }, rounds);
}

inline void pump(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

inline PlatformServices fakeServices() {
  PlatformServices p;
  p.documentsDir = [] { return QString("/home/tester/Documents"); };
  p.computerName = [] { return QString("tester-mac"); };
  p.systemGuid = [] { return QString("GUID-1234"); };
  p.version = [] { return QString("1.2.3"); };
  return p;
}

// Names of the journal's calls, in order, optionally without the start-up calls.
inline std::vector<std::string> journalCalls(const json& journal) {
  std::vector<std::string> out;
  for (auto& e : journal) out.push_back(e["call"].get<std::string>());
  return out;
}

inline json lastCall(const std::string& name) {
  json found;
  for (auto& e : standin::journal())
    if (e["call"] == name) found = e;
  return found;
}

class BridgeTest : public HomeTest {
 protected:
  void SetUp() override {
    app();
    standin::reset();
  }
  void TearDown() override {
    pump();
    instances_.clear();
    pump();
    standin::control({{"op", "reset"}});
  }
  // Every record the UI made was freed by the core, every sync answer freed once.
  void expectBalanced() {
    auto c = standin::counters();
    EXPECT_EQ(standin::counter(c, "lists_allocated"), standin::counter(c, "lists_freed"));
    EXPECT_EQ(standin::counter(c, "sync_returns_made"), standin::counter(c, "sync_returns_freed"));
  }

  UiInstance& makeInstance(StartArguments start = {}, PlatformServices s = fakeServices(),
                           bridge::LookupFn lookup = bridge::processImageLookup()) {
    instances_.push_back(std::make_unique<UiInstance>(start, std::move(s), std::move(lookup)));
    return *instances_.back();
  }
  // An instance whose binding is built.
  PlatformFFI& boundFFI(StartArguments start = {}) {
    auto& inst = makeInstance(start);
    auto& ffi = platformFFI(inst);
    QCoro::waitFor(ffi.init(appTypeOf(start.desktopType)));
    EXPECT_TRUE(ffi.hasBinding());
    return ffi;
  }

  std::vector<std::unique_ptr<UiInstance>> instances_;
};

// A lookup that hides some symbols of the process image.
inline bridge::LookupFn hiding(std::set<std::string> hidden) {
  auto base = bridge::processImageLookup();
  return [base, hidden](const char* name) -> void* {
    return hidden.count(name) ? nullptr : base(name);
  };
}

template <typename T>
T await(bridge::Pending<T> p) {
  EXPECT_TRUE(pumpUntil([&] { return p.isDone(); }));
  return p.get();
}

}  // namespace korvane::testing
