// Fixed absolute paths of the system (/tmp/<product>-service, /Library/..., /Applications/...)
// resolve under a root prefix. It is empty in production; tests and the sandboxed run set it
// so that nothing touches the machine's real folders.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The prefix in force: the last set_root_prefix(), else the environment variable
// KORVANE_ROOT_PREFIX read on first use, else "".
std::string root_prefix();
void set_root_prefix(std::string prefix);

// `absolute` (which begins with "/") under the root prefix.
std::string rooted(std::string_view absolute);

}  // namespace platform
