/*
 * Installs one process-wide Recording as the service defaults and keeps the list of calls made
 * through it. A mutex guards that list, and answers set by a test take precedence over the
 * inherited ones.
 */
#include "ipc/testing/recording.hpp"

namespace ipc::hooks {

// The first use makes it the default: as a test touches it, or before main at
// the latest, so that every call a test causes is noted.
Recording& recording() {
  static Recording& r = []() -> Recording& {
    static Recording instance;
    set_defaults(&instance);
    return instance;
  }();
  return r;
}

namespace {
[[maybe_unused]] const bool installed = (recording(), true);
}  // namespace

// The observer is copied under the lock and called after its release, so it may itself use calls()
// or clear_calls() without locking mutex_ twice.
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
  reset_state();
  std::lock_guard lock(mutex_);
  calls_.clear();
  gui_sessions = {0};
  remote_modify.reset();
  video_conns = 0;
  first_arg_server.reset();
  first_arg_main.reset();
  on_call = nullptr;
  controlling_session_count() = 0;
}

bool Recording::is_server() {
  if (first_arg_server) return *first_arg_server;
  return Defaults::is_server();
}

bool Recording::is_main() {
  if (first_arg_main) return *first_arg_main;
  return Defaults::is_main();
}

std::uint64_t Recording::video_conn_count() { return video_conns; }

std::optional<bool> Recording::control_permissions_remote_modify() { return remote_modify; }

std::vector<std::uint32_t> Recording::list_gui_sessions() {
  // note() takes mutex_ itself, so it has to come before the lock here; the mutex is not
  // recursive. An empty session list is answered as {0}.
  note("list_gui_sessions");
  std::lock_guard lock(mutex_);
  return gui_sessions.empty() ? std::vector<std::uint32_t>{0} : gui_sessions;
}

}  // namespace ipc::hooks
