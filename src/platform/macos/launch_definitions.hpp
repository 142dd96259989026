// The launch manager's definitions of the daemon and of the per-user server agent:
// templates adapted to the running application and written atomically into the
// system's launch folders (under the root prefix).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::macos {

// The template with three replacements, in this order: "com.pellund.korvane" by the
// bundle identifier (when there is one), "korvane" by the lower-case product name,
// "Korvane" by the product name. The installation path "/Applications/Korvane.app"
// (and the executable in it) is not adapted.
std::string correct_plist_template(std::string_view text, std::string_view product_name,
                                   const std::optional<std::string>& bundle_identifier);
// The same with the product name in force and the host's bundle identifier.
std::string correct_plist_template(std::string_view text);

std::filesystem::path daemon_plist_path(std::string_view product_name);
std::filesystem::path agent_plist_path(std::string_view product_name);

// Writes both definitions for `product_name`; the error text, or none on success.
std::optional<std::string> write_plists(std::string_view product_name);
// The same for the product name in force.
std::optional<std::string> write_plists();

}  // namespace platform::macos
