/*
 * Installs an update from a disk image as root: it unpacks the application into a private staging
 * folder, checks it, and leaves the replacement of the installed bundle to a separate shell
 * script. update_from_dmg_as_root() fixes the order, from repairing an interrupted update through
 * extraction, bundle and version checks and plist copies to writing and launching the script. The
 * extraction, check and copy functions return an empty optional for success and an error text
 * otherwise. Users can sign in at any time, so the session state is asked for again between the
 * steps.
 */
#include "platform/macos/update_install.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/update_script.hpp"
#include "platform/macos/update_recovery.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "text/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

namespace platform::macos {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zidizezaro::platform::macos";

std::optional<std::string> errno_text(int err) { return platform::os_error_text(err); }

std::string trimmed(std::string_view text) { return std::string(text::utf8::trim_space(text)); }

// Resolves links and dot components with realpath, which needs an existing path, so a dangling
// link ends in the error branch. The buffer comes from malloc and is released once it has been
// copied.
std::optional<std::string> canonical(const fs::path& p, int& err) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    err = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Compares component by component, so /a/B.framework2 is not inside /a/B.framework although its
// text begins the same way. A path counts as inside itself. Both arguments must be canonical,
// because ".." is not interpreted here.
bool inside(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

// A name that is not UTF-8 does not start a framework, so links below it are still judged by the
// enclosing one, if there is one.
bool names_framework(const std::string& name) {
  return name != "." && name != ".." && text::utf8::valid(name) && name.ends_with(".framework");
}

// Also false when the tool cannot be run, so in doubt a session is left out.
bool launch_manager_knows_gui(std::uint32_t uid) {
  auto r = run_tool(kLaunchctl, {"print", "gui/" + std::to_string(uid)});
  return r.ran() && r.status.success();
}

}  // namespace

// Keeps two failures apart: if the tool could not be run, the error is prefixed with its path; if
// it ran and failed, the status is left for the caller to judge.
platform::RunResult run_tool(const char* absolute, std::vector<std::string> args) {
  const std::string path = platform::rooted(absolute);
  args.insert(args.begin(), path);
  auto r = platform::run(args);
  if (!r.ran()) r.error = path + ": " + r.error;
  return r;
}

// Accepts one leading plus sign and up to ten digits. The length limit keeps the 64-bit sum from
// overflowing, and the range check refuses the rest: 4294967295 passes, 4294967296 does not.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Both results are ignored, as this runs during cleanup. rmdir removes only an empty folder, so if
// the detach fails the mounted content is not touched.
void detach_dmg(const fs::path& mount) {
  (void)run_tool(kHdiutil, {"detach", mount.string(), "-force"});
  ::rmdir(mount.c_str());
}

std::optional<std::string> extract_app_from_dmg(const fs::path& image, const fs::path& destination,
                                                const std::string& product_name) {
  auto made = run_tool(kMktemp, {"-d", platform::rooted("/tmp/.korvanemount-XXXXXX")});
  if (!made.ran()) return made.error;
  if (!text::utf8::valid(made.out)) return "Invalid DMG mount directory: invalid utf-8 sequence";
  // mktemp ends its output with a line break, which would otherwise become part of the path.
  std::string mount = trimmed(made.out);
  if (!made.status.success() || mount.empty()) return "Failed to create a private DMG mount directory";

  auto attach = run_tool(kHdiutil, {"attach", "-nobrowse", "-mountpoint", mount, image.string()});
  if (!attach.ran()) {
    ::rmdir(mount.c_str());
    return attach.error;
  }
  if (!attach.status.success()) {
    ::rmdir(mount.c_str());
    return "Failed to attach DMG image at " + image.string() + ": " + attach.status.text();
  }
  std::string app = product_name + ".app";
  fs::path source = fs::path(mount) / app;
  fs::path target = destination / app;
  // Keeps the outcome until the image has been detached, so a failed copy does not leave it
  // mounted.
  std::optional<std::string> result;
  auto copy = run_tool(kDitto, {source.string(), target.string()});
  if (!copy.ran()) {
    result = copy.error;
  } else if (!copy.status.success()) {
    result = "Failed to copy application from " + source.string() + " to " + target.string() + ": " +
             copy.status.text();
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) result = "Copy operation failed - destination not found at " + target.string();
  }
  detach_dmg(mount);
  return result;
}

