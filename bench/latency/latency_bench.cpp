// A remote-desktop session in its real window on an X server (Xvfb, started here when no
// DISPLAY is set), the stand-in peer streaming one display.
//
// BM_PointerToPaint: a synthetic QMouseEvent on the window → `session_send_mouse` at the
// peer → the peer's frame with the pointer drawn (1920x1080, 60 frames/s) → the end of
// the picture's paint of the first frame stamped with that input (the number of the
// last input a frame drew is in its bottom-left pixel). Counters: p50, p95, p99 of the
// whole in ms, and each hop's share of the mean: "event_to_call" (the App's input path),
// "call_to_frame" (the peer's wait for its frame slot and its drawing), "frame_to_paint"
// (frame notice, read, copy, acknowledgement, repaint). The goal is p99 ≤ 16.7 ms.
//
// BM_WindowFrames/W/H/FPS against BM_BareBlit/W/H/FPS: the window at 1080p60 and 4K30,
// frames acknowledged and painted per second and the process's processor time over the
// wall time ("cpu_per_wall"; one core is 1), beside a bare window of the same size that
// copies a frame of the same bytes into a QImage and blits it at the same rate. The time
// of a run is its processor time per frame, so the ratio line is the window's cost per
// frame over the bare blit's.
//
// Run: build/bench/latency/bench_latency (takes about half a minute).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop/pages/shell_pages.hpp"
#include "main/instance_context.hpp"
#include "main/main.hpp"
#include "main/platform_channel.hpp"
#include "main/window_hub.hpp"
#include "models/session_model/session_ffi.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace korvane;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeer = "123456789";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the loop, blocked while no event comes (as the App's loop is), until `done` holds
// or `limitMs` passed; false then. A tick wakes it now and then for the time check.
bool spinUntil(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(20);
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the loop for `ms`, blocked while no event comes.
void spinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The host's channel: nothing of the host is needed here.
class NoHost : public MethodChannel {
 public:
  QCoro::Task<json> invokeMethod(QString, json) override { co_return json(); }
};

// Notes the end of every paint of a widget, with the stamp of the frame it showed.
class PaintWatch : public QObject {
 public:
  PaintWatch(QWidget* w, std::function<uint64_t()> stamp) : w_(w), stamp_(std::move(stamp)) {
    w->installEventFilter(this);
  }
  ~PaintWatch() override {
    if (w_) w_->removeEventFilter(this);
  }
  struct Paint {
    uint64_t stamp;
    int64_t ns;
  };
  std::vector<Paint> paints;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != w_ || e->type() != QEvent::Paint) return false;
    // The widget paints now, so the time taken is that of the paint's end.
    static_cast<QObject*>(w_.data())->event(e);
    paints.push_back({stamp_(), nowNs()});
    return true;
  }

 private:
  QPointer<QWidget> w_;
  std::function<uint64_t()> stamp_;
};

// The stamp in a frame's bottom-left pixel (blue, green, red: bits 0-7, 8-15, 16-23).
uint64_t stampOf(const QImage& image) {
  if (image.isNull()) return 0;
  const QRgb p = image.pixel(0, image.height() - 1);
  return uint64_t(qBlue(p)) | uint64_t(qGreen(p)) << 8 | uint64_t(qRed(p)) << 16;
}

