// Frames the core presents into a registered pixel-buffer texture (the core's side of the
// texture protocol: one present per frame) and the App taking each for painting, at 1080p
// and 4K, as a share of a plain memcpy of the same frame in the same run; and the cost of
// switching the remote cursor among 64 cached cursors, against a new cursor's arrival;
// and that arrival against the direct path from the same pixels to a cursor.
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/timer_service.hpp"
#include "models/desktop_render_texture.hpp"
#include "models/native_model/custom_cursor.hpp"
#include "models/session_model/cursor_model.hpp"
#include "ratio_reporter.hpp"
#include "qt_bench_main.hpp"

namespace {

using namespace korvane;

std::vector<uint8_t> frame(int w, int h) {
  std::vector<uint8_t> f(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 31);
  return f;
}

void BM_Memcpy(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto src = frame(w, h);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

void BM_TextureFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto src = frame(w, h);
  PixelbufferTextureRenderers renderers;
  renderers.createPixelbuffer(1);
  // What the core holds: the registered address, called as the texture protocol says.
  auto* header = reinterpret_cast<kv_pixelbuffer_texture*>(renderers.pixelbufferPointer(1));
  PixelbufferTexture* texture = renderers.texture(1);
  for (int i = 0; i < 2; ++i) {  // both buffers allocated
    header->present(header->user, src.data(), w, h, w * 4);
    texture->take();
  }
  for (auto _ : state) {
    header->present(header->user, src.data(), w, h, w * 4);
    const QImage* shown = texture->take();
    benchmark::DoNotOptimize(shown->constBits());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

struct CursorSetup {
  VirtualTimerService timers;
  std::unique_ptr<CursorModel> model;
  explicit CursorSetup(int n, int side) {
    CursorEnv env;
    env.showsRemoteCursor = [](const std::string&) { return true; };
    model = std::make_unique<CursorModel>(std::weak_ptr<SessionParent>{}, timers, std::function<QSizeF()>{}, env);
    model->peerId = "bench";
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      model->setId(id);
      model->updateCursorData(id, 1, 1, side, side, frame(side, side));
      buildCursorOfCache(*model, model->currentData().get(), 1);
    }
  }
};

// The peer names another of the 64 cursors it sent before: cache lookup and the platform
// cursor by its key.
void BM_CursorSwitch(benchmark::State& state) {
  CursorSetup s(64, int(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    std::string id = std::to_string(i++ % 64);
    s.model->setId(id);
    s.model->updateCursorId();
    auto cursor = buildCursorOfCache(*s.model, s.model->currentData().get(), 1);
    benchmark::DoNotOptimize(cursor);
  }
}

// A cursor shape the model has not seen: its record, key and platform registration.
void BM_CursorArrival(benchmark::State& state) {
  const int side = int(state.range(0));
  CursorSetup s(64, side);
  auto pixels = frame(side, side);
  int i = 64;
  for (auto _ : state) {
    std::string id = std::to_string(i++);
    s.model->setId(id);
    s.model->updateCursorData(id, 1, 1, side, side, pixels);
    auto cursor = buildCursorOfCache(*s.model, s.model->currentData().get(), 1);
    benchmark::DoNotOptimize(cursor);
  }
}

// The least a new shape can cost: the peer's pixels as an image, a pixmap, a cursor.
void BM_CursorDirect(benchmark::State& state) {
  const int side = int(state.range(0));
  auto pixels = frame(side, side);
  for (auto _ : state) {
    QImage image(pixels.data(), side, side, side * 4, QImage::Format_RGBA8888);
    QCursor cursor(QPixmap::fromImage(image), 1, 1);
    benchmark::DoNotOptimize(cursor);
  }
}

BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_TextureFrame)->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_CursorSwitch)->Arg(32)->Arg(128);
BENCHMARK(BM_CursorArrival)->Arg(32)->Arg(128);
BENCHMARK(BM_CursorDirect)->Arg(32)->Arg(128);

}  // namespace

int main(int argc, char** argv) {
  return korvane::bench::runQtBenchmarks<QApplication>(argc, argv, [] {
    using korvane::bench::RatioReporter;
    RatioReporter frames(RatioReporter::Show::Speed,
                         {{"BM_TextureFrame/1920/1080", "BM_Memcpy/1920/1080"},
                          {"BM_TextureFrame/3840/2160", "BM_Memcpy/3840/2160"},
                          {"BM_CursorSwitch/32", "BM_CursorArrival/32"},
                          {"BM_CursorSwitch/128", "BM_CursorArrival/128"},
                          {"BM_CursorArrival/32", "BM_CursorDirect/32"},
                          {"BM_CursorArrival/128", "BM_CursorDirect/128"}},
                         RatioReporter::Measure::CpuTime);
    benchmark::RunSpecifiedBenchmarks(&frames);
  });
}
