/*
 * Brings an application bundle back to a runnable state after an update that stopped part way.
 * Recovery stands aside while the update script's process is alive, then judges the installed
 * bundle, its backup and the vacated copy by completeness and hardening. From that it chooses to
 * move the backup back, harden in place, clear the leftovers or report Stuck. What it decides on
 * is read afresh from the disk on each run, so a later run can take up where an earlier one broke
 * off. Changing owners to root needs root rights.
 */
#include "platform/macos/update_recovery.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/update_install.hpp"
#include "platform/macos/update_script.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/stdio.h>
#endif

#include <signal.h>

#include <cerrno>

namespace platform::macos {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zidizezaro::platform::macos";

// An error other than ENOENT, such as a denied lookup, counts as present, so a path that cannot be
// examined is not taken for an empty one. A dangling link is present too.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> fixed_paths(const fs::path& bundle, std::string_view product) {
  return {bundle, bundle / "Contents", bundle / "Contents/MacOS", bundle / "Contents/MacOS/service",
          bundle / "Contents/MacOS" / std::string(product)};
}

void touch_marker() {
  const std::string marker = platform::rooted("/var/root/.korvaneupdate_failed");
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Opening a marker that already exists leaves its times alone; the null argument sets them to
  // now, so a repeated failure counts as a fresh one.
  if (fd) ::futimens(fd.get(), nullptr);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The restored program writes its own definitions, then the agents start again; the
// daemon's own job is the caller's (it runs it).
void restart_definitions(const fs::path& installed, std::string_view product) {
  (void)platform::run({(installed / "Contents/MacOS/service").string(), "--write-plists"});
  const std::string launchctl = platform::rooted(kLaunchctl);
  const std::string agent = agent_plist_path(product).string();
  for (auto uid : list_gui_sessions()) {
    auto ok = [](const platform::RunResult& r) { return r.ran() && r.status.success(); };
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      // The first form that works ends the chain for this user: the graphical domain, then the
      // user domain, then the older load command. For uid 501 that is gui/501, then user/501.
      if (ok(platform::run({launchctl, "bootstrap", "gui/" + id, agent}))) continue;
      if (ok(platform::run({launchctl, "bootstrap", "user/" + id, agent}))) continue;
      (void)platform::run({launchctl, "load", "-w", agent});
    } else if (!ok(platform::run({launchctl, "load", "-w", "-S", "LoginWindow", agent}))) {
      (void)platform::run({launchctl, "load", "-w", agent});
    }
  }
}

// Moves the complete backup back in place of an installed bundle that is missing, incomplete
// or unhardened; what stood there is vacated first and removed afterwards.
RecoveryResult restore_backup(const fs::path& installed, const fs::path& backup, const fs::path& failed,
                              std::string_view product, const std::string& found) {
  // Removing the old vacated copy comes first, because a folder cannot be renamed onto one that
  // still has entries.
  if (exists_nofollow(installed)) {
    // A vacated bundle from an earlier try is incomplete or superseded: the backup is the copy kept.
    if (exists_nofollow(failed)) remove_quietly(failed);
    if (::rename(installed.c_str(), failed.c_str()) != 0)
      return {Recovery::Stuck, found + "; could not vacate the installed bundle: " + os_error_text(errno)};
  }
  // If the process dies between the two renames, the installed path is empty but the backup is
  // still complete, and the next run restores it from there.
  if (::rename(backup.c_str(), installed.c_str()) != 0) {
    // Saved at once, since the lstat and rename below may overwrite errno before the text is made.
    const int err = errno;
    // Puts the vacated bundle back under its old name, so a failed restore leaves things as they
    // were found.
    if (!exists_nofollow(installed)) (void)::rename(failed.c_str(), installed.c_str());
    return {Recovery::Stuck, found + "; could not move the backup back: " + os_error_text(err)};
  }
  remove_quietly(failed);
  touch_marker();
  // Comes before the restart, which runs the service program out of this bundle.
  if (!bundle_hardened(installed, product)) (void)harden_bundle(installed, product);
  restart_definitions(installed, product);
  return {Recovery::Restored, found + "; backup restored"};
}

}  // namespace

// Both paths must exist on the same filesystem; otherwise the call fails and neither is moved.
std::optional<std::string> exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef __APPLE__
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) return os_error_text(errno);
#else
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return os_error_text(errno);
#endif
  return std::nullopt;
}

bool bundle_complete(const fs::path& bundle, std::string_view product) {
  return is_folder(bundle) && is_folder(bundle / "Contents/MacOS") &&
         is_regular(bundle / "Contents/MacOS" / std::string(product)) &&
         is_regular(bundle / "Contents/MacOS/service") && is_regular(bundle / "Contents/Info.plist");
}

