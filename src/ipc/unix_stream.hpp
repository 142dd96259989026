// Unix-domain stream sockets on the calling thread's Asio runtime: connecting
// within a time limit and binding a listener. Sockets are close-on-exec.
#pragma once

#include "ipc/outcome.hpp"

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ipc {

using UnixStream = boost::asio::local::stream_protocol::socket;
using Listener = boost::asio::local::stream_protocol::acceptor;

// The text of a time limit that ran out.
inline constexpr std::string_view kTimeoutText = "deadline has elapsed";

// now + `limit_ms` on the monotonic clock; none when that cannot be represented
// (such a limit means no limit).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t limit_ms);

// Connects to the socket at `path`. A refused or failed connection fails at once
// with the system error; one not made within `limit_ms` fails with kTimeoutText.
boost::asio::awaitable<Outcome<UnixStream>> connect_unix_stream(std::string path, std::uint64_t limit_ms);

// Creates, binds and listens (backlog `backlog`) on `path`, registered with `executor`'s runtime.
Outcome<Listener> bind_unix_listener(const boost::asio::any_io_executor& executor, const std::string& path,
                                     int backlog);

}  // namespace ipc
