// The session side the bridge feeds: the session aggregate that consumes a session
// stream, the image model (frames) and the cursor model. Minimal; the session models
// build on it.
#pragma once

#include <QImage>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "generated_bridge/korvane_platform.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

class PlatformFFI;

using bridge::kMaxImageSide;

// Decodes `size` bytes at `data` as a width x height image of 4 bytes per pixel, only when
// size == width * height * 4 (64-bit arithmetic, both sides > 0 and within the cap).
// Gives a copy; on a mismatch gives nullopt and the reason in `error`.
std::optional<QImage> decodeImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                                  QImage::Format format, std::string* error);

// The same into `target`, reusing its storage when it has that size and format.
bool decodeImageInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                     QImage::Format format, std::string* error);

class ImageModel {
 public:
  explicit ImageModel(PlatformFFI& ffi) : ffi_(ffi) {}
  // Decodes the view at the display's size from the peer information, logs a failure
  // as "onRgba error: ...", and always acknowledges the frame.
  void onRgba(const QUuid& session, int display, const uint8_t* view, uint64_t size);
  void setDisplaySize(int display, int width, int height) { sizes_[display] = {width, height}; }
  const std::map<int, QImage>& images() const { return images_; }
  bool hasImage() const { return !images_.empty(); }
  void clear() { images_.clear(); }

 private:
  PlatformFFI& ffi_;
  std::map<int, std::pair<int, int>> sizes_;
  std::map<int, QImage> images_;
};

class CursorModel {
 public:
  explicit CursorModel(PlatformFFI& ffi) : ffi_(ffi) {}
  void updateCursorData(const std::string& id, int64_t hotx, int64_t hoty, int64_t width,
                        int64_t height, const std::vector<uint8_t>& colors);
  // Fetches the shape of an id no longer cached, one fetch per id at a time.
  QCoro::Task<> restorePixels(const QUuid& session, const std::string& id);
  void drop(const std::string& id) { cache_.erase(id); }
  bool cached(const std::string& id) const { return cache_.count(id) != 0; }
  bool unavailable(const std::string& id) const { return unavailable_.count(id) != 0; }
  const QImage* image(const std::string& id) const;

 private:
  struct Cursor {
    QImage image;
    int64_t hotx, hoty;
  };
  PlatformFFI& ffi_;
  std::map<std::string, Cursor> cache_;
  std::set<std::string> unavailable_;
  std::set<std::string> fetching_;
};

// What a session's models take from its window. The canvas's core is the session's own.
struct SessionEnv {
  CanvasEnv canvas;
  InputEnv input;
};

// One session's aggregate: owns the session's models, starts the session stream and
// routes its items. The models reach it through `parent()`, held weakly.
class FFI {
 public:
  using Dispatcher = std::function<QCoro::Task<>(const nlohmann::ordered_json&)>;
  FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId, SessionEnv env = {});
  ~FFI();
  FFI(const FFI&) = delete;
  FFI& operator=(const FFI&) = delete;

  // Starts the session stream (session_start, or session_start_with_displays).
  void start(std::optional<std::vector<int32_t>> displays = std::nullopt);
  // Saves the view position when the session had an image, empties and clears the
  // models, and closes the core's session when asked.
  QCoro::Task<> close(bool closeSession = true);
  void setDispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
  void onItem(const bridge::EventToUI& item);

  const QUuid& sessionId() const { return sessionId_; }
  const std::string& peerId() const { return peerId_; }
  ImageModel& imageModel() { return images_; }
  CursorModel& cursorModel() { return cursors_; }
  CanvasModel& canvasModel() { return *canvas_; }
  InputModel& inputModel() { return *input_; }
  FfiModel& ffiModel() { return parent_->ffiModel; }
  std::shared_ptr<SessionParent> parent() const { return parent_; }
  bool closed() const { return ended_; }
  bool ended() const { return ended_; }
  int framesArrived() const { return framesArrived_; }
  std::optional<std::string> lastCursorId() const { return lastCursorId_; }
  bool streamFailed() const { return streamFailed_; }

 private:
  void onRgbaNotice(int display);
  void applyPeerInfo(const nlohmann::ordered_json& event);
  // The view style, scroll style and edge thickness from the core, then the cursor and canvas.
  static QCoro::Task<> prepareFirstImage(std::weak_ptr<SessionParent> parent);

  PlatformFFI& ffi_;
  QUuid sessionId_;
  std::string peerId_;
  // The aggregate the models see; the models themselves are owned here.
  std::shared_ptr<SessionParent> parent_;
  ImageModel images_;
  CursorModel cursors_;
  std::unique_ptr<CanvasModel> canvas_;
  std::unique_ptr<InputModel> input_;
  Dispatcher dispatcher_;
  bool ended_ = false;
  bool streamFailed_ = false;
  int framesArrived_ = 0;
  std::optional<std::string> lastCursorId_;
  std::optional<bridge::Stream<bridge::EventToUI>> stream_;
};

}  // namespace korvane
