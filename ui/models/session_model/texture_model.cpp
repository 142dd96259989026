#include "models/session_model/texture_model.hpp"

#include <log/log.hpp>

#include "models/native_model/platform_ffi.hpp"

namespace korvane {

TextureModel::TextureModel(PlatformFFI& ffi, QUuid session, TextureRenderers& renderers, Sleep sleep)
    : ffi_(ffi), session_(session), renderers_(renderers), sleep_(std::move(sleep)) {}

void TextureModel::addDisplay(int display) {
  Textures t;
  int32_t key = ffi_.ffiBind().getNextTextureKey();
  if (renderers_.createPixelbuffer(key) != -1) {
    t.pixelKey = key;
    ffi_.registerPixelbufferTexture(session_, display, renderers_.pixelbufferPointer(key));
  }
  if (ffi_.ffiBind().mainHasGpuTextureRender()) {
    try {
      if (auto id = renderers_.registerGpu()) {
        t.gpuId = *id;
        if (auto ptr = renderers_.gpuPointer(*id)) ffi_.registerGpuTexture(session_, display, *ptr);
      }
    } catch (const std::exception& e) {
      KLOG_ERROR(kBridgeLog, "Failed to register gpu texture:{}", e.what());
    }
  }
  displays_[display] = t;
}

void TextureModel::close(const Textures& t) {
  if (t.pixelKey) renderers_.closePixelbuffer(*t.pixelKey);
  if (t.gpuId) renderers_.closeGpu(*t.gpuId);
}

QCoro::Task<> TextureModel::removeDisplay(int display) {
  auto it = displays_.find(display);
  if (it == displays_.end()) co_return;
  Textures t = it->second;
  displays_.erase(it);
  // The core stops using the old pointer before register returns; the wait is a margin.
  if (t.pixelKey) ffi_.registerPixelbufferTexture(session_, display, 0);
  if (t.gpuId) ffi_.registerGpuTexture(session_, display, 0);
  co_await sleep_(100);
  close(t);
}

QCoro::Task<> TextureModel::dispose(bool sessionCloses) {
  if (!sessionCloses) {
    for (auto& [d, t] : displays_) close(t);
    displays_.clear();
    co_return;
  }
  std::vector<int> all;
  for (auto& [d, t] : displays_) all.push_back(d);
  for (int d : all) co_await removeDisplay(d);
}

}  // namespace korvane
