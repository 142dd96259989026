/*
 * Joins the strerror() text with the number, which stays exact whatever the wording.
 */
#include "platform/os_error.hpp"

#include <cstring>

namespace platform {

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace platform
