/*
 * Keeps a peer's textures in step with the displays on view: choosing a display creates its
 * textures and removes those of the others, and each new id goes into the display's control, which
 * republishes the one to paint. Creation runs renderer first, core second; destruction runs the
 * other way round, on one path shared by removal, page disposal and the destructor. That path
 * marks the texture, clears the core's pointer when asked, and hands the renderer call to a
 * pending close. The close owns its texture by shared pointer, so map entries may vanish while it
 * waits.
 */
#include "models/session_model/texture_model.hpp"

#include <log/log.hpp>

#include <utility>
#include <vector>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

// Both ids are kept whichever kind is shown, so a change of type switches at once: with rgba 5 and
// gpu 9, textureId goes from 5 to 9 when isGpu turns true.
void TextureModel::Control::setRgbaTextureId(int64_t id) {
  rgbaTextureId = id;
  apply();
}

void TextureModel::Control::setGpuTextureId(int64_t id) {
  gpuTextureId = id;
  apply();
}

void TextureModel::Control::setIsGpu(bool gpu) {
  isGpu = gpu;
  apply();
}

TextureModel::TextureModel(std::weak_ptr<SessionParent> parent, PlatformFFI& ffi, QUuid session, std::string peerId,
                           TextureRenderers& renderers, TimerService& timers, DebugLog* log)
    : parent_(std::move(parent)),
      ffi_(ffi),
      session_(session),
      peerId_(std::move(peerId)),
      renderers_(renderers),
      timers_(timers),
      log_(log) {}

void TextureModel::print(const std::string& line, SourceLocation where) const {
  printTo(log_, line, where);
}

// Made on first use, so ids and the texture type may arrive in either order. The reference holds
// until remove() erases the display.
TextureModel::Control& TextureModel::ensureControl(int display) {
  auto& c = controls_[display];
  if (!c) c = std::make_unique<Control>();
  return *c;
}

void TextureModel::setRgbaTextureId(int display, int64_t id) { ensureControl(display).setRgbaTextureId(id); }
void TextureModel::setGpuTextureId(int display, int64_t id) { ensureControl(display).setGpuTextureId(id); }

void TextureModel::setTextureType(int display, bool gpu) {
  print("setTextureType: display=" + std::to_string(display) + ", isGpuTexture=" + (gpu ? "true" : "false"));
  ensureControl(display).setIsGpu(gpu);
  // The current display follows a type reported for another: with 0 current, a report for 2 sets
  // both controls. After a choice of -1 only the reported one changes.
  if (display != currentDisplay_ && currentDisplay_ >= 0) ensureControl(currentDisplay_).setIsGpu(gpu);
}

void TextureModel::updateCurrentDisplay(int display) {
  auto p = parent_.lock();
  if (!p) return;
  currentDisplay_ = display;
  if (display == -1) {
    const int shown = static_cast<int>(p->ffiModel.pi.getCurDisplays().size());
    for (int i = 0; i < shown; ++i) create(i);
    return;
  }
  // Every other display of the peer, not only those in view: the one left may be any.
  const int count = static_cast<int>(p->ffiModel.pi.displays.size());
  // With three displays and 1 chosen, 1 is created if missing, then 0 and 2 are removed.
  create(display);
  for (int i = 0; i < count; ++i)
    if (i != display) remove(i);
}

void TextureModel::create(int display) {
  // An entry counts as made even if its renderer refused it: repeat calls leave it alone, and only
  // remove() clears the way for a new attempt.
  if (!pixelbuffers_.count(display)) {
    auto t = std::make_shared<PixelbufferTexture>();
    pixelbuffers_[display] = t;
    createPixelbuffer(*t, display);
  }
  if (!gpus_.count(display)) {
    auto t = std::make_shared<GpuTexture>();
    t->supported = ffi_.ffiBind().mainHasGpuTextureRender();
    gpus_[display] = t;
    createGpu(*t, display);
  }
}

void TextureModel::createPixelbuffer(PixelbufferTexture& t, int display) {
  t.display = display;
  t.textureKey = ffi_.ffiBind().getNextTextureKey();
  t.sessionId = session_;
  // The renderer's pointer and close calls go by key while the control needs the id, so the
  // texture keeps both.
  const int64_t id = renderers_.createPixelbuffer(t.textureKey);
  t.textureId = id;
  if (id == -1) return;  // never registered; the control keeps -1
  setRgbaTextureId(display, id);
  const uint64_t ptr = renderers_.pixelbufferPointer(t.textureKey);
  ffi_.registerPixelbufferTexture(session_, display, ptr);
  print("create pixelbuffer texture: peerId: " + peerId_ + " display:" + std::to_string(display) +
        ", textureId:" + std::to_string(id) + ", texturePtr:" + std::to_string(ptr));
}

void TextureModel::createGpu(GpuTexture& t, int display) {
  if (!t.supported) return;
  t.sessionId = session_;
  t.display = display;
  std::optional<int64_t> id;
  try {
    id = renderers_.registerGpu();
  } catch (const std::exception& e) {
    print(std::string("Failed to register gpu texture:") + e.what());
    return;
  }
  // Without an id textureId stays -1, which destroyGpu() reads as nothing to close. An id without
  // a pointer is still shown and later closed, but no pointer goes to the core.
  t.registeredId = id;
  if (!id) return;
  t.textureId = *id;
  setGpuTextureId(display, *id);
  t.output = renderers_.gpuPointer(*id);
  if (t.output) ffi_.registerGpuTexture(session_, display, *t.output);
  print("create gpu texture: peerId: " + peerId_ + " display:" + std::to_string(display) + ", textureId:" +
        std::to_string(*id) + ", output:" + (t.output ? std::to_string(*t.output) : std::string("null")));
}

