// One pointer move from the widget's mouse event through the input model's mapping and
// encoding to session_send_mouse, counted by the stand-in core, with "vs_postEvent": the
// time of a bare QCoreApplication::postEvent round trip of the same run over the time of
// one move (1.0 = as cheap as one posted event), and "allocs_per_move": the heap
// allocations of this process per move, the bridge's hand-over of the message included.
#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>

#include "common/timer_service.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_position.hpp"
#include "models/session_model/input_model.hpp"

// Every allocation of the process is counted (the stand-in core's threads included, which
// are idle while moves are only posted).
std::atomic<int64_t> g_allocations{0};

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// The remote image's widget: every move goes to the input model, as on the remote page.
class ImageWidget : public QWidget {
 public:
  explicit ImageWidget(InputModel& input) : input_(input) { setMouseTracking(true); }

 protected:
  void mouseMoveEvent(QMouseEvent* e) override {
    input_.handleMouse(nlohmann::ordered_json{{"buttons", 0}, {"type", "mousemove"}}, e->position());
  }

 private:
  InputModel& input_;
};

int64_t inputCalls() { return standin::counter(standin::counters(), "input_calls"); }

void BM_PostEventRoundTrip(benchmark::State& state) {
  Receiver r;
  for (auto _ : state) postEventRoundTrip(r);
  state.SetItemsProcessed(state.iterations());
}

void BM_PointerMove(benchmark::State& state) {
  static const double baseline = postEventSeconds();
  standin::reset();
  standin::scenario({{"journal", false}, {"session", {{"displays", nlohmann::ordered_json::array()}}}});
  PlatformServices services = defaultPlatformServices();
  services.documentsDir = [] { return QString(); };
  std::optional<UiInstance> instance;
  instance.emplace(parseStartArguments({}), services);
  PlatformFFI& core = platformFFI(*instance);
  QCoro::waitFor(core.init("main"));
  QUuid sid = QUuid::createUuid();
  core.ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false, std::nullopt);
  auto parent = std::make_shared<SessionParent>();
  korvane::Display d;
  d.width = 800;
  d.height = 600;
  parent->ffiModel.pi.displays = {d};
  VirtualTimerService timers;
  CanvasEnv canvasEnv;
  canvasEnv.core = &core;
  canvasEnv.timers = &timers;
  canvasEnv.windowSize = [] { return QSizeF(802, 631); };
  CanvasModel canvas(parent, sid, canvasEnv);
  canvas.updateSize();
  parent->canvasModel = &canvas;
  CursorPosition cursor(parent, timers);
  parent->cursorModel = &cursor;
  InputEnv env;
  env.core = &core;
  InputModel input(parent, sid, env);
  ImageWidget widget(input);
  widget.resize(802, 631);

  int64_t base = inputCalls();
  int64_t sent = 0;
  auto drain = [&] {
    while (inputCalls() < base + sent) QCoreApplication::processEvents(QEventLoop::AllEvents);
  };
  auto t0 = Clock::now();
  int64_t allocations = 0;
  for (auto _ : state) {
    QPointF at(1 + sent % 700, 29 + sent % 500);
    QMouseEvent e(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    int64_t before = g_allocations.load(std::memory_order_relaxed);
    QCoreApplication::sendEvent(&widget, &e);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++sent;
    if (sent % 256 == 0) drain();
  }
  drain();
  double perMove = std::chrono::duration<double>(Clock::now() - t0).count() /
                   static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.counters["us_per_move"] = perMove * 1e6;
  state.counters["vs_postEvent"] = baseline / perMove;
  state.counters["allocs_per_move"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  instance.reset();
  standin::reset();
}

BENCHMARK(BM_PostEventRoundTrip);
BENCHMARK(BM_PointerMove)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  qputenv("HOME", home.path().toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
