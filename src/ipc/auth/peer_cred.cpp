/*
 * Asks the kernel who holds the other end; a failed or odd-sized reply gives nullopt, so a zeroed
 * uid never passes for root.
 */
#include "ipc/auth/peer_cred.hpp"

#include <sys/socket.h>

namespace ipc::auth {

std::optional<PeerCred> peer_cred(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

}  // namespace ipc::auth
