// Relative mouse mode of one session: the host captures the local pointer and sends its
// movement as deltas, which go to the peer as relative moves. One session of a window at
// a time holds the capture.
#pragma once

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "common/source_location.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/input_model.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;
class RelativeMouseModel;

// The window's host channel for relative mouse mode and the model holding the capture.
class RelativeMouseHost {
 public:
  // Calls a host method; its answer, or an exception on a host error.
  std::function<QCoro::Task<nlohmann::ordered_json>(const QString& method)> invoke;
  RelativeMouseModel* owner = nullptr;
  bool handlerInstalled = false;
  // Expires with the host: a window's end may free its host before the sessions it still
  // holds, whose models then leave the host alone.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
  // A call from the host: "onMouseDelta" {"dx": integer, "dy": integer} goes to the owner;
  // anything else, or fields that are not integers, is ignored.
  void onHostMethod(const QString& method, const nlohmann::ordered_json& args);
};

struct RelativeMouseHooks {
  std::function<bool()> keyboardPerm;
  std::function<bool()> isViewCamera;
  std::function<std::string()> peerVersion;
  std::function<std::optional<std::string>()> peerPlatform;
  std::function<void(nlohmann::ordered_json&)> modify;
  // The same modifier members appended to a message text before its closing brace.
  std::function<void(std::string&)> appendModifiers;
  std::function<bool()> pointerInsideImage;
  std::function<void(bool)> setPointerInsideImage;
  // Shows the translation of a text key as a toast.
  std::function<void(const QString& key)> toast;
  // The flush period and the pauses between recentring attempts.
  TimerService* timers = nullptr;
  // The window's multi-window id is known.
  std::function<bool()> hasWindowId;
  // This window's frame on the screen; throws when it cannot be read.
  std::function<QCoro::Task<RemoteRect>()> windowFrame;
  // The view's height in physical pixels and its device pixel ratio; none without a view.
  std::function<std::optional<std::pair<double, double>>()> view;
};

// Fractions of pointer movement carried between moves; whole pixels go out.
struct RelativeMouseAccumulator {
  double x = 0, y = 0;
  // Whole pixels (each clamped to 10000 either way) or none; the rest stays.
  std::optional<std::pair<int64_t, int64_t>> add(double dx, double dy);
  void reset() { x = y = 0; }
};

class RelativeMouseModel : public QObject {
 public:
  using Json = nlohmann::ordered_json;
  RelativeMouseModel(QUuid sessionId, Rx<bool>& enabled, RelativeMouseHost& host, PlatformFFI& core, DebugLog* log,
                     RelativeMouseHooks hooks);
  ~RelativeMouseModel() override;

  std::function<void()> cancelDebounce;
  int enableGeneration = 0;
  std::optional<QSizeF> imageSize;
  std::optional<QPointF> localCenter, screenCenter, pointerRegionTopLeft;
  // Pointer moves in the toolkit's coordinates, while the host holds no capture.
  RelativeMouseAccumulator accumulator;
  std::optional<QPointF> lastPosition;
  int64_t pendingDeltaX = 0, pendingDeltaY = 0;
  bool skipNextMove = false;
  bool recentering = false;

  bool isSupported() const;
  bool enabled() const { return enabled_.value(); }
  bool setRelativeMouseMode(bool on);
  void updateImageWidgetSize(QSizeF size);
  bool handleKeyEvent(const KeyEvent& e, bool alt, bool command, bool ctrl);
  void onEnterOrLeaveImage(bool enter);
  void onDelta(int64_t dx, int64_t dy);
  QCoro::Task<bool> sendMouseMessageToSession(Json message, bool disableRelativeOnError = true,
                                              bool bypassKeyboardPerm = false);
  void disableWithCleanup();

  // The centre of the image view, in the view and on the screen.
  QCoro::Task<> updatePointerLockCenter();
  // Parks the local cursor on the screen centre: three attempts 100 ms apart.
  QCoro::Task<> recenterMouse();
  // True when relative mode took the pointer position (no absolute move then).
  bool handleRelativeMouseMove(QPointF localPosition);
  void sendRelativeMouseMove(double dx, double dy);
  // {"type": "mousedown"/"mouseup", "buttons": mask} as a button of relative mode.
  QCoro::Task<> sendRelativeMouseButton(Json record);
  void updatePointerRegionTopLeftGlobal(QPointF windowPosition, QPointF localPosition);
  void onWindowBlur();
  void onWindowFocus();
  // Once: the mode ends for good.
  void dispose();
  bool disposed() const { return disposed_; }

 private:
  QCoro::Task<> requestCapture(int generation);
  QCoro::Task<bool> enableNative();
  QCoro::Task<> disableNative();
  void complete();
  void sendOffMarker();
  void resetState();
  QCoro::Task<> ensurePointerLockEngaged();
  void flush();
  // A relative move handed to the core from one kept text; false when the gates hold it back.
  bool postMove(int64_t dx, int64_t dy);
  void recenterIfNearEdge();
  void print(const std::string& line, SourceLocation where = SourceLocation::current()) const;

  QUuid sessionId_;
  Rx<bool>& enabled_;
  RelativeMouseHost& host_;
  std::weak_ptr<const bool> hostAlive_;
  PlatformFFI& core_;
  DebugLog* log_;
  RelativeMouseHooks hooks_;
  // The newest request was a turn-on.
  bool wantOn_ = false;
  bool disposed_ = false;
  Timer flushTimer_;
  std::string moveText_;
  bridge::AnswerPort moveAnswers_;
};

}  // namespace korvane
