/*
 * Turns a link into an option list and an option list into a LinkRequest, so that links and
 * command-line arguments end in the same form. parseUri only checks and splits the text;
 * urlLinkToCmdArgs then picks the kind and ID from authority and path and adds extras from the
 * decoded query, and parseConnectionOptions reads the resulting list. The redaction functions
 * stand apart from that path and work on the raw text, so they also handle links that parseUri
 * refuses.
 */
#include "main/deep_links.hpp"

#include <QByteArray>

#include <map>

namespace korvane {

namespace {

constexpr const char* kRedacted = "<redacted>";

bool isSchemeChar(QChar c, bool first) {
  // Comes first because isLetter also accepts letters outside ASCII.
  if (c.unicode() >= 0x80) return false;
  if (c.isLetter()) return true;
  if (first) return false;
  return c.isDigit() || c == '+' || c == '-' || c == '.';
}

bool isHex(QChar c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QString decodeComponent(QString text) {
  // Must precede the percent decoding, or an encoded plus would turn into a space: "a+b%2Bc" gives
  // "a b+c".
  text.replace('+', ' ');
  return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

struct KindOption {
  const char* option;
  UriLinkType type;
  bool admin;
};

const KindOption kKinds[] = {
    {"--connect", UriLinkType::remoteDesktop, false},
    {"--play", UriLinkType::remoteDesktop, false},
    {"--file-transfer", UriLinkType::fileTransfer, false},
    {"--view-camera", UriLinkType::viewCamera, false},
    {"--port-forward", UriLinkType::portForward, false},
    {"--rdp", UriLinkType::rdp, false},
    {"--terminal", UriLinkType::terminal, false},
    {"--terminal-admin", UriLinkType::terminal, true},
};

// urlLinkToCmdArgs puts "--" before these names, so each needs its counterpart in kKinds;
// otherwise parseConnectionOptions would find no kind.
const char* const kLinkKinds[] = {"connect",      "play", "file-transfer", "view-camera",
                                  "port-forward", "rdp",  "terminal",      "terminal-admin"};

bool isSecretName(const QString& lowerName) {
  return lowerName == "password" || lowerName == "switch_uuid" || lowerName == "conntoken";
}

}  // namespace

std::vector<std::pair<QString, QString>> ParsedUri::queryItems() const {
  std::vector<std::pair<QString, QString>> out;
  for (const QString& part : query.split('&')) {
    if (part.isEmpty()) continue;
    // Splits at the first "=" and decodes afterwards: "a=b=c" gives "a" and "b=c", and an encoded
    // "&" or "=" stays inside its value.
    qsizetype eq = part.indexOf('=');
    if (eq < 0)
      out.emplace_back(decodeComponent(part), QString());
    else
      out.emplace_back(decodeComponent(part.left(eq)), decodeComponent(part.mid(eq + 1)));
  }
  return out;
}

std::optional<ParsedUri> parseUri(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return std::nullopt;
    // The length test guards the two reads after it: in "a%4" the "%" is at 1 and 1 + 2 reaches
    // the size 3, so the text is refused.
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return std::nullopt;
  }
  qsizetype colon = text.indexOf(':');
  if (colon <= 0) return std::nullopt;
  for (qsizetype i = 0; i < colon; ++i)
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  ParsedUri u;
  u.scheme = text.left(colon).toLower();
  QString rest = text.mid(colon + 1);
  // The fragment is cut before the query is sought, so a "?" behind "#" starts no query.
  qsizetype hash = rest.indexOf('#');
  if (hash >= 0) rest.truncate(hash);
  qsizetype q = rest.indexOf('?');
  if (q >= 0) {
    u.query = rest.mid(q + 1);
    rest.truncate(q);
  }
  if (rest.startsWith("//")) {
    // The search skips the two leading slashes: "//connect/123" has its next slash at 9, giving
    // authority "connect" and path "/123".
    qsizetype slash = rest.indexOf('/', 2);
    u.authority = slash < 0 ? rest.mid(2) : rest.mid(2, slash - 2);
    u.path = slash < 0 ? QString() : rest.mid(slash);
    // A port must be a number (an IPv6 literal keeps its colons inside brackets).
    QString hostPort = u.authority.mid(u.authority.lastIndexOf('@') + 1);
    qsizetype portColon = hostPort.lastIndexOf(':');
    // In "[::1]:80" the last colon (5) follows the bracket (4), so "80" is checked; in "[::1]" it
    // lies inside and there is no port.
    if (portColon >= 0 && portColon > hostPort.lastIndexOf(']')) {
      for (QChar c : hostPort.mid(portColon + 1))
        if (!c.isDigit() || c.unicode() >= 0x80) return std::nullopt;
    }
  } else {
    u.path = rest;
  }
  return u;
}

std::optional<QStringList> urlLinkToCmdArgs(const ParsedUri& uri) {
  const QString& a = uri.authority;
  const QString& p = uri.path;
  std::optional<QString> option, id;
  bool decided = false;
  if (a.isEmpty()) {
    bool onlySlashes = true;
    for (QChar c : p) onlySlashes = onlySlashes && c == '/';
    if (onlySlashes) return QStringList();
  }
  if (a == "connection" && p.startsWith("/new/")) {
    option = "--connect";
    id = p.mid(5);
    decided = true;
  }
  if (!decided && (a == "config" || a == "password")) return std::nullopt;
  if (!decided) {
    for (const char* kind : kLinkKinds) {
      if (a == QLatin1String(kind)) {
        option = "--" + a;
        // A kind without an ID still counts as decided, so its name is not taken for a peer ID
        // below and the result is nothing.
        if (p.size() >= 2) id = p.mid(1);
        decided = true;
        break;
      }
    }
  }
  // The authority itself is the peer ID here; a path of "/r" or "/r@..." stays part of it, while a
  // lone "/" is dropped.
  if (!decided && a.size() >= 3 && (p.size() < 2 || p == "/r" || p.startsWith("/r@"))) {
    option = "--connect";
    id = p.size() >= 2 ? a + p : a;
  }

  std::map<QString, QString> query;  // names lower-cased; a later value wins
  for (auto& [name, value] : uri.queryItems()) query[name.toLower()] = value;
  if (id) {
    // The key travels inside the ID: "123" with key=abc becomes "123?key=abc".
    if (auto it = query.find("key"); it != query.end()) *id += "?key=" + it->second;
  }
  if (!option || !id) return std::nullopt;
  QStringList out{*option, *id};
  if (auto it = query.find("password"); it != query.end()) out << "--password" << it->second;
  if (auto it = query.find("switch_uuid"); it != query.end()) out << "--switch_uuid" << it->second;
  if (query.count("relay")) out << "--relay";
  return out;
}

std::optional<LinkRequest> parseConnectionOptions(const QStringList& args) {
  LinkRequest r;
  bool haveKind = false;
  std::optional<QString> id;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    const KindOption* kind = nullptr;
    for (const KindOption& k : kKinds)
      if (arg == QLatin1String(k.option)) kind = &k;
    bool takesValue = kind || arg == "--password" || arg == "--switch_uuid";
    if (takesValue && i + 1 >= args.size()) return std::nullopt;
    if (kind) {
      haveKind = true;
      r.type = kind->type;
      r.terminalAdmin = kind->admin;
      // Taking the value here keeps the loop from reading it as an option, even when it begins
      // with "--".
      id = args[++i];
    } else if (arg == "--password") {
      r.password = args[++i];
    } else if (arg == "--switch_uuid") {
      r.switchUuid = args[++i];
    } else if (arg == "--relay") {
      r.forceRelay = true;
    }
  }
  if (!haveKind || !id) return std::nullopt;
  r.id = *id;
  return r;
}

QString redactLink(const QString& text) {
  qsizetype q = text.indexOf('?');
  if (q < 0) return text;
  qsizetype hash = text.indexOf('#', q);
  QString query = hash < 0 ? text.mid(q + 1) : text.mid(q + 1, hash - q - 1);
  QStringList parts = query.split('&');
  bool changed = false;
  for (QString& part : parts) {
    qsizetype eq = part.indexOf('=');
    // Decoded and lower-cased for the comparison only; the output keeps the name as written.
    QString name = decodeComponent(eq < 0 ? part : part.left(eq)).toLower();
    if (eq >= 0 && isSecretName(name) && eq + 1 < part.size()) {
      part = part.left(eq + 1) + kRedacted;
      changed = true;
    }
  }
  if (!changed) return text;
  return text.left(q + 1) + parts.join('&') + (hash < 0 ? QString() : text.mid(hash));
}

QStringList redactOptionList(const QStringList& args) {
  QStringList out;
  for (qsizetype i = 0; i < args.size(); ++i) {
    out << redactLink(args[i]);
    if ((args[i] == "--password" || args[i] == "--switch_uuid") && i + 1 < args.size()) {
      out << kRedacted;
      // Steps over the value so that the next round does not copy it.
      ++i;
    }
  }
  return out;
}

}  // namespace korvane
