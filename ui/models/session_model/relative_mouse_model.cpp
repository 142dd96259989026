#include "models/session_model/relative_mouse_model.hpp"

#include <QPointer>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

void RelativeMouseHost::onHostMethod(const QString& method, const Json& args) {
  if (method != QStringLiteral("onMouseDelta") || !owner || !args.is_object()) return;
  auto dx = args.find("dx"), dy = args.find("dy");
  if (dx == args.end() || dy == args.end() || !dx->is_number_integer() || !dy->is_number_integer()) return;
  owner->onDelta(dx->get<int64_t>(), dy->get<int64_t>());
}

RelativeMouseModel::RelativeMouseModel(QUuid sessionId, Rx<bool>& enabled, RelativeMouseHost& host, PlatformFFI& core,
                                       DebugLog* log, RelativeMouseHooks hooks)
    : sessionId_(sessionId), enabled_(enabled), host_(host), core_(core), log_(log), hooks_(std::move(hooks)) {}

RelativeMouseModel::~RelativeMouseModel() {
  if (host_.owner == this) host_.owner = nullptr;
}

void RelativeMouseModel::print(const std::string& line) const {
  if (log_) log_->print(line);
}

bool RelativeMouseModel::isSupported() const {
  auto platform = hooks_.peerPlatform ? hooks_.peerPlatform() : std::nullopt;
  if (platform && *platform == "Linux") return false;
  std::string version = hooks_.peerVersion ? hooks_.peerVersion() : std::string();
  return !version.empty() && compareVersions(version, "1.4.5") >= 0;
}

bool RelativeMouseModel::setRelativeMouseMode(bool on) {
  if (!on) {
    // A capture still on its way for an older request is released when it arrives.
    ++enableGeneration;
    wantOn_ = false;
    sendOffMarker();
    detach(disableNative(), log_, "[RelMouse] disable");
    enabled_.set(false);
    resetState();
    if (cancelDebounce) cancelDebounce();
    return true;
  }
  if (!hooks_.keyboardPerm() || hooks_.isViewCamera()) return false;
  if (!imageSize) {
    if (hooks_.toast) hooks_.toast("rel-mouse-not-ready-tip");
    return false;
  }
  if (!isSupported()) {
    if (hooks_.toast) hooks_.toast("rel-mouse-not-supported-peer-tip");
    return false;
  }
  int generation = ++enableGeneration;
  wantOn_ = true;
  if (!host_.invoke) {
    disableWithCleanup();
    return false;
  }
  detach(requestCapture(generation), log_, "[RelMouse] enable");
  return true;
}

QCoro::Task<> RelativeMouseModel::requestCapture(int generation) {
  QPointer<RelativeMouseModel> self(this);
  bool captured = co_await enableNative();
  if (!self || !captured) co_return;
  if (generation == enableGeneration) {
    complete();
  } else if (!wantOn_) {
    co_await disableNative();
  }
}

QCoro::Task<bool> RelativeMouseModel::enableNative() {
  host_.handlerInstalled = true;
  if (host_.owner && host_.owner != this) {
    print("[RelMouse] Another model already has native relative mouse mode active");
    co_return false;
  }
  QPointer<RelativeMouseModel> self(this);
  try {
    Json answer = co_await host_.invoke(QStringLiteral("enableNativeRelativeMouseMode"));
    if (!self) co_return false;
    if (answer.is_boolean() && answer.get<bool>()) {
      host_.owner = this;
      co_return true;
    }
  } catch (const std::exception& e) {
    if (self) print(std::string("[RelMouse] Failed to enable native relative mouse mode: ") + e.what());
  }
  co_return false;
}

QCoro::Task<> RelativeMouseModel::disableNative() {
  if (!host_.invoke || host_.owner != this) co_return;
  RelativeMouseHost& host = host_;
  QPointer<RelativeMouseModel> self(this);
  try {
    co_await host.invoke(QStringLiteral("disableNativeRelativeMouseMode"));
  } catch (const std::exception& e) {
    if (self) print(std::string("[RelMouse] Failed to disable native relative mouse mode: ") + e.what());
  }
  if (self && host.owner == self.data()) host.owner = nullptr;
}

void RelativeMouseModel::complete() {
  enabled_.set(true);
  if (hooks_.toast) hooks_.toast("rel-mouse-exit-{Cmd+G}-tip");
  QPointer<RelativeMouseModel> self(this);
  Json marker{{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  spawn([self, marker]() -> QCoro::Task<> {
    if (!self) co_return;
    bool sent = co_await self->sendMouseMessageToSession(marker, false);
    if (!sent && self) self->print("[RelMouse] Failed to send enable marker: not sent");
  });
}

void RelativeMouseModel::sendOffMarker() {
  detachAwait(sendMouseMessageToSession(Json{{"relative_mouse_mode", "0"}}, false, true), log_, "[RelMouse] off marker");
}

void RelativeMouseModel::disableWithCleanup() {
  ++enableGeneration;
  wantOn_ = false;
  sendOffMarker();
  detach(disableNative(), log_, "[RelMouse] disable");
  resetState();
  enabled_.set(false);
  if (cancelDebounce) cancelDebounce();
}

void RelativeMouseModel::resetState() {
  localCenter.reset();
  screenCenter.reset();
  pointerRegionTopLeft.reset();
  if (hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(false);
}

void RelativeMouseModel::updateImageWidgetSize(QSizeF size) {
  imageSize = size;
  if (enabled()) localCenter = QPointF(size.width() / 2, size.height() / 2);
}

bool RelativeMouseModel::handleKeyEvent(const KeyEvent& e, bool, bool command, bool) {
  if (!hooks_.keyboardPerm() || hooks_.isViewCamera() || !enabled()) return false;
  if (e.kind == KeyEvent::Kind::down && e.logical == LogicalKey::keyG && command) {
    setRelativeMouseMode(false);
    return true;
  }
  return false;
}

void RelativeMouseModel::onEnterOrLeaveImage(bool enter) {
  if (enabled() && hooks_.setPointerInsideImage) hooks_.setPointerInsideImage(enter);
}

void RelativeMouseModel::onDelta(int64_t dx, int64_t dy) {
  if (!enabled()) return;
  detachAwait(sendMouseMessageToSession(
             Json{{"type", "move_relative"}, {"x", std::to_string(dx)}, {"y", std::to_string(dy)}}),
         log_, "[RelMouse] delta");
}

QCoro::Task<bool> RelativeMouseModel::sendMouseMessageToSession(Json message, bool disableRelativeOnError,
                                                                bool bypassKeyboardPerm) {
  if (!bypassKeyboardPerm && !hooks_.keyboardPerm()) co_return false;
  if (hooks_.isViewCamera()) co_return false;
  if (hooks_.modify) hooks_.modify(message);
  QPointer<RelativeMouseModel> self(this);
  std::string error;
  try {
    co_await core_.ffiBind().sessionSendMouse(sessionId_, message.dump());
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!self) co_return false;
  print("[RelMouse] Error sending mouse message: " + error);
  if (disableRelativeOnError && enabled()) disableWithCleanup();
  co_return false;
}

}  // namespace korvane
