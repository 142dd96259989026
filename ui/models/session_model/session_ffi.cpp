#include "models/session_model/session_ffi.hpp"

#include <fmt/format.h>
#include <cstring>
#include <log/log.hpp>

#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/cursor_position.hpp"

namespace korvane {

namespace {
bool checkImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!data) return fail("no pixel data");
  return bridge::imageSizeMatches(size, width, height, error);
}
}  // namespace

std::optional<QImage> decodeImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                                  QImage::Format format, std::string* error) {
  QImage out;
  if (!decodeImageInto(out, data, size, width, height, format, error)) return std::nullopt;
  return out;
}

bool decodeImageInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                     QImage::Format format, std::string* error) {
  if (!checkImage(data, size, width, height, error)) return false;
  if (target.width() == width && target.height() == height && target.format() == format &&
      target.bytesPerLine() == width * 4) {
    std::memcpy(target.bits(), data, size);  // reuses the image's storage
    return true;
  }
  QImage view(data, static_cast<int>(width), static_cast<int>(height),
              static_cast<qsizetype>(width * 4), format);
  target = view.copy();  // the one copy out of core memory
  if (target.isNull()) {
    if (error) *error = "out of memory";
    return false;
  }
  return true;
}

void ImageModel::onRgba(const QUuid& session, int display, const uint8_t* view, uint64_t size) {
  // The acknowledgement runs on every path, exceptions included.
  struct Ack {
    PlatformFFI& ffi;
    const QUuid& session;
    int display;
    ~Ack() {
      try {
        ffi.nextRgba(session, display);
      } catch (const std::exception& e) {
        KLOG_ERROR(kBridgeLog, "nextRgba failed: {}", e.what());
      }
    }
  } ack{ffi_, session, display};
  auto it = sizes_.find(display);
  int w = it == sizes_.end() ? 0 : it->second.first;
  int h = it == sizes_.end() ? 0 : it->second.second;
  std::string error;
  // Memory order B, G, R, A is QImage's 32-bit ARGB on a little-endian machine.
  QImage& image = images_[display];
  if (!decodeImageInto(image, view, size, w, h, QImage::Format_ARGB32, &error)) {
    if (image.isNull()) images_.erase(display);
    KLOG_ERROR(kBridgeLog, "onRgba error: {}", error);
  }
}

void CursorModel::updateCursorData(const std::string& id, int64_t hotx, int64_t hoty,
                                   int64_t width, int64_t height,
                                   const std::vector<uint8_t>& colors) {
  std::string error;
  auto image = decodeImage(colors.data(), colors.size(), width, height, QImage::Format_RGBA8888,
                           &error);
  if (!image) {
    KLOG_ERROR(kBridgeLog, "Failed to decode cursor {}: {}", id, error);
    unavailable_.insert(id);
    cache_.erase(id);
    return;
  }
  unavailable_.erase(id);
  cache_[id] = Cursor{std::move(*image), hotx, hoty};
}

const QImage* CursorModel::image(const std::string& id) const {
  auto it = cache_.find(id);
  return it == cache_.end() ? nullptr : &it->second.image;
}

QCoro::Task<> CursorModel::restorePixels(const QUuid& session, const std::string& id) {
  if (cache_.count(id) || unavailable_.count(id) || fetching_.count(id)) co_return;
  fetching_.insert(id);
  try {
    auto shape = co_await ffi_.ffiBind().sessionGetCursorShape(session, id);
    fetching_.erase(id);
    if (!shape) {
      KLOG_INFO(kBridgeLog, "Cursor {} is not kept by the core", id);
      unavailable_.insert(id);
      co_return;
    }
    updateCursorData(id, shape->hotx, shape->hoty, shape->width, shape->height, shape->colors);
  } catch (const std::exception& e) {
    fetching_.erase(id);
    KLOG_ERROR(kBridgeLog, "Failed to fetch cursor {}: {}", id, e.what());
    unavailable_.insert(id);
  }
}

FFI::FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId, SessionEnv env)
    : ffi_(ffi),
      sessionId_(sessionId.isNull() ? QUuid::createUuid() : sessionId),
      peerId_(std::move(peerId)),
      parent_(std::make_shared<SessionParent>()),
      images_(ffi),
      cursors_(ffi) {
  // The session id is set before the models are made; each holds the aggregate weakly.
  if (!env.canvas.core) env.canvas.core = &ffi;
  canvas_ = std::make_unique<CanvasModel>(parent_, sessionId_, std::move(env.canvas));
  parent_->canvasModel = canvas_.get();
  if (!env.input.core) env.input.core = &ffi;
  input_ = std::make_unique<InputModel>(parent_, sessionId_, std::move(env.input));
  InputModel* input = input_.get();
  parent_->refreshMousePos = [input] { input->refreshMousePos(); };
  parent_->moveMouse = [input](double x, double y) { return input->moveMouse(x, y); };
  parent_->ffiModel.relativeMouseModeOff = [input] { input->setRelativeMouseMode(false); };
}

FFI::~FFI() {
  // A task still holding the aggregate sees the models gone.
  parent_->canvasModel = nullptr;
  parent_->refreshMousePos = nullptr;
  parent_->moveMouse = nullptr;
  parent_->ffiModel.relativeMouseModeOff = nullptr;
}

