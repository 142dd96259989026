#include "feature_hooks.hpp"

#include "audio_service/audio_service.hpp"
#include "connection/connection.hpp"
#include "input_service/input_service.hpp"
#include "ipc/hooks/services.hpp"
#include "platform/macos/service_entry.hpp"
#include "platform/macos/update_install.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "pixtrell/common/hwcodec/hwcodec.hpp"
#include "pixtrell/common/hwcodec/probe.hpp"
#include "reachability/latency.hpp"
#include "reachability/nat_test.hpp"

#include "log/log.hpp"

#include <memory>

namespace service {

namespace {

class HeldKeyRelease : public ipc::hooks::InputService {
 public:
  void fix_key_down_timeout_at_exit() override { input_service::fix_key_down_timeout_at_exit(); }
};

class PrivacyModeRegistry : public ipc::hooks::PrivacyModeService {
 public:
  // The close handling ends privacy mode as the peer's doing and drops the outcome.
  void turn_off_privacy(std::int32_t conn_id) override {
    (void)privacy_mode::turn_off_privacy(conn_id, ipc::PrivacyModeState::OffByPeer);
  }
  void switch_privacy_impl(const std::string& key) override { privacy_mode::switch_impl(key); }
};

class VoiceCallAudio : public ipc::hooks::AudioService {
 public:
  std::optional<std::string> voice_call_input_device() override { return audio_service::voice_call_input_device(); }
  void audio_restart(std::optional<std::string> device, bool replace) override {
    audio_service::restart(std::move(device), replace);
  }
  void audio_restart_flag() override {
    KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
    audio_service::request_restart();
  }
};

class SwitchSides : public ipc::hooks::SwitchSidesService {
 public:
  void remember_switch_sides_uuid(const std::string& peer_id, const std::string& uuid) override {
    connection::remember_switch_sides_uuid(peer_id, uuid);
  }
  // The handler answers a parse failure itself; it reaches here as a plain false.
  bool check_switch_sides_uuid(const std::optional<std::string>& uuid, ipc::SwitchUuidAction action,
                               const std::string& peer_id) override {
    if (!uuid) return false;
    auto r = connection::check_switch_sides_uuid(connection::ParsedUuid(*uuid), action, peer_id);
    return r && *r;
  }
};

class Connections : public ipc::hooks::ConnectionService {
 public:
  // No connection server runs in the daemon.
  std::uint64_t video_conn_count() override { return 0; }
  bool no_active_conns() override { return connection::no_active_conns(); }
  std::optional<bool> control_permissions_remote_modify() override {
    return connection::control_permissions_remote_modify();
  }
};

// The console user and the GUI sessions as the platform reports them; the installation
// and the users' channels are asked with the same list.
class Sessions : public ipc::hooks::SessionService {
 public:
  std::string active_username() override { return platform::macos::active_username(); }
  std::vector<std::uint32_t> list_gui_sessions() override { return platform::macos::list_gui_sessions(); }
};

// The probes and the hardware-codec record; the other reachability services stay
// with the ones installed before.
class Reachability : public ipc::hooks::ReachabilityServices {
 public:
  explicit Reachability(ipc::hooks::ReachabilityServices& before) : before_(before) {}
  void request_restart() override { before_.request_restart(); }
  void start_nat_test(bool was_udp_usable) override { common::start_nat_test(was_udp_usable); }
  void test_rendezvous_server() override { common::start_latency_test(); }
  bool server_flag() override { return before_.server_flag(); }
  void register_switch_grant(const std::string& uuid) override { before_.register_switch_grant(uuid); }
  void start_hwcodec_probe() override { hwcodec::start_hwcodec_probe(); }
  std::optional<ipc::Outcome<std::string>> cached_hwcodec_json() override {
    auto record = hwcodec::HwCodecConfig::load_cached();
    if (!record) return std::nullopt;
    return ipc::Outcome<std::string>(hwcodec::HwCodecConfig::to_json(*record));
  }
  void save_hwcodec_config(const std::string& json) override { hwcodec::HwCodecConfig::save(json); }
  void clear_tls_backend_cache() override { before_.clear_tls_backend_cache(); }
  ipc::hooks::ReachabilityServices& before() const { return before_; }

 private:
  ipc::hooks::ReachabilityServices& before_;
};

}  // namespace

void install_feature_hooks() {
  ipc::hooks::set_input(std::make_shared<HeldKeyRelease>());
  ipc::hooks::set_privacy_mode(std::make_shared<PrivacyModeRegistry>());
  ipc::hooks::set_audio(std::make_shared<VoiceCallAudio>());
  ipc::hooks::set_switch_sides(std::make_shared<SwitchSides>());
  ipc::hooks::set_connections(std::make_shared<Connections>());
  ipc::hooks::set_sessions(std::make_shared<Sessions>());
  // Installed again, the new services wrap what the first ones wrapped: the first ones
  // go when replaced, and nothing may keep a reference to them.
  ipc::hooks::ReachabilityServices& current = ipc::hooks::reachability();
  auto* ours = dynamic_cast<Reachability*>(&current);
  ipc::hooks::set_reachability(std::make_shared<Reachability>(ours ? ours->before() : current));
}

}  // namespace service
