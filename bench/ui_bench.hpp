// What the App's benchmark programs share: a UI instance bound to the stand-in core, and
// the bare posted-event round trip their ratios are measured against.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <chrono>
#include <optional>

#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

class Receiver : public QObject {
 public:
  int seen = 0;
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    ++seen;
    return true;
  }
};

// One event posted to an object of this thread and delivered by the loop.
inline void postEventRoundTrip(Receiver& r) {
  int want = r.seen + 1;
  QCoreApplication::postEvent(&r, new QEvent(QEvent::User));
  while (r.seen < want) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Seconds per round trip, after a warm-up.
inline double postEventSeconds() {
  Receiver r;
  constexpr int n = 20000;
  for (int i = 0; i < 1000; ++i) postEventRoundTrip(r);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) postEventRoundTrip(r);
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

inline void BM_PostEventRoundTrip(benchmark::State& state) {
  Receiver r;
  for (auto _ : state) postEventRoundTrip(r);
  state.SetItemsProcessed(state.iterations());
}

// A UI instance started with `args` and bound as a window of `kind` ("main", "remote")
// over a fresh stand-in that plays `scenario`; the stand-in is reset again after it.
class BoundInstance {
 public:
  BoundInstance(const nlohmann::ordered_json& scenario, const QStringList& args, const char* kind) {
    standin::reset();
    standin::scenario(scenario);
    PlatformServices services = defaultPlatformServices();
    services.documentsDir = [] { return QString(); };
    instance_.emplace(parseStartArguments(args), services);
    QCoro::waitFor(platformFFI(*instance_).init(kind));
  }
  ~BoundInstance() {
    instance_.reset();
    standin::reset();
  }
  BoundInstance(const BoundInstance&) = delete;
  BoundInstance& operator=(const BoundInstance&) = delete;

  UiInstance& instance() { return *instance_; }
  PlatformFFI& core() { return platformFFI(*instance_); }

 private:
  std::optional<UiInstance> instance_;
};

}  // namespace korvane::bench
