// Names that arrive in a peer's listing, before this device puts them into its own paths.
// A peer may send anything as a name; only a single path component is taken, so a name
// never leads out of the folder it is joined to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::file_model {

// One component in either path style: not empty, not "." or "..", no "/" or "\", no NUL.
bool isSinglePathComponent(std::string_view name);

// `folder` (a path of this device) joined with the peer's `name`; nullopt when the name
// is not a single component.
std::optional<std::string> joinPeerName(std::string_view folder, std::string_view name);

}  // namespace korvane::file_model
