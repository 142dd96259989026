#include "models/session_model/session_ffi.hpp"

#include <fmt/format.h>
#include <cstring>
#include <log/log.hpp>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "models/desktop_render_texture.hpp"
#include "models/native_model/platform_ffi.hpp"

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

FFI::FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId, SessionEnv env)
    : ffi_(ffi),
      sessionId_(sessionId.isNull() ? QUuid::createUuid() : sessionId),
      peerId_(std::move(peerId)),
      log_(env.log ? *env.log : ownLog_),
      recentPeers_(std::make_unique<Peers>(ffi, log_, "recent peer", "load_recent_peers")),
      favoritePeers_(std::make_unique<Peers>(ffi, log_, "fav peer", "load_fav_peers")),
      lanPeers_(std::make_unique<Peers>(ffi, log_, "discovered peer", "load_lan_peers")),
      parent_(std::make_shared<SessionParent>()),
      images_(ffi),
      cursors_(parent_, timers_, {}, withOwnShapeFetch(std::move(env.cursor))),
      renderTextures_(env.renderTextures),
      ownRenderers_(env.textureRenderers || !env.renderTextures ? nullptr
                                                                 : std::make_unique<PixelbufferTextureRenderers>()),
      renderers_(env.textureRenderers ? env.textureRenderers : ownRenderers_.get()),
      printerRequest_(std::move(env.printerRequest)) {
  cursors_.peerId = peerId_;
  parent_->cursorModel = &cursors_;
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

CursorEnv FFI::withOwnShapeFetch(CursorEnv env) {
  if (!env.fetchShape)
    env.fetchShape = [this](const std::string& id) -> QCoro::Task<std::optional<bridge::CursorShape>> {
      auto pending = ffi_.ffiBind().sessionGetCursorShape(sessionId_, id);
      auto shape = co_await std::move(pending);
      co_return shape;
    };
  return env;
}

FFI::~FFI() {
  // Items still on their way find no listener (it holds this aggregate), and the core's
  // later posts fail: the stream is gone.
  if (stream_) stream_->cancel();
  // The core drops the textures before the renderers free them (the session's own
  // renderers go with it).
  textures_.reset();
  // A task still holding the aggregate sees the models gone.
  parent_->cursorModel = nullptr;
  parent_->canvasModel = nullptr;
  parent_->refreshMousePos = nullptr;
  parent_->moveMouse = nullptr;
  parent_->ffiModel.relativeMouseModeOff = nullptr;
}

void FFI::start(std::optional<std::vector<int32_t>> displays, std::optional<int> display) {
  ended_ = false;
  canvas_->id = peerId_;
  parent_->peerId = peerId_;
  if (renderTextures_) {
    if (!textures_)
      textures_ = std::make_unique<TextureModel>(parent_, ffi_, sessionId_, peerId_, *renderers_, timers_);
    textures_->updateCurrentDisplay(display.value_or(0));
  }
  detach(input_->updateTrackpadSpeed(), nullptr, "trackpad speed");
  auto& bind = ffi_.ffiBind();
  // Asked once; the texture items of this stream are judged by it.
  hasGpuTextureRender_ = bind.mainHasGpuTextureRender();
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
        event = parseOutside(e->field0, "session event");
      } catch (const std::exception& ex) {
        // Not the event's text: it carries the peer's data.
        KLOG_ERROR(kBridgeLog, "json.decode fail1(): {}", ex.what());
        return;
      }
      const std::string name = event.is_object() ? event.value("name", "") : std::string();
      if (name == "peer_info") applyPeerInfo(event);
      // The peer moved its cursor: the cursor model takes the position and marks the
      // peer's remote cursor as moved.
      if (name == "cursor_position") cursors_.updateCursorPosition(event, peerId_);
      if (name == "printer_request" && printerRequest_) printerRequest_(event, sessionId_);
      if (dispatcher_) detach(dispatcher_(event), nullptr, "session event");
    } else if (auto* r = std::get_if<bridge::EventToUI_Rgba>(&item)) {
      onRgbaNotice(static_cast<int>(r->field0));
    } else if (auto* t = std::get_if<bridge::EventToUI_Texture>(&item)) {
      KLOG_INFO(kBridgeLog, "EventToUI_Texture display:{}, gpuTexture:{}", t->field0, t->field1);
      if (t->field1 && !hasGpuTextureRender_) {
        KLOG_INFO(kBridgeLog, "the gpuTexture is not supported.");
        return;
      }
      if (textures_) textures_->setTextureType(static_cast<int>(t->field0), t->field1);
      ++framesArrived_;
    } else if (auto* c = std::get_if<bridge::EventToUI_Cursor>(&item)) {
      lastCursorId_ = c->id;
      cursors_.setId(c->id);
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
  cursors_.clear();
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
