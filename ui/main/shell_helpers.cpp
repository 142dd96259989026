/*
 * Answers the shell's small questions by asking the core through the instance's binding and
 * turning its strings and JSON into Qt values, and tracks who wants the display kept awake. When a
 * peer record or printer list has the wrong shape, the error is logged and the caller gets a plain
 * label or an empty list. WakelockManager reduces many session keys to one hold per instance and
 * passes it to the instance's seam or, without one, to the count the whole process shares.
 */
#include "main/shell_helpers.hpp"

#include <log/log.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "common/debug_log.hpp"
#include "common/helpers.hpp"
#include "common/json_text.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

std::string s(const QString& q) { return q.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool matchPeer(const QString& searchText, const Peer& peer, PeerTabIndex tab) {
  if (searchText.isEmpty()) return true;
  // Only the field is lower-cased, so searchText must arrive in lower case: "bob" finds the alias
  // "Bob", while "Bob" does not.
  auto has = [&](const QString& field) { return field.toLower().contains(searchText); };
  if (has(peer.id) || has(peer.hostname) || has(peer.username) || has(peer.alias)) return true;
  if ((tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && has(peer.note)) return true;
  return false;
}

int64_t versionCmp(InstanceContext& ctx, const QString& v1, const QString& v2) {
  auto& b = ctx.bind();
  // The sign gives the order: numbers 5 and 8 yield -3, so v1 is the lower version.
  return b.versionToNumber(s(v1)) - b.versionToNumber(s(v2));
}

QString getWindowName(InstanceContext& ctx, std::optional<WindowType> overrideType) {
  return getWindowName(overrideType ? overrideType : ctx.kWindowType);
}

QString getWindowNameWithId(InstanceContext& ctx, const QString& peerId,
                            std::optional<WindowType> overrideType) {
  QString alias = q(ctx.bind().mainGetPeerOptionSync(s(peerId), "alias"));
  return getDesktopTabLabel(ctx, peerId, alias) + " - " + getWindowName(ctx, overrideType);
}

QString getDesktopTabLabel(InstanceContext& ctx, const QString& peerId, const QString& alias) {
  QString label = alias.isEmpty() ? peerId : alias;
  try {
    auto peer = parseOutside(ctx.bind().mainGetPeerSync(s(peerId)), "peer");
    if (!peer.is_object()) throw std::runtime_error("peer is not an object");
    auto info = peer.find("info");
    if (info == peer.end() || !info->is_object()) throw std::runtime_error("peer has no info");
    auto host = info->find("hostname");
    if (host != info->end() && host->is_string()) {
      QString hostname = q(host->get<std::string>());
      // The host is added unless the label already contains it in any letter case: alias "Desk"
      // with host "pc-1" gives "Desk@pc-1", while alias "My PC-1" stays as it is.
      if (!hostname.isEmpty() && !label.toLower().contains(hostname.toLower()))
        label += "@" + hostname;
    }
  } catch (const std::exception& e) {
    ctx.log().print(std::string("Failed to get hostname: ") + e.what());
  }
  return label;
}

QStringList getPrinterNames(InstanceContext& ctx) {
  std::string text = ctx.bind().mainGetPrinterNames();
  if (text.empty()) return {};
  QStringList names;
  try {
    auto list = parseOutside(text, "printer names");
    if (!list.is_array()) throw std::runtime_error("type '" + std::string(list.type_name()) + "' is not a list");
    for (auto& e : list) {
      // One entry of another type discards the whole list, not just that entry.
      if (!e.is_string()) throw std::runtime_error("type '" + std::string(e.type_name()) + "' is not a String");
      names << q(e.get<std::string>());
    }
  } catch (const std::exception& e) {
    ctx.log().print(std::string("failed to parse printer names, err: ") + e.what());
    return {};
  }
  names.removeAll(ctx.options().appName() + " Printer");
  return names;
}

bool isInputSourceVantile(InstanceContext& ctx) {
  return ctx.stateGlobal().getInputSource() == "Input source 2";
}

void WakelockManager::enable(const QString& key) {
  // The option is read only when a hold is requested; disable() ignores it, so a hold taken before
  // the option was switched off can still be released.
  if (!ctx_.options().mainGetLocalBoolOptionSync("keep-awake-during-outgoing-sessions")) return;
  keys_.insert(key);
  // The hold is taken once however many keys follow: with keys a and b enabled, disabling a keeps
  // it and disabling b ends it.
  if (!held_) setHeld(true);
}

void WakelockManager::disable(const QString& key) {
  keys_.erase(key);
  if (keys_.empty() && held_) setHeld(false);
}

void WakelockManager::setHeld(bool on) {
  held_ = on;
  if (ctx_.seams().wakelock)
    ctx_.seams().wakelock(on);
  else
    PlatformWakelock::process().set(on);
}

PlatformWakelock& PlatformWakelock::process() {
  static PlatformWakelock w;
  return w;
}

void PlatformWakelock::set(bool on) {
  // A release without a holder is ignored, which keeps the count from going below zero.
  if (!on && holders_ == 0) return;
  holders_ += on ? 1 : -1;
  KLOG_INFO(kDebugLog, "wakelock {} (holders: {})", on ? "taken" : "released", holders_);
}

}  // namespace korvane
