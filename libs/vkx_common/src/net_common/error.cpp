#include "net_common/error.hpp"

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
  if (ec == std::errc::timed_out) kind = IoKind::TimedOut;
  if (ec == std::errc::invalid_argument) kind = IoKind::InvalidInput;
  return {kind, ec.message()};
}

}  // namespace net
