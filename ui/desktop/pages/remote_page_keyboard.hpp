// When the remote view of a page holds the keyboard: the grab rule over window focus,
// application lifecycle, selected tab, the dialog overlay's middle block, the pointer over
// the picture and a suspension from a blur until the user comes back, plus the one-shot
// recovery after a full-screen transition. The page feeds it its events; everything the
// rule touches outside itself goes through hooks, so the rule runs alone in tests.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

enum class AppLifecycle { resumed, inactive, hidden, paused, detached };

const char* appLifecycleName(AppLifecycle s);
AppLifecycle appLifecycleFromQt(Qt::ApplicationState s);

// The application's lifecycle as the pages see it. Production reads the toolkit's
// application state; tests drive their own.
class AppLifecycleSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual std::optional<AppLifecycle> current() const = 0;

 Q_SIGNALS:
  void changed(korvane::AppLifecycle state);
};

// The toolkit's application state; one per process is enough.
class QtAppLifecycleSource : public AppLifecycleSource {
  Q_OBJECT
 public:
  explicit QtAppLifecycleSource(QObject* parent = nullptr);
  std::optional<AppLifecycle> current() const override;
  static QtAppLifecycleSource& instance();
};

// A one-shot recovery identified by a generation: an older scheduled restore finds a
// different pending generation and does nothing.
class FullScreenFocusRecovery {
 public:
  int queue() {
    pendingGeneration = ++generation;
    return generation;
  }
  bool consume(int g) {
    if (pendingGeneration != g) return false;
    pendingGeneration.reset();
    return true;
  }
  void cancel() { pendingGeneration.reset(); }

  int generation = 0;
  std::optional<int> pendingGeneration;
};

// Whether the page's tab is the selected one: always without a tab controller.
bool isSelectedRemoteTab(bool hasTabController, int selectedIndex, const std::vector<QString>& tabKeys,
                         const QString& peerId);

struct KeyboardGrabOptions {
  bool allowInactiveLifecycle = false;
  bool reassert = false;
};

class RemoteKeyboardGrab {
 public:
  struct Hooks {
    // The session's input model.
    std::function<void(bool enter)> enterOrLeave;
    // The page's key focus node.
    std::function<bool()> nodeHasFocus;
    std::function<void()> requestFocus;
    std::function<void()> unfocus;
    // The window's shared state.
    std::function<bool()> windowFocused;
    std::function<void(bool)> setWindowFocused;
    std::function<bool()> fullScreen;
    std::function<bool()> tabSelected;
    std::function<bool()> middleBlocked;
    std::function<bool()> relativeMouseMode;
    // The input model's window focus (true) and blur (false) in relative mouse mode.
    std::function<void(bool focused)> relativeMouseWindowFocus;
    // Refreshes the cached keyboard input source and answers it.
    std::function<QString()> refreshInputSource;
    // Runs fn after the next painted frame and a zero-delay timer.
    std::function<void(std::function<void()>)> afterNextFrame;
    // Runs fn once the current event is handled.
    std::function<void(std::function<void()>)> microtask;
  };

  using Options = KeyboardGrabOptions;

  // Starts at the source's state and follows it while this object lives.
  RemoteKeyboardGrab(Hooks hooks, AppLifecycleSource* lifecycle);
  ~RemoteKeyboardGrab();
  RemoteKeyboardGrab(const RemoteKeyboardGrab&) = delete;
  RemoteKeyboardGrab& operator=(const RemoteKeyboardGrab&) = delete;

  bool keyboardContextActive() const;
  void sync(Options o = {});

  // The page's events.
  void onFocusChange(bool gained);
  void onTabStateChanged();
  void onLifecycle(AppLifecycle state);
  void onPointerEnter();
  void onPointerLeave();
  void onPointerPress();
  void onWindowFocus();
  void onWindowBlur();
  void onMinimise();
  void onFullScreenChanged();
  // Before the session moves to another window, and at disposal when it closes: the page
  // never holds the keyboard again.
  void release();

  void queueAfterFullScreen(bool allowHiddenLifecycle = false);
  void restoreAfterFullScreen(int generation, bool allowHiddenLifecycle);

  // Page fields the rule reads and the page's handlers write.
  bool isWindowBlurred = false;
  bool cursorOverImage = false;

  std::optional<AppLifecycle> lifecycleState;
  bool suspended = false;
  bool entered = false;
  bool inputReleased = false;
  bool pendingAllowInactiveLifecycle = false;
  FullScreenFocusRecovery focusRecovery;

 private:
  void scheduleAfterFullScreen(int generation, bool allowHiddenLifecycle);
  void leaveIfEntered();

  Hooks hooks_;
  QMetaObject::Connection lifecycleConnection_;
  // Deferred work checks it, so nothing runs after the page went away.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
