// The four server settings (ID server, relay server, API server, key) as one shareable
// text, and their checked save.
//
// Text form: the compact JSON object {"host","relay","api","key"} in that order, as
// URL-safe Base64 with "=" padding, its characters reversed. Reading also accepts plain
// JSON, either Base64 alphabet, missing padding and percent-escapes.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/observable.hpp"

namespace korvane {

class InstanceContext;

struct ServerConfig {
  QString idServer;
  QString relayServer;
  QString apiServer;
  QString key;

  // Each value trimmed of surrounding white space.
  static ServerConfig make(const QString& idServer, const QString& relayServer, const QString& apiServer,
                           const QString& key);
  // The four service options; a missing one is empty (not trimmed).
  static ServerConfig fromOptions(const std::map<std::string, std::string>& options);
  // Plain JSON or the text form; none when the text is neither.
  static std::optional<ServerConfig> decode(const QString& text);
  QString encode() const;

  bool operator==(const ServerConfig&) const = default;
};

// The fields of a server form, in the order ID, relay, API, key.
using ServerConfigControllers = std::array<QPointer<QLineEdit>, 4>;
// The error lines of a server form: ID server, relay server, API server. A line whose
// dialog has gone is skipped.
using ServerConfigErrors = std::array<QPointer<Rx<QString>>, 3>;

// What the save asks of the signed-in account: its user name (empty: nobody) and the
// sign-out naming the API server it was signed in at. The account model fills it.
struct ServerConfigAccount {
  explicit ServerConfigAccount(InstanceContext&) {}
  std::function<QString()> userName = [] { return QString(); };
  std::function<QCoro::Task<>(QString apiServer)> logOut;
};

// Cleans the record, tests the ID and relay servers with the core and the API server's
// scheme, and stores the four options only when every test passed; signs the user out
// when the API server changed. True when stored.
QCoro::Task<bool> setServerConfig(InstanceContext& ctx, std::optional<ServerConfigControllers> controllers,
                                  ServerConfigErrors errors, ServerConfig config);

// Decodes `text` (the clipboard's) and starts the save; reports in toasts. The decoded
// record, or none when the text is empty or unreadable.
std::optional<ServerConfig> importConfig(InstanceContext& ctx, std::optional<ServerConfigControllers> controllers,
                                         ServerConfigErrors errors, std::optional<QString> text);

}  // namespace korvane
