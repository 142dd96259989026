// A remote-desktop session in its real window on an X server (Xvfb, started here when no
// DISPLAY is set), the stand-in peer streaming one display.
//
// BM_PointerToPaint: a QMouseEvent posted to the window → `session_send_mouse` at the
// peer → the peer's frame with the pointer drawn (1920x1080, 60 frames/s) → the end of
// the picture's paint of the first frame stamped with that input (the number of the
// last input a frame drew is in its bottom-left pixel). Counters: p50, p95, p99 of the
// whole in ms, each hop's share of the mean and its p99: "event_to_call" (the App's
// input path), "call_to_frame" (the peer's wait for its frame slot and its drawing),
// "frame_to_paint" (frame notice, decode, acknowledgement, repaint up to the picture's
// paint); "paint_to_flush" beyond it, the rest of the window's repaint. The goal is
// p99 <= 16.7 ms.
//
// BM_WindowFrames/W/H/FPS against BM_BareBlit/W/H/FPS: the window at 1080p60 and 4K30,
// frames acknowledged and new frames painted per second, and processor time over wall
// time of the process ("cpu_per_wall", the stand-in peer's threads included) and of the
// GUI thread ("gui_cpu_per_wall"); one core is 1. Beside it a bare window of the same
// size copies each frame's bytes into a QImage and blits it at the same pace. The time
// of a run is the process's processor time per frame, so the ratio line is the window's
// cost per frame over the bare blit's. "visible_pct" is the share of the frame in view;
// "opaque" whether the frames came opaque: the stand-in peer's fast frames carry their
// number in the first eight bytes, alpha included, so they do not, and the window then
// premultiplies every frame on decoding and blends it on painting.
//
// Run: build/bench/latency/bench_latency [--latency_samples=600] [--run_seconds=5]
// [benchmark flags] (about a minute with the defaults).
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
#include "desktop/widgets/remote_image/image_paint.hpp"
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

// Processor seconds of the whole process, or of the calling thread (the GUI thread).
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Set from the command line: inputs measured, and seconds of each throughput run.
int g_samples = 600;
int g_runMs = 5000;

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

// Notes every paint of the remote picture: the stamp and the frame it drew (its image),
// when its paint ended and when the window's repaint that held it ended (the backing
// store flushed to the X server). The picture is a scroll area whose viewport paints, so
// the viewport's paint events are watched; the event is delivered to the rest of its
// filters and the widget inside this one, so the time taken is that of the paint's end.
class PaintWatch : public QObject {
 public:
  struct Drawn {
    uint64_t stamp = 0;
    int64_t frame = 0;  // the image's cache key
  };
  PaintWatch(QWidget* surface, QWidget* window, std::function<Drawn()> drawn)
      : surface_(surface), window_(window), drawn_(std::move(drawn)) {
    surface->installEventFilter(this);
    window->installEventFilter(this);
  }
  ~PaintWatch() override {
    if (surface_) surface_->removeEventFilter(this);
    if (window_) window_->removeEventFilter(this);
  }
  struct Paint {
    uint64_t stamp;
    int64_t frame;
    int64_t ns;
    int64_t flushedNs;  // 0 until the window's repaint ended
  };
  std::vector<Paint> paints;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    const bool paint = o == surface_ && e->type() == QEvent::Paint;
    const bool repaint = o == window_ && e->type() == QEvent::UpdateRequest;
    bool& inside = paint ? insidePaint_ : insideRepaint_;
    if ((!paint && !repaint) || inside) return false;
    const std::size_t before = paints.size();
    // What the picture draws now; nothing runs between this and its paint.
    const Drawn d = paint ? drawn_() : Drawn{};
    inside = true;
    QCoreApplication::sendEvent(o, e);
    inside = false;
    const int64_t now = nowNs();
    if (paint)
      paints.push_back({d.stamp, d.frame, now, 0});
    else
      for (std::size_t i = before; i < paints.size(); ++i) paints[i].flushedNs = now;
    return true;
  }

 private:
  QPointer<QWidget> surface_, window_;
  std::function<Drawn()> drawn_;
  bool insidePaint_ = false, insideRepaint_ = false;
};

// The stamp in a frame's bottom-left pixel (blue, green, red: bits 0-7, 8-15, 16-23) and
// which frame the image holds.
PaintWatch::Drawn drawnIn(const QImage& image) {
  if (image.isNull()) return {};
  const QRgb p = image.pixel(0, image.height() - 1);
  PaintWatch::Drawn d;
  d.stamp = uint64_t(qBlue(p)) | uint64_t(qGreen(p)) << 8 | uint64_t(qRed(p)) << 16;
  // Every frame decoded into the image changes its key (its pixels are written anew).
  d.frame = image.cacheKey();
  return d;
}

