// The host side of the "org.korvane.korvane/host" channel and the window starter.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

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
  explicit Host(StartFn start, QObject* parent = nullptr);

  const KorvaneHost* api() const { return &api_; }
  Answer handle(const QString& channel, const QString& method, const QString& argsJson);
  void openWindow(const QStringList& args);
  const QString& windowTheme() const { return windowTheme_; }

 private:
  StartFn start_;
  KorvaneHost api_;
  QString windowTheme_;
  bool terminating_ = false;
};

// Saves a PNG of every visible top-level window into `dir` once the first one has been
// shown and the loop has settled, then ends the application (exit code 0; 3 when no window
// was shown within `timeoutMs`).
void grabWindowsAndQuit(const QString& dir, int settleMs, int timeoutMs);

}  // namespace korvane::host