// A remote-desktop window of its own, started as the window manager starts one, for the
// stand-in peer with one display of w x h at `fps`, connected and showing frames.
class RemoteWindow {
 public:
  RemoteWindow(int w, int h, double fps) {
    standin::reset();
    standin::scenario(
        {{"journal", false},
         {"session",
          {{"displays", {{{"width", w}, {"height", h}}}},
           {"fps", fps},
           {"frame_mode", "fast"},
           {"startup",
            {{{"name", "permission"}, {"keyboard", "true"}, {"clipboard", "true"}, {"audio", "true"},
              {"file", "true"}, {"restart", "true"}, {"recording", "true"}, {"block_input", "true"}},
             {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}}}});
    hub_ = std::make_unique<WindowHub>([this](QStringList args) {
      QTimer::singleShot(0, hub_.get(), [this, args] { start(args); });
    });
    start({"multi_window", "2", QString::fromStdString(json({{"type", 1}, {"id", kPeer}}).dump())});
    if (!spinUntil([&] { return hub_->isOpen(2) && hub_->window(2)->isVisible(); })) return;
    window_ = hub_->window(2);
    // Large enough for the picture at scale 1 beside the tab bar and the toolbar.
    window_->resize(w + 80, h + 120);
    auto* ctx = static_cast<InstanceContext*>(hub_->instance(2));
    if (!spinUntil([&] {
          ffi_ = ctx->registry().tryFind<FFI>(kPeer);
          picture_ = window_->findChild<QWidget*>("RemoteImage");
          return ffi_ && ffi_->framesArrived() > 0 && picture_ && picture_->isVisible() &&
                 window_->windowHandle() && window_->windowHandle()->isExposed();
        }))
      return;
    session_ = ffi_->sessionId().toString(QUuid::WithoutBraces).toStdString();
    FFI* f = ffi_.get();
    watch_ = std::make_unique<PaintWatch>(picture_, [f] {
      auto& images = f->imageModel().images();
      return images.empty() ? 0 : stampOf(images.begin()->second);
    });
    ready_ = true;
  }
  ~RemoteWindow() {
    watch_.reset();
    ffi_.reset();
    hub_.reset();
    idle_.clear();
    QCoreApplication::processEvents();
    standin::reset();
  }

  bool ready() const { return ready_; }
  QWidget* window() const { return window_; }
  QWidget* picture() const { return picture_; }
  PaintWatch& paints() { return *watch_; }
  const std::string& session() const { return session_; }
  json frameLog() { return standin::frame_log(session_); }

 private:
  void start(const QStringList& args) {
    InstanceFactory f;
    f.views = shellPages();
    startInstance(*hub_, std::make_shared<NoHost>(), args, idle_, f);
  }

  std::unique_ptr<WindowHub> hub_;
  std::vector<std::unique_ptr<QObject>> idle_;
  QWidget* window_ = nullptr;
  QWidget* picture_ = nullptr;
  std::shared_ptr<FFI> ffi_;
  std::unique_ptr<PaintWatch> watch_;
  std::string session_;
  bool ready_ = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

void BM_PointerToPaint(benchmark::State& state) {
  RemoteWindow rw(1920, 1080, 60);
  if (!rw.ready()) {
    state.SkipWithError("the remote window did not connect");
    return;
  }
  const int samples = int(state.range(0));
  QWindow* handle = rw.window()->windowHandle();
  const QRect area(rw.picture()->mapTo(rw.window(), QPoint(0, 0)), rw.picture()->size());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(0, 17), dx(area.width() / 4, area.width() * 3 / 4),
      dy(area.height() / 4, area.height() * 3 / 4);
  std::vector<double> total, toCall, toFrame, toPaint;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < samples + 20; ++i) {  // the first 20 warm up
      spinFor(gap(random));  // any phase of the peer's frame clock
      rw.frameLog();
      rw.paints().paints.clear();
      const QPointF at(dx(random) + area.x(), dy(random) + area.y());
      const int64_t t0 = nowNs();
      QMouseEvent move(QEvent::MouseMove, at, at, handle->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                       Qt::NoModifier);
      QCoreApplication::sendEvent(handle, &move);
      // The input's number at the peer, then the first paint of a frame that drew it.
      uint64_t seq = 0;
      int64_t t1 = 0;
      json log;
      const bool painted = spinUntil(
          [&] {
            json more = rw.frameLog();
            for (auto& in : more["inputs"])
              if (!seq) {
                seq = in[0].get<uint64_t>();
                t1 = in[1].get<int64_t>();
              }
            for (auto& f : more["frames"]) log["frames"].push_back(f);
            if (!seq) return false;
            for (auto& p : rw.paints().paints)
              if (p.stamp >= seq) return true;
            return false;
          },
          5000);
      if (!painted) {
        ++lost;
        continue;
      }
      int64_t t2 = 0, t3 = 0;
      for (auto& f : log["frames"])
        if (!t2 && f[0] == 0 && f[2].get<uint64_t>() >= seq) t2 = f[3].get<int64_t>();
      for (auto& p : rw.paints().paints)
        if (!t3 && p.stamp >= seq) t3 = p.ns;
      if (i < 20 || !t2) continue;
      auto ms = [](int64_t ns) { return double(ns) / 1e6; };
      total.push_back(ms(t3 - t0));
      toCall.push_back(ms(t1 - t0));
      toFrame.push_back(ms(t2 - t1));
      toPaint.push_back(ms(t3 - t2));
    }
    double mean = 0;
    for (double v : total) mean += v;
    mean = total.empty() ? 0 : mean / double(total.size());
    state.SetIterationTime(mean / 1e3);
  }
  auto meanOf = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
  };
  const double all = meanOf(toCall) + meanOf(toFrame) + meanOf(toPaint);
  state.counters["samples"] = double(total.size());
  state.counters["lost"] = lost;
  state.counters["p50_ms"] = percentile(total, 0.50);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["p99_ms"] = percentile(total, 0.99);
  state.counters["max_ms"] = percentile(total, 1.0);
  state.counters["event_to_call_pct"] = all > 0 ? 100 * meanOf(toCall) / all : 0;
  state.counters["call_to_frame_pct"] = all > 0 ? 100 * meanOf(toFrame) / all : 0;
  state.counters["frame_to_paint_pct"] = all > 0 ? 100 * meanOf(toPaint) / all : 0;
  state.counters["frame_to_paint_p99_ms"] = percentile(toPaint, 0.99);
}
BENCHMARK(BM_PointerToPaint)->Arg(600)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kRunMs = 5000;

