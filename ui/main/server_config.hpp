// The checked save of the four server settings and the import of their shareable text
// (the record and its text form are in server_config_text.hpp).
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
#include "main/server_config_text.hpp"

namespace korvane {

class InstanceContext;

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
