/*
 * Decides when the remote view takes the keyboard and when it gives it up. Event handlers record
 * what happened in a few flags, such as whether the pointer is over the picture or the grab is
 * suspended, and then usually call sync, which weighs the flags against the hooks' answers. Since
 * an enter needs focus first, sync may only request it, and the focus event then comes back
 * through onFocusChange to finish the job. Full-screen changes queue a numbered restore that runs
 * after the next frame and is dropped if a newer one replaces it.
 */
#include "desktop/pages/remote_page_keyboard.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <utility>

namespace korvane {

namespace {
constexpr const char* kToolkitInputSource = "Input source 2";
}

const char* appLifecycleName(AppLifecycle s) {
  switch (s) {
    case AppLifecycle::resumed: return "resumed";
    case AppLifecycle::inactive: return "inactive";
    case AppLifecycle::hidden: return "hidden";
    case AppLifecycle::paused: return "paused";
    case AppLifecycle::detached: return "detached";
  }
  return "detached";
}

AppLifecycle appLifecycleFromQt(Qt::ApplicationState s) {
  switch (s) {
    case Qt::ApplicationActive: return AppLifecycle::resumed;
    case Qt::ApplicationInactive: return AppLifecycle::inactive;
    case Qt::ApplicationHidden: return AppLifecycle::hidden;
    case Qt::ApplicationSuspended: return AppLifecycle::paused;
  }
  return AppLifecycle::paused;
}

QtAppLifecycleSource::QtAppLifecycleSource(QObject* parent) : AppLifecycleSource(parent) {
  if (qGuiApp == nullptr) return;
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState s) { Q_EMIT changed(appLifecycleFromQt(s)); });
}

// Without an application object the state is empty, which sync treats like resumed.
std::optional<AppLifecycle> QtAppLifecycleSource::current() const {
  if (qGuiApp == nullptr) return std::nullopt;
  return appLifecycleFromQt(QGuiApplication::applicationState());
}

QtAppLifecycleSource& QtAppLifecycleSource::instance() {
  // Parented to the application so it goes before the toolkit does.
  static QtAppLifecycleSource* source = new QtAppLifecycleSource(qGuiApp);
  return *source;
}

bool isSelectedRemoteTab(bool hasTabController, int selectedIndex, const std::vector<QString>& tabKeys,
                         const QString& peerId) {
  if (!hasTabController) return true;
  if (selectedIndex < 0 || static_cast<std::size_t>(selectedIndex) >= tabKeys.size()) return false;
  return tabKeys[static_cast<std::size_t>(selectedIndex)] == peerId;
}

RemoteKeyboardGrab::RemoteKeyboardGrab(Hooks hooks, AppLifecycleSource* lifecycle) : hooks_(std::move(hooks)) {
  if (lifecycle != nullptr) {
    lifecycleState = lifecycle->current();
    std::weak_ptr<bool> alive = alive_;
    lifecycleConnection_ = QObject::connect(lifecycle, &AppLifecycleSource::changed, [this, alive](AppLifecycle s) {
      if (alive.lock()) onLifecycle(s);
    });
  }
}

RemoteKeyboardGrab::~RemoteKeyboardGrab() {
  QObject::disconnect(lifecycleConnection_);
  *alive_ = false;
}

bool RemoteKeyboardGrab::keyboardContextActive() const {
  return hooks_.windowFocused() && !isWindowBlurred && hooks_.tabSelected();
}

// Entering can take two passes. With the grab allowed but no focus, enter is false and focus is
// requested; onFocusChange(true) then calls sync again, and this time enter is true.
void RemoteKeyboardGrab::sync(Options o) {
  const bool lifecycleAllows =
      o.allowInactiveLifecycle || !lifecycleState || *lifecycleState == AppLifecycle::resumed;
  const bool shouldGrab = lifecycleAllows && keyboardContextActive() && !inputReleased && !hooks_.middleBlocked() &&
                          cursorOverImage && !suspended;
  const bool hasFocus = hooks_.nodeHasFocus();
  const bool enter = shouldGrab && hasFocus;
  // A reassert repeats an enter that is already in force; it never repeats a leave.
  if (enter != entered || (enter && o.reassert)) hooks_.enterOrLeave(enter);
  // Stored before the focus hooks run, so a focus change they trigger sees the new value and sends
  // no second leave.
  entered = enter;
  if (!shouldGrab) {
    pendingAllowInactiveLifecycle = false;
    if (hasFocus) hooks_.unfocus();
  } else if (hasFocus) {
    pendingAllowInactiveLifecycle = false;
  } else {
    // Kept for the coming focus event, which would otherwise be judged by the lifecycle alone and
    // refused while the application is inactive.
    pendingAllowInactiveLifecycle = o.allowInactiveLifecycle;
    hooks_.requestFocus();
  }
}

void RemoteKeyboardGrab::leaveIfEntered() {
  if (!entered) return;
  hooks_.enterOrLeave(false);
  entered = false;
}

void RemoteKeyboardGrab::onFocusChange(bool gained) {
  if (gained) {
    const bool allow = pendingAllowInactiveLifecycle;
    pendingAllowInactiveLifecycle = false;
    if (allow && keyboardContextActive()) suspended = false;
    sync({.allowInactiveLifecycle = allow});
    return;
  }
  leaveIfEntered();
  // Focus lost while the window and tab are still active suspends the grab, so the next sync does
  // not pull focus straight back. Entering or pressing on the picture lifts it.
  if (keyboardContextActive()) suspended = true;
}

