// The four server settings (ID server, relay server, API server, key) and their shareable
// text.
//
// Text form: the compact JSON object {"host","relay","api","key"} in that order, as
// URL-safe Base64 with "=" padding, its characters reversed. Reading also accepts plain
// JSON, either Base64 alphabet, missing padding and percent-escapes.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>

namespace korvane {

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

}  // namespace korvane
