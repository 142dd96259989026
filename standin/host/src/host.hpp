// The host side of the "org.korvane.korvane/host" channel and the window starter.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "main/app_entry.h"

namespace korvane::host {

inline constexpr const char* kHostChannel = "org.korvane.korvane/host";

// Answers of the host channel, as JSON texts.
struct Answer {
  bool ok;
  QString payload;  // JSON text when ok, else the error text
};

class Host : public QObject {
 public:
  using StartFn = int (*)(int, const char* const*);
  // The library's korvane_app_host_call.
  using UiCallFn = void (*)(const char* channel, const char* method, const char* argsJson);
  static constexpr int kPointerLockPollMs = 8;
  explicit Host(StartFn start, QObject* parent = nullptr);
  ~Host() override;

  const KorvaneHost* api() const { return &api_; }
  // Without it the pointer lock is refused (nobody would hear its movement).
  void setUiCall(UiCallFn call) { uiCall_ = call; }
  Answer handle(const QString& channel, const QString& method, const QString& argsJson);
  void openWindow(const QStringList& args);
  const QString& windowTheme() const { return windowTheme_; }
  bool pointerLocked() const { return lockTimer_.isActive(); }

 private:
  // While the lock is held the pointer stays where the lock began; every movement away
  // from there goes to the UI as "onMouseDelta" and the pointer is put back.
  void pollPointerLock();
  void releasePointerLock();

  StartFn start_;
  KorvaneHost api_;
  UiCallFn uiCall_ = nullptr;
  QString windowTheme_;
  bool terminating_ = false;
  QTimer lockTimer_;
  QPoint lockCentre_;
};

// Saves a PNG of every visible top-level window into `dir` once the first one has been
// shown and nothing has painted for `settleMs` (at most `paintingMs` after it showed), then
// ends the application (exit code 0; 3 when no window was shown within `timeoutMs`).
void grabWindowsAndQuit(const QString& dir, int settleMs, int paintingMs, int timeoutMs);

}  // namespace korvane::host
