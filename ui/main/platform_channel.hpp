// The host executable's method channel "org.korvane.korvane/host" and the UI's typed access
// to it (KorvanePlatformChannel): native window theme, moving the system pointer, ending
// the process.
#pragma once

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <stdexcept>

struct KorvaneHost;

namespace korvane {

inline constexpr const char* kHostChannelName = "org.korvane.korvane/host";

// An error answer of the host (no handler, bad arguments, ...).
class HostChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One method channel: a named call with a JSON argument and a JSON answer (null for none).
class MethodChannel {
 public:
  virtual ~MethodChannel() = default;
  virtual QCoro::Task<nlohmann::ordered_json> invokeMethod(QString method,
                                                           nlohmann::ordered_json args) = 0;
};

// The channel through the host of this process (app_entry.h); answers arrive on the loop.
std::shared_ptr<MethodChannel> hostMethodChannel(const KorvaneHost* host, QObject* context);

enum class SystemWindowTheme { light, dark };
const char* systemWindowThemeName(SystemWindowTheme t);

class KorvanePlatformChannel {
 public:
  explicit KorvanePlatformChannel(std::shared_ptr<MethodChannel> channel)
      : channel_(std::move(channel)) {}

  // "setWindowTheme" {"themeName"}.
  QCoro::Task<> changeSystemWindowTheme(SystemWindowTheme theme);
  // "bumpMouse" {"dx","dy"}; a missing (null) answer is false.
  QCoro::Task<bool> bumpMouse(int dx, int dy);
  // "terminate"; nobody waits for it.
  QCoro::Task<> terminate();

 private:
  std::shared_ptr<MethodChannel> channel_;
};

}  // namespace korvane
