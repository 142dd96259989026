/*
 * Builds the update script by filling the numbered placeholders of an embedded template with
 * shell-quoted values. Parameters are checked before the template is fetched, and a refusal
 * returns an error without text. The quotes come with each value, so the template must not put its
 * own around a placeholder.
 */
#include "platform/macos/update_script.hpp"

#include "platform/macos/resources.hpp"

#include <array>

namespace platform::macos {

bool is_safe_product_name(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned, so bytes of 0x80 and above fall outside the ranges and are refused.
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string session_list_text(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ' ';
    out += std::to_string(id);
  }
  return out;
}

UpdateScript update_script_text(const UpdateScriptParameters& p) {
  if (!is_safe_product_name(p.product_name)) return {std::nullopt, "[root-update] unsafe application name"};
  if (p.gui_sessions.empty()) return {std::nullopt, "[root-update] empty GUI session list"};
  // The position in this array is the placeholder's number, so the order must match the template.
  const std::array<std::string, 11> values = {
      p.agent_plist, session_list_text(p.gui_sessions), p.agent_label, p.product_name, p.daemon_label,
      p.daemon_plist, p.staging, p.installed_app, p.saved_daemon_plist, p.saved_agent_plist, p.staged_app};
  for (const auto& v : values)
    if (v.find('\0') != std::string::npos) return {std::nullopt, "[root-update] update script parameter holds a NUL byte"};

  auto templ = embedded_resource("update.sh");
  if (!templ) return {std::nullopt, "update.sh not found in embedded resources"};
  // One pass over the template, so a value that itself reads like a placeholder is
  // never replaced again.
  std::string out;
  out.reserve(templ->size() + 1024);
  std::size_t pos = 0;
  while (pos < templ->size()) {
    std::size_t at = templ->find("@P", pos);
    if (at == std::string_view::npos) break;
    std::size_t digits = at + 2;
    std::size_t end = digits;
    while (end < templ->size() && (*templ)[end] >= '0' && (*templ)[end] <= '9') ++end;
    // Not a placeholder: just the "@P" is copied and the search resumes behind it, so "@P@P3@"
    // still finds number 3. The two-digit limit also keeps std::stoul in range.
    if (end == digits || end >= templ->size() || (*templ)[end] != '@' || end - digits > 2) {
      out.append(*templ, pos, digits - pos);
      pos = digits;
      continue;
    }
    std::size_t index = std::stoul(std::string(templ->substr(digits, end - digits)));
    out.append(*templ, pos, at - pos);
    // "@P10@" becomes the quoted staged_app; numbers 11 to 99 have no value and stay as written.
    if (index < values.size()) out += shell_single_quoted(values[index]);
    else out.append(*templ, at, end + 1 - at);
    pos = end + 1;
  }
  out.append(*templ, pos, std::string_view::npos);
  return {std::move(out), {}};
}

}  // namespace platform::macos
