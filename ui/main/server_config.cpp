/*
 * Checks and saves the ID, relay and API servers with their key, either from the settings fields
 * or from an imported text. Saving normalises the values, tests them, and writes the options only
 * after all checks pass; it then signs the account out if the API server in effect has changed.
 * Importing decodes the text, starts the same save in the background and reports its outcome in a
 * toast. Both rely on the context outliving the work they start.
 */
#include "main/server_config.hpp"

#include <QByteArray>

#include <algorithm>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

QString trimmedServer(const QString& s) {
  QString t = s.trimmed();
  if (t.endsWith('/')) t.chop(1);
  return t;
}

void setError(const QPointer<Rx<QString>>& line, const QString& text) {
  if (line) line->set(text);
}

}  // namespace

QCoro::Task<bool> setServerConfig(InstanceContext& ctx, std::optional<ServerConfigControllers> controllers,
                                  ServerConfigErrors errors, ServerConfig config) {
  config.idServer = trimmedServer(config.idServer);
  config.relayServer = trimmedServer(config.relayServer);
  config.apiServer = trimmedServer(config.apiServer);
  config.key = config.key.trimmed();
  // The fields show the normalised text even if a check below fails. They are touched only before
  // the first await, so they may be closed while the tests run.
  if (controllers) {
    const QString values[] = {config.idServer, config.relayServer, config.apiServer, config.key};
    for (int i = 0; i < 4; ++i)
      if (QLineEdit* c = (*controllers)[static_cast<std::size_t>(i)]) c->setText(values[i]);
  }
  auto& core = ctx.bind();
  const QString* servers[] = {&config.idServer, &config.relayServer};
  for (int i = 0; i < 2; ++i) {
    if (servers[i]->isEmpty()) continue;
    const std::string server = servers[i]->toStdString();
    auto pending = core.mainTestIfValidServer(server, true);
    std::string answer = co_await pending;
    const QString error = ctx.translator().translate(QString::fromStdString(answer));
    // Set on success too, so a passing test overwrites an earlier message. An empty server is
    // skipped and its line left as it was.
    setError(errors[static_cast<std::size_t>(i)], error);
    if (!error.isEmpty()) co_return false;
  }
  const QString& api = config.apiServer;
  if (!api.isEmpty() && !api.startsWith("http://") && !api.startsWith("https://")) {
    Translator& tr = ctx.translator();
    setError(errors[2], tr.translate("API Server") + ": " + tr.translate("invalid_http"));
    co_return false;
  }
  // Must be read before the writes below, which may change it.
  auto before = core.mainGetApiServer();
  const std::string oldApi = co_await before;
  const std::pair<const char*, const QString*> stores[] = {{"custom-rendezvous-server", &config.idServer},
                                                           {"relay-server", &config.relayServer},
                                                           {"api-server", &config.apiServer},
                                                           {"key", &config.key}};
  // Empty values are written as well, which clears an option set earlier.
  for (auto [key, value] : stores) {
    auto pending = core.mainSetOption(key, value->toStdString());
    co_await pending;
  }
  auto after = core.mainGetApiServer();
  const std::string newApi = co_await after;
  auto& account = ctx.single<ServerConfigAccount>();
  if (!oldApi.empty() && oldApi != newApi && !account.userName().isEmpty() && account.logOut) {
    auto signOut = account.logOut(QString::fromStdString(oldApi));
    co_await signOut;
  }
  co_return true;
}

std::optional<ServerConfig> importConfig(InstanceContext& ctx, std::optional<ServerConfigControllers> controllers,
                                         ServerConfigErrors errors, std::optional<QString> text) {
  Translator& tr = ctx.translator();
  const QString t = text ? text->trimmed() : QString();
  if (t.isEmpty()) {
    showToast(ctx, tr.translate("Clipboard is empty"));
    return std::nullopt;
  }
  auto config = ServerConfig::decode(t);
  if (!config) {
    showToast(ctx, tr.translate("Invalid server configuration"));
    return std::nullopt;
  }
  // Nothing is saved without an ID server, yet the decoded record is still returned, so a returned
  // value does not mean the import succeeded.
  if (config->idServer.isEmpty()) {
    showToast(ctx, tr.translate("Invalid server configuration"));
    return config;
  }
  InstanceContext* c = &ctx;
  // The task works on its own copy of the record, and the function returns before the tests and
  // writes have finished.
  spawn(
      [c, controllers, errors, record = *config]() -> QCoro::Task<> {
        auto save = setServerConfig(*c, controllers, errors, record);
        const bool ok = co_await save;
        showToast(*c, c->translator().translate(ok ? "Import server configuration successfully" : "Invalid server configuration"));
      },
      &ctx.log(), "importConfig");
  return config;
}

}  // namespace korvane
