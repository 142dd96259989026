// One frame of a session at 1920x1080 and 3840x2160 from its bytes through the image model
// (decode) and the picture widget (paint at scale 1, offscreen raster), and the adaptive view
// (4K into 1280x720), each against a bare QPainter::drawImage of the same image onto a widget
// of the same size in the same run ("vs" lines: baseline time over this one's). The frames
// are opaque, as a peer's screen is. The counter "cpu_per_wall" is the process's CPU time
// over the wall time of the run (getrusage): at most one core is the aim; "helper_cpu" the
// part of it spent on threads other than the painting one (Qt's pool), which a loaded
// machine does not disturb; "frames_per_s" the frames decoded and painted per second.
// Besides, the decoding alone against a plain copy of the frame's bytes, and the same
// frames at a peer's pace (1080p at 60 per second, 4K at 30).
#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <standin/control.hpp>

#include "desktop/widgets/remote_image/image_paint.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "qt_bench_main.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace korvane;

std::vector<uint8_t> frameBytes(int w, int h) {
  std::vector<uint8_t> f(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 4 == 3 ? 255 : uint8_t((i * 31) | 3);
  return f;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Process CPU over wall time across the benchmark loop.
struct Usage {
  double cpu0 = cpuSeconds();
  double thread0 = threadCpuSeconds();
  std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
  void report(benchmark::State& state) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0, own = threadCpuSeconds() - thread0;
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
    state.counters["helper_cpu"] = cpu > 0 ? std::max(cpu - own, 0.0) / cpu : 0;
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
};

class Bare : public QWidget {
 public:
  QImage image;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(QPointF(0, 0), image);
  }
};

// The image as the image model decodes the same frame bytes, drawn by a bare widget.
void BM_BareDrawImage(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  Bare widget;
  auto bytes = frameBytes(w, h);
  std::string error;
  if (!decodeBgraFrameInto(widget.image, bytes.data(), bytes.size(), w, h, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  widget.resize(w, h);
  QImage target(w, h, QImage::Format_ARGB32_Premultiplied);
  Usage usage;
  for (auto _ : state) {
    widget.render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
  usage.report(state);
}

struct Session {
  std::unique_ptr<UiInstance> instance;
  std::unique_ptr<FFI> ffi;
  Session() {
    standin::reset();
    instance = std::make_unique<UiInstance>(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    QCoro::waitFor(platformFFI(*instance).init("remote,1"));
    SessionEnv env;
    env.renderTextures = false;
    ffi = std::make_unique<FFI>(platformFFI(*instance), QUuid::createUuid(), "bench-peer", std::move(env));
    // Known to the core, so each frame's acknowledgement is an ordinary one.
    platformFFI(*instance).ffiBind().sessionAddSync(ffi->sessionId(), "bench-peer", false, false, false, false, false,
                                                   "", false, "", false, std::nullopt);
  }
};

// Frame bytes w x h decoded by the image model and painted by the picture in a view
// viewW x viewH at the scale that fits.
// With `fps`, the frames arrive at that rate, as from a peer, and the loop waits for each.
void paintFrames(benchmark::State& state, int w, int h, int viewW, int viewH, int fps = 0) {
  Session s;
  PeerInfo& pi = s.ffi->ffiModel().pi;
  korvane::Display d;
  d.width = w;
  d.height = h;
  pi.platform = "Windows";
  pi.displays = {d};
  CanvasModel& canvas = s.ffi->canvasModel();
  canvas.scale = std::min(double(viewW) / w, double(viewH) / h);
  canvas.size = QSizeF(viewW, viewH);
  ImagePaint view(*s.ffi, {});
  view.resize(viewW, viewH);
  canvas.notifyListeners();
  auto bytes = frameBytes(w, h);
  QImage target(viewW, viewH, QImage::Format_ARGB32_Premultiplied);
  Usage usage;
  const auto interval = std::chrono::nanoseconds(fps > 0 ? 1'000'000'000 / fps : 0);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (fps > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    s.ffi->imageModel().onRgba(s.ffi->sessionId(), 0, bytes.data(), bytes.size());
    view.render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
  usage.report(state);
}

void BM_ImagePaintFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  paintFrames(state, w, h, w, h);
}

void BM_ImagePaintAdaptive(benchmark::State& state) {
  paintFrames(state, int(state.range(0)), int(state.range(1)), 1280, 720);
}

// The frame's decoding alone against a plain copy of its bytes.
void BM_FrameCopy(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto bytes = frameBytes(w, h);
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_FrameDecode(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto bytes = frameBytes(w, h);
  QImage image;
  std::string error;
  for (auto _ : state) {
    if (!decodeBgraFrameInto(image, bytes.data(), bytes.size(), w, h, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(image.constBits());
  }
}

BENCHMARK(BM_FrameCopy)->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_FrameDecode)->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_BareDrawImage)->Args({1920, 1080})->Args({3840, 2160})->Args({1280, 720})->UseRealTime();
// A peer's pace: 1080p at 60 frames a second, 4K at 30, at scale 1 and adaptive; its
// "cpu_per_wall" is the share of one core the view takes at that rate.
void BM_ImagePaintPaced(benchmark::State& state) {
  paintFrames(state, int(state.range(0)), int(state.range(1)), int(state.range(2)), int(state.range(3)),
              int(state.range(4)));
}

BENCHMARK(BM_ImagePaintFrame)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime();
BENCHMARK(BM_ImagePaintPaced)
    ->Args({1920, 1080, 1920, 1080, 60})
    ->Args({3840, 2160, 3840, 2160, 30})
    ->Args({3840, 2160, 1280, 720, 30})
    ->Iterations(120)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePaintAdaptive)->Args({3840, 2160})->Args({1920, 1080})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return korvane::bench::runQtBenchmarks<QApplication>(argc, argv, [] {
    using korvane::bench::RatioReporter;
    RatioReporter report(RatioReporter::Show::Speed,
                         {{"BM_ImagePaintFrame/1920/1080/real_time", "BM_BareDrawImage/1920/1080/real_time"},
                          {"BM_ImagePaintFrame/3840/2160/real_time", "BM_BareDrawImage/3840/2160/real_time"},
                          {"BM_ImagePaintAdaptive/3840/2160/real_time", "BM_BareDrawImage/1280/720/real_time"},
                          {"BM_ImagePaintAdaptive/1920/1080/real_time", "BM_BareDrawImage/1280/720/real_time"},
                         {"BM_FrameDecode/1920/1080", "BM_FrameCopy/1920/1080"},
                         {"BM_FrameDecode/3840/2160", "BM_FrameCopy/3840/2160"}});
    benchmark::RunSpecifiedBenchmarks(&report);
  });
}
