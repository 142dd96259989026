#include "models/session_model/session_ffi.hpp"

#include <fmt/format.h>
#include <cstring>
#include <log/log.hpp>

#include "common/tasks.hpp"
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

FFI::FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId)
    : ffi_(ffi),
      sessionId_(sessionId.isNull() ? QUuid::createUuid() : sessionId),
      peerId_(std::move(peerId)),
      images_(ffi),
      cursors_({}, timers_, {},
               CursorEnv{.fetchShape = [this](const std::string& id)
                             -> QCoro::Task<std::optional<bridge::CursorShape>> {
                 auto pending = ffi_.ffiBind().sessionGetCursorShape(sessionId_, id);
                 auto shape = co_await std::move(pending);
                 co_return shape;
               }}) {
  cursors_.peerId = peerId_;
}

void FFI::start(std::optional<std::vector<int32_t>> displays) {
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
  images_.onRgba(sessionId_, display, view, size);  // decodes, then acknowledges
}

}  // namespace korvane
