#include "platform/macos/update_install.hpp"

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "text/utf8.hpp"

#include <dirent.h>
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

std::optional<std::string> errno_text(int err) { return platform::os_error_text(err); }

std::string trimmed(std::string_view text) { return std::string(text::utf8::trim_space(text)); }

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

bool inside(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

bool names_framework(const std::string& name) {
  return name != "." && name != ".." && text::utf8::valid(name) && name.ends_with(".framework");
}

bool launch_manager_knows_gui(std::uint32_t uid) {
  auto r = platform::run({"launchctl", "print", "gui/" + std::to_string(uid)});
  return r.ran() && r.status.success();
}

}  // namespace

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

void detach_dmg(const fs::path& mount) {
  (void)platform::run({"hdiutil", "detach", mount.string(), "-force"});
  ::rmdir(mount.c_str());
}

std::optional<std::string> extract_app_from_dmg(const fs::path& image, const fs::path& destination,
                                                const std::string& product_name) {
  auto made = platform::run({"mktemp", "-d", platform::rooted("/tmp/.korvanemount-XXXXXX")});
  if (!made.ran()) return made.error;
  if (!text::utf8::valid(made.out)) return "Invalid DMG mount directory: invalid utf-8 sequence";
  std::string mount = trimmed(made.out);
  if (!made.status.success() || mount.empty()) return "Failed to create a private DMG mount directory";

  auto attach = platform::run({"hdiutil", "attach", "-nobrowse", "-mountpoint", mount, image.string()});
  if (!attach.ran()) return attach.error;
  if (!attach.status.success()) {
    ::rmdir(mount.c_str());
    return "Failed to attach DMG image at " + image.string() + ": " + attach.status.text();
  }
  std::string app = product_name + ".app";
  fs::path source = fs::path(mount) / app;
  fs::path target = destination / app;
  std::optional<std::string> result;
  auto copy = platform::run({"ditto", source.string(), target.string()});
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

std::optional<std::string> check_update_bundle(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_text(errno);
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return errno_text(errno);
    std::vector<std::string> names;
    for (;;) {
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
    if (target.empty() || !target.string().starts_with("/")) {
      fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path("/");
      target = parent / target;
    }
    int err = 0;
    auto real_target = canonical(target, err);
    if (!real_target) return errno_text(err);
    auto real_root = canonical(*framework_root, err);
    if (!real_root) return errno_text(err);
    if (!inside(*real_target, *real_root)) return "[root-update] symlink outside framework: " + path.string();
    return std::nullopt;
  }
  return "[root-update] unsupported file in update bundle: " + path.string();
}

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
  fs::permissions(destination, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return errno_text(ec.value());
  return std::nullopt;
}

std::string console_owner(const std::string& listing_option) {
  auto r = platform::run({"ls", listing_option, platform::rooted("/dev/console")});
  if (!r.ran()) return "";
  std::istringstream lines(text::utf8::lossy(r.out));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string a, b, c;
    if (words >> a >> b >> c) return c;
  }
  return "";
}

std::vector<std::uint32_t> list_gui_sessions() {
  std::set<std::uint32_t> ids;
  auto who = platform::run({"who"});
  if (who.ran()) {
    std::istringstream lines(text::utf8::lossy(who.out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string user;
      if (!(words >> user)) continue;
      auto id = platform::run({"id", "-u", user});
      if (!id.ran()) continue;
      auto uid = parse_uid(trimmed(text::utf8::lossy(id.out)));
      if (uid && launch_manager_knows_gui(*uid)) ids.insert(*uid);
    }
  }
  if (auto owner = parse_uid(console_owner("-n"))) {
    if (*owner == 0 || launch_manager_knows_gui(*owner)) ids.insert(*owner);
  }
  if (ids.empty()) ids.insert(0);
  return {ids.begin(), ids.end()};
}

}  // namespace platform::macos
