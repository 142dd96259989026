// One UI instance (one window) and what the shell decides at its start: the instance's role,
// window type and id, and the platform services the bridge asks for. Everything a window
// keeps instance-wide hangs off this object; no window reaches into another's.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "consts/consts.hpp"
#include "generated_bridge/korvane_platform.hpp"
#include "generated_bridge/port_host.hpp"

namespace korvane {

// What an instance starts as.
enum class StartKind { main, cm, install, session, idle };

// The start arguments as read once, by parseStartArguments; the bridge and the shell
// both take the instance's role, window type and id from here.
struct StartArguments {
  // The instance's role; unset on the install page and for an idle instance.
  std::optional<DesktopType> desktopType = DesktopType::main;
  // Session windows; for an idle "multi_window" instance with a readable id the kind its
  // type index names (Main or Unknown).
  std::optional<WindowType> windowType;
  // "multi_window": the window id (0 when it is not a decimal integer).
  int windowId = 0;
  StartKind kind = StartKind::main;
  // The first argument is "multi_window" and the window id is a decimal integer.
  bool hasWindowId = false;
  // Session windows: the window's argument object with "windowId" set.
  nlohmann::ordered_json argument = nlohmann::ordered_json::object();
  // Idle: why no window starts.
  QString idleReason;
};

// The application type passed to PlatformFFI.init for an instance's role ("main" on the
// install page).
QString appTypeOf(std::optional<DesktopType> desktopType);
// Reads the start arguments (without the program name): "multi_window" <id> <json> first
// (a session window; idle unless the id is a decimal integer, the JSON text is empty or
// an object, and its integer "type" names a session kind), "--cm" first, "--install"
// anywhere, else the main window.
StartArguments parseStartArguments(const QStringList& args);

// Platform facts the bridge needs; tests replace them.
struct PlatformServices {
  std::function<QString()> documentsDir;  // throws when it cannot be found
  std::function<QString()> computerName;
  std::function<QString()> systemGuid;  // "" when the platform gives none
  std::function<QString()> version;
};
PlatformServices defaultPlatformServices();

class UiInstance : public QObject {
  Q_OBJECT
 public:
  explicit UiInstance(StartArguments start, PlatformServices services = defaultPlatformServices(),
                      bridge::LookupFn lookup = bridge::processImageLookup(),
                      QObject* parent = nullptr);
  ~UiInstance() override;

  const StartArguments& start() const { return start_; }
  std::optional<DesktopType> desktopType() const { return start_.desktopType; }
  std::optional<WindowType> windowType() const { return start_.windowType; }
  int windowId() const { return start_.windowId; }
  const PlatformServices& services() const { return services_; }
  const bridge::LookupFn& lookup() const { return lookup_; }
  bridge::PortHost* ports() { return ports_; }
  std::vector<std::string>& builtPlatformTypes() { return builtPlatformTypes_; }

  // The one store of what the layers above keep per instance, one object per type: the
  // core binding `platformFFI` (made as T(UiInstance&)) and, through
  // InstanceContext::single, the shell's and the pages' objects (made as
  // T(InstanceContext&)). T is made from `args` on first use. Objects go newest first:
  // the context's ones when the context ends, after the calls still waiting have ended;
  // the rest with the instance.
  template <typename T, typename... Args>
  T& single(Args&&... args) {
    if (T* p = findSingle<T>()) return *p;
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    singles_.emplace_back(std::type_index(typeid(T)), p);
    return *p;
  }
  template <typename T>
  T* findSingle() const {
    for (auto& [k, p] : singles_)
      if (k == std::type_index(typeid(T))) return static_cast<T*>(p.get());
    return nullptr;
  }
  std::size_t singleCount() const { return singles_.size(); }
  // Destroys the newest objects, newest first, until `count` are left.
  void releaseSingles(std::size_t count) {
    while (singles_.size() > count) singles_.pop_back();
  }

 private:
  StartArguments start_;
  PlatformServices services_;
  bridge::LookupFn lookup_;
  bridge::PortHost* ports_;
  std::vector<std::string> builtPlatformTypes_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> singles_;
};

}  // namespace korvane
