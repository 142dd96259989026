// Per-instance holder of the core binding, the global event-handler table and the
// frame read function.
#pragma once

#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generated_bridge/korvane_impl.hpp"

namespace korvane {

class UiInstance;

inline constexpr const char* kBridgeLog = "app::bridge";

class PlatformFFI {
 public:
  using Event = nlohmann::ordered_json;
  using Handler = std::function<QCoro::Task<>(const Event&)>;
  using FrameReadFn = const uint8_t* (*)(const char*, int32_t);

  explicit PlatformFFI(UiInstance& instance);

  // Binds the core for this instance; never fails to its caller.
  QCoro::Task<> init(QString appType);
  bool isMain() const { return appType_ && *appType_ == "main"; }
  QString getVersion();
  QString translate(const QString& name, const QString& locale);
  QCoro::Task<bool> invokeMethod(const QString& method);

  // The instance's KorvaneImpl; throws while unset.
  bridge::KorvaneImpl& ffiBind();
  bool hasBinding() const { return static_cast<bool>(ffiBind_); }
  const QString& documentsDir() const { return documentsDir_; }
  const QString& version() const { return version_; }

  // Global events.
  QCoro::Task<bool> tryHandle(const Event& event);
  bool registerEventHandler(const std::string& name, const std::string& tag, Handler handler,
                            bool replace = false);
  void unregisterEventHandler(const std::string& name, const std::string& tag);
  // The window's fallback for events no handler takes; `owner` names who installed it.
  QCoro::Task<> setEventCallback(Handler callback, const void* owner = nullptr);
  // Clears the fallback only while it is still the one `owner` installed.
  void withdrawEventCallback(const void* owner);
  bool hasEventCallback() const { return static_cast<bool>(eventCallback_); }
  // Runs one global item (decode, handlers, fallback); the stream starts one per item.
  QCoro::Task<> handleGlobalItem(std::string text);

  // Frames and textures.
  uint64_t getRgbaSize(const QUuid& session, int display);
  // A view of the frame's bytes in core memory (no copy), or nullptr.
  const uint8_t* getRgba(const QUuid& session, int display, uint64_t size);
  void nextRgba(const QUuid& session, int display);
  void registerPixelbufferTexture(const QUuid& session, int display, uint64_t ptr);
  void registerGpuTexture(const QUuid& session, int display, uint64_t ptr);

 private:
  void startListenEvent(bridge::KorvaneImpl& bind);

  UiInstance& instance_;
  QString documentsDir_;
  // Event name -> tags in order of first registration.
  std::map<std::string, std::vector<std::pair<std::string, Handler>>> handlers_;
  std::unique_ptr<bridge::KorvaneImpl> ffiBind_;
  std::optional<QString> appType_;
  Handler eventCallback_;
  const void* eventCallbackOwner_ = nullptr;
  FrameReadFn getRgba_ = nullptr;
  QString version_;
  std::optional<bridge::Stream<std::string>> globalStream_;
};

}  // namespace korvane
