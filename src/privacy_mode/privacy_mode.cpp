/*
 * Decides which connection may switch privacy mode and passes permitted switches to the native
 * blackout module. Each implementation object remembers its owner, with 0 for none, and compares
 * it with the native state before turning on or checking on. The process keeps one current
 * implementation, created through a registry of creators by key, and replaces it under a lock.
 */
#include "privacy_mode/privacy_mode.hpp"

#include "common/api_server.hpp"

namespace privacy_mode {

namespace {

Failure failure(std::string_view text) { return Failure{std::string(text)}; }

// The test of turn_off's first step and of check_off.
bool belongs_to_someone_else(std::int32_t conn_id, std::int32_t owner) {
  // With owner 7, connection 5 is refused while 7 and 0 pass. With no owner everyone passes.
  return conn_id != owner && conn_id != 0 && owner != 0;
}

}  // namespace

MacosPrivacyMode::MacosPrivacyMode(std::string key, Blackout& native) : impl_key_(std::move(key)), native_(native) {}

MacosPrivacyMode::~MacosPrivacyMode() {
  (void)native_.set_privacy_mode(false);
  owner_ = 0;
}

// Asks for no connection id and forgets the owner even if the native module reports a failed
// restore.
void MacosPrivacyMode::force_off() {
  (void)native_.set_privacy_mode(false);
  owner_ = 0;
}

void MacosPrivacyMode::forget_stale_owner() {
  // Native active() is also false while a shutdown is pending, so the owner is dropped before the
  // cleanup has run.
  if (owner_ != 0 && !native_.active()) owner_ = 0;
}

Outcome<bool> MacosPrivacyMode::turn_on(std::int32_t conn_id) {
  // Id 0 is the "whoever" of turn_off; owning the mode under it would make the mode
  // look free while it is on.
  if (conn_id == 0) return failure(kNoConnection);
  // Must come before the owner checks: otherwise the old owner would be told true for a mode that
  // has ended, and others would be refused.
  forget_stale_owner();
  if (owner_ == conn_id) return true;
  if (owner_ != 0) return failure(kOccupied);
  if (!native_.set_privacy_mode(true)) return failure(kTurnOnFailed);
  owner_ = conn_id;
  return true;
}

Outcome<void> MacosPrivacyMode::turn_off(std::int32_t conn_id, std::optional<PrivacyModeState> /*state*/) {
  if (belongs_to_someone_else(conn_id, owner_)) return failure(kNotOwner);
  // A failure keeps the owner, so that connection may try again. The native mode has ended by
  // then, so the second call succeeds and clears the owner.
  if (!native_.set_privacy_mode(false)) return failure(kTurnOffFailed);
  owner_ = 0;
  return {};
}

Outcome<bool> MacosPrivacyMode::check_on(std::int32_t conn_id) {
  forget_stale_owner();
  // For connection 0 with no owner the ids are equal, yet the answer must be false.
  if (owner_ == conn_id) return owner_ != 0;
  if (owner_ == 0) return false;
  return failure(kOccupied);
}

Outcome<void> MacosPrivacyMode::check_off(std::int32_t conn_id) const {
  if (belongs_to_someone_else(conn_id, owner_)) return failure(kNotOwner);
  return {};
}

std::unique_ptr<PrivacyMode> create_macos_impl(std::string_view key) {
  return std::make_unique<MacosPrivacyMode>(std::string(key));
}

Creators& privacy_mode_creators() {
  static Creators creators{.mutex = {}, .map = {{std::string(kMacosImplKey), &create_macos_impl}}};
  return creators;
}

const std::string& default_privacy_mode_impl() {
  static const std::string key(kMacosImplKey);
  return key;
}

std::string initial_impl_key(const std::string& option_value) {
  return option_value == kMacosImplKey ? option_value : default_privacy_mode_impl();
}

// Gives null if the chosen key is not registered; turn_off_privacy then answers with nothing.
std::unique_ptr<PrivacyMode> init_current_impl() {
  const std::string key = initial_impl_key(ui_interface::cached_option("privacy-mode-impl-key"));
  auto& creators = privacy_mode_creators();
  std::lock_guard lock(creators.mutex);
  auto it = creators.map.find(key);
  if (it == creators.map.end()) return nullptr;
  return it->second(key);
}

CurrentImpl& current_privacy_mode_impl() {
  static CurrentImpl current{.mutex = {}, .impl = init_current_impl()};
  return current;
}

std::optional<Outcome<void>> turn_off_privacy(std::int32_t conn_id, std::optional<PrivacyModeState> state) {
  auto& current = current_privacy_mode_impl();
  std::lock_guard lock(current.mutex);
  if (!current.impl) return std::nullopt;
  return current.impl->turn_off(conn_id, state);
}

const std::string* impl_key_from_options(const std::map<std::string, std::string>& options) {
  auto it = options.find("privacy-mode-impl-key");
  // Points into the caller's map and is valid only as long as that entry exists.
  return it == options.end() ? nullptr : &it->second;
}

void switch_impl(std::string_view key) {
  auto& current = current_privacy_mode_impl();
  std::lock_guard lock(current.mutex);
  // Replacing an implementation by one of the same key would needlessly end an active privacy
  // mode.
  if (current.impl && current.impl->impl_key() == key) return;
  auto& creators = privacy_mode_creators();
  // Taken after current.mutex; code needing both locks must keep this order.
  std::lock_guard registry(creators.mutex);
  auto it = creators.map.find(key);
  // An unknown key leaves the current implementation and its mode untouched.
  if (it == creators.map.end()) return;
  auto fresh = it->second(key);
  current.impl = std::move(fresh);  // the old one turns privacy mode off as it goes
}

}  // namespace privacy_mode
