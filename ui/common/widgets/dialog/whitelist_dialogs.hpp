// The two whitelist dialogs: "id-whitelist" (peer IDs) and "whitelist" (IP addresses and
// networks), each a service option of entries joined by ",".
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace korvane {

class InstanceContext;

enum class WhitelistKind { id, ip };

// The pieces of a trimmed, non-empty field text: split at every run of blanks, commas,
// semicolons and line breaks; the ID list drops empty pieces, the IP list keeps them.
QStringList splitWhitelist(const QString& trimmedText, WhitelistKind kind);
// ID: no control character (below 32, or 127 to 159). IP: an IPv4 or IPv6 address with an
// optional prefix length.
bool isValidWhitelistEntry(const QString& entry, WhitelistKind kind);
// The value "OK" stores for the field text, or the first failing piece.
struct WhitelistValue {
  QString value;
  std::optional<QString> failing;
};
WhitelistValue whitelistValue(const QString& fieldText, WhitelistKind kind, const QString& emptyListValue);

QCoro::Task<> changeIdWhiteList(InstanceContext& ctx, std::function<void()> update);
QCoro::Task<> changeWhiteList(InstanceContext& ctx, std::function<void()> update);

}  // namespace korvane
