/*
 * Copies each frame from the core into a back buffer and hands it to the painter by swapping
 * buffers; one mutex guards the swap, the fresh flag and the frame count. Textures are kept by
 * key, and the key doubles as the texture id.
 */
#include "models/desktop_render_texture.hpp"

#include <cstring>

namespace korvane {

PixelbufferTexture::PixelbufferTexture()
    : header_{KV_PIXELBUFFER_TEXTURE_MAGIC, 0, this, &PixelbufferTexture::present} {}

void PixelbufferTexture::present(void* user, const uint8_t* rgba, int32_t width, int32_t height, int32_t stride) {
  auto* self = static_cast<PixelbufferTexture*>(user);
  // The product is taken in 64 bits because width * 4 could overflow an int32_t.
  if (!rgba || width <= 0 || height <= 0 || stride < int64_t(width) * 4) return;
  std::lock_guard lock(self->mutex_);
  QImage& img = self->back_;
  if (img.width() != width || img.height() != height) {
    img = QImage(width, height, QImage::Format_RGBA8888);
    if (img.isNull()) return;
  }
  const std::size_t row = std::size_t(width) * 4;
  // A single copy works only if neither side pads its rows; otherwise each row is copied without
  // its padding.
  if (img.bytesPerLine() == stride && std::size_t(stride) == row) {
    std::memcpy(img.bits(), rgba, row * std::size_t(height));
  } else {
    for (int y = 0; y < height; ++y) std::memcpy(img.scanLine(y), rgba + std::size_t(y) * std::size_t(stride), row);
  }
  self->fresh_ = true;
  ++self->presented_;
}

const QImage* PixelbufferTexture::take() {
  std::lock_guard lock(mutex_);
  if (!fresh_) return nullptr;
  std::swap(front_, back_);
  fresh_ = false;
  return &front_;
}

uint64_t PixelbufferTexture::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

int64_t PixelbufferTextureRenderers::createPixelbuffer(int32_t key) {
  // A key in use is refused, so a texture whose address was given out is not replaced.
  if (key < 0 || textures_.count(key)) return -1;
  textures_[key] = std::make_unique<PixelbufferTexture>();
  return key;
}

uint64_t PixelbufferTextureRenderers::pixelbufferPointer(int32_t key) {
  auto it = textures_.find(key);
  return it == textures_.end() ? 0 : it->second->pointer();
}

PixelbufferTexture* PixelbufferTextureRenderers::texture(int64_t id) {
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : it->second.get();
}

}  // namespace korvane