// Walks the tree and stops at the first objection. Plain files and folders pass, symlinks pass
// only within a framework, and devices, sockets and pipes are refused. lstat shows a link as a
// link, so the walk does not follow one out of the bundle or into a loop.
std::optional<std::string> check_update_bundle(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_text(errno);
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return errno_text(errno);
    // The names are collected and the folder closed before descending, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno tells them apart, so it
      // must be zero beforehand.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return errno_text(err);
        break;
      }
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const auto& name : names) {
      fs::path child = path / name;
      // The innermost framework sets the limit: in A.framework/Frameworks/B.framework a link has
      // to stay within B, even if its target would lie in A.
      auto root = names_framework(name) ? std::optional<fs::path>(child) : framework_root;
      if (auto error = check_update_bundle(child, root)) return error;
    }
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return "[root-update] symlink in update bundle: " + path.string();
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return errno_text(ec.value());
    // A relative target counts from the folder that holds the link: Versions/Current pointing to
    // "A" means Versions/A.
    if (target.empty() || !target.string().starts_with("/")) {
      fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path("/");
      target = parent / target;
    }
    int err = 0;
    auto real_target = canonical(target, err);
    if (!real_target) return errno_text(err);
    // The root has to be resolved too. /tmp is itself a symlink on macOS, so a resolved target
    // would not lie under an unresolved root.
    auto real_root = canonical(*framework_root, err);
    if (!real_root) return errno_text(err);
    if (!inside(*real_target, *real_root)) return "[root-update] symlink outside framework: " + path.string();
    return std::nullopt;
  }
  return "[root-update] unsupported file in update bundle: " + path.string();
}

// Uses lstat, so a symlink in place of the plist is refused instead of having its target copied.
std::optional<std::string> copy_regular_file(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return "[root-update] required installed plist is missing: " + source.string();
    return errno_text(errno);
  }
  if (!S_ISREG(st.st_mode)) return "[root-update] plist is not a regular file: " + source.string();
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return errno_text(ec.value());
  // Sets the mode explicitly, so that a destination which already existed takes over the source's
  // bits as well.
  fs::permissions(destination, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return errno_text(ec.value());
  return std::nullopt;
}

// Takes the third word of the first line that has three, which is the owner column of a long
// listing; with -n it is the numeric id. Any failure gives an empty text, which parse_uid refuses.
std::string console_owner(const std::string& listing_option) {
  auto r = run_tool(kLs, {listing_option, platform::rooted("/dev/console")});
  if (!r.ran()) return "";
  std::istringstream lines(text::utf8::lossy(r.out));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string a, b, c;
    if (words >> a >> b >> c) return c;
  }
  return "";
}