void TextureModel::remove(int display) {
  controls_.erase(display);
  if (auto it = pixelbuffers_.find(display); it != pixelbuffers_.end()) {
    destroyPixelbuffer(it->second, true);
    pixelbuffers_.erase(it);
  }
  if (auto it = gpus_.find(display); it != gpus_.end()) {
    destroyGpu(it->second, true);
    gpus_.erase(it);
  }
}

// Not a coroutine itself: both loops have run when the task is returned, even if nobody awaits it.
// With `close` false the textures are closed inside the loops and the core is not told. Entries
// stay in the maps, where a key or id of -1 stops a second destruction.
QCoro::Task<> TextureModel::onRemotePageDispose(bool close) {
  std::vector<std::shared_ptr<PendingClose>> running;
  for (auto& [d, t] : pixelbuffers_)
    if (auto p = destroyPixelbuffer(t, close)) running.push_back(std::move(p));
  for (auto& [d, t] : gpus_)
    if (auto p = destroyGpu(t, close)) running.push_back(std::move(p));
  return waitAll(std::move(running));
}

// Static: the model may go while it waits; its destructor then closes the textures.
QCoro::Task<> TextureModel::waitAll(std::vector<std::shared_ptr<PendingClose>> pending) {
  // Waiting in turn is enough, as a close that finished meanwhile is passed without suspending.
  // The vector lives in the coroutine frame and keeps alive what Done points to.
  for (auto& p : pending) co_await Done{p.get()};
}

void TextureModel::PendingClose::finish() {
  if (done) return;
  // Set before anything is called, so a nested or second finish() does nothing.
  done = true;
  timer.cancel();
  // Moved out so that the captures, the texture among them, are released when finish() returns.
  // Waiters resume only after the close has run.
  auto run = std::move(close);
  if (run) run();
  for (auto h : std::exchange(waiters, {})) h.resume();
}

std::shared_ptr<TextureModel::PendingClose> TextureModel::schedule(std::function<void()> close, bool wait) {
  auto p = std::make_shared<PendingClose>();
  p->close = std::move(close);
  if (!wait) {
    // Already done when returned and never listed in pending_, so awaiting it does not suspend.
    p->finish();
    return p;
  }
  pending_.push_back(p);
  // Weak, because the timer belongs to the pending close: a shared capture could keep its own
  // owner alive.
  std::weak_ptr<PendingClose> weak = p;
  p->timer = singleShot(timers_, 100, [this, weak] {
    auto self = weak.lock();
    if (!self) return;
    // Off the list first, as finish() resumes disposals that may run any code. `self` keeps the
    // entry alive meanwhile, and the model is not touched afterwards.
    std::erase(pending_, self);
    self->finish();
  });
  return p;
}

void TextureModel::dropRegistration(bool gpu, const QUuid& session, int display) {
  try {
    if (gpu)
      ffi_.registerGpuTexture(session, display, 0);
    else
      ffi_.registerPixelbufferTexture(session, display, 0);
  } catch (const std::exception& e) {  // no core to tell (the destructor must not throw)
    print(std::string("Failed to unregister texture: ") + e.what());
  }
}

std::shared_ptr<TextureModel::PendingClose> TextureModel::destroyPixelbuffer(
    const std::shared_ptr<PixelbufferTexture>& t, bool close, bool wait) {
  // A texture the renderer never made was never registered either.
  if (t->destroying || t->textureKey == -1 || !t->sessionId || t->textureId.value_or(-1) == -1) return nullptr;
  // Stays set until the close has run, so a removal after a disposal, or the destructor, does not
  // schedule the same texture twice.
  t->destroying = true;
  if (close) dropRegistration(false, *t->sessionId, t->display);
  // The close runs before the model's destructor ends, so the references hold.
  return schedule(
      [t, &renderers = renderers_, log = log_, peerId = peerId_] {
        renderers.closePixelbuffer(t->textureKey);
        t->textureKey = -1;
        t->destroying = false;
        printTo(log, "destroy pixelbuffer texture: peerId: " + peerId + " display:" + std::to_string(t->display) +
                         ", textureId:" + (t->textureId ? std::to_string(*t->textureId) : std::string("null")));
      },
      close && wait);
}

std::shared_ptr<TextureModel::PendingClose> TextureModel::destroyGpu(const std::shared_ptr<GpuTexture>& t,
                                                                     bool close, bool wait) {
  if (t->destroying || t->textureId == -1 || !t->sessionId || !t->supported) return nullptr;
  t->destroying = true;
  if (close) dropRegistration(true, *t->sessionId, t->display);
  return schedule(
      [t, &renderers = renderers_, log = log_, peerId = peerId_] {
        // Copied before the reset, so the log line shows the closed id and not -1.
        const int64_t id = t->textureId;
        renderers.closeGpu(id);
        t->textureId = -1;
        t->destroying = false;
        printTo(log, "destroy gpu texture: peerId: " + peerId + " display:" + std::to_string(t->display) +
                         ", textureId:" + std::to_string(id) + ", output:" +
                         (t->output ? std::to_string(*t->output) : std::string("null")));
      },
      close && wait);
}

TextureModel::~TextureModel() {
  // Textures still registered: the core drops them before the renderers may free them;
  // the registration returns only once a write in progress has ended, so no delay.
  for (auto& [d, t] : pixelbuffers_) destroyPixelbuffer(t, true, false);
  for (auto& [d, t] : gpus_) destroyGpu(t, true, false);
  // Those told before and still waiting are closed now; their disposals resume.
  for (auto& p : std::exchange(pending_, {})) p->finish();
}

}  // namespace korvane
