// Short exchanges of the daemon with users' main channels (the empty postfix):
// the options and the proxy setting of the effective user, each falling back to
// the local values, and whether every GUI user's channel reports no active
// connection. None of them fails or logs: every failure is the fallback.
#pragma once

#include "ipc/data.hpp"

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace ipc {

inline constexpr std::uint64_t kRequestLimitMs = 1000;

// The effective user's options; the peer's map is stored too. Only a peer of our
// own user id in a folder of ours is asked; otherwise the local options.
boost::asio::awaitable<StringMap> get_options_async();

// The proxy setting and "allow-websocket" under the same rules.
boost::asio::awaitable<std::pair<std::optional<Socks5Server>, std::string>> get_socks_ws_async();

// True when each GUI user's main channel, served by that user from the installed
// application's main executable, answers that it has no active connection.
// Stops at the first user that does not.
boost::asio::awaitable<bool> all_user_sessions_idle();

// Makes common::rendezvous_server_key(false) ask the daemon through
// get_options_async, for the processes other than the daemon.
void use_daemon_rendezvous_key();

// "/Applications/<product>.app/Contents/MacOS/<product>" under the root prefix.
std::string installed_main_executable();

}  // namespace ipc
