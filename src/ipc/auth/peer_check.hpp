// Who may talk on a protected channel: the peer must run as root or as the
// console's owner, and must run the daemon's own executable (on "_service" also
// its sibling named like the product or "service"). Rejections of the user check
// are logged at most once per 5 seconds, with the count of the quiet ones.
#pragma once

#include "ipc/outcome.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ipc::auth {

inline constexpr std::string_view kAuthTarget = "zidizezaro::ipc::ipc_auth";

// The ids of the process at the other end of a socket; each absent when it
// cannot be read (a pid is valid only when greater than 0).
struct PeerIds {
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;
};
PeerIds read_peer_ids(int socket_fd);

// The machine facts the checks rest on. Tests replace members; reset() puts the
// Linux ones back: the owner of "/dev/console" under the root prefix, the link
// /proc/PID/exe and /proc/self/exe.
struct PeerPlatform {
  std::function<std::optional<uid_t>()> console_owner;
  // The executable path of a process as the system gives it; nullopt when unreadable.
  std::function<std::optional<std::string>(pid_t)> process_path;
  std::function<Outcome<std::string>()> current_exe_path;
};
PeerPlatform& peer_platform();
void reset_peer_platform();

// "Some(N)" or "None".
std::string optional_id(std::optional<std::int64_t> id);
inline std::string optional_id(std::optional<uid_t> id) {
  return optional_id(id ? std::optional<std::int64_t>(*id) : std::nullopt);
}
inline std::string optional_id(std::optional<pid_t> id) {
  return optional_id(id ? std::optional<std::int64_t>(*id) : std::nullopt);
}

// The canonical path of the executable of process `pid`, or the error text.
Outcome<std::string> check_peer_executable(pid_t pid);
// The canonical path of this process's executable, or the error text.
Outcome<std::string> current_executable();

// Whether a peer running `peer_exe` may use `postfix` when this process runs
// `own_exe` (both canonical); `product` is the product name at this moment.
bool executable_allowed(std::string_view postfix, const std::string& peer_exe,
                        const std::string& own_exe, std::string_view product);

// The count of rejections to report when a warning is due, else nothing. One
// per process, behind a mutex; the clock is injectable for tests.
class RejectionLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kInterval{5};

  explicit RejectionLimiter(Clock clock = &std::chrono::steady_clock::now);
  std::optional<std::uint64_t> note_rejection();
  void set_clock(Clock clock);
  void reset();  // tests: a fresh process's state

 private:
  std::mutex mutex_;
  Clock clock_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};
RejectionLimiter& rejection_limiter();

// The whole check of an accepted connection on the protected channel `postfix`;
// logs why a peer is refused. True when it may be served.
bool authorize_peer(std::string_view postfix, const PeerIds& ids);
inline bool authorize_peer(std::string_view postfix, int socket_fd) {
  return authorize_peer(postfix, read_peer_ids(socket_fd));
}

}  // namespace ipc::auth
