// Path rules of a pane: Windows (drive letters, UNC shares, either separator, "\" written)
// or POSIX. The rules follow the usual conventions of both systems.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::file_model {

struct PathUtil {
  // b appended to a with the rules' separator; an absolute b replaces a.
  static std::string join(std::string_view a, std::string_view b, bool isWindows);
  // The parent path; a root is its own parent.
  static std::string dirname(std::string_view path, bool isWindows);
  // The root (when there is one) and the names of the path.
  static std::vector<std::string> split(std::string_view path, bool isWindows);
  // Not empty and none of the rules' forbidden characters.
  static bool validName(std::string_view name, bool isWindows);
  // A name a peer may give as one entry of a listing: validName, not "." or "..", and, on
  // either side, no "/", "\" or NUL.
  static bool validPeerName(std::string_view name, bool isWindows);
  // The path relative to base (these rules), its components joined onto otherBase (the
  // other side's rules). Nullopt when path does not lie under base or a component is ".."
  // or not a valid peer name on the other side, so that a reported path never leads
  // outside otherBase.
  static std::optional<std::string> getOtherSidePath(std::string_view base, std::string_view path, bool isWindows,
                                                     std::string_view otherBase, bool otherIsWindows);
  // folder joined with a peer's name, only when the name is a valid peer name.
  static std::optional<std::string> joinUnder(std::string_view folder, std::string_view name, bool isWindows);
  // The pane's form of a path to open: on Windows "/C:" becomes "C:\"; "/" stays.
  static std::string windowsOpenForm(std::string path, bool isWindows);
  // The path relative to base: components after base's, nullopt when not under it.
  static std::optional<std::vector<std::string>> relativeParts(std::string_view base, std::string_view path,
                                                               bool isWindows);
};

}  // namespace korvane::file_model
