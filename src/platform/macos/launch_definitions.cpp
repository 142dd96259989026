#include "platform/macos/launch_definitions.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "paths/root.hpp"
#include "platform/host.hpp"
#include "platform/macos/resources.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::macos {
namespace {

constexpr std::string_view kTarget = "zidizezaro::platform::macos";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

std::optional<std::string> adapted_resource(std::string_view name, std::string_view product_name,
                                            const std::optional<std::string>& bundle_id, std::string& error) {
  auto text = embedded_resource(name);
  if (!text) {
    error = std::string(name) + " not found in embedded resources";
    return std::nullopt;
  }
  if (!text::utf8::valid(*text)) {
    error = "Failed to read " + std::string(name);
    return std::nullopt;
  }
  return correct_plist_template(*text, product_name, bundle_id);
}

}  // namespace

std::string correct_plist_template(std::string_view text, std::string_view product_name,
                                   const std::optional<std::string>& bundle_identifier) {
  // The installation path is fixed and stays as it is. Its product word is spelt like
  // the template's, so it is set aside while the product word is replaced.
  static constexpr std::string_view kInstalled[] = {"/Applications/Korvane.app/Contents/MacOS/Korvane",
                                                    "/Applications/Korvane.app"};
  static constexpr std::string_view kHeld[] = {"\x01\x02", "\x01\x03"};
  std::string out(text);
  for (int i = 0; i < 2; ++i) replace_all(out, kInstalled[i], kHeld[i]);
  if (bundle_identifier) replace_all(out, "com.pellund.korvane", text::utf8::lossy(*bundle_identifier));
  replace_all(out, "korvane", lower(product_name));
  replace_all(out, "Korvane", product_name);
  for (int i = 0; i < 2; ++i) replace_all(out, kHeld[i], kInstalled[i]);
  return out;
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string tmp = path.string() + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::error_code(err, std::system_category());
  };
  if (fd < 0) return fail(errno);
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // A full synchronisation: on macOS fsync reaches only the drive cache.
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) != 0) return fail(errno);
#else
  if (::fsync(fd) != 0) return fail(errno);
#endif
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::filesystem::path daemon_plist_path(std::string_view product_name) {
  return paths::rooted("/Library/LaunchDaemons/com.pellund." + std::string(product_name) + "_service.plist");
}

std::filesystem::path agent_plist_path(std::string_view product_name) {
  return paths::rooted("/Library/LaunchAgents/com.pellund." + std::string(product_name) + "_server.plist");
}

std::optional<std::string> write_plists(std::string_view product_name) {
  auto daemon_path = daemon_plist_path(product_name);
  auto agent_path = agent_plist_path(product_name);
  auto bundle_id = host().main_bundle_identifier();
  std::string error;
  auto daemon = adapted_resource("daemon.plist", product_name, bundle_id, error);
  if (!daemon) return error;
  auto agent = adapted_resource("agent.plist", product_name, bundle_id, error);
  if (!agent) return error;
  if (auto ec = write_file_atomically(daemon_path, *daemon)) return os_error_text(ec.value());
  if (auto ec = write_file_atomically(agent_path, *agent)) return os_error_text(ec.value());
  KLOG_INFO(kTarget, "[write-plists] Wrote daemon and agent plists");
  return std::nullopt;
}

}  // namespace platform::macos

namespace platform::macos {

std::string correct_plist_template(std::string_view text) {
  return correct_plist_template(text, config::PRODUCT_NAME.get(), host().main_bundle_identifier());
}

std::optional<std::string> write_plists() { return write_plists(config::PRODUCT_NAME.get()); }

}  // namespace platform::macos
