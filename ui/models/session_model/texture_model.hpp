// Per display a pixel-buffer texture (and a GPU texture when the core renders them),
// registered with the core, and their removal: pointer 0 first, a margin, then close.
#pragma once

#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>

namespace korvane {

class PlatformFFI;

// The platform's texture renderers (outside the UI): create, give a native pointer, close.
class TextureRenderers {
 public:
  virtual ~TextureRenderers() = default;
  virtual int64_t createPixelbuffer(int32_t key) = 0;  // texture id, -1 on failure
  virtual uint64_t pixelbufferPointer(int32_t key) = 0;
  virtual void closePixelbuffer(int32_t key) = 0;
  virtual std::optional<int64_t> registerGpu() = 0;  // texture id or none
  virtual std::optional<uint64_t> gpuPointer(int64_t id) = 0;
  virtual void closeGpu(int64_t id) = 0;
};

class TextureModel {
 public:
  using Sleep = std::function<QCoro::Task<>(int ms)>;
  TextureModel(PlatformFFI& ffi, QUuid session, TextureRenderers& renderers, Sleep sleep);

  void addDisplay(int display);
  // Removes a display's textures: registers 0 with the core, waits, then closes.
  QCoro::Task<> removeDisplay(int display);
  // On disposal of the page: with its session closing, every display as removeDisplay;
  // when the session moves to another window, closes without registering 0.
  QCoro::Task<> dispose(bool sessionCloses);

 private:
  struct Textures {
    std::optional<int32_t> pixelKey;
    std::optional<int64_t> gpuId;
  };
  void close(const Textures& t);

  PlatformFFI& ffi_;
  QUuid session_;
  TextureRenderers& renderers_;
  Sleep sleep_;
  std::map<int, Textures> displays_;
};

}  // namespace korvane
