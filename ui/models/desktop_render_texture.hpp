// The pixel-buffer texture plugin of this platform: one texture per key, whose address the
// core is given; the core presents each frame from its own threads and the painter takes
// the latest one. Two buffers per texture, so a frame is copied once, by the core's present,
// and taking it for painting is a swap. GPU textures are not offered here.
#pragma once

#include <QImage>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <standin/pixelbuffer_texture.h>

#include "models/session_model/texture_model.hpp"

namespace korvane {

class PixelbufferTexture {
 public:
  PixelbufferTexture();
  PixelbufferTexture(const PixelbufferTexture&) = delete;
  PixelbufferTexture& operator=(const PixelbufferTexture&) = delete;

  // The address handed to the core.
  uint64_t pointer() { return reinterpret_cast<uintptr_t>(&header_); }
  // The newest frame presented since the last take, swapped in for painting; the image
  // stays valid until the next take. Null when no new frame came.
  const QImage* take();
  uint64_t presented() const;

 private:
  static void present(void* user, const uint8_t* rgba, int32_t width, int32_t height, int32_t stride);

  kv_pixelbuffer_texture header_;
  mutable std::mutex mutex_;
  QImage back_;   // written by the core's present
  QImage front_;  // read by the painter
  bool fresh_ = false;
  uint64_t presented_ = 0;
};

class PixelbufferTextureRenderers : public TextureRenderers {
 public:
  int64_t createPixelbuffer(int32_t key) override;
  uint64_t pixelbufferPointer(int32_t key) override;
  void closePixelbuffer(int32_t key) override { textures_.erase(key); }
  std::optional<int64_t> registerGpu() override { return std::nullopt; }
  std::optional<uint64_t> gpuPointer(int64_t) override { return std::nullopt; }
  void closeGpu(int64_t) override {}

  // The texture of a texture id (the key); none once closed.
  PixelbufferTexture* texture(int64_t id);

 private:
  std::map<int64_t, std::unique_ptr<PixelbufferTexture>> textures_;
};

}  // namespace korvane
