/*
 * Decides whether an accepted connection on a protected channel may be served, from the kernel's
 * socket credentials and the executables of both processes. authorize_peer works in two stages:
 * the user check comes first, then both executables are resolved to canonical paths and compared.
 * The machine facts come through the replaceable functions of one process-wide PeerPlatform.
 * Refusals of the user check pass through one shared RejectionLimiter, while those of the
 * executable check are logged each time. A needed fact that cannot be read ends in refusal.
 */
#include "ipc/auth/peer_check.hpp"

#include "config/config.hpp"
#include "ipc/auth/peer_cred.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "log/log.hpp"
#include "password_security/password_security.hpp"
#include "paths/root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <span>

namespace ipc::auth {

namespace {

constexpr std::size_t kPathBuffer = 4096;

std::optional<std::string> read_link(const std::string& link) {
  char buf[kPathBuffer];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink writes no terminating NUL, so the length must come from n. An empty target counts as
  // unreadable, like an error.
  if (n < 1) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The path with every link and relative component resolved, or the system error.
Outcome<std::string> canonical(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which is copied and freed below. Each
  // component must exist, so the path of a removed file is an error.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    return Failure{sockets::os_error(errno)};
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string lossy(const std::string& bytes) {
  return password_security::utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

PeerPlatform linux_platform() {
  PeerPlatform p;
  p.console_owner = []() -> std::optional<uid_t> {
    struct stat st {};
    if (::stat(paths::rooted("/dev/console").c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  };
  p.process_path = [](pid_t pid) { return read_link("/proc/" + std::to_string(pid) + "/exe"); };
  p.current_exe_path = []() -> Outcome<std::string> {
    char buf[kPathBuffer];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return Failure{sockets::os_error(errno)};
    return std::string(buf, static_cast<std::size_t>(n));
  };
  return p;
}

}  // namespace

PeerIds read_peer_ids(int socket_fd) {
  PeerIds ids;
  if (auto cred = peer_cred(socket_fd)) {
    ids.uid = cred->uid;
    // The kernel gives pid 0 for a peer it cannot express in our pid namespace, so that is
    // dropped; uid 0 is a real value and is kept.
    if (cred->pid > 0) ids.pid = cred->pid;
  }
  return ids;
}

PeerPlatform& peer_platform() {
  static PeerPlatform platform = linux_platform();
  return platform;
}

void reset_peer_platform() { peer_platform() = linux_platform(); }

std::string optional_id(std::optional<std::int64_t> id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

Outcome<std::string> check_peer_executable(pid_t pid) {
  auto raw = peer_platform().process_path(pid);
  if (!raw) return Failure{fmt::format("Failed to query peer process path from pid {}", pid)};
  std::string text = lossy(*raw);
  // For a binary deleted while it runs, /proc gives the old path with " (deleted)" appended, so
  // this step normally fails and the peer is refused.
  auto resolved = canonical(text);
  if (!resolved)
    return Failure{fmt::format("Failed to canonicalize peer executable path '{}': {}", text, resolved.error())};
  return resolved;
}

Outcome<std::string> current_executable() {
  auto raw = peer_platform().current_exe_path();
  if (!raw) return Failure{fmt::format("Failed to resolve current executable path: {}", raw.error())};
  std::string text = lossy(raw.value());
  auto resolved = canonical(text);
  if (!resolved)
    return Failure{fmt::format("Failed to canonicalize current executable path '{}': {}", text, resolved.error())};
  return resolved;
}

bool executable_allowed(std::string_view postfix, const std::string& peer_exe, const std::string& own_exe,
                        std::string_view product) {
  namespace stdfs = std::filesystem;
  const stdfs::path peer(peer_exe), own(own_exe);
  // Equal paths pass on any postfix; the sibling rule below is for "_service" alone. With our own
  // "/opt/app/service" and the product "Prodx", a peer "/opt/app/Prodx" passes there, but
  // "/opt/app/prodx" does not, since names compare case-sensitively.
  if (peer == own) return true;
  if (postfix != "_service") return false;
  if (!peer.has_parent_path() || !own.has_parent_path() || peer.parent_path() != own.parent_path())
    return false;
  const auto sibling = [&](const stdfs::path& p) {
    const std::string name = lossy(p.filename().string());
    return name == product || name == "service";
  };
  // Our own name must qualify too: a daemon running under some other file name admits only its own
  // path.
  return sibling(peer) && sibling(own);
}

RejectionLimiter::RejectionLimiter(Clock clock) : clock_(std::move(clock)) {}

std::optional<std::uint64_t> RejectionLimiter::note_rejection() {
  std::lock_guard lock(mutex_);
  ++count_;
  // The clock runs with the mutex held, so it must not call back into this limiter.
  const auto now = clock_();
  // The first rejection is reported at once because last_report_ is empty. After a report at 0 s,
  // nine rejections before 5 s return nothing and one at exactly 5 s returns 10.
  if (last_report_ && now - *last_report_ < kInterval) return std::nullopt;
  last_report_ = now;
  return std::exchange(count_, 0);
}

void RejectionLimiter::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void RejectionLimiter::reset() {
  std::lock_guard lock(mutex_);
  count_ = 0;
  last_report_.reset();
  // An injected clock is dropped here, so a test has to call set_clock after reset, not before.
  clock_ = &std::chrono::steady_clock::now;
}

RejectionLimiter& rejection_limiter() {
  static RejectionLimiter limiter;
  return limiter;
}

bool authorize_peer(std::string_view postfix, const PeerIds& ids) {
  // The console is examined only when root alone would not pass.
  std::optional<uid_t> active;
  bool user_ok = false;
  if (ids.uid) {
    if (*ids.uid == 0) {
      user_ok = true;
    } else {
      active = peer_platform().console_owner();
      user_ok = active && *active == *ids.uid;
    }
  }
  if (!user_ok) {
    // With no peer uid the console was not read above; it is read now only to fill active_uid in
    // the log line.
    if (!ids.uid) active = peer_platform().console_owner();
    if (auto count = rejection_limiter().note_rejection()) {
      const std::string line = fmt::format(
          "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
          "active_uid={}",
          postfix, optional_id(ids.uid), optional_id(active));
      if (*count == 1)
        KLOG_WARN(kAuthTarget, "{}", line);
      else
        KLOG_WARN(kAuthTarget, "{} (x{})", line, *count);
    }
    return false;
  }

  const auto reject = [&](const std::string& err) {
    KLOG_WARN(kAuthTarget,
              "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
              "mismatch: postfix={}, peer_pid={}, err={}",
              postfix, optional_id(ids.pid), err);
    return false;
  };
  // Root also has to pass from here on: uid 0 settles only the user check.
  if (!ids.pid) return reject(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto peer_exe = check_peer_executable(*ids.pid);
  if (!peer_exe) return reject(peer_exe.error());
  auto own_exe = current_executable();
  if (!own_exe) return reject(own_exe.error());
  if (!executable_allowed(postfix, peer_exe.value(), own_exe.value(), config::PRODUCT_NAME.get()))
    return reject(fmt::format(
        "Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'", postfix,
        *ids.pid, peer_exe.value(), own_exe.value()));
  return true;
}

}  // namespace ipc::auth
