// The update script: one fixed bash text (resource "update.sh") with eleven parameters,
// which the installation writes into its staging folder and starts as root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::macos {

// The script's parameters, in their fixed order 0 to 10.
struct UpdateScriptParameters {
  std::string agent_plist;                  // 0
  std::vector<std::uint32_t> gui_sessions;  // 1: never empty; 0 stands for the login window
  std::string agent_label;                  // 2
  std::string product_name;                 // 3
  std::string daemon_label;                 // 4
  std::string daemon_plist;                 // 5
  std::string staging;                      // 6
  std::string installed_app;                // 7
  std::string saved_daemon_plist;           // 8
  std::string saved_agent_plist;            // 9
  std::string staged_app;                   // 10
};

// Non-empty, and every byte an ASCII letter or digit, ".", "-" or "_". The name goes
// into paths and process matches, so nothing else is let through.
bool is_safe_product_name(std::string_view name);

// `text` as one single-quoted shell word that the shell reads back as exactly `text`.
std::string shell_single_quoted(std::string_view text);

// The GUI session list as the script reads it: decimal ids joined by single spaces.
std::string session_list_text(const std::vector<std::uint32_t>& ids);

struct UpdateScript {
  std::optional<std::string> text;
  std::string error;  // set when there is no text
};

// The script text. The product name is checked first and refused with
// "[root-update] unsafe application name" before any text is produced; a parameter
// holding a NUL byte (which no shell word can carry) or an empty session list is refused
// as well.
UpdateScript update_script_text(const UpdateScriptParameters& parameters);

}  // namespace platform::macos
