// Privacy mode: the registry of implementations, the one this platform has (on the
// display blackout module), the process's current implementation chosen by the
// option "privacy-mode-impl-key", and the rule that one connection owns an active
// privacy mode.
#pragma once

#include "ipc/data.hpp"
#include "ipc/outcome.hpp"
#include "privacy_mode/blackout.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace privacy_mode {

using ipc::Failure;
using ipc::Outcome;
using ipc::PrivacyModeState;

inline constexpr std::string_view kMacosImplKey = "privacy_mode_impl_macos";
inline constexpr std::string_view kOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr std::string_view kTurnOffFailed = "Failed to turn off privacy mode";
inline constexpr std::string_view kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr std::string_view kNoConnection = "Privacy mode cannot be turned on for connection id 0";

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  virtual bool reserved_flag() const = 0;
  virtual Outcome<void> prepare() = 0;
  virtual void force_off() = 0;
  virtual Outcome<bool> turn_on(std::int32_t conn_id) = 0;
  virtual Outcome<void> turn_off(std::int32_t conn_id, std::optional<PrivacyModeState> state) = 0;
  virtual std::int32_t owner_conn_id() const = 0;
  virtual const std::string& impl_key() const = 0;
  virtual Outcome<bool> check_on(std::int32_t conn_id) = 0;
  virtual Outcome<void> check_off(std::int32_t conn_id) const = 0;
};

// This platform's implementation. Turning on and checking look at the native mode: an
// owner whose privacy mode the native module has ended by itself (a display it could
// not black out) is forgotten, so nobody is told the mode is on while it is not.
class MacosPrivacyMode : public PrivacyMode {
 public:
  explicit MacosPrivacyMode(std::string key, Blackout& native = process_blackout());
  ~MacosPrivacyMode() override;

  bool reserved_flag() const override { return false; }
  Outcome<void> prepare() override { return {}; }
  void force_off() override;
  Outcome<bool> turn_on(std::int32_t conn_id) override;
  Outcome<void> turn_off(std::int32_t conn_id, std::optional<PrivacyModeState> state) override;
  std::int32_t owner_conn_id() const override { return owner_; }
  const std::string& impl_key() const override { return impl_key_; }
  Outcome<bool> check_on(std::int32_t conn_id) override;
  Outcome<void> check_off(std::int32_t conn_id) const override;

 private:
  void forget_stale_owner();

  std::string impl_key_;
  std::int32_t owner_ = 0;
  Blackout& native_;
};

using Creator = std::unique_ptr<PrivacyMode> (*)(std::string_view key);
std::unique_ptr<PrivacyMode> create_macos_impl(std::string_view key);

// The registry: key → creator, with the one entry of this platform.
struct Creators {
  std::mutex mutex;
  std::map<std::string, Creator, std::less<>> map;
};
Creators& privacy_mode_creators();
const std::string& default_privacy_mode_impl();

// The key the first current implementation is created under for an option value:
// the value when it is the supported key, else the default.
std::string initial_impl_key(const std::string& option_value);
std::unique_ptr<PrivacyMode> init_current_impl();

// The process's current implementation, built on first use.
struct CurrentImpl {
  std::mutex mutex;
  std::unique_ptr<PrivacyMode> impl;
};
CurrentImpl& current_privacy_mode_impl();

// None when there is no current implementation, else the result of its turn_off.
std::optional<Outcome<void>> turn_off_privacy(std::int32_t conn_id, std::optional<PrivacyModeState> state);
const std::string* impl_key_from_options(const std::map<std::string, std::string>& options);
void switch_impl(std::string_view key);

}  // namespace privacy_mode