// Collects ids from the signed-in users and from the owner of the console. The set drops
// duplicates and sorts, so two results can be compared directly to see whether the sessions
// changed.
std::vector<std::uint32_t> list_gui_sessions() {
  std::set<std::uint32_t> ids;
  auto who = run_tool(kWho, {});
  if (!who.ran()) KLOG_WARN(kTarget, "[root-update] GUI session list without signed-in users: {}", who.error);
  if (who.ran()) {
    std::istringstream lines(text::utf8::lossy(who.out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string user;
      if (!(words >> user)) continue;
      auto id = run_tool(kId, {"-u", user});
      if (!id.ran()) {
        KLOG_WARN(kTarget, "[root-update] GUI session list skips {}: {}", user, id.error);
        continue;
      }
      auto uid = parse_uid(trimmed(text::utf8::lossy(id.out)));
      // who also lists terminal and remote logins; only users with a gui domain have an agent to
      // handle.
      if (uid && launch_manager_knows_gui(*uid)) ids.insert(*uid);
    }
  }
  if (auto owner = parse_uid(console_owner("-n"))) {
    // Root owning the console stands for the login window, which has no gui domain to ask about,
    // so 0 is taken without that check.
    if (*owner == 0 || launch_manager_knows_gui(*owner)) ids.insert(*owner);
  }
  // The script generator refuses an empty list, so a machine without any session is treated as
  // being at the login window.
  if (ids.empty()) ids.insert(0);
  return {ids.begin(), ids.end()};
}

// An empty result means that the script has been launched, not that the update is complete. Any
// text returned means it was not started, and the installed bundle has not been replaced by this
// call.
std::optional<std::string> update_from_dmg_as_root(const fs::path& image, const std::string& version,
                                                   const InstallationServices& services) {
  const std::string name = config::PRODUCT_NAME.get();
  // The name goes into paths, labels and the script, so it is checked before anything is built
  // from it.
  if (!is_safe_product_name(name)) return "[root-update] unsafe application name";
  // What an interrupted update left is repaired first; with no complete bundle to stand
  // on, nothing more is installed.
  if (auto r = recover_interrupted_update(); r.outcome == Recovery::Stuck)
    return "[root-update] interrupted update cannot be recovered: " + r.text;
  const std::string installed = platform::rooted("/Applications/" + name + ".app");

  auto made = run_tool(kMktemp, {"-d", platform::rooted("/tmp/.korvaneupdate-root-XXXXXX")});
  if (!made.ran()) return made.error;
  if (!text::utf8::valid(made.out)) return "[root-update] mktemp output error: invalid utf-8 sequence";
  const std::string staging = trimmed(made.out);
  if (staging.empty()) return "[root-update] Failed to create temp directory";
  if (::chmod(staging.c_str(), 0700) != 0) return errno_text(errno);

  const std::string agent_plist = agent_plist_path(name).string();
  const std::string daemon_plist = daemon_plist_path(name).string();
  KLOG_INFO(kTarget, "[root-update] Starting silent root update from {}", image.string());
  // Removes the staging folder; `warn` logs a failed removal.
  auto clean_up = [&](bool warn) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec && warn) KLOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", staging, errno_text(ec.value()).value_or(""));
  };

  // Asked before the costly extraction, then again after it, after the pause and right before the
  // launch.
  if (!services.no_active_user_sessions()) return "[root-update] Active session detected, deferring update.";
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0) return "[root-update] Temp directory does not exist: " + staging;
  if (auto error = extract_app_from_dmg(image, staging, config::PRODUCT_NAME.get())) return error;
  const std::string staged = staging + "/" + name + ".app";
  KLOG_INFO(kTarget, "[root-update] DMG extracted to {}", staging);
  if (auto error = check_update_bundle(staged, std::nullopt)) return error;

  // The version is read from the unpacked bundle and compared as text, so "2.0" does not match an
  // expected "2.0.0".
  auto read = run_tool(kPlistBuddy, {"-c", "Print :CFBundleShortVersionString", staged + "/Contents/Info.plist"});
  std::optional<std::string> version_error;
  std::string staged_version;
  if (!read.ran()) version_error = read.error;
  else if (!read.status.success())
    version_error = "[root-update] failed to read staged bundle version: " + trimmed(text::utf8::lossy(read.err));
  else if (!text::utf8::valid(read.out))
    version_error = "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence";
  else if ((staged_version = trimmed(read.out)).empty())
    version_error = "[root-update] staged bundle version is empty";
  else if (staged_version != version)
    version_error = "[root-update] staged bundle version mismatch: expected " + version + ", found " + staged_version;
  // The checks above only record their error, so the staging folder is removed in one place for
  // all of them.
  if (version_error) {
    clean_up(true);
    return version_error;
  }

  // The update script needs both names free. lstat makes even a dangling link count as present.
  for (const std::string& path : {installed + ".bak", installed + ".failed-update"}) {
    if (::lstat(path.c_str(), &st) == 0) {
      clean_up(false);
      return "[root-update] stale application recovery path requires inspection: " + path;
    }
    // Only ENOENT shows that the path is free; with any other error its state is unknown. errno is
    // saved first because the cleanup would overwrite it.
    if (errno != ENOENT) {
      int err = errno;
      clean_up(false);
      return errno_text(err);
    }
  }
  const std::string saved_daemon = staging + "/daemon_plist.bak";
  const std::string saved_agent = staging + "/agent_plist.bak";
  // The script gets these copies as its source for restoring the definitions in a rollback, so
  // both must exist before it starts.
  if (auto error = copy_regular_file(daemon_plist, saved_daemon)) return error;
  if (auto error = copy_regular_file(agent_plist, saved_agent)) return error;
  const std::string service = staged + "/Contents/MacOS/service";
  if (::stat(service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "[root-update] staged service binary is missing: " + service;

  if (!services.no_active_user_sessions()) {
    clean_up(false);
    return "[root-update] Active session detected after extraction, deferring update.";
  }
  // The pause gives a sign-in that is just under way time to show up in the next check.
  platform::clock().sleep_for(std::chrono::seconds(3));
  if (!services.no_active_user_sessions()) return "[root-update] active session started before update launch";

  // This list is written into the script, so it is kept for the comparison just before the launch.
  const auto sessions = services.gui_sessions();
  UpdateScriptParameters p{agent_plist,
                           sessions,
                           "com.pellund." + name + "_server",
                           name,
                           "com.pellund." + name + "_service",
                           daemon_plist,
                           staging,
                           installed,
                           saved_daemon,
                           saved_agent,
                           staged};
  auto script = update_script_text(p);
  if (!script.text) return script.error;
  const std::string script_path = staging + "/korvane_update.sh";
  // O_EXCL demands a new file and O_NOFOLLOW refuses a symlink, so what is written cannot land in
  // a file that was there before.
  int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text(errno);
  std::string_view rest = *script.text;
  // write may take only part of the text, so the loop goes on with the remainder, and a call
  // interrupted by a signal is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errno_text(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a write error only on close, and a truncated script must not be
  // launched.
  if (::close(fd) != 0) return errno_text(errno);
  auto chmod = run_tool(kChmod, {"+x", script_path});
  if (!chmod.ran()) return chmod.error;
  if (!chmod.status.success())
    return "[root-update] failed to make update script executable: " + chmod.status.text();
  // The script handles exactly the ids written into it; if someone signed in or out meanwhile, it
  // would stop and start the wrong agents.
  if (services.gui_sessions() != sessions) return "[root-update] GUI session set changed before update launch";
  if (!services.no_active_user_sessions()) return "[root-update] active session started before update launch";

  platform::SpawnOptions options;
  options.null_stdio = true;
  // The script stops the daemon that launches it, so it gets a process group of its own and is not
  // reached by signals sent to the daemon's group.
  options.new_process_group = true;
  // Nothing of the daemon's environment reaches the root script (bash reads BASH_ENV and
  // takes functions from it); the script calls its tools by their absolute paths.
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  std::string error;
  const std::string bash = platform::rooted(kBash);
  // Only a failure to start is reported here; nothing waits for the script.
  if (!platform::Child::spawn({bash, script_path}, options, &error)) return bash + ": " + error;
  KLOG_INFO(kTarget, "[root-update] Update script launched.");
  return std::nullopt;
}

}  // namespace platform::macos