void FFI::start(std::optional<std::vector<int32_t>> displays) {
  ended_ = false;
  canvas_->id = peerId_;
  parent_->peerId = peerId_;
  detach(input_->updateTrackpadSpeed(), nullptr, "trackpad speed");
  auto& bind = ffi_.ffiBind();
  stream_.emplace(displays ? bind.sessionStartWithDisplays(sessionId_, peerId_, *displays)
                           : bind.sessionStart(sessionId_, peerId_));
  // No error handler: a failure ends the stream.
  stream_->listen([this](bridge::EventToUI item) { onItem(item); },
                  [this](std::exception_ptr) { streamFailed_ = true; });
}

void FFI::applyPeerInfo(const nlohmann::ordered_json& event) {
  auto displays = event.find("displays");
  if (displays == event.end() || !displays->is_string()) return;
  auto list = nlohmann::ordered_json::parse(displays->get<std::string>(), nullptr, false);
  if (!list.is_array()) return;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].is_object())
      images_.setDisplaySize(static_cast<int>(i), list[i].value("width", 0), list[i].value("height", 0));
}

void FFI::onItem(const bridge::EventToUI& item) {
  if (ended_) return;
  try {
    if (auto* e = std::get_if<bridge::EventToUI_Event>(&item)) {
      if (e->field0 == "close") {
        ended_ = true;
        KLOG_INFO(kBridgeLog, "Exit session event loop");
        return;
      }
      nlohmann::ordered_json event;
      try {
        event = nlohmann::ordered_json::parse(e->field0);
      } catch (const std::exception& ex) {
        KLOG_ERROR(kBridgeLog, "json.decode fail1(): {}, {}", ex.what(), e->field0);
        return;
      }
      if (event.is_object() && event.value("name", "") == "peer_info") applyPeerInfo(event);
      if (dispatcher_) detach(dispatcher_(event), nullptr, "session event");
    } else if (auto* r = std::get_if<bridge::EventToUI_Rgba>(&item)) {
      onRgbaNotice(static_cast<int>(r->field0));
    } else if (auto* t = std::get_if<bridge::EventToUI_Texture>(&item)) {
      KLOG_INFO(kBridgeLog, "EventToUI_Texture display:{}, gpuTexture:{}", t->field0, t->field1);
      if (t->field1 && !ffi_.ffiBind().mainHasGpuTextureRender()) {
        KLOG_INFO(kBridgeLog, "the gpuTexture is not supported.");
        return;
      }
      ++framesArrived_;
    } else if (auto* c = std::get_if<bridge::EventToUI_Cursor>(&item)) {
      lastCursorId_ = c->id;
      cursors_.updateCursorData(c->id, c->hotx, c->hoty, c->width, c->height, c->colors);
    }
  } catch (const std::exception& ex) {
    KLOG_ERROR(kBridgeLog, "session item failed: {}", ex.what());
  }
}

void FFI::onRgbaNotice(int display) {
  uint64_t size = 0;
  try {
    size = ffi_.getRgbaSize(sessionId_, display);
  } catch (const std::exception& e) {
    KLOG_ERROR(kBridgeLog, "onRgba error: {}", e.what());
  }
  const uint8_t* view = size ? ffi_.getRgba(sessionId_, display, size) : nullptr;
  if (!view) {  // nothing to read: acknowledge at once so the core is never left waiting
    try {
      ffi_.nextRgba(sessionId_, display);
    } catch (const std::exception& e) {
      KLOG_ERROR(kBridgeLog, "nextRgba failed: {}", e.what());
    }
    return;
  }
  ++framesArrived_;
  bool first = !images_.hasImage();
  images_.onRgba(sessionId_, display, view, size);  // decodes, then acknowledges
  if (first && images_.hasImage()) detach(prepareFirstImage(parent_), nullptr, "first image");
}

QCoro::Task<> FFI::prepareFirstImage(std::weak_ptr<SessionParent> weak) {
  // Each step re-checks the session: it may close while the core answers.
  auto canvas = [&weak]() -> CanvasModel* {
    auto p = weak.lock();
    return p ? p->canvasModel : nullptr;
  };
  if (CanvasModel* c = canvas()) co_await c->updateViewStyle();
  if (CanvasModel* c = canvas()) co_await c->updateScrollStyle();
  if (CanvasModel* c = canvas()) co_await c->initializeEdgeScrollEdgeThickness();
  if (canvas()) co_await initializeCursorAndCanvas(weak);
}

QCoro::Task<> FFI::close(bool closeSession) {
  ended_ = true;
  SessionParent& p = *parent_;
  if (images_.hasImage()) {
    // The cursor position is kept relative to the display origin.
    double cx = 0, cy = 0;
    if (p.cursorModel) {
      cx = p.cursorModel->x - p.cursorModel->displayOriginX;
      cy = p.cursorModel->y - p.cursorModel->displayOriginY;
    }
    try {
      co_await setCanvasConfig(ffi_, sessionId_, p.ffiModel.pi.currentDisplay, cx, cy, canvas_->x, canvas_->y,
                               canvas_->scale);
    } catch (const std::exception& e) {
      KLOG_ERROR(kBridgeLog, "saving the canvas of {} failed: {}", peerId_, e.what());
    }
  }
  images_.clear();
  // The cursor models are cleared by their own wiring, before the session models below.
  p.ffiModel.pi = PeerInfo{};
  p.ffiModel.cancelPendingMonitorRestore();
  p.ffiModel.clearPermissions();
  canvas_->clear();
  input_->resetModifiers();
  input_->disposeRelativeMouseMode();
  if (closeSession) co_await ffi_.ffiBind().sessionClose(sessionId_);
  KLOG_INFO(kBridgeLog, "model {} closed", peerId_);
  peerId_.clear();
  p.peerId.clear();
}

}  // namespace korvane
