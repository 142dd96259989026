// StateGlobal: the observable state of one window that every view of the instance
// shares (fullscreen, maximised, the sizes derived from them, focus, service status,
// the cached keyboard input source, per-peer remembered choices, the update link).
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>

#include "common/observable.hpp"
#include "consts/consts.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;

enum class SvcStatus { notReady, connecting, ready };

// "status_num": 0 connecting, 1 ready, anything else not ready.
SvcStatus svcStatusFromNum(long long statusNum);

class StateGlobal {
 public:
  // The instance's core binding and debug log.
  StateGlobal(PlatformFFI& ffi, DebugLog& log);

  int windowId = -1;
  bool isMinimized = false;
  Rx<bool> fullscreen{false};
  Rx<bool> isMaximized{false};
  Rx<bool> showTabBar{true};
  Rx<double> resizeEdgeSize{kResizeEdgeSize};
  Rx<double> windowBorderWidth{kWindowBorderWidth};
  Rx<SvcStatus> svcStatus{SvcStatus::notReady};
  Rx<int> videoConnCount{0};
  Rx<bool> isFocused{false};
  Rx<bool> isPortrait{false};
  Rx<QString> updateUrl{QString()};
  // Peer id -> relative mouse mode on in that peer's session.
  RxMap<QString, bool> relativeMouseModeState;

  double tabBarHeight() const { return fullscreen.value() ? 0.0 : kTabBarHeight; }

  void setFullscreen(bool v, bool procWnd = true);
  void procFullscreenNative(bool procWnd);
  double refreshResizeEdgeSize();
  void setMaximized(bool v);

  QString getInputSource(bool force = false);
  QCoro::Task<> setInputSource(QUuid sessionId, QString value);
  const QString& cachedInputSource() const { return inputSource_; }

  void setLastResolutionGroupValue(const QString& peerId, int display, std::optional<QString> value);
  std::optional<QString> getLastResolutionGroupValue(const QString& peerId, int display) const;
  void resetLastResolutionGroupValues(const QString& peerId);

  // The multi-window facility's fullscreen of a native window, not awaited; set by the
  // window manager. Without it the native step is skipped.
  std::function<void(int windowId, bool fullscreen)> nativeFullscreen;

 private:
  PlatformFFI& ffi_;
  DebugLog& log_;
  QString inputSource_;
  std::map<QString, std::map<int, std::optional<QString>>> lastResolutionGroupValues_;
};

}  // namespace korvane
