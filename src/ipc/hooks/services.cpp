/*
 * Gives the rest of the program one access point per kind of service and lets each implementation
 * be swapped at run time. An accessor such as input() looks for an installed service first, then
 * for the Defaults object given to set_defaults, then for a built-in one; the setters fill or
 * clear the first of these. The lookup state is guarded by one mutex, while a Defaults object
 * guards its own remembered state with mutex_. Many default methods just pass a label to note, and
 * others keep small state such as the voice device, the switch-sides entries and the codec json.
 */
#include "ipc/hooks/services.hpp"

#include "config/config.hpp"
#include "ipc/auth/peer_check.hpp"
#include "log/log.hpp"
#include "platform/host.hpp"

#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ipc::hooks {

namespace {

// Function-local statics are built on first use, so the accessors also work during the static
// initialisation of other files.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
// Each Service type instantiates its own static, which gives one slot per kind without a table.
// Callers hold slot_mutex().
template <class Service>
std::shared_ptr<Service>& slot() {
  static std::shared_ptr<Service> s;
  return s;
}
Defaults*& defaults_slot() {
  static Defaults* d = nullptr;
  return d;
}
Defaults& built_in_defaults() {
  static Defaults d;
  return d;
}

// One Defaults object serves every kind, so its state is shared between, say, the audio and
// process services when neither is installed.
template <class Service>
Service& current() {
  std::lock_guard lock(slot_mutex());
  if (auto& s = slot<Service>()) return *s;
  if (Defaults* d = defaults_slot()) return *d;
  return built_in_defaults();
}

// A null service empties the slot and brings the fallback back. The replaced service may be
// destroyed while the mutex is held, so its destructor must not call the accessors or setters: the
// mutex is not recursive.
template <class Service>
void install(std::shared_ptr<Service> service) {
  std::lock_guard lock(slot_mutex());
  slot<Service>() = std::move(service);
}

// The process's first argument after its name, if any.
std::optional<std::string> first_argument() {
  const std::vector<std::string> args = platform::host().command_line();
  if (args.size() < 2) return std::nullopt;
  return args[1];
}

// Steady time is unaffected by changes to the wall clock; only differences between two readings
// mean anything.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::atomic<std::uint64_t>& controlling_session_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

InputService& input() { return current<InputService>(); }
PrivacyModeService& privacy_mode() { return current<PrivacyModeService>(); }
AudioService& audio() { return current<AudioService>(); }
SwitchSidesService& switch_sides() { return current<SwitchSidesService>(); }
ConnectionService& connections() { return current<ConnectionService>(); }
SessionService& sessions() { return current<SessionService>(); }
ProcessService& process() { return current<ProcessService>(); }
ReachabilityServices& reachability() { return current<ReachabilityServices>(); }

void set_input(std::shared_ptr<InputService> service) { install(std::move(service)); }
void set_privacy_mode(std::shared_ptr<PrivacyModeService> service) { install(std::move(service)); }
void set_audio(std::shared_ptr<AudioService> service) { install(std::move(service)); }
void set_switch_sides(std::shared_ptr<SwitchSidesService> service) { install(std::move(service)); }
void set_connections(std::shared_ptr<ConnectionService> service) { install(std::move(service)); }
void set_sessions(std::shared_ptr<SessionService> service) { install(std::move(service)); }
void set_process(std::shared_ptr<ProcessService> service) { install(std::move(service)); }
void set_reachability(std::shared_ptr<ReachabilityServices> service) { install(std::move(service)); }

// Empties the slots one at a time, each under its own lock. An object given to set_defaults stays
// in use, and state held by Defaults is left alone; reset_state clears that.
void restore_defaults() {
  set_input(nullptr);
  set_privacy_mode(nullptr);
  set_audio(nullptr);
  set_switch_sides(nullptr);
  set_connections(nullptr);
  set_sessions(nullptr);
  set_process(nullptr);
  set_reachability(nullptr);
}

// The pointer is not owned, so the object must outlive its use here. Null goes back to the
// built-in one.
void set_defaults(Defaults* defaults) {
  std::lock_guard lock(slot_mutex());
  defaults_slot() = defaults;
}

// ---- Defaults ----

void Defaults::reset_state() {
  std::lock_guard lock(mutex_);
  voice_device_.reset();
  hwcodec_.reset();
  keys_fixed_ = false;
  switches_.clear();
  restart_flags = false;
  audio_flag = false;
}

std::string Defaults::active_username() {
  note("active_username");
  auto uid = auth::peer_platform().console_owner();
  if (!uid) return "Unknown";
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A lookup error, including a buffer that is too small, returns nonzero; an unknown uid returns
  // 0 with found left null. Both end as "Unknown".
  if (::getpwuid_r(*uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "Unknown";
  std::string name = found->pw_name;
  while (!name.empty() && (name.back() == '\0' || name.back() == ' ')) name.pop_back();
  return name;
}

void Defaults::fix_key_down_timeout_at_exit() {
  {
    // The flag is tested and set under one lock, so of several concurrent callers just one goes on
    // to note and log, until reset_state clears it.
    std::lock_guard lock(mutex_);
    if (keys_fixed_) return;
    keys_fixed_ = true;
  }
  note("fix_key_down_timeout_at_exit");
  KLOG_INFO("zidizezaro::server::input_service", "fix_key_down_timeout_at_exit");
}

// Decided on the first call and kept for the life of the process. A missing argument compares
// unequal.
bool Defaults::is_server() {
  static const bool value = first_argument() == std::optional<std::string>("--server");
  return value;
}

// True without an argument or when the first one does not start with "--": "file" and "-x" count
// as main, "--server" does not. Also fixed on the first call.
bool Defaults::is_main() {
  static const bool value = [] {
    auto arg = first_argument();
    return !arg || arg->rfind("--", 0) != 0;
  }();
  return value;
}

void Defaults::turn_off_privacy(std::int32_t conn_id) { note(fmt::format("turn_off_privacy({})", conn_id)); }

void Defaults::switch_privacy_impl(const std::string& key) { note(fmt::format("switch_privacy_impl({})", key)); }

void Defaults::quit_app() { note("quit_app"); }

std::optional<std::string> Defaults::voice_call_input_device() {
  std::lock_guard lock(mutex_);
  return voice_device_;
}

void Defaults::audio_restart(std::optional<std::string> device, bool replace) {
  note(fmt::format("audio_restart({}, {})", device.value_or("None"), replace));
  {
    std::lock_guard lock(mutex_);
    // Without replace, a device already chosen wins: with "mic" stored, ("usb", false) changes
    // nothing while ("usb", true) stores "usb". A null device with replace clears the choice. The
    // flag and the log line follow only a real change.
    if (!replace && voice_device_) return;
    if (device == voice_device_) return;
    voice_device_ = std::move(device);
    audio_flag = true;
  }
  KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
}

// Raises the flag unconditionally and leaves the stored device as it is, unlike audio_restart.
void Defaults::audio_restart_flag() {
  note("audio_restart_flag");
  {
    std::lock_guard lock(mutex_);
    audio_flag = true;
  }
  KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
}

void Defaults::remember_switch_sides_uuid(const std::string& peer_id, const std::string& uuid) {
  note(fmt::format("remember_switch_sides_uuid({})", peer_id));
  std::lock_guard lock(mutex_);
  // Dropping the peer's earlier entry keeps at most one per peer, so a new uuid invalidates the
  // previous one.
  std::erase_if(switches_, [&](const auto& e) { return e.first == peer_id; });
  switches_.push_back({peer_id, Switch{uuid, monotonic_ms(), false}});
}

bool Defaults::check_switch_sides_uuid(const std::optional<std::string>& uuid, SwitchUuidAction action,
                                        const std::string& peer_id) {
  note(fmt::format("check_switch_sides_uuid({})", peer_id));
  std::lock_guard lock(mutex_);
  const auto now = monotonic_ms();
  // Expiry runs before the null check, so a call without a uuid still prunes. An entry aged 9,999
  // ms is kept, one aged 10,000 ms is dropped.
  std::erase_if(switches_, [&](const auto& e) { return now - e.second.at_ms >= 10'000; });
  if (!uuid) return false;
  for (auto& [peer, entry] : switches_) {
    if (peer != peer_id || entry.used || entry.uuid != *uuid) continue;
    // A consumed entry stays in the list but is skipped from then on, so a uuid can be consumed
    // once. Other actions leave it usable until it expires.
    if (action == SwitchUuidAction::Consume) entry.used = true;
    return true;
  }
  return false;
}

std::uint64_t Defaults::video_conn_count() { return 0; }

bool Defaults::no_active_conns() { return controlling_session_count().load() == 0; }

std::optional<bool> Defaults::control_permissions_remote_modify() { return std::nullopt; }

std::vector<std::uint32_t> Defaults::list_gui_sessions() {
  note("list_gui_sessions");
  return {0};
}

void Defaults::relaunch_application(const std::string& app_path) {
  note(fmt::format("relaunch_application({})", app_path));
  // The tool is found on PATH; a failure to start it is ignored and it is not waited for.
  std::string tool = "open", flag = "-n", app = app_path;
  // posix_spawnp takes writable char pointers, hence the local strings; the null marks the end of
  // the list.
  char* argv[] = {tool.data(), flag.data(), app.data(), nullptr};
  pid_t pid = 0;
  (void)::posix_spawnp(&pid, "open", nullptr, nullptr, argv, environ);
}

void Defaults::exit_process(int status) {
  // _exit runs no exit handlers and does not flush stdio, so the log and all open output streams
  // are flushed first.
  klog::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void Defaults::request_restart() {
  note("request_restart");
  {
    std::lock_guard lock(mutex_);
    restart_flags = true;
  }
  KLOG_INFO("zidizezaro::rendezvous_mediator", "server restart");
}

void Defaults::start_nat_test(bool was_udp_usable) {
  // Starts only when UDP usability changed.
  if (config::Config::may_use_udp() != was_udp_usable) note("start_nat_test");
}

void Defaults::test_rendezvous_server() { note("test_rendezvous_server"); }

bool Defaults::server_flag() { return false; }

void Defaults::register_switch_grant(const std::string& uuid) { note(fmt::format("register_switch_grant({})", uuid)); }

void Defaults::start_hwcodec_probe() {
  // Only the exact value "N" turns the probe off; an unset or empty option leaves it on.
  if (config::Config::get_option("enable-hwcodec") != "N") note("start_hwcodec_probe");
}

// An empty optional means that nothing is cached, which is distinct from a cached empty string.
std::optional<Outcome<std::string>> Defaults::cached_hwcodec_json() {
  std::lock_guard lock(mutex_);
  if (!hwcodec_) return std::nullopt;
  return Outcome<std::string>(*hwcodec_);
}

void Defaults::save_hwcodec_config(const std::string& json) {
  note("save_hwcodec_config");
  std::lock_guard lock(mutex_);
  hwcodec_ = json;
}

void Defaults::clear_tls_backend_cache() { note("clear_tls_backend_cache"); }

}  // namespace ipc::hooks
