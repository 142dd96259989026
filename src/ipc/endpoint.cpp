/*
 * Turns a channel's postfix or socket path into a bound, listening Unix socket, and probes whether
 * a server of the same user is still alive on it. A start runs in a fixed order: check the folder,
 * probe, clear leftovers if no live server was found, check the folder's identity again, bind, set
 * the socket's mode, write the pid file. A live server's socket file is left in place, and the
 * bind then fails on it.
 */
#include "ipc/endpoint.hpp"

#include "ipc/auth/peer_cred.hpp"
#include "ipc/connection.hpp"
#include "config/config.hpp"
#include "text/utf8.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ipc {

namespace asio = boost::asio;

namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// Cuts at the last slash: "/run/a/ipcx" gives "/run/a" and "ipcx", and "/ipcx" keeps "/" as its
// parent. A bare name gets an empty parent; a trailing slash gives an empty name, which
// remove_stale_socket refuses.
std::optional<SplitPath> split_path(const std::string& path) {
  if (path.empty() || path.find_first_not_of('/') == std::string::npos) return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return SplitPath{"", path};
  return SplitPath{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The exchange that tells a live daemon on "_service" from anything else that
// listens: it answers a configuration fetch with its records.
asio::awaitable<bool> answers_config_fetch(Connection& conn) {
  const Data fetch = data::SyncConfig{};  // named: GCC 12 mishandles temporaries in co_await operands
  if (!(co_await conn.send(fetch)).ok()) co_return false;
  auto answer = co_await conn.next_timeout(kProbeLimitMs);
  if (!answer.ok() || !answer.value()) co_return false;
  // An empty SyncConfig is the request. Only a reply of the same type with `c` filled counts, so a
  // listener that merely echoes the fetch does not pass.
  const auto* sync = std::get_if<data::SyncConfig>(&*answer.value());
  co_return sync && sync->c.has_value();
}

// Step 10: errors here are only noted.
void remove_stale_socket(std::string_view postfix, const std::string& socket_path, const SplitPath& split) {
  const auto note = [&](const std::string& err) {
    KLOG_DEBUG(sockets::kLogTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
               postfix, err);
  };
  if (split.name.empty() || split.name == "." || split.name == ".." || !text::utf8::valid(split.name)) {
    note(fmt::format("invalid ipc path: {}", socket_path));
    return;
  }
  auto dir = sockets::open_dir_nofollow(split.parent);
  if (dir.err == ENOENT) return;
  if (dir.err != 0) {
    note(fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}",
                     socket_path, split.parent, platform::os_error_text(dir.err)));
    return;
  }
  if (auto r = sockets::remove_stale_entry(dir.fd.get(), split.parent, split.name); !r) note(r.error());
}

// Step 11: errors here end the procedure.
Outcome<void> scrub(std::string_view postfix, const std::string& parent) {
  auto dir = sockets::open_dir_nofollow(parent);
  if (dir.err != 0) {
    return Failure{fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                               postfix, parent, platform::os_error_text(dir.err))};
  }
  // Both names come from the postfix, so "_service" clears "ipc_service" and "ipc_service.pid". A
  // missing entry passes, while a non-empty directory under either name ends the start.
  const std::string socket_name = fmt::format("ipc{}", postfix);
  if (auto r = sockets::remove_stale_entry(dir.fd.get(), parent, socket_name); !r) return r;
  return sockets::remove_stale_entry(dir.fd.get(), parent, socket_name + ".pid");
}

}  // namespace

