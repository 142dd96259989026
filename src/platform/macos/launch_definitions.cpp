/*
 * Turns embedded templates into the two launch definitions for the daemon and the agent and writes
 * them to disk. write_plists() works out the paths, has each template looked up, checked as UTF-8
 * and adapted, and only then starts writing. The overloads without a product name read it from the
 * configuration on each call. An optional string returned by write_plists() is an error text, so
 * an empty optional means success.
 */
#include "platform/macos/launch_definitions.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/host.hpp"
#include "platform/macos/resources.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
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
  // An empty pattern matches everywhere without moving pos forward, so the loop would never end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // The search goes on behind the match in the source text, so inserted text is not scanned
    // again: replacing "a" by "aa" in "ba" gives "baa" and stops.
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Only ASCII letters change, 'K' (75) becoming 'k' (107). Bytes of multi-byte UTF-8 characters
// pass through, so valid text stays valid.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

// Sets error only when it returns none; callers read it just in that case.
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
  // The placeholders contain no letters, so the product word replacements cannot match inside
  // them.
  static constexpr std::string_view kHeld[] = {"\x01\x02", "\x01\x03"};
  std::string out(text);
  // The longer path must go first. Were the bundle path replaced before it, the executable path
  // would no longer match and its last component would be renamed.
  for (int i = 0; i < 2; ++i) replace_all(out, kInstalled[i], kHeld[i]);
  // Must come before the lower-case step, which would otherwise change the word inside the
  // identifier and leave nothing to match here. Without a bundle identifier that is what happens:
  // for the product "Demo" the identifier ends in "demo".
  if (bundle_identifier) replace_all(out, "com.pellund.korvane", text::utf8::lossy(*bundle_identifier));
  replace_all(out, "korvane", lower(product_name));
  replace_all(out, "Korvane", product_name);
  for (int i = 0; i < 2; ++i) replace_all(out, kHeld[i], kInstalled[i]);
  return out;
}

// The product name keeps its case here, unlike in the lower-case replacement: "Demo" gives a file
// name ending in "Demo_service.plist".
std::filesystem::path daemon_plist_path(std::string_view product_name) {
  return platform::rooted("/Library/LaunchDaemons/com.pellund." + std::string(product_name) + "_service.plist");
}

std::filesystem::path agent_plist_path(std::string_view product_name) {
  return platform::rooted("/Library/LaunchAgents/com.pellund." + std::string(product_name) + "_server.plist");
}

std::optional<std::string> write_plists(std::string_view product_name) {
  auto daemon_path = daemon_plist_path(product_name);
  auto agent_path = agent_plist_path(product_name);
  auto bundle_id = host().main_bundle_identifier();
  std::string error;
  auto daemon = adapted_resource("daemon.plist", product_name, bundle_id, error);
  if (!daemon) return error;
  // Both texts are ready before the first write, so a missing or invalid template leaves both
  // existing files as they were.
  auto agent = adapted_resource("agent.plist", product_name, bundle_id, error);
  if (!agent) return error;
  // Mode 0644 lets everyone read the definition but only its owner change it.
  if (auto failed = write_file_atomically(daemon_path, *daemon, 0644)) return os_error_text(failed->error);
  if (auto failed = write_file_atomically(agent_path, *agent, 0644)) return os_error_text(failed->error);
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
