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

#include "consts/consts.hpp"
#include "generated_bridge/korvane_platform.hpp"
#include "generated_bridge/port_host.hpp"

namespace korvane {

struct StartArguments {
  // The instance's role; unset on the install page.
  std::optional<DesktopType> desktopType = DesktopType::main;
  // Session windows only.
  std::optional<WindowType> windowType;
  int windowId = 0;
};

// The application type passed to PlatformFFI.init for an instance's role ("main" on the
// install page).
QString appTypeOf(std::optional<DesktopType> desktopType);
// Reads the start arguments (without the program name): "multi_window" <id> <json>,
// "--cm" first, "--install" anywhere, else the main window.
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

  std::optional<DesktopType> desktopType() const { return start_.desktopType; }
  std::optional<WindowType> windowType() const { return start_.windowType; }
  int windowId() const { return start_.windowId; }
  const PlatformServices& services() const { return services_; }
  const bridge::LookupFn& lookup() const { return lookup_; }
  bridge::PortHost* ports() { return ports_; }
  std::vector<std::string>& builtPlatformTypes() { return builtPlatformTypes_; }

  // What the layers above keep per instance (the core binding `platformFFI`): T is made as
  // T(UiInstance&) on first use and destroyed with the instance, newest first, once the
  // calls still waiting have ended.
  template <typename T>
  T& single() {
    auto key = std::type_index(typeid(T));
    for (auto& [k, p] : singles_)
      if (k == key) return *static_cast<T*>(p.get());
    auto p = std::make_shared<T>(*this);
    singles_.emplace_back(key, p);
    return *p;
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
