// The server of one IPC channel: a single-threaded runtime on the calling
// thread, the listener of the channel, peer checks on protected channels and one
// task per connection that hands each message to the handler in turn.
#pragma once

#include "ipc/connection.hpp"
#include "ipc/outcome.hpp"
#include "ipc/server/handler.hpp"

#include <string>

namespace ipc {

// Serves `postfix` on the calling thread for ever; returns only the error of a
// listener that cannot be prepared.
Failure start(std::string postfix);

// The body start() runs: prepares the listener, then accepts without end.
boost::asio::awaitable<Failure> accept_loop(std::string postfix);

// The task of one accepted connection.
boost::asio::awaitable<void> handle_connection(Connection connection, std::string postfix);

// handle() answering on `connection`.
boost::asio::awaitable<void> handle(Data message, Connection& connection);

}  // namespace ipc
