/*
 * Turns a window's start arguments into its role, and builds and tears down the object that holds
 * the window's own state. The parser yields one StartArguments value, which UiInstance copies and
 * serves to the layers above together with the platform services. Bad input for a session window
 * does not throw: it gives an idle result that carries a reason. On teardown the ports shut down
 * before the per-instance objects are destroyed, and that order must stay.
 */
#include "generated_bridge/ui_instance.hpp"

#include <QCoreApplication>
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
  // Reached only when the enum holds a value that has no case above.
  return "main";
}

namespace {

// Accepts an optional minus sign and ASCII digits that fit an int. "-", "+5", " 5" and digits of
// other scripts fail the character checks; "2147483648" passes them but overflows in toInt.
bool isDecimal(const QString& s) {
  if (s.isEmpty()) return false;
  int start = s[0] == '-' ? 1 : 0;
  if (start == s.size()) return false;
  for (int i = start; i < s.size(); ++i)
    if (!s[i].isDigit() || s[i].unicode() > 127) return false;
  bool ok = false;
  s.toInt(&ok);
  return ok;
}

std::optional<DesktopType> sessionRole(WindowType t) {
  switch (t) {
    case WindowType::RemoteDesktop: return DesktopType::remote;
    case WindowType::FileTransfer: return DesktopType::fileTransfer;
    case WindowType::ViewCamera: return DesktopType::viewCamera;
    case WindowType::PortForward: return DesktopType::portForward;
    case WindowType::Terminal: return DesktopType::terminal;
    case WindowType::Main:
    case WindowType::Unknown: break;
  }
  return std::nullopt;
}

// Works on a copy and clears only the role, so a window id or window type read before the failure
// stays available to the caller.
StartArguments idle(StartArguments s, QString reason) {
  s.kind = StartKind::idle;
  s.desktopType.reset();
  s.idleReason = std::move(reason);
  return s;
}

}  // namespace

// The first matching form wins. "--cm" counts only in first place, while "--install" may stand
// anywhere, so "--cm --install" starts the cm role.
StartArguments parseStartArguments(const QStringList& args) {
  using Json = nlohmann::ordered_json;
  StartArguments s;
  if (!args.isEmpty() && args[0] == "multi_window") {
    QString idText = args.size() > 1 ? args[1] : QString();
    if (!isDecimal(idText))
      return idle(s, "multi_window: the window id is not a decimal integer; the window stays idle");
    s.windowId = idText.toInt();
    s.hasWindowId = true;
    QString text = args.size() > 2 ? args[2] : QString();
    Json argument = Json::object();
    if (!text.isEmpty()) {
      // With exceptions switched off, malformed text gives a discarded value. That is not an
      // object either, so the one check below covers both bad JSON and JSON of another kind.
      argument = Json::parse(text.toStdString(), nullptr, false);
      if (!argument.is_object())
        return idle(s, "multi_window: the window arguments are not a JSON object; the window stays idle");
    }
    // Stays -1 when "type" is missing or is not a JSON integer, such as the string "1".
    long long type = -1;
    if (argument.contains("type") && argument["type"].is_number_integer()) type = argument["type"].get<long long>();
    // Overwrites any "windowId" in the JSON text, so the id from the command line wins.
    argument["windowId"] = s.windowId;
    s.windowType = windowTypeFromIndex(type);
    std::optional<DesktopType> role = sessionRole(*s.windowType);
    if (!role)
      return idle(s, "multi_window: the window arguments name no session window kind; the window stays idle");
    s.kind = StartKind::session;
    s.desktopType = role;
    s.argument = std::move(argument);
  } else if (!args.isEmpty() && args[0] == "--cm") {
    s.kind = StartKind::cm;
    s.desktopType = DesktopType::cm;
  } else if (args.contains("--install")) {
    s.kind = StartKind::install;
    s.desktopType.reset();
  }
  return s;
}

PlatformServices defaultPlatformServices() {
  PlatformServices p;
  p.documentsDir = [] {
    QString d = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty path would otherwise look like a valid answer, so a missing folder is raised as an
    // error.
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

// Objects are popped one by one from the back, so a later object may still use an earlier one
// while it is destroyed. The port host is a QObject child, deleted only in the base destructor, so
// it still exists, though shut down, while these objects go.
UiInstance::~UiInstance() {
  // Calls still waiting end first, while the platform they were made through exists.
  ports_->shutdown();
  while (!singles_.empty()) singles_.pop_back();
}

}  // namespace korvane
