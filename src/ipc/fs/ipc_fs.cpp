/*
 * Does the filesystem work around an IPC socket with POSIX calls: opening or creating its folder,
 * correcting owner and mode, deleting leftovers, and reading and writing the pid file.
 * prepare_parent_dir yields an open folder with its device and inode, check_parent_identity later
 * compares the path with these, and remove_stale_entry works relative to a folder descriptor. No
 * state is kept between calls, and failures come back as values.
 */
#include "ipc/fs/ipc_fs.hpp"

#include "log/log.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ipc::sockets {

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

// 0711 lets other users reach an entry they can name but not list or create entries. Connecting
// needs write permission on the socket, which the matching 0666 gives them.
mode_t folder_mode(std::string_view postfix) { return is_protected_postfix(postfix) ? 0711 : 0700; }

mode_t socket_mode(std::string_view postfix) { return is_protected_postfix(postfix) ? 0666 : 0600; }

namespace {

std::string_view error_kind(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case EINVAL: return "InvalidInput";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENOSPC: return "StorageFull";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, error_kind(err),
                     std::strerror(err));
}

OpenedDir open_dir_nofollow(const std::string& path) {
  OpenedDir out;
  if (path.find('\0') != std::string::npos) {
    out.err = EINVAL;
    return out;
  }
  // O_NOFOLLOW covers only the last component; links earlier in the path are followed. A final
  // link fails with ENOTDIR, just as a plain file does.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) out.err = errno;
  else out.fd.reset(fd);
  return out;
}

// After the open, checks and repairs go through the descriptor, so they hit the same directory
// even if the path is swapped meanwhile. The owner is settled before the mode, so a folder that
// stays foreign is refused with its mode untouched.
Outcome<ParentDir> prepare_parent_dir(std::string_view postfix, const std::string& parent) {
  const mode_t want_mode = folder_mode(postfix);
  const auto open_failed = [&](int err) {
    return Failure{fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                               postfix, parent, platform::os_error_text(err))};
  };

  OpenedDir opened = open_dir_nofollow(parent);
  if (opened.err == ENOENT) {
    // EEXIST means the folder appeared after the first open; the second open then judges what is
    // there. The umask can trim the new mode: 0711 under umask 077 becomes 0700, and the mode
    // check below restores it and sets `repaired`.
    if (::mkdir(parent.c_str(), want_mode) != 0 && errno != EEXIST) {
      return Failure{fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix,
                                 parent, platform::os_error_text(errno))};
    }
    opened = open_dir_nofollow(parent);
  }
  if (opened.err != 0) return open_failed(opened.err);

  ParentDir dir;
  dir.fd = std::move(opened.fd);
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) {
    return Failure{fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                               parent, platform::os_error_text(errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Failure{fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent)};
  }

  const uid_t euid = ::geteuid();
  if (euid == 0 && st.st_uid != 0 && is_protected_postfix(postfix)) {
    // The group argument of -1 leaves the group as it is. A failed chown is only logged, because
    // st still holds the foreign uid and the owner check below ends the start.
    int rc = ::fchown(dir.fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      int err = errno;
      KLOG_WARN(kLogTarget,
                "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
                parent, postfix, euid, rc, os_error_debug(err));
    } else {
      dir.repaired = true;
      struct stat again {};
      // Without this second fstat the owner check would still see the old uid.
      if (::fstat(dir.fd.get(), &again) == 0) st = again;
    }
  }

  if (st.st_uid != euid) {
    return Failure{fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix,
                               euid, st.st_uid, parent)};
  }

  // The mask includes the setuid, setgid and sticky bits, so 01700 counts as wrong for a 0700
  // folder.
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(dir.fd.get(), want_mode) != 0) {
      return Failure{fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                                 parent, platform::os_error_text(errno))};
    }
    dir.repaired = true;
  }
  dir.dev = st.st_dev;
  dir.ino = st.st_ino;
  return dir;
}

Outcome<void> check_parent_identity(std::string_view postfix, const std::string& parent,
                                    const ParentDir& dir) {
  // Device and inode together identify a directory while it is held open. lstat shows a link put
  // in its place as a link, which fails the directory test.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    return Failure{fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                               parent, platform::os_error_text(errno))};
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != dir.dev || st.st_ino != dir.ino) {
    return Failure{fmt::format("ipc parent dir was replaced while preparing: postfix={}, parent={}",
                               postfix, parent)};
  }
  return {};
}

Outcome<void> remove_stale_entry(int dirfd, std::string_view parent, std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return Failure{fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent,
                               name)};
  }
  if (auto nul = name.find('\0'); nul != std::string_view::npos) {
    return Failure{fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent, name,
                               fmt::format("nul byte found in provided data at position: {}", nul))};
  }
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Failure{fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                               parent, name, platform::os_error_text(errno))};
  }
  // unlinkat needs AT_REMOVEDIR for a directory and rejects it for anything else, so the type
  // found above picks the flag. An entry that vanished since then counts as removed.
  if (::unlinkat(dirfd, entry.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return Failure{fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                               parent, name, platform::os_error_text(errno))};
  }
  return {};
}

std::optional<std::uint64_t> read_pid_hint(const std::string& pid_path) {
  if (pid_path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; the regular-file test below
  // then rejects it.
  platform::UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // from_chars takes no leading plus. "  +42 \n" is trimmed to "+42", then "42", and gives 42.
  // "12x" stops early, while "-5" and numbers beyond 64 bits are errors, so these three give
  // nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> process_name(std::uint64_t pid) {
  platform::UniqueFd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

Outcome<void> write_pid_file(const std::string& pid_path, pid_t pid) {
  if (auto nul = pid_path.find('\0'); nul != std::string::npos) {
    return Failure{fmt::format("invalid pid file path '{}': {}", pid_path,
                               fmt::format("nul byte found in provided data at position: {}", nul))};
  }
  // There is no O_TRUNC, because the file must pass the type and owner checks before it loses its
  // content. On a FIFO without a reader O_NONBLOCK makes the open fail at once instead of waiting.
  platform::UniqueFd fd(::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return Failure{fmt::format("failed to open pid file with no-follow '{}': {}", pid_path, platform::os_error_text(errno))};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Failure{fmt::format("failed to stat pid file '{}': {}", pid_path, platform::os_error_text(errno))};
  }
  if (!S_ISREG(st.st_mode)) {
    return Failure{fmt::format("pid file path is not a regular file: '{}'", pid_path)};
  }
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return Failure{fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid,
                               pid_path)};
  }
  // An existing file keeps its old mode, because the 0600 given to open applies only to a new one.
  if (::fchmod(fd.get(), 0600) != 0) {
    return Failure{fmt::format("failed to chmod pid file '{}': {}", pid_path, platform::os_error_text(errno))};
  }
  // The old digits have to go first: writing 678 over 12345 would leave 67845.
  if (::ftruncate(fd.get(), 0) != 0) {
    return Failure{fmt::format("failed to truncate pid file '{}': {}", pid_path, platform::os_error_text(errno))};
  }
  const std::string digits = std::to_string(pid);
  std::size_t done = 0;
  while (done < digits.size()) {
    // write may take only part of the digits, so `done` advances by what was written. A result of
    // 0 ends the call, as the loop might otherwise never finish.
    ssize_t n = ::write(fd.get(), digits.data() + done, digits.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{fmt::format("failed to write pid file '{}': {}", pid_path, platform::os_error_text(errno))};
    }
    if (n == 0) return Failure{fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ipc::sockets
