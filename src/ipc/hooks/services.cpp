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

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<DaemonServices>& daemon_slot() {
  static std::shared_ptr<DaemonServices> s;
  return s;
}
std::shared_ptr<ReachabilityServices>& reachability_slot() {
  static std::shared_ptr<ReachabilityServices> s;
  return s;
}

// The process's first argument after its name, if any.
std::optional<std::string> first_argument() {
  const std::vector<std::string> args = platform::host().command_line();
  if (args.size() < 2) return std::nullopt;
  return args[1];
}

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

Recording& recording() {
  static Recording r;
  return r;
}

DaemonServices& daemon() {
  std::lock_guard lock(slot_mutex());
  if (auto& s = daemon_slot()) return *s;
  return recording();
}

ReachabilityServices& reachability() {
  std::lock_guard lock(slot_mutex());
  if (auto& s = reachability_slot()) return *s;
  return recording();
}

void set_daemon(std::shared_ptr<DaemonServices> services) {
  std::lock_guard lock(slot_mutex());
  daemon_slot() = std::move(services);
}

void set_reachability(std::shared_ptr<ReachabilityServices> services) {
  std::lock_guard lock(slot_mutex());
  reachability_slot() = std::move(services);
}

// ---- Recording ----

void Recording::note(std::string call) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    observer = on_call;
  }
  if (observer) observer(call);
}

std::vector<std::string> Recording::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void Recording::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void Recording::reset() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  voice_device_.reset();
  hwcodec_.reset();
  keys_fixed_ = false;
  switches_.clear();
  gui_sessions = {0};
  remote_modify.reset();
  video_conns = 0;
  restart_flags = false;
  audio_flag = false;
  first_arg_server.reset();
  first_arg_main.reset();
  on_call = nullptr;
  controlling_session_count() = 0;
}

std::string Recording::active_username() {
  note("active_username");
  auto uid = auth::peer_platform().console_owner();
  if (!uid) return "Unknown";
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(*uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "Unknown";
  std::string name = found->pw_name;
  while (!name.empty() && (name.back() == '\0' || name.back() == ' ')) name.pop_back();
  return name;
}

void Recording::fix_key_down_timeout_at_exit() {
  {
    std::lock_guard lock(mutex_);
    if (keys_fixed_) return;
    keys_fixed_ = true;
  }
  note("fix_key_down_timeout_at_exit");
  KLOG_INFO("zidizezaro::server::input_service", "fix_key_down_timeout_at_exit");
}

bool Recording::is_server() {
  if (first_arg_server) return *first_arg_server;
  static const bool value = first_argument() == std::optional<std::string>("--server");
  return value;
}

bool Recording::is_main() {
  if (first_arg_main) return *first_arg_main;
  static const bool value = [] {
    auto arg = first_argument();
    return !arg || arg->rfind("--", 0) != 0;
  }();
  return value;
}

void Recording::turn_off_privacy(std::int32_t conn_id) { note(fmt::format("turn_off_privacy({})", conn_id)); }

void Recording::switch_privacy_impl(const std::string& key) { note(fmt::format("switch_privacy_impl({})", key)); }

void Recording::quit_app() { note("quit_app"); }

std::optional<std::string> Recording::voice_call_input_device() {
  std::lock_guard lock(mutex_);
  return voice_device_;
}

void Recording::audio_restart(std::optional<std::string> device, bool replace) {
  note(fmt::format("audio_restart({}, {})", device.value_or("None"), replace));
  {
    std::lock_guard lock(mutex_);
    if (!replace && voice_device_) return;
    if (device == voice_device_) return;
    voice_device_ = std::move(device);
    audio_flag = true;
  }
  KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
}

void Recording::audio_restart_flag() {
  note("audio_restart_flag");
  {
    std::lock_guard lock(mutex_);
    audio_flag = true;
  }
  KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
}

void Recording::remember_switch_sides_uuid(const std::string& peer_id, const std::string& uuid) {
  note(fmt::format("remember_switch_sides_uuid({})", peer_id));
  std::lock_guard lock(mutex_);
  std::erase_if(switches_, [&](const auto& e) { return e.first == peer_id; });
  switches_.push_back({peer_id, Switch{uuid, monotonic_ms(), false}});
}

bool Recording::check_switch_sides_uuid(const std::optional<std::string>& uuid, SwitchUuidAction action,
                                        const std::string& peer_id) {
  note(fmt::format("check_switch_sides_uuid({})", peer_id));
  std::lock_guard lock(mutex_);
  const auto now = monotonic_ms();
  std::erase_if(switches_, [&](const auto& e) { return now - e.second.at_ms >= 10'000; });
  if (!uuid) return false;
  for (auto& [peer, entry] : switches_) {
    if (peer != peer_id || entry.used || entry.uuid != *uuid) continue;
    if (action == SwitchUuidAction::Consume) entry.used = true;
    return true;
  }
  return false;
}

std::uint64_t Recording::video_conn_count() { return video_conns; }

bool Recording::no_active_conns() { return controlling_session_count().load() == 0; }

std::optional<bool> Recording::control_permissions_remote_modify() { return remote_modify; }

std::vector<std::uint32_t> Recording::list_gui_sessions() {
  note("list_gui_sessions");
  std::lock_guard lock(mutex_);
  return gui_sessions.empty() ? std::vector<std::uint32_t>{0} : gui_sessions;
}

void Recording::relaunch_application(const std::string& app_path) {
  note(fmt::format("relaunch_application({})", app_path));
  // The tool is found on PATH; a failure to start it is ignored and it is not waited for.
  std::string tool = "open", flag = "-n", app = app_path;
  char* argv[] = {tool.data(), flag.data(), app.data(), nullptr};
  pid_t pid = 0;
  (void)::posix_spawnp(&pid, "open", nullptr, nullptr, argv, environ);
}

void Recording::exit_process(int status) {
  klog::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void Recording::request_restart() {
  note("request_restart");
  {
    std::lock_guard lock(mutex_);
    restart_flags = true;
  }
  KLOG_INFO("zidizezaro::rendezvous_mediator", "server restart");
}

void Recording::start_nat_test(bool was_udp_usable) {
  // Starts only when UDP usability changed.
  if (config::Config::may_use_udp() != was_udp_usable) note("start_nat_test");
}

void Recording::test_rendezvous_server() { note("test_rendezvous_server"); }

bool Recording::server_flag() { return false; }

void Recording::register_switch_grant(const std::string& uuid) { note(fmt::format("register_switch_grant({})", uuid)); }

void Recording::start_hwcodec_probe() {
  if (config::Config::get_option("enable-hwcodec") != "N") note("start_hwcodec_probe");
}

std::optional<Outcome<std::string>> Recording::cached_hwcodec_json() {
  std::lock_guard lock(mutex_);
  if (!hwcodec_) return std::nullopt;
  return Outcome<std::string>(*hwcodec_);
}

void Recording::save_hwcodec_config(const std::string& json) {
  note("save_hwcodec_config");
  std::lock_guard lock(mutex_);
  hwcodec_ = json;
}

void Recording::clear_tls_backend_cache() { note("clear_tls_backend_cache"); }

}  // namespace ipc::hooks
