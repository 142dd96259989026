// One UI instance (one window) and what the shell decides at its start: the window kind
// and id, and the platform services the bridge asks for. Everything a window keeps
// instance-wide hangs off this object; no window reaches into another's.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "generated_bridge/korvane_platform.hpp"
#include "generated_bridge/port_host.hpp"

namespace korvane {

class PlatformFFI;

enum class WindowKind {
  Main,
  Install,
  ConnectionManager,
  RemoteDesktop,
  FileTransfer,
  ViewCamera,
  PortForward,
  Terminal,
};

// The application type passed to PlatformFFI.init for a window kind.
QString appTypeOf(WindowKind kind);

struct StartArguments {
  WindowKind kind = WindowKind::Main;
  int windowId = 0;
};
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

  WindowKind windowKind() const { return start_.kind; }
  int windowId() const { return start_.windowId; }
  const PlatformServices& services() const { return services_; }
  const bridge::LookupFn& lookup() const { return lookup_; }
  bridge::PortHost* ports() { return ports_; }
  std::vector<std::string>& builtPlatformTypes() { return builtPlatformTypes_; }
  // The instance-wide platformFFI, created on first use.
  PlatformFFI& platformFFI();

 private:
  StartArguments start_;
  PlatformServices services_;
  bridge::LookupFn lookup_;
  bridge::PortHost* ports_;
  std::vector<std::string> builtPlatformTypes_;
  std::unique_ptr<PlatformFFI> ffi_;
};

}  // namespace korvane
