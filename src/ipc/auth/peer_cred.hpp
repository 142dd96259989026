// Credentials of the process at the other end of a connected Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace ipc::auth {

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED: the peer's ids as they were when it connected or listened.
std::optional<PeerCred> peer_cred(int socket_fd);

}  // namespace ipc::auth
