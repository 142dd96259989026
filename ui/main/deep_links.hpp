// Links of the product's URI scheme and the command-line connection options: both become
// one option list, which names the kind of session, the peer ID and a few extras.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "consts/consts.hpp"

namespace korvane {

// A link split into its generic parts (scheme ":" ["//" authority] path ["?" query]
// ["#" fragment]); authority, path and query stay percent-encoded.
struct ParsedUri {
  QString scheme;
  QString authority;
  QString path;
  QString query;
  // The query's name/value pairs in order, decoded ("+" is a space); a pair without "="
  // has an empty value.
  std::vector<std::pair<QString, QString>> queryItems() const;
};

// Nothing for a text that is no URI: no scheme, blanks or control characters, a broken
// percent escape or a port that is not a number.
std::optional<ParsedUri> parseUri(const QString& text);

// The option list of a link; an empty list means "only show the main window"; nothing
// means the link is not one this program handles.
std::optional<QStringList> urlLinkToCmdArgs(const ParsedUri& uri);

// What an option list asks for.
struct LinkRequest {
  UriLinkType type = UriLinkType::remoteDesktop;
  QString id;
  std::optional<QString> password;
  std::optional<QString> switchUuid;
  std::optional<bool> forceRelay;  // unset unless "--relay" was given
  bool terminalAdmin = false;      // "--terminal-admin"
};

// Reads an option list from the left; a later kind option replaces an earlier one. Nothing
// when no kind or no ID is found, and when a kind option, "--password" or "--switch_uuid"
// stands last without its value (a cut-off list is not guessed at).
std::optional<LinkRequest> parseConnectionOptions(const QStringList& args);

// The text with the values of "password", "switch_uuid" and "connToken" query parameters
// (any case) replaced, so that a link can be logged.
QString redactLink(const QString& text);

// The arguments as logged: links redacted, and the value after "--password" or
// "--switch_uuid" replaced.
QStringList redactOptionList(const QStringList& args);

}  // namespace korvane
