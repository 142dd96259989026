// Outgoing TCP sockets: bound to a chosen local address, with the reuse options on.
#pragma once

#include "net_common/asio.hpp"
#include "net_common/error.hpp"

namespace tcp {

using Endpoint = net::asio::ip::tcp::endpoint;

// A non-blocking, unconnected socket of the local address's family, with
// SO_REUSEPORT and SO_REUSEADDR on (failures of either ignored), bound to `local`.
net::Result<net::asio::ip::tcp::socket, net::IoError> new_socket(const net::asio::any_io_executor& ex,
                                                                  const Endpoint& local);

}  // namespace tcp
