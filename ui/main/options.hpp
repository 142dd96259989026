// The boolean-option rule and the build and lock-down facts that views read before they
// show or enable a control. Keys and values are compared case-sensitively and whole.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace korvane {

class InstanceContext;

// "Y", "N" or "" (unset: the key's default) -> on/off.
bool option2bool(const QString& key, const QString& value);
// The text to store for on/off on an ordinary build (customClient false) or a custom client.
QString bool2option(const QString& key, bool on, bool customClient);

// Default-choice values (each depends only on the custom-client flag).
QString defaultOptionYes(bool customClient);
QString defaultOptionNo(bool customClient);
QString defaultOptionWhitelist(bool customClient);
QString defaultOptionApproveMode(bool customClient);
QString defaultOptionAccessMode(bool customClient);
QString defaultOptionLang(bool customClient);
QString defaultOptionTheme(bool customClient);

// Neither empty nor ",".
bool whitelistValueNotEmpty(const QString& value);

// The instance's option helpers: the rule above with this build's custom-client flag,
// the wrappers over the core's stores and the build facts (asked of the core once).
class Options {
 public:
  explicit Options(InstanceContext& ctx) : ctx_(ctx) {}

  bool isCustomClient();
  // The application name; asked again until the core gives a non-empty one.
  QString appName();

  QString bool2option(const QString& key, bool on) { return korvane::bool2option(key, on, isCustomClient()); }
  QString defaultOptionYes() { return korvane::defaultOptionYes(isCustomClient()); }
  QString defaultOptionNo() { return korvane::defaultOptionNo(isCustomClient()); }
  QString defaultOptionWhitelist() { return korvane::defaultOptionWhitelist(isCustomClient()); }
  QString defaultOptionApproveMode() { return korvane::defaultOptionApproveMode(isCustomClient()); }
  QString defaultOptionAccessMode() { return korvane::defaultOptionAccessMode(isCustomClient()); }
  QString defaultOptionLang() { return korvane::defaultOptionLang(isCustomClient()); }
  QString defaultOptionTheme() { return korvane::defaultOptionTheme(isCustomClient()); }

  QCoro::Task<bool> mainGetBoolOption(QString key);
  bool mainGetBoolOptionSync(const QString& key);
  QCoro::Task<> mainSetBoolOption(QString key, bool value);
  bool mainGetLocalBoolOptionSync(const QString& key);
  QCoro::Task<> mainSetLocalBoolOption(QString key, bool value);
  bool mainGetPeerBoolOptionSync(const QString& peerId, const QString& key);

  bool isOptionFixed(const QString& key);
  bool isUnlockPinDisabled();
  bool isChangeIdDisabled();
  bool isChangePermanentPasswordDisabled();
  bool whitelistNotEmpty();
  bool idWhitelistNotEmpty();

 private:
  InstanceContext& ctx_;
  std::optional<bool> customClient_;
  QString appName_;
};

}  // namespace korvane