asio::awaitable<bool> is_server_alive_at(std::string postfix, std::string socket_path) {
  // Only a socket file of our own user can belong to our server; a link is never followed.
  struct stat st {};
  // c_str() ends at the first NUL, so a path holding one would examine a different file.
  if (socket_path.find('\0') != std::string::npos || ::lstat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    co_return false;
  auto conn = co_await connect_path(socket_path, kProbeLimitMs);
  if (!conn) co_return false;
  auto cred = auth::peer_cred(conn->native_handle());
  if (!cred || cred->uid != ::geteuid()) co_return false;
  if (postfix != "_service") co_return true;
  co_return co_await answers_config_fetch(*conn);
}

asio::awaitable<Outcome<Listener>> new_listener_at(std::string postfix, std::string socket_path) {
  const auto split = split_path(socket_path);
  if (!split) co_return Failure{fmt::format("invalid ipc path: {}", socket_path)};

  auto dir = sockets::prepare_parent_dir(postfix, split->parent);
  if (!dir) co_return dir.failure();
  // The path must still name the folder whose owner and mode were just checked.
  if (auto same = sockets::check_parent_identity(postfix, split->parent, *dir); !same) co_return same.failure();

  const std::string pid_path = socket_path + ".pid";
  // A protected folder that needed repair may hold anything a foreign user left
  // there, a listening socket included: nothing in it is trusted.
  const bool trust_live_server = !(dir->repaired && sockets::is_protected_postfix(postfix));
  bool keep = false;
  if (trust_live_server) {
    // The hint only decides whether an extra probe comes first. A pid of 0, an unreadable file or
    // a different process name all lead to the probe below, so a wrong hint cannot hide a live
    // server.
    if (auto pid = sockets::read_pid_hint(pid_path); pid && *pid != 0) {
      auto theirs = sockets::process_name(*pid);
      auto ours = sockets::process_name(static_cast<std::uint64_t>(::getpid()));
      if (theirs && ours && *theirs == *ours) keep = co_await is_server_alive_at(postfix, socket_path);
    }
    if (!keep) keep = co_await is_server_alive_at(postfix, socket_path);
  }
  if (!keep) {
    // Failures in here are only logged, but a socket file that could not be removed still stops
    // the start, because the bind finds the name taken.
    remove_stale_socket(postfix, socket_path, *split);
    if (dir->repaired) {
      if (auto r = scrub(postfix, split->parent); !r) co_return r.failure();
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto listener = [&]() -> Outcome<Listener> {
    // Nothing suspends between this second check and the bind, as both run in one plain lambda; a
    // co_await between them would let other work in.
    if (auto same = sockets::check_parent_identity(postfix, split->parent, *dir); !same) return same.failure();
    return bind_unix_listener(executor, socket_path, kListenBacklog);
  }();
  if (!listener) {
    KLOG_ERROR(kLogTarget, "Failed to start ipc{} server at path {}: {}", postfix, socket_path,
               listener.error());
    co_return listener.failure();
  }
  // The open descriptor kept the directory's inode number from being reused, which the identity
  // checks relied on. After the bind it has no further use.
  dir->fd.reset();

  if (postfix == "_service") KLOG_INFO(kLogTarget, "Started protected ipc service server: postfix={}", postfix);
  else KLOG_INFO(kLogTarget, "Started ipc{} server at path: {}", postfix, socket_path);

  // bind creates the socket file with a mode trimmed by the umask, so the channel's mode is set
  // explicitly. On failure errno is saved before logging, which may change it.
  if (::chmod(socket_path.c_str(), sockets::socket_mode(postfix)) != 0) {
    const std::string err = platform::os_error_text(errno);
    KLOG_ERROR(kLogTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, socket_path,
               err);
    ::unlink(socket_path.c_str());
    listener->close();
    co_return Failure{err};
  }

  // The pid file is only a hint for a later start, so failing to write it costs a warning and the
  // listener is still returned.
  if (auto r = sockets::write_pid_file(pid_path, ::getpid()); !r) {
    KLOG_WARN(sockets::kLogTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
              r.error());
  }
  co_return std::move(listener);
}

asio::awaitable<Outcome<Listener>> new_listener(std::string postfix) {
  std::string path = config::ipc_path(postfix);
  co_return co_await new_listener_at(std::move(postfix), std::move(path));
}

asio::awaitable<bool> is_server_alive(std::string postfix) {
  std::string path = config::ipc_path(postfix);
  co_return co_await is_server_alive_at(std::move(postfix), std::move(path));
}

}  // namespace ipc