bool bundle_hardened(const fs::path& bundle, std::string_view product) {
  auto good = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || st.st_gid != 0) return false;
    // A link's own mode bits are ignored and its owner alone counts. For other entries 0755
    // passes, while 0664 fails on the group write bit.
    return S_ISLNK(st.st_mode) || (st.st_mode & 022) == 0;
  };
  // These paths need exactly 0755, special bits included in the comparison, so a missing
  // executable also makes the bundle unhardened.
  for (const auto& p : fixed_paths(bundle, product)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) return false;
  }
  if (!good(bundle)) return false;
  std::error_code ec;
  // The walk yields what lies inside the bundle but not the bundle itself, hence the separate
  // check above. It does not descend through links, and a read error ends it and gives false.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    if (!good(it->path())) return false;
  return !ec;
}

std::optional<std::string> harden_bundle(const fs::path& bundle, std::string_view product) {
  auto harden = [](const fs::path& p) -> std::optional<std::string> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return os_error_text(errno);
    if (::lchown(p.c_str(), 0, 0) != 0) return os_error_text(errno);
    // Drops write permission for group and others along with the setuid and setgid bits: 0664
    // becomes 0644 and 04775 becomes 0755. Links are skipped because chmod would change their
    // target.
    if (!S_ISLNK(st.st_mode) && ::chmod(p.c_str(), st.st_mode & 07755 & ~mode_t(S_ISUID | S_ISGID)) != 0)
      return os_error_text(errno);
    return std::nullopt;
  };
  if (auto e = harden(bundle)) return e;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    if (auto e = harden(it->path())) return e;
  if (ec) return os_error_text(ec.value());
  // The walk above only takes bits away, so an executable left at 0700 would still fail
  // bundle_hardened; this sets the exact mode it asks for.
  for (const auto& p : fixed_paths(bundle, product))
    if (::chmod(p.c_str(), 0755) != 0) return os_error_text(errno);
  return std::nullopt;
}

namespace {

// The update script notes its pid while it runs; a daemon it started must leave the
// transaction to it.
bool update_script_running() {
  const std::string mark = platform::rooted("/var/run/korvane-update-script.pid");
  platform::UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  char buf[32] = {};
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // The buffer keeps a final zero byte, so the search for the line end stays inside it. "4711\n"
  // gives 4711, and without a newline the whole text is parsed.
  auto pid = parse_uid(std::string_view(buf, static_cast<std::size_t>(n)).substr(0, std::string_view(buf).find('\n')));
  // Zero would address the caller's own process group, and a value too large for pid_t could turn
  // negative and address other groups.
  if (!pid || *pid == 0 || *pid > 0x3fffffff) return false;
  // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
}

}  // namespace

RecoveryResult recover_interrupted_update(std::string_view product) {
  if (!is_safe_product_name(product) || update_script_running()) return {};
  const fs::path installed = platform::rooted("/Applications/" + std::string(product) + ".app");
  const fs::path backup = installed.string() + ".bak";
  const fs::path failed = installed.string() + ".failed-update";
  // The leftovers are noted before anything is changed, as the branches below rename and delete
  // these same paths.
  const bool has_backup = exists_nofollow(backup);
  const bool has_failed = exists_nofollow(failed);
  const bool installed_ok = bundle_complete(installed, product);
  const bool backup_ok = has_backup && bundle_complete(backup, product);

  if (!installed_ok) {
    if (backup_ok) return restore_backup(installed, backup, failed, product, "installed bundle incomplete");
    // No trace of an update: nothing of one to repair (a damaged installation is not ours to judge).
    if (!has_backup && !has_failed) return {};
    // Keeps every copy: one of them may be the last that a person can still repair.
    return {Recovery::Stuck, "installed bundle " + installed.string() + " and its backup are both incomplete"};
  }
  if (!bundle_hardened(installed, product)) {
    if (backup_ok) return restore_backup(installed, backup, failed, product, "installed bundle not hardened");
    if (auto error = harden_bundle(installed, product))
      return {Recovery::Stuck, "installed bundle could not be hardened: " + *error};
    return {Recovery::Finished, "installed bundle hardened"};
  }
  // The ordinary start: a complete, hardened bundle with nothing beside it, so no marker is
  // touched.
  if (!has_backup && !has_failed) return {};
  // Swapped in and hardened, never committed: the installed bundle runs (this very program
  // at daemon start), so it stays; the update counts as failed for the back-off.
  if (has_backup) remove_quietly(backup);
  if (has_failed) remove_quietly(failed);
  touch_marker();
  return {Recovery::Finished, "uncommitted update left in place; backup removed"};
}

RecoveryResult recover_interrupted_update() {
  // Nothing stays out of the log; the result is returned in each case so that the caller can act
  // on Stuck.
  auto r = recover_interrupted_update(config::PRODUCT_NAME.get());
  switch (r.outcome) {
    case Recovery::Nothing: break;
    case Recovery::Finished:
    case Recovery::Restored: KLOG_WARN(kTarget, "[root-update] Recovered an interrupted update: {}", r.text); break;
    case Recovery::Stuck:
      KLOG_ERROR(kTarget, "[root-update] CRITICAL: interrupted update cannot be recovered, updates stopped: {}", r.text);
      break;
  }
  return r;
}

}  // namespace platform::macos
