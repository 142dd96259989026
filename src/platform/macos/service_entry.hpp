// The daemon's platform side of its entry: the run of the service (scheduler thread,
// then the protected IPC server on the calling thread), the effective user's account
// name, the application's quit request and the two process-role flags.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::macos {

// The two long-running steps of the service, given by the program that links them:
// the root update scheduler (a thread body that never returns) and the protected IPC
// server, which returns only when it fails or stops, with its error text if any.
struct ServiceSteps {
  std::function<void()> update_scheduler;
  std::function<std::optional<std::string>()> ipc_server;
  std::size_t scheduler_stack = 2u << 20;  // the default for new threads
};

// Logs the user name (when Info is on), starts the detached thread
// "korvane-auto-update" with the scheduler, then runs the IPC server on this thread.
// Returns when the server has returned.
void start_os_service(const ServiceSteps& steps);

// The password-database name of the effective user without trailing NULs; "Unknown"
// when there is none or it is not UTF-8.
std::string active_username();

// Asks the application object to terminate; a failure it raises is logged, not thrown.
void quit_app();

// True unless the first argument after the program path begins with "--".
bool plain_launch_of(const std::vector<std::string>& command_line);
// True when the first argument is exactly "--server".
bool server_launch_of(const std::vector<std::string>& command_line);

// The process-role flags, computed once from the host's command line.
class LaunchFlag {
 public:
  explicit constexpr LaunchFlag(int which) : which_(which) {}
  bool get() const;

 private:
  int which_;
};
inline constexpr LaunchFlag IS_PLAIN_LAUNCH{0};
inline constexpr LaunchFlag IS_SERVER_LAUNCH{1};

// Starts a detached thread named `name` with a stack of `stack_size` bytes; the
// system's error text when it cannot.
std::optional<std::string> start_detached_thread(const std::string& name, std::function<void()> body,
                                                 std::size_t stack_size);

}  // namespace platform::macos
