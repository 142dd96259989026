// One pointer move from the widget's mouse event through the input model's mapping and
// encoding to session_send_mouse, counted by the stand-in core, with "vs_postEvent": the
// time of a bare QCoreApplication::postEvent round trip of the same run over the time of
// one move (1.0 = as cheap as one posted event), and the heap allocations of this process
// per move, the bridge's hand-over of the message included. The same for the moves of
// relative mouse mode (batched per 16 ms of the virtual clock, four moves a message), a
// touch pan of an Android peer (a touch record to session_send_pointer) and a relative
// touch move, each with "allocs_per_event", "vs_postEvent" and "encoding_allocs_per_event"
// (the core's share of each message taken off). The pointer move's counters:
//   "allocs_per_move"      operator new calls (the C++ side's allocations);
//   "mallocs_per_move"     malloc, calloc and realloc calls besides (Qt's containers and the
//                          core's records of the message);
//   "core_allocs_per_call" both kinds for the core alone: one ready message handed to the
//                          stand-in through the C interface, its records and answer included;
//   "qt_allocs_per_event"  both kinds for the toolkit alone: the same mouse event sent to a
//                          widget that ignores it;
//   "encoding_allocs_per_move"  both kinds per move beyond those two: what the mapping, the
//                          encoding and the bridge add to the message itself (the aim: 0).
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>

#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "korvane_bridge.h"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/relative_mouse_model.hpp"
#include "qt_bench_main.hpp"
#include "ui_bench.hpp"

// Every allocation of the process is counted (the stand-in core's threads included, which
// are idle while moves are only posted). The malloc family is taken over from the C library
// so that allocations of C code and of Qt's containers count too.
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_mallocs{0};

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }

namespace {

using namespace korvane;
using bench::BM_PostEventRoundTrip;
using bench::Clock;
using bench::postEventSeconds;

// The remote image's widget: every move goes to the input model, as on the remote page.
class ImageWidget : public QWidget {
 public:
  explicit ImageWidget(InputModel& input) : input_(input) { setMouseTracking(true); }

 protected:
  void mouseMoveEvent(QMouseEvent* e) override {
    input_.handleMouse(MouseEventRecord{0, MouseEventRecord::Type::mousemove}, e->position());
  }

