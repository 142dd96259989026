// Frames through notice -> read -> BGRA image -> acknowledgement, from the stand-in's
// synthetic session, at 1080p and 4K; "vs_memcpy" is the achieved rate as a share of a
// plain memcpy of the same bytes measured in the same run.
#include <QCoreApplication>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "models/session_model/session_ffi.hpp"
#include "qt_bench_main.hpp"
#include "ui_bench.hpp"

namespace {

using namespace korvane;
using bench::Clock;

// Takes the fastest of five copies, the one least disturbed by other load. Both vectors are filled
// before the clock starts, so no copy pays for the first touch of its pages.
double memcpySeconds(std::size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The two ranges are width and height at four bytes a pixel: 1920 by 1080 copies 8,294,400 bytes
// an iteration, 3840 by 2160 copies 33,177,600.
void BM_Memcpy(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FramePath(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  bench::BoundInstance bound(
      {{"session", {{"displays", {{{"width", w}, {"height", h}}}}, {"fps", 0}, {"frame_mode", "fast"}}}},
      {"multi_window", "1", R"({"type":1})"}, "remote");
  FFI session(bound.core(), QUuid::createUuid(), "bench-peer");
  session.start();
  // Turns the event loop without sleeping until the session has counted n frames; n is a running
  // total, not a number of further frames.
  auto waitFrames = [&](int n) {
    while (session.framesArrived() < n) QCoreApplication::processEvents(QEventLoop::AllEvents);
  };
  waitFrames(3);  // warm: peer info, first images allocated
  // Starts from the frames that really arrived: the warm-up may let in more than three, and the
  // first iterations would then end at once.
  int count = session.framesArrived();
  auto t0 = Clock::now();
  for (auto _ : state) waitFrames(++count);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double perFrame = seconds / static_cast<double>(state.iterations());
  state.counters["fps"] = 1.0 / perFrame;
  // Both times are for one frame, so a copy of 2 ms against a frame of 8 ms gives 0.25.
  state.counters["vs_memcpy"] = memcpySeconds(static_cast<std::size_t>(w) * h * 4) / perFrame;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_FramePath)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return korvane::bench::runQtBenchmarks<QGuiApplication>(argc, argv); }