// A remote-desktop window of its own, started as the window manager starts one, for the
// stand-in peer with one display of w x h at `fps`, connected and showing frames.
class RemoteWindow {
 public:
  RemoteWindow(int w, int h, double fps) : want_(w + 80, h + 120) {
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
    auto* ctx = static_cast<InstanceContext*>(hub_->instance(2));
    if (!spinUntil([&] {
          // Large enough for the picture at scale 1 beside the tab bar and the toolbar;
          // again after the window's remembered size (the last window's) was restored.
          if (window_->size() != want_) window_->resize(want_);
          ffi_ = ctx->registry().tryFind<FFI>(kPeer);
          picture_ = window_->findChild<QWidget*>("RemoteImage");
          return ffi_ && ffi_->framesArrived() > 0 && picture_ && picture_->isVisible() &&
                 window_->windowHandle() && window_->windowHandle()->isExposed() && visiblePct() >= 100;
        }))
      return;
    session_ = ffi_->sessionId().toString(QUuid::WithoutBraces).toStdString();
    // The decoded frame's path, as painted by default; the texture path is another.
    auto* picture = dynamic_cast<ImagePaint*>(picture_);
    if (!picture || picture->layout().texture || picture->layout().kind == ImageLayoutKind::none) return;
    FFI* f = ffi_.get();
    // The image the picture paints: the current display's, or the only one.
    auto shown = [f] {
      auto& images = f->imageModel().images();
      auto it = images.find(f->ffiModel().pi.currentDisplay);
      if (it == images.end() && images.size() == 1) it = images.begin();
      return it == images.end() ? PaintWatch::Drawn{} : drawnIn(it->second);
    };
    watch_ = std::make_unique<PaintWatch>(picture->viewport(), window_, shown);
    // Every frame decoded into the image, before the picture's repaint is due.
    decodedContext_ = std::make_unique<QObject>();
    f->imageModel().changed.listen(decodedContext_.get(), [this, shown] {
      decoded.push_back({shown().stamp, nowNs()});
    });
    ready_ = true;
  }
  ~RemoteWindow() {
    decodedContext_.reset();
    watch_.reset();
    ffi_.reset();
    hub_.reset();
    idle_.clear();
    QCoreApplication::processEvents();
    standin::reset();
  }

  // The frames decoded: the stamp of each and when its decoding ended.
  struct Decoded {
    uint64_t stamp;
    int64_t ns;
  };
  std::vector<Decoded> decoded;

  bool ready() const { return ready_; }
  QWidget* window() const { return window_; }
  QWidget* picture() const { return picture_; }
  PaintWatch& paints() { return *watch_; }
  const std::string& session() const { return session_; }
  double scale() const { return ffi_ ? ffi_->canvasModel().scale : 0; }
  // The share of the frame the picture's view shows at its scale, in percent.
  double visiblePct() const {
    const double s = scale();
    auto* picture = dynamic_cast<ImagePaint*>(picture_);
    if (!(s > 0) || !picture || ffi_->imageModel().images().empty()) return 0;
    auto& images = ffi_->imageModel().images();
    const QImage& image = images.begin()->second;
    const QSize view = picture->viewport()->size();
    const double w = image.width() * s, h = image.height() * s;
    return 100 * std::min<double>(view.width(), w) * std::min<double>(view.height(), h) / (w * h);
  }
  // The frames came opaque, so the image is a copy of them; else every pixel is
  // premultiplied on decoding and blended on painting.
  bool opaqueFrames() const {
    auto& images = ffi_->imageModel().images();
    return !images.empty() && images.begin()->second.format() == QImage::Format_RGB32;
  }
  json frameLog() { return standin::frame_log(session_); }

 private:
  void start(const QStringList& args) {
    InstanceFactory f;
    f.views = shellPages();
    startInstance(*hub_, std::make_shared<NoHost>(), args, idle_, f);
  }