void RemoteKeyboardGrab::onTabStateChanged() {
  if (hooks_.tabSelected()) {
    std::weak_ptr<bool> alive = alive_;
    hooks_.microtask([this, alive] {
      auto a = alive.lock();
      if (a && *a) sync({.reassert = true});
    });
    return;
  }
  focusRecovery.cancel();
  sync();
}

void RemoteKeyboardGrab::onLifecycle(AppLifecycle state) {
  if (lifecycleState == state) return;
  lifecycleState = state;
  if (state == AppLifecycle::resumed) {
    sync({.reassert = true});
  } else {
    // Only the grab is left; the node keeps its focus, so the sync on resumed can enter again
    // without a new focus request.
    leaveIfEntered();
  }
  if (!focusRecovery.pendingGeneration) return;
  switch (state) {
    case AppLifecycle::inactive:
    // Reuses the pending generation. If several restores are scheduled for it, the first to
    // consume it wins and the others find nothing pending.
    case AppLifecycle::resumed: scheduleAfterFullScreen(*focusRecovery.pendingGeneration, false); break;
    case AppLifecycle::paused:
    case AppLifecycle::detached: focusRecovery.cancel(); break;
    case AppLifecycle::hidden: break;
  }
}

void RemoteKeyboardGrab::onPointerEnter() {
  cursorOverImage = true;
  suspended = false;
  hooks_.refreshInputSource();
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

void RemoteKeyboardGrab::onPointerLeave() {
  cursorOverImage = false;
  sync();
}

void RemoteKeyboardGrab::onPointerPress() {
  if (!hooks_.windowFocused()) hooks_.setWindowFocused(true);
  cursorOverImage = true;
  suspended = false;
  const QString source = hooks_.refreshInputSource();
  // With the toolkit's input source, a press while already entered sends no second enter.
  sync({.allowInactiveLifecycle = true, .reassert = source != QLatin1String(kToolkitInputSource)});
}

void RemoteKeyboardGrab::onWindowFocus() {
  isWindowBlurred = false;
  hooks_.refreshInputSource();
  hooks_.setWindowFocused(true);
  const bool relative = hooks_.relativeMouseMode();
  // Outside relative mouse mode the suspension set by a blur survives the sync below; in full
  // screen this queued restore can lift it without a pointer event.
  if (hooks_.fullScreen() && !relative) queueAfterFullScreen(true);
  if (relative) {
    if (!hooks_.middleBlocked()) {
      cursorOverImage = true;
      suspended = false;
    }
    if (hooks_.relativeMouseWindowFocus) hooks_.relativeMouseWindowFocus(true);
  }
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

void RemoteKeyboardGrab::onWindowBlur() {
  isWindowBlurred = true;
  focusRecovery.cancel();
  suspended = true;
  hooks_.setWindowFocused(false);
  sync();
  if (hooks_.relativeMouseMode() && hooks_.relativeMouseWindowFocus) hooks_.relativeMouseWindowFocus(false);
}

void RemoteKeyboardGrab::onMinimise() {
  focusRecovery.cancel();
  isWindowBlurred = true;
  cursorOverImage = false;
  hooks_.setWindowFocused(false);
  sync();
  if (hooks_.relativeMouseMode() && hooks_.relativeMouseWindowFocus) hooks_.relativeMouseWindowFocus(false);
}

void RemoteKeyboardGrab::onFullScreenChanged() { queueAfterFullScreen(); }

void RemoteKeyboardGrab::release() {
  focusRecovery.cancel();
  pendingAllowInactiveLifecycle = false;
  // Nothing here clears this flag, so every later sync refuses the grab, whatever the pointer or
  // window does.
  inputReleased = true;
  suspended = true;
  hooks_.enterOrLeave(false);
  entered = false;
  if (hooks_.nodeHasFocus()) hooks_.unfocus();
}

void RemoteKeyboardGrab::queueAfterFullScreen(bool allowHiddenLifecycle) {
  // Queuing comes before the lifecycle check so that an older restore is invalidated either way:
  // with 3 pending, this makes it 4, and the restore scheduled for 3 does nothing.
  const int g = focusRecovery.queue();
  if (lifecycleState == AppLifecycle::paused || lifecycleState == AppLifecycle::detached) {
    focusRecovery.cancel();
    return;
  }
  scheduleAfterFullScreen(g, allowHiddenLifecycle);
}

void RemoteKeyboardGrab::scheduleAfterFullScreen(int generation, bool allowHiddenLifecycle) {
  std::weak_ptr<bool> alive = alive_;
  hooks_.afterNextFrame([this, alive, generation, allowHiddenLifecycle] {
    auto a = alive.lock();
    if (a && *a) restoreAfterFullScreen(generation, allowHiddenLifecycle);
  });
}

void RemoteKeyboardGrab::restoreAfterFullScreen(int generation, bool allowHiddenLifecycle) {
  if (focusRecovery.pendingGeneration != generation) return;
  // Returns without consuming, so the recovery stays pending and is scheduled again on inactive or
  // resumed.
  if (!allowHiddenLifecycle && lifecycleState == AppLifecycle::hidden) return;
  const bool active = keyboardContextActive();
  // In full screen, a restore queued by window focus may count the pointer as over the picture
  // although no enter was reported.
  const bool adopt = !cursorOverImage && allowHiddenLifecycle && hooks_.fullScreen() && active;
  const bool proceed = active && !hooks_.middleBlocked() && (cursorOverImage || adopt);
  // Consumed even when the conditions fail, so a refused restore is not tried again.
  focusRecovery.consume(generation);
  if (!proceed) return;
  if (adopt) cursorOverImage = true;
  suspended = false;
  hooks_.refreshInputSource();
  sync({.allowInactiveLifecycle = true, .reassert = true});
}

}  // namespace korvane
