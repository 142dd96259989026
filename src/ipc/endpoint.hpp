// The socket endpoint of an IPC channel: its folder with fixed owner and mode,
// the liveness probe of a server left on the socket, clean-up of leftovers,
// bind and listen, the socket's mode and the pid file beside it.
#pragma once

#include "ipc/outcome.hpp"
#include "ipc/unix_stream.hpp"

#include <string>

namespace ipc {

inline constexpr std::string_view kLogTarget = "zidizezaro::ipc";
inline constexpr int kListenBacklog = 1024;
inline constexpr std::uint64_t kProbeLimitMs = 1000;

// Prepares the channel `postfix` (socket config::ipc_path(postfix)) and returns its
// listener on the calling thread's runtime, or the error that ends the server.
boost::asio::awaitable<Outcome<Listener>> new_listener(std::string postfix);

// Whether a server of our own user answers on the channel's socket: the socket
// file is ours, its peer's uid is ours, and on "_service" it answers a
// configuration fetch with the daemon's records.
boost::asio::awaitable<bool> is_server_alive(std::string postfix);

// The same for the socket at `socket_path`.
boost::asio::awaitable<Outcome<Listener>> new_listener_at(std::string postfix, std::string socket_path);
boost::asio::awaitable<bool> is_server_alive_at(std::string postfix, std::string socket_path);

}  // namespace ipc
