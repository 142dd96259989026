/*
 * Turns system error codes into the network layer's error kinds and display texts.
 */
#include "net_common/error.hpp"

#include "platform/os_error.hpp"

#include <cerrno>

namespace net {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::InvalidInput: return "invalid input";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Other: break;
  }
  return "other";
}

IoError IoError::from_system(const std::error_code& ec) {
  IoKind kind = IoKind::Other;
  // Comparing with std::errc goes through the category's mapping, so platform-specific codes match
  // as well; a code that matches neither test stays Other.
  if (ec == std::errc::timed_out) kind = IoKind::TimedOut;
  if (ec == std::errc::invalid_argument) kind = IoKind::InvalidInput;
  return {kind, system_text(ec)};
}

std::string system_text(const std::error_code& ec) {
  // Only these two categories hold operating system numbers; another category's value would be
  // looked up as an unrelated error.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return platform::os_error_text(ec.value());
  return ec.message();
}

}  // namespace net
