// Socket folders and pid files of the IPC channels. Everything is opened
// without following a final symbolic link, checked through the open
// descriptor, and leftovers are removed relative to the folder's descriptor.
#pragma once

#include "ipc/outcome.hpp"
#include "platform/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc::sockets {

inline constexpr std::string_view kLogTarget = "zidizezaro::ipc::ipc_fs";

// "_service" and every "_uinput_..." postfix share the root-owned folder.
bool is_protected_postfix(std::string_view postfix);
mode_t folder_mode(std::string_view postfix);  // 0711 protected, else 0700
mode_t socket_mode(std::string_view postfix);  // 0666 protected, else 0600

// The debug form: Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" }
std::string os_error_debug(int err);

// Opens `path` as a directory, close-on-exec, not following a final link.
// On failure gives the errno (EINVAL for a path holding a NUL byte).
struct OpenedDir {
  platform::UniqueFd fd;
  int err = 0;
};
OpenedDir open_dir_nofollow(const std::string& path);

// The folder of a channel after steps "open or create", "examine", "owner
// repair", "owner check" and "mode check". The descriptor stays open so the
// path can be checked against it again right before the bind.
struct ParentDir {
  platform::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  bool repaired = false;  // its owner or mode had to be changed
};
Outcome<ParentDir> prepare_parent_dir(std::string_view postfix, const std::string& parent);

// Fails unless `parent` (not following a link) still names the directory held open.
Outcome<void> check_parent_identity(std::string_view postfix, const std::string& parent,
                                    const ParentDir& dir);

// Removes one entry of the folder `dirfd` (named `parent` in texts) without
// following links; a missing entry is success, a directory is removed only when empty.
Outcome<void> remove_stale_entry(int dirfd, std::string_view parent, std::string_view name);

// The process id a pid file names, if it is a regular file whose first bytes
// hold a decimal number (white space around it, a leading "+" allowed).
std::optional<std::uint64_t> read_pid_hint(const std::string& pid_path);

// The name of a process from the system's process table (/proc/PID/comm).
std::optional<std::string> process_name(std::uint64_t pid);

// Writes `pid` as decimal digits into the pid file (created 0600, owner checked).
Outcome<void> write_pid_file(const std::string& pid_path, pid_t pid);

}  // namespace ipc::sockets
