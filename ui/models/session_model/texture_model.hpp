// Per remote display a pixel-buffer texture (and a GPU texture where the core renders to
// one), their native handles registered with the core, and which of the two texture ids the
// painter shows. Removal tells the core first (pointer 0) and frees the texture at least
// 100 ms later, or at once when the model goes first: the registration is synchronous, so
// once it returned the core writes no more into the texture.
#pragma once

#include <QUuid>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include "common/source_location.hpp"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;
struct SessionParent;

// The platform's texture plugins (outside the UI): create, give a native handle, close.
class TextureRenderers {
 public:
  virtual ~TextureRenderers() = default;
  virtual int64_t createPixelbuffer(int32_t key) = 0;  // texture id, -1 on failure
  virtual uint64_t pixelbufferPointer(int32_t key) = 0;
  virtual void closePixelbuffer(int32_t key) = 0;
  virtual std::optional<int64_t> registerGpu() = 0;  // texture id or none; may throw
  virtual std::optional<uint64_t> gpuPointer(int64_t id) = 0;
  virtual void closeGpu(int64_t id) = 0;
};

class TextureModel {
 public:
  // What the painter shows for one display.
  struct Control {
    Rx<int64_t> textureId{-1};
    int64_t rgbaTextureId = -1;
    int64_t gpuTextureId = -1;
    bool isGpu = false;
    void setRgbaTextureId(int64_t id);
    void setGpuTextureId(int64_t id);
    void setIsGpu(bool gpu);
    void apply() { textureId.set(isGpu ? gpuTextureId : rgbaTextureId); }
  };

  struct PixelbufferTexture {
    int32_t textureKey = -1;
    int display = 0;
    std::optional<QUuid> sessionId;
    bool destroying = false;
    std::optional<int64_t> textureId;
  };
  struct GpuTexture {
    int64_t textureId = -1;
    bool supported = false;
    std::optional<QUuid> sessionId;
    bool destroying = false;
    int display = 0;
    std::optional<int64_t> registeredId;
    std::optional<uint64_t> output;
  };

  // `parent` is the session; without it no texture is made. `ffi`, `renderers` and
  // `timers` outlive the model.
  TextureModel(std::weak_ptr<SessionParent> parent, PlatformFFI& ffi, QUuid session, std::string peerId,
               TextureRenderers& renderers, TimerService& timers, DebugLog* log = nullptr);
  // Tells the core to drop every texture still registered, then closes those and the ones
  // still waiting for their delay in the renderers, before they can be freed.
  ~TextureModel();
  TextureModel(const TextureModel&) = delete;
  TextureModel& operator=(const TextureModel&) = delete;

  // A display index, or -1 for every current display of the peer.
  void updateCurrentDisplay(int display);
  Control& ensureControl(int display);
  void setRgbaTextureId(int display, int64_t id);
  void setGpuTextureId(int display, int64_t id);
  // The core tells per display whether it renders to the GPU texture.
  void setTextureType(int display, bool gpu);
  // Destroys every texture of the session; `close`: tell the core to drop them first (at
  // once) and close them 100 ms later. The task holds nothing of the model: it ends when
  // the textures are closed, by the delay or by the model's destructor.
  QCoro::Task<> onRemotePageDispose(bool close);
  QCoro::Task<> onViewCameraPageDispose(bool close) { return onRemotePageDispose(close); }
  // Textures told to the core as dropped and not closed yet.
  std::size_t pendingCloses() const { return pending_.size(); }

  const std::map<int, std::unique_ptr<Control>>& controls() const { return controls_; }
  const std::map<int, std::shared_ptr<PixelbufferTexture>>& pixelbufferTextures() const { return pixelbuffers_; }
  const std::map<int, std::shared_ptr<GpuTexture>>& gpuTextures() const { return gpus_; }

 private:
  void create(int display);
  void remove(int display);
  void createPixelbuffer(PixelbufferTexture& t, int display);
  void createGpu(GpuTexture& t, int display);
  void print(const std::string& line, SourceLocation where = SourceLocation::current()) const;
  // A texture on its way out: closed in its renderer once, when its timer fires or the
  // model goes; then the disposals waiting for it resume.
  struct PendingClose {
    std::function<void()> close;
    Timer timer;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
    void finish();
  };
  // Holds a plain pointer: the waiting task keeps the close alive (and GCC 12 mishandles
  // the lifetime of owning temporaries in a co_await).
  struct Done {
    PendingClose* p;
    bool await_ready() const noexcept { return p->done; }
    void await_suspend(std::coroutine_handle<> h) { p->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  static QCoro::Task<> waitAll(std::vector<std::shared_ptr<PendingClose>> pending);
  // Starts the destruction of a texture; null when it needs none (never made, already
  // gone or going). `close`: tell the core first; `wait`: then close it 100 ms later
  // instead of at once.
  std::shared_ptr<PendingClose> destroyPixelbuffer(const std::shared_ptr<PixelbufferTexture>& t, bool close,
                                                   bool wait = true);
  std::shared_ptr<PendingClose> destroyGpu(const std::shared_ptr<GpuTexture>& t, bool close, bool wait = true);
  void dropRegistration(bool gpu, const QUuid& session, int display);
  std::shared_ptr<PendingClose> schedule(std::function<void()> close, bool wait);

  std::weak_ptr<SessionParent> parent_;
  PlatformFFI& ffi_;
  QUuid session_;
  std::string peerId_;
  TextureRenderers& renderers_;
  TimerService& timers_;
  DebugLog* log_;
  int currentDisplay_ = 0;
  std::map<int, std::unique_ptr<Control>> controls_;
  std::map<int, std::shared_ptr<PixelbufferTexture>> pixelbuffers_;
  std::map<int, std::shared_ptr<GpuTexture>> gpus_;
  std::vector<std::shared_ptr<PendingClose>> pending_;
};

}  // namespace korvane
