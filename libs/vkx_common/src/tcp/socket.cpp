/*
 * Makes a bound, non-blocking socket without throwing on socket errors: each step reports through
 * an error_code, and a failure to open, switch mode or bind comes back as an IoError.
 */
#include "tcp/socket.hpp"

#include <sys/socket.h>

#include "net_common/byte_stream.hpp"

namespace tcp {

net::Result<net::asio::ip::tcp::socket, net::IoError> new_socket(const net::asio::any_io_executor& ex,
                                                                  const Endpoint& local) {
  namespace asio = net::asio;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(local.protocol(), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return net::fail(net::IoError::from_system(net::to_std(ec)));
  boost::system::error_code ignored;
  // Both options must be set before bind, because they decide whether an address already in use is
  // accepted.
  sock.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ignored);
  sock.set_option(asio::socket_base::reuse_address(true), ignored);
  sock.bind(local, ec);
  if (ec) {
    sock.close(ignored);
    return net::fail(net::IoError::from_system(net::to_std(ec)));
  }
  return sock;
}

}  // namespace tcp
