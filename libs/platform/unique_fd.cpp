/*
 * Moves, replaces and closes the owned descriptor, a negative value meaning that none is held.
 */
#include "platform/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // release() empties the object first, so the destructor cannot close the same number again, even
  // after a failed close.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
