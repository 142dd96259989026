/*
 * Turns the start arguments into a window kind and id, and holds the state that one window shares.
 * parseStartArguments picks the kind, appTypeOf maps it to an application type, and UiInstance
 * keeps the arguments next to the injected services. PlatformFFI receives the instance itself and
 * is built only when platformFFI() is first called.
 */
#include "common/ui_instance.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>

#include <stdexcept>

#include "models/native_model/platform_ffi.hpp"

namespace korvane {

QString appTypeOf(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main:
    case WindowKind::Install: return "main";
    case WindowKind::ConnectionManager: return "cm";
    case WindowKind::RemoteDesktop: return "remote";
    case WindowKind::FileTransfer: return "file transfer";
    case WindowKind::ViewCamera: return "view camera";
    case WindowKind::PortForward: return "port forward";
    case WindowKind::Terminal: return "terminal";
  }
  return "main";
}

StartArguments parseStartArguments(const QStringList& args) {
  StartArguments s;
  // The first match wins: "multi_window" and "--cm" count only in first place, and a window id
  // that is not a number becomes 0.
  if (!args.isEmpty() && args[0] == "multi_window") {
    s.windowId = args.size() > 1 ? args[1].toInt() : 0;
    QJsonObject map;
    if (args.size() > 2) map = QJsonDocument::fromJson(args[2].toUtf8()).object();
    // Unreadable JSON or a missing type gives 0, which lands in the default branch like other
    // numbers outside 2 to 5.
    switch (map.value("type").toInt()) {
      case 2: s.kind = WindowKind::FileTransfer; break;
      case 3: s.kind = WindowKind::ViewCamera; break;
      case 4: s.kind = WindowKind::PortForward; break;
      case 5: s.kind = WindowKind::Terminal; break;
      default: s.kind = WindowKind::RemoteDesktop; break;
    }
  } else if (!args.isEmpty() && args[0] == "--cm") {
    s.kind = WindowKind::ConnectionManager;
  } else if (args.contains("--install")) {
    s.kind = WindowKind::Install;
  }
  return s;
}

PlatformServices defaultPlatformServices() {
  PlatformServices p;
  p.documentsDir = [] {
    QString d = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (d.isEmpty()) throw std::runtime_error("no documents folder");
    return d;
  };
  p.computerName = [] { return QSysInfo::machineHostName(); };
  p.systemGuid = [] { return QString::fromLatin1(QSysInfo::machineUniqueId()); };
  p.version = [] { return QStringLiteral(KORVANE_VERSION); };
  return p;
}

UiInstance::UiInstance(StartArguments start, PlatformServices services, bridge::LookupFn lookup,
                       QObject* parent)
    : QObject(parent),
      start_(start),
      services_(std::move(services)),
      lookup_(std::move(lookup)),
      ports_(new bridge::PortHost(this)) {}

// ports_ is a QObject child and would be deleted only after the members, ffi_ among them, so it is
// shut down by hand here.
UiInstance::~UiInstance() {
  // Calls still waiting end first, while the platform they were made through exists.
  ports_->shutdown();
}

PlatformFFI& UiInstance::platformFFI() {
  if (!ffi_) ffi_ = std::make_unique<PlatformFFI>(*this);
  return *ffi_;
}

}  // namespace korvane