// Frames through the window for kRunMs after a second's warm-up.
void BM_WindowFrames(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), fps = int(state.range(2));
  RemoteWindow rw(w, h, fps);
  if (!rw.ready()) {
    state.SkipWithError("the remote window did not connect");
    return;
  }
  for (auto _ : state) {
    spinFor(1000);
    rw.paints().paints.clear();
    const int64_t acked0 = standin::counter(standin::counters(), "frames_acked");
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    spinFor(kRunMs);
    const double seconds = double(wall.nsecsElapsed()) / 1e9, cpu = cpuSeconds() - cpu0;
    const double acked = double(standin::counter(standin::counters(), "frames_acked") - acked0);
    state.SetIterationTime(acked > 0 ? cpu / acked : 0);
    state.counters["acked_per_s"] = acked / seconds;
    state.counters["painted_per_s"] = double(rw.paints().paints.size()) / seconds;
    state.counters["cpu_per_wall"] = cpu / seconds;
  }
}

// The bare blit: a new frame's bytes copied into a QImage and drawn, at the same rate.
class Bare : public QWidget {
 public:
  QImage image;
  int painted = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(QPointF(0, 0), image);
    ++painted;
  }
};

void BM_BareBlit(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), fps = int(state.range(2));
  std::vector<uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 31) | 3);
  Bare bare;
  bare.image = QImage(w, h, QImage::Format_RGB32);
  bare.resize(w + 80, h + 120);
  bare.show();
  spinUntil([&] { return bare.windowHandle() && bare.windowHandle()->isExposed(); });
  int frames = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, &bare, [&] {
    bytes[0] = uint8_t(frames);
    std::memcpy(bare.image.bits(), bytes.data(), bytes.size());
    ++frames;
    bare.update();
  });
  tick.start(1000 / fps);
  for (auto _ : state) {
    spinFor(1000);
    const int frames0 = frames, painted0 = bare.painted;
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    spinFor(kRunMs);
    const double seconds = double(wall.nsecsElapsed()) / 1e9, cpu = cpuSeconds() - cpu0;
    const double n = double(frames - frames0);
    state.SetIterationTime(n > 0 ? cpu / n : 0);
    state.counters["acked_per_s"] = n / seconds;
    state.counters["painted_per_s"] = double(bare.painted - painted0) / seconds;
    state.counters["cpu_per_wall"] = cpu / seconds;
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080, 60})->Args({3840, 2160, 30})->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_WindowFrames)->Apply(sizes);
BENCHMARK(BM_BareBlit)->Apply(sizes);

// An X server of our own unless one is given; ended at exit.
pid_t g_xvfb = 0;

bool startXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "4096x2400x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&g_xvfb, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) return false;
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  // The core's option calls read and write the store: never the real one.
  qputenv("HOME", home.path().toUtf8());
  qputenv("KORVANE_ROOT_PREFIX", (home.path() + "/root").toUtf8());
  if (qEnvironmentVariableIsEmpty("DISPLAY") && !startXvfb()) {
    std::fprintf(stderr, "bench_latency: no DISPLAY and Xvfb did not start\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  int code = 0;
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    using korvane::bench::RatioReporter;
    RatioReporter report(RatioReporter::Show::Cost,
                         {{"BM_WindowFrames/1920/1080/60/iterations:1/manual_time",
                           "BM_BareBlit/1920/1080/60/iterations:1/manual_time"},
                          {"BM_WindowFrames/3840/2160/30/iterations:1/manual_time",
                           "BM_BareBlit/3840/2160/30/iterations:1/manual_time"}});
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
  }
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
  return code;
}
