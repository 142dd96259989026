// The text of an errno value, in the form the system's errors are shown everywhere.
#pragma once

#include <string>

namespace platform {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace platform
