/*
 * Converts the server settings record to and from the service's option map and its shareable text.
 * encode goes from JSON through Base64 to the reversed characters, and decode undoes these steps
 * in the opposite order after first trying the text as plain JSON. Both ways of reading end in
 * fromObject, so the same member rules hold for either form.
 */
#include "main/server_config_text.hpp"

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <algorithm>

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
    // A missing member leaves its field empty and unknown members are ignored, so "{}" decodes to
    // four empty settings.
    if (it == o.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = QString::fromStdString(it->get<std::string>());
  }
  return c;
}

std::optional<ojson> parseObject(const QByteArray& utf8) {
  // The last argument makes a syntax error come back as a discarded value instead of an exception.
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
  // Four characters carry three bytes, so without padding a remainder of 2 or 3 is a short last
  // group, but 1 cannot hold a whole byte. Five characters are refused; six get "==" back.
  if (b.size() % 4 == 1) return std::nullopt;
  while (b.size() % 4 != 0) b.append('=');
  auto r = QByteArray::fromBase64Encoding(b, QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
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
  // Text that parses as an object is settled here: a wrongly typed member gives none, with no
  // second try as Base64.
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

}  // namespace korvane
