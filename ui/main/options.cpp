/*
 * Turns the core's option texts into on/off and back, and supplies default texts and lock-down
 * facts. Reads pass from a store of the core through option2bool(); writes pass through
 * bool2option() first, because the text depends on the custom-client flag. That flag is kept once
 * known, while option values are fetched anew on each read.
 */
#include "main/options.hpp"

#include "main/instance_context.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

namespace {
// Keys that are off unless stored as "Y", so unset reads as off.
bool isAllowRule(const QString& key) {
  return key.startsWith("allow-") || key == "stop-service" || key == "direct-server" ||
         key == "force-always-relay";
}
// Switched on, these store "Y" even on an ordinary build, where other "enable-" keys store an
// empty text.
bool isExplicitEnable(const QString& key) {
  return key == "enable-udp-punch" || key == "enable-ipv6-punch" || key == "enable-webrtc";
}
std::string s(const QString& q) { return q.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Only one exact text moves a key off its default: "allow-x" with "" or "y" is off, "enable-x"
// with either is on.
bool option2bool(const QString& key, const QString& value) {
  if (key.startsWith("enable-")) return value != "N";
  if (isAllowRule(key)) return value == "Y";
  return value != "N";
}

// The stored text must read back the same through option2bool(): on an ordinary build "enable-x"
// on gives "", read as on, and "allow-x" off gives "", read as off.
QString bool2option(const QString& key, bool on, bool customClient) {
  if (key.startsWith("enable-") && !isExplicitEnable(key))
    return on ? defaultOptionYes(customClient) : QString("N");
  if (isAllowRule(key)) return on ? QString("Y") : defaultOptionNo(customClient);
  return on ? QString("Y") : QString("N");
}

QString defaultOptionYes(bool c) { return c ? "Y" : ""; }
QString defaultOptionNo(bool c) { return c ? "N" : ""; }
// A lone comma counts as empty in whitelistValueNotEmpty(), so both defaults mean no whitelist.
QString defaultOptionWhitelist(bool c) { return c ? "," : ""; }
QString defaultOptionApproveMode(bool c) { return c ? "password-click" : ""; }
QString defaultOptionAccessMode(bool c) { return c ? "custom" : ""; }
QString defaultOptionLang(bool c) { return c ? "default" : ""; }
QString defaultOptionTheme(bool c) { return c ? "system" : ""; }

bool whitelistValueNotEmpty(const QString& v) { return !v.isEmpty() && v != ","; }

bool Options::isCustomClient() {
  // The optional tells "not asked yet" from a false answer, so false is kept too.
  if (!customClient_) customClient_ = ctx_.bind().isCustomClient();
  return *customClient_;
}

QString Options::appName() {
  if (appName_.isEmpty()) appName_ = q(ctx_.bind().mainGetAppNameSync());
  return appName_;
}

// The key is taken by value since it is used again after the wait, when the caller's string may be
// gone.
QCoro::Task<bool> Options::mainGetBoolOption(QString key) {
  std::string v = co_await ctx_.bind().mainGetOption(s(key));
  co_return option2bool(key, q(v));
}

bool Options::mainGetBoolOptionSync(const QString& key) {
  return option2bool(key, q(ctx_.bind().mainGetOptionSync(s(key))));
}

QCoro::Task<> Options::mainSetBoolOption(QString key, bool value) {
  QString text = bool2option(key, value);
  co_await ctx_.bind().mainSetOption(s(key), s(text));
}

bool Options::mainGetLocalBoolOptionSync(const QString& key) {
  return option2bool(key, q(ctx_.bind().mainGetLocalOption(s(key))));
}

QCoro::Task<> Options::mainSetLocalBoolOption(QString key, bool value) {
  QString text = bool2option(key, value);
  co_await ctx_.bind().mainSetLocalOption(s(key), s(text));
}

bool Options::mainGetPeerBoolOptionSync(const QString& peerId, const QString& key) {
  return option2bool(key, q(ctx_.bind().mainGetPeerOptionSync(s(peerId), s(key))));
}

bool Options::isOptionFixed(const QString& key) { return ctx_.bind().mainIsOptionFixed(s(key)); }
bool Options::isUnlockPinDisabled() { return ctx_.bind().mainGetBuildinOption("disable-unlock-pin") == "Y"; }
bool Options::isChangeIdDisabled() { return ctx_.bind().mainGetBuildinOption("disable-change-id") == "Y"; }
bool Options::isChangePermanentPasswordDisabled() {
  return ctx_.bind().mainGetBuildinOption("disable-change-permanent-password") == "Y";
}
bool Options::whitelistNotEmpty() { return whitelistValueNotEmpty(q(ctx_.bind().mainGetOptionSync("whitelist"))); }
bool Options::idWhitelistNotEmpty() {
  return whitelistValueNotEmpty(q(ctx_.bind().mainGetOptionSync("id-whitelist")));
}

}  // namespace korvane
