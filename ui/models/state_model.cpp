/*
 * Keeps the window flags and the sizes derived from them consistent: the fullscreen and maximised
 * setters ignore unchanged values, then publish the new one before recomputing what depends on it.
 * The input source is cached from the core, and resolution choices are held per peer and display.
 */
#include "models/state_model.hpp"

#include "common/debug_log.hpp"
#include "common/helpers.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

SvcStatus svcStatusFromNum(long long statusNum) {
  if (statusNum == 0) return SvcStatus::connecting;
  if (statusNum == 1) return SvcStatus::ready;
  return SvcStatus::notReady;
}

StateGlobal::StateGlobal(PlatformFFI& ffi, DebugLog& log) : ffi_(ffi), log_(log) {}

void StateGlobal::setFullscreen(bool v, bool procWnd) {
  if (v == fullscreen.value()) return;
  fullscreen.set(v);
  showTabBar.set(!v);
  procFullscreenNative(procWnd);
}

void StateGlobal::procFullscreenNative(bool procWnd) {
  double edge = refreshResizeEdgeSize();
  log_.print("fullscreen: " + boolText(fullscreen.value()) +
                   ", resizeEdgeSize: " + doubleText(edge));
  windowBorderWidth.set(fullscreen.value() ? 0.0 : kWindowBorderWidth);
  if (procWnd && nativeFullscreen) nativeFullscreen(windowId, fullscreen.value());
}

double StateGlobal::refreshResizeEdgeSize() {
  // Either state removes the edge: leaving fullscreen on a maximised window still gives 0.
  double edge = (fullscreen.value() || isMaximized.value()) ? 0.0 : kResizeEdgeSize;
  resizeEdgeSize.set(edge);
  return edge;
}

void StateGlobal::setMaximized(bool v) {
  // Refused in fullscreen, so isMaximized keeps its earlier value and the edge is computed from
  // that on leaving.
  if (fullscreen.value()) return;
  if (v == isMaximized.value()) return;
  isMaximized.set(v);
  refreshResizeEdgeSize();
}

QString StateGlobal::getInputSource(bool force) {
  // An empty cache counts as not read yet, so after an empty answer the core is asked again.
  if (!force && !inputSource_.isEmpty()) return inputSource_;
  inputSource_ = QString::fromStdString(ffi_.ffiBind().mainGetInputSource());
  return inputSource_;
}

QCoro::Task<> StateGlobal::setInputSource(QUuid sessionId, QString value) {
  auto& bind = ffi_.ffiBind();
  co_await bind.mainSetInputSource(sessionId, value.toStdString());
  // Read back instead of copied from `value`, so the cache holds what the core reports.
  inputSource_ = QString::fromStdString(bind.mainGetInputSource());
}

void StateGlobal::setLastResolutionGroupValue(const QString& peerId, int display,
                                              std::optional<QString> value) {
  lastResolutionGroupValues_[peerId][display] = std::move(value);
}

std::optional<QString> StateGlobal::getLastResolutionGroupValue(const QString& peerId,
                                                                int display) const {
  // Looks up without inserting. A stored nullopt and a missing entry give the caller the same
  // result.
  auto p = lastResolutionGroupValues_.find(peerId);
  if (p == lastResolutionGroupValues_.end()) return std::nullopt;
  auto d = p->second.find(display);
  if (d == p->second.end()) return std::nullopt;
  return d->second;
}

void StateGlobal::resetLastResolutionGroupValues(const QString& peerId) {
  lastResolutionGroupValues_[peerId] = {};
}

}  // namespace korvane
