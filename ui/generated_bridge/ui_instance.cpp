#include "generated_bridge/ui_instance.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>

#include <stdexcept>

namespace korvane {

QString appTypeOf(std::optional<DesktopType> desktopType) {
  if (!desktopType) return "main";
  switch (*desktopType) {
    case DesktopType::main: return "main";
    case DesktopType::cm: return "cm";
    case DesktopType::remote: return "remote";
    case DesktopType::fileTransfer: return "file transfer";
    case DesktopType::viewCamera: return "view camera";
    case DesktopType::portForward: return "port forward";
    case DesktopType::terminal: return "terminal";
  }
  return "main";
}

StartArguments parseStartArguments(const QStringList& args) {
  StartArguments s;
  if (!args.isEmpty() && args[0] == "multi_window") {
    s.windowId = args.size() > 1 ? args[1].toInt() : 0;
    QJsonObject map;
    if (args.size() > 2) map = QJsonDocument::fromJson(args[2].toUtf8()).object();
    switch (map.value("type").toInt()) {
      case 2: s.windowType = WindowType::FileTransfer; s.desktopType = DesktopType::fileTransfer; break;
      case 3: s.windowType = WindowType::ViewCamera; s.desktopType = DesktopType::viewCamera; break;
      case 4: s.windowType = WindowType::PortForward; s.desktopType = DesktopType::portForward; break;
      case 5: s.windowType = WindowType::Terminal; s.desktopType = DesktopType::terminal; break;
      default: s.windowType = WindowType::RemoteDesktop; s.desktopType = DesktopType::remote; break;
    }
  } else if (!args.isEmpty() && args[0] == "--cm") {
    s.desktopType = DesktopType::cm;
  } else if (args.contains("--install")) {
    s.desktopType.reset();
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

UiInstance::~UiInstance() {
  // Calls still waiting end first, while the platform they were made through exists.
  ports_->shutdown();
  while (!singles_.empty()) singles_.pop_back();
}

}  // namespace korvane