  QSize want_;
  std::unique_ptr<WindowHub> hub_;
  std::vector<std::unique_ptr<QObject>> idle_;
  QWidget* window_ = nullptr;
  QWidget* picture_ = nullptr;
  std::shared_ptr<FFI> ffi_;
  std::unique_ptr<PaintWatch> watch_;
  std::unique_ptr<QObject> decodedContext_;
  std::string session_;
  bool ready_ = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

double meanOf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

void BM_PointerToPaint(benchmark::State& state) {
  RemoteWindow rw(1920, 1080, 60);
  if (!rw.ready()) {
    state.SkipWithError("the remote window did not connect, show the whole frame at scale 1 or paint decoded frames");
    return;
  }
  QWindow* handle = rw.window()->windowHandle();
  const QRect area(rw.picture()->mapTo(rw.window(), QPoint(0, 0)), rw.picture()->size());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(0, 17), dx(area.width() / 4, area.width() * 3 / 4),
      dy(area.height() / 4, area.height() * 3 / 4);
  std::vector<double> total, toCall, toFrame, toPaint, toImage, toFlush;
  int lost = 0;
  constexpr int kWarmUp = 20;
  for (auto _ : state) {
    for (int i = 0; i < g_samples + kWarmUp; ++i) {
      spinFor(gap(random));  // any phase of the peer's frame clock
      rw.frameLog();
      rw.paints().paints.clear();
      rw.decoded.clear();
      const QPointF at(dx(random) + area.x(), dy(random) + area.y());
      // Posted as the window system's events are, delivered by the loop.
      const int64_t t0 = nowNs();
      QCoreApplication::postEvent(handle, new QMouseEvent(QEvent::MouseMove, at, at, handle->mapToGlobal(at),
                                                          Qt::NoButton, Qt::NoButton, Qt::NoModifier));
      // The input's number at the peer, then the first paint of a frame that drew it.
      uint64_t seq = 0;
      int64_t t1 = 0;
      json frames = json::array();
      const bool painted = spinUntil(
          [&] {
            json more = rw.frameLog();
            for (auto& in : more["inputs"])
              if (!seq) {
                seq = in[0].get<uint64_t>();
                t1 = in[1].get<int64_t>();
              }
            for (auto& f : more["frames"]) frames.push_back(f);
            if (!seq) return false;
            for (auto& p : rw.paints().paints)
              if (p.stamp >= seq) return true;
            return false;
          },
          5000);
      int64_t t2 = 0;
      for (auto& f : frames)
        if (!t2 && f[0] == 0 && f[2].get<uint64_t>() >= seq) t2 = f[3].get<int64_t>();
      if (!painted || !t2) {
        if (i >= kWarmUp) ++lost;
        continue;
      }
      const PaintWatch::Paint* first = nullptr;
      for (auto& p : rw.paints().paints)
        if (!first && p.stamp >= seq) first = &p;
      int64_t tImage = 0;
      for (auto& d : rw.decoded)
        if (!tImage && d.stamp >= seq) tImage = d.ns;
      if (i < kWarmUp) continue;
      auto ms = [](int64_t ns) { return double(ns) / 1e6; };
      total.push_back(ms(first->ns - t0));
      toCall.push_back(ms(t1 - t0));
      toFrame.push_back(ms(t2 - t1));
      toPaint.push_back(ms(first->ns - t2));
      if (tImage) toImage.push_back(ms(tImage - t2));
      if (first->flushedNs) toFlush.push_back(ms(first->flushedNs - first->ns));
    }
    state.SetIterationTime(meanOf(total) / 1e3);
  }
  const double all = meanOf(toCall) + meanOf(toFrame) + meanOf(toPaint);
  auto share = [&](const std::vector<double>& v) { return all > 0 ? 100 * meanOf(v) / all : 0; };
  state.counters["opaque"] = rw.opaqueFrames();
  state.counters["samples"] = double(total.size());
  state.counters["lost"] = lost;
  state.counters["p50_ms"] = percentile(total, 0.50);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["p99_ms"] = percentile(total, 0.99);
  state.counters["max_ms"] = percentile(total, 1.0);
  state.counters["event_to_call_pct"] = share(toCall);
  state.counters["call_to_frame_pct"] = share(toFrame);
  state.counters["frame_to_paint_pct"] = share(toPaint);
  state.counters["event_to_call_p99_ms"] = percentile(toCall, 0.99);
  state.counters["call_to_frame_p99_ms"] = percentile(toFrame, 0.99);
  state.counters["frame_to_paint_p99_ms"] = percentile(toPaint, 0.99);
  // Within frame_to_paint: the frame's notice and decoding into the picture's image.
  state.counters["frame_to_image_pct"] = share(toImage);
  state.counters["frame_to_image_p99_ms"] = percentile(toImage, 0.99);
  // Beyond the paint: the rest of the window's repaint, its backing store sent to X.
  state.counters["paint_to_flush_p99_ms"] = percentile(toFlush, 0.99);
}
BENCHMARK(BM_PointerToPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frames painted for the first time among `paints`, after the one last counted.
int newFramesPainted(const std::vector<PaintWatch::Paint>& paints, int64_t& last) {
  int n = 0;
  for (auto& p : paints)
    if (p.frame && p.frame != last) {
      last = p.frame;
      ++n;
    }
  return n;
}

// What both throughput runs report: frames per second, and processor time over wall
// time of the whole process and of its GUI thread (one core is 1). The time of a run is
// the process's processor time per frame, so the ratio line is the window's cost per
// frame over the bare blit's.
void reportThroughput(benchmark::State& state, double seconds, double frames, double painted, double cpu,
                      double guiCpu) {
  state.SetIterationTime(frames > 0 ? cpu / frames : 0);
  state.counters["frames_per_s"] = frames / seconds;
  state.counters["painted_per_s"] = painted / seconds;
  state.counters["cpu_per_wall"] = cpu / seconds;
  state.counters["gui_cpu_per_wall"] = guiCpu / seconds;
}

// Frames through the window for the run's length after a second's warm-up; a frame
// counts once acknowledged to the peer, and as painted once the picture drew it.
void BM_WindowFrames(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), fps = int(state.range(2));
  RemoteWindow rw(w, h, fps);
  if (!rw.ready()) {
    state.SkipWithError("the remote window did not connect, show the whole frame at scale 1 or paint decoded frames");
    return;
  }
  for (auto _ : state) {
    spinFor(1000);
    int64_t last = 0;
    newFramesPainted(rw.paints().paints, last);
    rw.paints().paints.clear();
    const int64_t acked0 = standin::counter(standin::counters(), "frames_acked");
    const double cpu0 = cpuSeconds(), gui0 = cpuSeconds(RUSAGE_THREAD);
    QElapsedTimer wall;
    wall.start();
    spinFor(g_runMs);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpu0, gui = cpuSeconds(RUSAGE_THREAD) - gui0;
    const double acked = double(standin::counter(standin::counters(), "frames_acked") - acked0);
    reportThroughput(state, seconds, acked, newFramesPainted(rw.paints().paints, last), cpu, gui);
  }
  state.counters["scale"] = rw.scale();
  state.counters["visible_pct"] = rw.visiblePct();
  state.counters["opaque"] = rw.opaqueFrames();
}

// The bare blit: each frame's bytes copied into a QImage and drawn at 1:1 in a window of
// the same size, paced as the peer paces its frames.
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
  // The peer's picture: blue = x, green = y, opaque; the frame's number in its first bytes.
  std::vector<uint8_t> bytes(std::size_t(w) * std::size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bytes.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 0;
      p[3] = 255;
    }
  Bare bare;
  bare.image = QImage(w, h, QImage::Format_RGB32);
  bare.resize(w + 80, h + 120);
  bare.show();
  if (!spinUntil([&] { return bare.windowHandle() && bare.windowHandle()->isExposed(); })) {
    state.SkipWithError("the bare window was not shown");
    return;
  }
  // Frame k is due at k / fps seconds from the start, whatever the timer's rounding.
  int64_t frames = 0;
  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setSingleShot(true);
  QObject::connect(&tick, &QTimer::timeout, &bare, [&] {
    for (int i = 0, shift = 0; i < 8; ++i)  // the frame number as the peer stamps it, alpha kept
      if (i % 4 != 3) bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(frames >> (8 * shift++));
    std::memcpy(bare.image.bits(), bytes.data(), bytes.size());
    ++frames;
    bare.update();
    const int64_t due = frames * 1000 / fps;
    tick.start(int(std::max<int64_t>(0, due - clock.elapsed())));
  });
  tick.start(0);
  for (auto _ : state) {
    spinFor(1000);
    const int64_t frames0 = frames;
    const int painted0 = bare.painted;
    const double cpu0 = cpuSeconds(), gui0 = cpuSeconds(RUSAGE_THREAD);
    QElapsedTimer wall;
    wall.start();
    spinFor(g_runMs);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpu0, gui = cpuSeconds(RUSAGE_THREAD) - gui0;
    reportThroughput(state, seconds, double(frames - frames0), bare.painted - painted0, cpu, gui);
  }
  state.counters["scale"] = 1;
  state.counters["visible_pct"] = 100;
  state.counters["opaque"] = 1;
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
  // This program's own flags, taken out before the benchmark library reads the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--latency_samples=")) {
      g_samples = std::max(1, std::atoi(v));
    } else if (const char* secs = value("--run_seconds=")) {
      g_runMs = std::max(1, std::atoi(secs)) * 1000;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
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
