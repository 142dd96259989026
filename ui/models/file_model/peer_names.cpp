/*
 * Checks that a peer's name is one path component before joining it to a folder, adding "/" unless
 * the folder already ends in one.
 */
#include "models/file_model/peer_names.hpp"

namespace korvane::file_model {

bool isSinglePathComponent(std::string_view name) {
  // The length 3 keeps the NUL in the searched set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> joinPeerName(std::string_view folder, std::string_view name) {
  if (!isSinglePathComponent(name)) return std::nullopt;
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace korvane::file_model
