// Bridge call overhead against the stand-in core: async round trips (mainGetOption,
// answered from the configuration store) and fire-and-forget calls (sessionSendMouse,
// answers drained in batches), each with "vs_postEvent", the time of a bare
// QCoreApplication::postEvent round trip measured in the same run divided by the time
// of one call (1.0 = as cheap as one posted event).
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "qt_bench_main.hpp"

namespace {

using namespace korvane;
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
void postEventRoundTrip(Receiver& r) {
  int want = r.seen + 1;
  QCoreApplication::postEvent(&r, new QEvent(QEvent::User));
  while (r.seen < want) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

double postEventSeconds() {
  Receiver r;
  constexpr int n = 20000;
  for (int i = 0; i < 1000; ++i) postEventRoundTrip(r);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) postEventRoundTrip(r);
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// One main window's binding over the stand-in, which keeps no journal here (it would
// grow with the iterations and is no cost of the bridge).
struct Binding {
  std::optional<UiInstance> instance;
  Binding() {
    standin::reset();
    standin::scenario({{"journal", false}});
    PlatformServices services = defaultPlatformServices();
    services.documentsDir = [] { return QString(); };
    instance.emplace(parseStartArguments({}), services);
    QCoro::waitFor(platformFFI(*instance).init("main"));
  }
  ~Binding() {
    instance.reset();
    standin::reset();
  }
  bridge::KorvaneImpl& impl() { return platformFFI(*instance).ffiBind(); }
};

// Calls per second, and the postEvent round trip of this run over the time per call.
void setRatio(benchmark::State& state, Clock::time_point t0) {
  static const double baseline = postEventSeconds();
  state.SetItemsProcessed(state.iterations());
  if (state.iterations() == 0) return;
  double perCall = std::chrono::duration<double>(Clock::now() - t0).count() /
                   static_cast<double>(state.iterations());
  state.counters["us_per_call"] = perCall * 1e6;
  state.counters["vs_postEvent"] = baseline / perCall;
}

void BM_PostEventRoundTrip(benchmark::State& state) {
  Receiver r;
  for (auto _ : state) postEventRoundTrip(r);
  state.SetItemsProcessed(state.iterations());
}

void BM_AsyncRoundTrip(benchmark::State& state) {
  Binding b;
  auto& impl = b.impl();
  QCoro::waitFor(impl.mainSetOption("custom-rendezvous-server", "rs.example.test"));
  auto t0 = Clock::now();
  for (auto _ : state) {
    auto p = impl.mainGetOption("custom-rendezvous-server");
    while (!p.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    benchmark::DoNotOptimize(p.get());
  }
  setRatio(state, t0);
}

void BM_FireAndForget(benchmark::State& state) {
  Binding b;
  auto& impl = b.impl();
  QUuid session = QUuid::createUuid();
  const std::string msg = R"({"x":"100","y":"200","type":""})";
  std::vector<bridge::Pending<bridge::Unit>> inFlight;
  inFlight.reserve(256);
  auto drain = [&] {
    for (auto& p : inFlight)
      while (!p.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    inFlight.clear();
  };
  auto t0 = Clock::now();
  for (auto _ : state) {
    inFlight.push_back(impl.sessionSendMouse(session, msg));
    if (inFlight.size() == 256) drain();
  }
  drain();
  setRatio(state, t0);
}

BENCHMARK(BM_PostEventRoundTrip);
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();
BENCHMARK(BM_FireAndForget)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return korvane::bench::runQtBenchmarks<QGuiApplication>(argc, argv); }
