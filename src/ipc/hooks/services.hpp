// What the IPC handler and the user-channel requests need of the daemon's other
// modules (input, privacy mode, audio, connections, sessions, rendezvous, TLS,
// account sync, hardware codecs). Each is a small interface; until the daemon
// wires the real modules in, the defaults below stand in.
#pragma once

#include "ipc/data.hpp"
#include "ipc/outcome.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ipc::hooks {

// One interface per module of the service daemon.

// The input service.
class InputService {
 public:
  virtual ~InputService() = default;
  // Releases keys still held down; only the first call of a process acts.
  virtual void fix_key_down_timeout_at_exit() = 0;
};

class PrivacyModeService {
 public:
  virtual ~PrivacyModeService() = default;
  virtual void turn_off_privacy(std::int32_t conn_id) = 0;
  virtual void switch_privacy_impl(const std::string& key) = 0;
};

class AudioService {
 public:
  virtual ~AudioService() = default;
  virtual std::optional<std::string> voice_call_input_device() = 0;
  virtual void audio_restart(std::optional<std::string> device, bool replace) = 0;
  // The audio service's own restart (an "audio-input" change).
  virtual void audio_restart_flag() = 0;
};

// The grants of a switch of sides with a peer.
class SwitchSidesService {
 public:
  virtual ~SwitchSidesService() = default;
  virtual void remember_switch_sides_uuid(const std::string& peer_id, const std::string& uuid) = 0;
  // `uuid` absent when the text did not parse.
  virtual bool check_switch_sides_uuid(const std::optional<std::string>& uuid, SwitchUuidAction action,
                                       const std::string& peer_id) = 0;
};

// The connection manager.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  // Authenticated connections of kind 0 (video).
  virtual std::uint64_t video_conn_count() = 0;
  virtual bool no_active_conns() = 0;
  virtual std::optional<bool> control_permissions_remote_modify() = 0;
};

// The users logged in on this machine.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // The console user's name; "Unknown" when it cannot be read.
  virtual std::string active_username() = 0;
  // User ids of the GUI sessions, ascending, never empty.
  virtual std::vector<std::uint32_t> list_gui_sessions() = 0;
};

// This process and the installed application.
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  virtual bool is_server() = 0;  // first argument "--server"
  virtual bool is_main() = 0;    // no first argument, or one not beginning "--"
  virtual void quit_app() = 0;
  // Starts the installed application again ("open -n <app>"), not waiting for it.
  virtual void relaunch_application(const std::string& app_path) = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// Server reachability, TLS, account sync and hardware codecs.
class ReachabilityServices {
 public:
  virtual ~ReachabilityServices() = default;
  virtual void request_restart() = 0;  // the rendezvous connection's restart flags
  virtual void start_nat_test(bool was_udp_usable) = 0;
  virtual void test_rendezvous_server() = 0;
  virtual bool server_flag() = 0;
  virtual void register_switch_grant(const std::string& uuid) = 0;
  virtual void start_hwcodec_probe() = 0;
  // The cached hardware-codec configuration as JSON: absent when none is cached,
  // a Failure when it cannot be written.
  virtual std::optional<Outcome<std::string>> cached_hwcodec_json() = 0;
  virtual void save_hwcodec_config(const std::string& json) = 0;
  virtual void clear_tls_backend_cache() = 0;
};

// The controlling-session count: set by the handler's ControllingSessionCount
// arm, read by no_active_conns.
std::atomic<std::uint64_t>& controlling_session_count();

InputService& input();
PrivacyModeService& privacy_mode();
AudioService& audio();
SwitchSidesService& switch_sides();
ConnectionService& connections();
SessionService& sessions();
ProcessService& process();
ReachabilityServices& reachability();
// nullptr puts the default back.
void set_input(std::shared_ptr<InputService> service);
void set_privacy_mode(std::shared_ptr<PrivacyModeService> service);
void set_audio(std::shared_ptr<AudioService> service);
void set_switch_sides(std::shared_ptr<SwitchSidesService> service);
void set_connections(std::shared_ptr<ConnectionService> service);
void set_sessions(std::shared_ptr<SessionService> service);
void set_process(std::shared_ptr<ProcessService> service);
void set_reachability(std::shared_ptr<ReachabilityServices> service);
// Every default back.
void restore_defaults();

// The defaults: they do the least those modules promise. A subclass (the
// recording one of the tests) may take their place through set_defaults.
class Defaults : public InputService,
                 public PrivacyModeService,
                 public AudioService,
                 public SwitchSidesService,
                 public ConnectionService,
                 public SessionService,
                 public ProcessService,
                 public ReachabilityServices {
 public:
  std::string active_username() override;
  void fix_key_down_timeout_at_exit() override;
  bool is_server() override;
  bool is_main() override;
  void turn_off_privacy(std::int32_t conn_id) override;
  void switch_privacy_impl(const std::string& key) override;
  void quit_app() override;
  std::optional<std::string> voice_call_input_device() override;
  void audio_restart(std::optional<std::string> device, bool replace) override;
  void audio_restart_flag() override;
  void remember_switch_sides_uuid(const std::string& peer_id, const std::string& uuid) override;
  bool check_switch_sides_uuid(const std::optional<std::string>& uuid, SwitchUuidAction action,
                               const std::string& peer_id) override;
  std::uint64_t video_conn_count() override;
  bool no_active_conns() override;
  std::optional<bool> control_permissions_remote_modify() override;
  std::vector<std::uint32_t> list_gui_sessions() override;
  void relaunch_application(const std::string& app_path) override;
  [[noreturn]] void exit_process(int status) override;

  void request_restart() override;
  void start_nat_test(bool was_udp_usable) override;
  void test_rendezvous_server() override;
  bool server_flag() override;
  void register_switch_grant(const std::string& uuid) override;
  void start_hwcodec_probe() override;
  std::optional<Outcome<std::string>> cached_hwcodec_json() override;
  void save_hwcodec_config(const std::string& json) override;
  void clear_tls_backend_cache() override;

 protected:
  // Every call a subclass may want to see: its name, with arguments where they matter.
  virtual void note(std::string /*call*/) {}
  // Back to the state of a fresh process.
  void reset_state();

  bool restart_flags = false;  // set by request_restart
  bool audio_flag = false;     // set by the audio restarts

 private:
  std::mutex mutex_;
  std::optional<std::string> voice_device_;
  std::optional<std::string> hwcodec_;
  bool keys_fixed_ = false;
  struct Switch {
    std::string uuid;
    std::int64_t at_ms = 0;
    bool used = false;
  };
  std::vector<std::pair<std::string, Switch>> switches_;
};
// Where nothing is installed, `defaults` answers from now on (nullptr: the built-in one).
void set_defaults(Defaults* defaults);

}  // namespace ipc::hooks
