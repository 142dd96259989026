// Bridge call overhead against the stand-in core: async round trips (mainGetOption,
// answered from the configuration store) and fire-and-forget calls (sessionSendMouse,
// answers drained in batches), each with "vs_postEvent", the time of a bare
// QCoreApplication::postEvent round trip measured in the same run divided by the time
// of one call (1.0 = as cheap as one posted event).
#include <QCoreApplication>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "qt_bench_main.hpp"
#include "ui_bench.hpp"

namespace {

using namespace korvane;
using bench::BM_PostEventRoundTrip;
using bench::BoundInstance;
using bench::Clock;
using bench::postEventSeconds;

// One main window's binding over the stand-in, which keeps no journal here (it would
// grow with the iterations and is no cost of the bridge).
struct Binding : BoundInstance {
  Binding() : BoundInstance({{"journal", false}}, {}, "main") {}
  bridge::KorvaneImpl& impl() { return core().ffiBind(); }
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