 private:
  InputModel& input_;
};

int64_t inputCalls() { return standin::counter(standin::counters(), "input_calls"); }

struct Allocations {
  int64_t news = 0, mallocs = 0;
  static Allocations now() {
    return {g_allocations.load(std::memory_order_relaxed), g_mallocs.load(std::memory_order_relaxed)};
  }
  Allocations operator-(const Allocations& o) const { return {news - o.news, mallocs - o.mallocs}; }
  Allocations& operator+=(const Allocations& o) {
    news += o.news;
    mallocs += o.mallocs;
    return *this;
  }
  int64_t total() const { return news + mallocs; }
};

// The toolkit's own share of a move: the delivery of the same event to a widget.
double qtAllocationsPerEvent() {
  QWidget idle;
  idle.setMouseTracking(true);
  idle.resize(802, 631);
  constexpr int n = 2000;
  Allocations total;
  for (int i = 0; i < n; ++i) {
    QPointF at(1 + i % 700, 29 + i % 500);
    QMouseEvent e(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    Allocations before = Allocations::now();
    QCoreApplication::sendEvent(&idle, &e);
    total += Allocations::now() - before;
  }
  return static_cast<double>(total.total()) / n;
}

// The core's own share of a move: a ready message handed to the stand-in through the C
// interface (its two records made as the bridge makes them), answered to an open port.
using WireCall = void (*)(int64_t, wire_uint_8_list*, wire_uint_8_list*);
double coreAllocationsPerCall(PlatformFFI& core, const QUuid& sid, WireCall call = &wire_session_send_mouse,
                              const std::string& msg = R"({"buttons":"","type":"","x":"100","y":"200"})") {
  bridge::KorvanePlatform& platform = core.ffiBind().platform();
  int64_t answers = 0;
  int64_t port = platform.ports()->open([&answers](bridge::Value) { ++answers; }, false);
  constexpr int n = 2000;
  int64_t base = inputCalls();
  Allocations total;
  for (int i = 0; i < n; ++i) {
    Allocations before = Allocations::now();
    call(port, platform.api2wire_Uuid(sid), platform.api2wire_String(msg));
    total += Allocations::now() - before;
    if (i % 256 == 255)
      while (inputCalls() < base + i + 1) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  while (inputCalls() < base + n || answers < n) QCoreApplication::processEvents(QEventLoop::AllEvents);
  platform.ports()->close(port);
  return static_cast<double>(total.total()) / n;
}

void BM_PointerMove(benchmark::State& state) {
  static const double baseline = postEventSeconds();
  bench::BoundInstance bound({{"journal", false}, {"session", {{"displays", nlohmann::ordered_json::array()}}}}, {},
                             "main");
  PlatformFFI& core = bound.core();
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
  CursorModel cursor(parent, timers);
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
  Allocations allocations;
  for (auto _ : state) {
    QPointF at(1 + sent % 700, 29 + sent % 500);
    QMouseEvent e(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    Allocations before = Allocations::now();
    QCoreApplication::sendEvent(&widget, &e);
    allocations += Allocations::now() - before;
    ++sent;
    if (sent % 256 == 0) drain();
  }
  drain();
  auto moves = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  double perMove = std::chrono::duration<double>(Clock::now() - t0).count() / moves;
  double coreAllocs = coreAllocationsPerCall(core, sid);
  double qtAllocs = qtAllocationsPerEvent();
  state.SetItemsProcessed(state.iterations());
  state.counters["us_per_move"] = perMove * 1e6;
  state.counters["vs_postEvent"] = baseline / perMove;
  state.counters["allocs_per_move"] = static_cast<double>(allocations.news) / moves;
  state.counters["mallocs_per_move"] = static_cast<double>(allocations.mallocs) / moves;
  state.counters["core_allocs_per_call"] = coreAllocs;
  state.counters["qt_allocs_per_event"] = qtAllocs;
  state.counters["encoding_allocs_per_move"] = static_cast<double>(allocations.total()) / moves - coreAllocs - qtAllocs;
}

// A session of a peer that supports relative mode, bound to the stand-in, with its models.
struct Rig {
  bench::BoundInstance bound{{{"journal", false}, {"session", {{"displays", nlohmann::ordered_json::array()}}}}, {},
                             "main"};
  PlatformFFI& core = bound.core();
  QUuid sid = QUuid::createUuid();
  std::shared_ptr<SessionParent> parent = std::make_shared<SessionParent>();
  VirtualTimerService timers;
  std::optional<CanvasModel> canvas;
  std::optional<CursorModel> cursor;
  std::optional<InputModel> input;

  explicit Rig(const char* platform) {
    core.ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false, std::nullopt);
    korvane::Display d;
    d.width = 800;
    d.height = 600;
    parent->ffiModel.pi.displays = {d};
    parent->ffiModel.pi.platform = platform;
    parent->ffiModel.pi.version = "1.4.5";
    CanvasEnv canvasEnv;
    canvasEnv.core = &core;
    canvasEnv.timers = &timers;
    canvasEnv.windowSize = [] { return QSizeF(802, 631); };
    canvas.emplace(parent, sid, canvasEnv);
    canvas->updateSize();
    parent->canvasModel = &*canvas;
    cursor.emplace(parent, timers);
    parent->cursorModel = &*cursor;
    InputEnv env;
    env.core = &core;
    env.timers = &timers;
    env.relativeMouseMode = [] { return true; };
    env.relativeMouseSupported = [] { return true; };
    input.emplace(parent, sid, env);
  }
};

// Runs one event per iteration and reports its cost against the posted-event baseline and
// its allocations; every four events make `messagesPerFour` core calls.
template <typename Event>
void measureEvents(benchmark::State& state, Event&& event, int64_t messagesPerFour, PlatformFFI& core,
                   const QUuid& sid, bool pointerCalls = false) {
  static const double baseline = postEventSeconds();
  int64_t base = inputCalls();
  int64_t n = 0;
  auto drain = [&] {
    while (inputCalls() < base + n / 4 * messagesPerFour) QCoreApplication::processEvents(QEventLoop::AllEvents);
  };
  auto t0 = Clock::now();
  Allocations allocations;
  for (auto _ : state) {
    Allocations before = Allocations::now();
    event(n);
    allocations += Allocations::now() - before;
    ++n;
    if (n % 256 == 0) drain();
  }
  drain();
  auto events = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  double perEvent = std::chrono::duration<double>(Clock::now() - t0).count() / events;
  double coreAllocs = (pointerCalls ? coreAllocationsPerCall(core, sid, &wire_session_send_pointer,
                                                           R"({"k":"touch","v":{"t":"pan_update","v":{"x":3,"y":-4}}})")
                                    : coreAllocationsPerCall(core, sid)) *
                      static_cast<double>(messagesPerFour) / 4;
  state.SetItemsProcessed(state.iterations());
  state.counters["us_per_event"] = perEvent * 1e6;
  state.counters["vs_postEvent"] = baseline / perEvent;
  state.counters["allocs_per_event"] = static_cast<double>(allocations.total()) / events;
  state.counters["encoding_allocs_per_event"] = static_cast<double>(allocations.total()) / events - coreAllocs;
}

// Relative mode, the lock engaged: moves around the view's centre, a flush every fourth.
void BM_RelativeMove(benchmark::State& state) {
  Rig rig("Mac OS");
  Rx<bool> enabled{true};
  RelativeMouseHost host;
  RelativeMouseHooks hooks;
  hooks.keyboardPerm = [] { return true; };
  hooks.isViewCamera = [] { return false; };
  hooks.timers = &rig.timers;
  hooks.appendModifiers = [&rig](std::string& t) { rig.input->appendModifiers(t); };
  RelativeMouseModel model(rig.sid, enabled, host, rig.core, nullptr, std::move(hooks));
  model.updateImageWidgetSize(QSizeF(800, 600));
  model.localCenter = QPointF(400, 300);
  model.screenCenter = QPointF(500, 375);
  measureEvents(
      state,
      [&](int64_t i) {
        // From the centre each time, so that no batch sums to nothing and none nears an edge.
        model.lastPosition = QPointF(400, 300);
        model.handleRelativeMouseMove(QPointF(403 + i % 3, 298));
        if (i % 4 == 3) rig.timers.advance(16);
      },
      1, rig.core, rig.sid);
}

// A trackpad pan over an Android peer's picture: one touch record per event.
void BM_TouchPan(benchmark::State& state) {
  Rig rig("Android");
  rig.input->onPointerPanZoomStart(QPointF(100, 100));
  measureEvents(
      state, [&](int64_t i) { rig.input->onPointerPanZoomUpdate(QPointF(3 + i % 5, -4), 1); }, 4, rig.core, rig.sid,
      true);
}

// A one-finger drag in relative mode: one relative move per event.
void BM_TouchRelativeMove(benchmark::State& state) {
  Rig rig("Mac OS");
  measureEvents(
      state, [&](int64_t i) { rig.input->sendMobileRelativeMouseMove(1.5 + i % 3, -2.25); }, 4, rig.core, rig.sid);
}

BENCHMARK(BM_PostEventRoundTrip);
BENCHMARK(BM_PointerMove)->UseRealTime();
BENCHMARK(BM_RelativeMove)->UseRealTime();
BENCHMARK(BM_TouchPan)->UseRealTime();
BENCHMARK(BM_TouchRelativeMove)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return korvane::bench::runQtBenchmarks<QApplication>(argc, argv); }
