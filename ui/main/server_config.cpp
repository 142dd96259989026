#include "main/server_config.hpp"

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

using ojson = nlohmann::ordered_json;

// The record from a JSON object; a member that is not a text makes it unreadable.
std::optional<ServerConfig> fromObject(const ojson& o) {
  ServerConfig c;
  const std::pair<const char*, QString*> members[] = {
      {"host", &c.idServer}, {"relay", &c.relayServer}, {"api", &c.apiServer}, {"key", &c.key}};
  for (auto [name, field] : members) {
    auto it = o.find(name);
    if (it == o.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = QString::fromStdString(it->get<std::string>());
  }
  return c;
}

std::optional<ojson> parseObject(const QByteArray& utf8) {
  ojson j = ojson::parse(utf8.begin(), utf8.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

QString reversed(const QString& s) {
  QString r = s;
  std::reverse(r.begin(), r.end());
  return r;
}

// Either alphabet, padding optional, percent-escapes undone; none when not Base64.
std::optional<QByteArray> decodeBase64Loosely(const QString& text) {
  QByteArray b = QByteArray::fromPercentEncoding(text.toUtf8());
  b.replace('-', '+').replace('_', '/');
  while (b.endsWith('=')) b.chop(1);
  if (b.size() % 4 == 1) return std::nullopt;
  while (b.size() % 4 != 0) b.append('=');
  auto r = QByteArray::fromBase64Encoding(b, QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

QString trimmedServer(const QString& s) {
  QString t = s.trimmed();
  if (t.endsWith('/')) t.chop(1);
  return t;
}

void setError(const QPointer<Rx<QString>>& line, const QString& text) {
  if (line) line->set(text);
}

}  // namespace

ServerConfig ServerConfig::make(const QString& idServer, const QString& relayServer, const QString& apiServer,
                                const QString& key) {
  return {idServer.trimmed(), relayServer.trimmed(), apiServer.trimmed(), key.trimmed()};
}

ServerConfig ServerConfig::fromOptions(const std::map<std::string, std::string>& options) {
  auto get = [&](const char* k) {
    auto it = options.find(k);
    return it == options.end() ? QString() : QString::fromStdString(it->second);
  };
  return {get("custom-rendezvous-server"), get("relay-server"), get("api-server"), get("key")};
}

std::optional<ServerConfig> ServerConfig::decode(const QString& text) {
  if (auto o = parseObject(text.toUtf8())) return fromObject(*o);
  auto bytes = decodeBase64Loosely(reversed(text));
  if (!bytes) return std::nullopt;
  // Malformed UTF-8 becomes replacement characters before the JSON is read.
  auto o = parseObject(QString::fromUtf8(*bytes).toUtf8());
  if (!o) return std::nullopt;
  return fromObject(*o);
}

QString ServerConfig::encode() const {
  ojson o;
  o["host"] = idServer.trimmed().toStdString();
  o["relay"] = relayServer.trimmed().toStdString();
  o["api"] = apiServer.trimmed().toStdString();
  o["key"] = key.trimmed().toStdString();
  const std::string text = o.dump();
  QByteArray b64 = QByteArray(text.data(), static_cast<qsizetype>(text.size())).toBase64(QByteArray::Base64UrlEncoding);
  return reversed(QString::fromLatin1(b64));
}

QCoro::Task<bool> setServerConfig(InstanceContext& ctx, std::optional<ServerConfigControllers> controllers,
                                  ServerConfigErrors errors, ServerConfig config) {
  config.idServer = trimmedServer(config.idServer);
  config.relayServer = trimmedServer(config.relayServer);
  config.apiServer = trimmedServer(config.apiServer);
  config.key = config.key.trimmed();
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
    setError(errors[static_cast<std::size_t>(i)], error);
    if (!error.isEmpty()) co_return false;
  }
  const QString& api = config.apiServer;
  if (!api.isEmpty() && !api.startsWith("http://") && !api.startsWith("https://")) {
    Translator& tr = ctx.translator();
    setError(errors[2], tr.translate("API Server") + ": " + tr.translate("invalid_http"));
    co_return false;
  }
  auto before = core.mainGetApiServer();
  const std::string oldApi = co_await before;
  const std::pair<const char*, const QString*> stores[] = {{"custom-rendezvous-server", &config.idServer},
                                                           {"relay-server", &config.relayServer},
                                                           {"api-server", &config.apiServer},
                                                           {"key", &config.key}};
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
  if (config->idServer.isEmpty()) {
    showToast(ctx, tr.translate("Invalid server configuration"));
    return config;
  }
  InstanceContext* c = &ctx;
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
