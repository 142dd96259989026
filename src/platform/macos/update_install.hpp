// The pieces of an update's installation from a disk image that stand on their own:
// unpacking the application from the image, examining the staged bundle, copying the
// installed launch definitions aside, and finding the signed-in graphical users.
// Fixed paths resolve under the root prefix, and so do the system tools: a root daemon
// starts them by their absolute paths, never through the PATH it inherited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include "platform/process.hpp"
#include <optional>
#include <string>
#include <vector>

namespace platform::macos {

// The system tools at their fixed paths.
inline constexpr const char* kMktemp = "/usr/bin/mktemp";
inline constexpr const char* kHdiutil = "/usr/bin/hdiutil";
inline constexpr const char* kDitto = "/usr/bin/ditto";
inline constexpr const char* kPlistBuddy = "/usr/libexec/PlistBuddy";
inline constexpr const char* kChmod = "/bin/chmod";
inline constexpr const char* kBash = "/bin/bash";
inline constexpr const char* kWho = "/usr/bin/who";
inline constexpr const char* kId = "/usr/bin/id";
inline constexpr const char* kLaunchctl = "/bin/launchctl";
inline constexpr const char* kLs = "/bin/ls";

// Runs the tool at `absolute` (under the root prefix) with `args`. When it cannot be
// started, the error text begins with the tool's path.
platform::RunResult run_tool(const char* absolute, std::vector<std::string> args);

// Each operation returns the error text, or none on success.

// Copies `product_name` + ".app" out of the image into `destination`: a private mount
// folder from mktemp, hdiutil attach, ditto, and always a detach once attached.
std::optional<std::string> extract_app_from_dmg(const std::filesystem::path& image,
                                                const std::filesystem::path& destination,
                                                const std::string& product_name);
// hdiutil detach (outcome ignored), then the mount folder is removed if empty.
void detach_dmg(const std::filesystem::path& mount);

// The first violation in the staged bundle: a symbolic link outside any ".framework"
// folder or pointing out of its framework, or a file that is neither a regular file,
// a folder nor such a link. Entries are visited depth first in listing order.
std::optional<std::string> check_update_bundle(const std::filesystem::path& path,
                                               const std::optional<std::filesystem::path>& framework_root);

// Copies an installed definition that must be a regular file (not a link), with its
// permission bits, creating or replacing the destination.
std::optional<std::string> copy_regular_file(const std::filesystem::path& source,
                                             const std::filesystem::path& destination);

// The third field of the first line of `ls <option> /dev/console` that has three,
// else "" (also when ls cannot be started). With "-n" it is the owner's uid.
std::string console_owner(const std::string& listing_option);

// The uids of the signed-in graphical users, ascending and distinct: every `who` user
// whose gui/<uid> domain the launch manager knows, and the console owner (0, the login
// window, without asking). Never empty: nobody signed in gives {0}.
std::vector<std::uint32_t> list_gui_sessions();

// What the installation asks of the rest of the daemon.
struct InstallationServices {
  // True when no signed-in user's session has an active connection; false when one is
  // busy or the question cannot be asked.
  std::function<bool()> no_active_user_sessions;
  std::function<std::vector<std::uint32_t>()> gui_sessions = list_gui_sessions;
};

// Stages the application of the disk image `image`, whose version must read exactly
// `version`, saves the installed definitions, and starts the update script detached as
// root (bash, own process group, null streams). Success means the script was started;
// it never touches the installed application itself.
std::optional<std::string> update_from_dmg_as_root(const std::filesystem::path& image, const std::string& version,
                                                   const InstallationServices& services);

// A decimal uid as the tools print it: an optional "+", then digits within 32 bits.
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace platform::macos
