/*
 * Opens Unix-domain stream sockets for the connecting and the listening side and hands them to
 * Asio. Both paths check the address first, then create a raw descriptor held by a UniqueFd, and
 * let go of it only once an Asio object has taken it over. Errors come back as Failure texts.
 */
#include "ipc/unix_stream.hpp"

#include "ipc/fs/ipc_fs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

namespace ipc {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t limit_ms) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  // A limit at or beyond what the clock can still count, such as UINT64_MAX, gives no deadline.
  // The same check keeps the cast and the sum below from overflowing.
  if (room.count() < 0 || limit_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

namespace {

// The socket address of `path`, or why it cannot be one.
Outcome<stream_protocol::endpoint> socket_address(const std::string& path) {
  // The kernel would end the name at the first NUL. A leading NUL, which marks an abstract name on
  // Linux, is refused too.
  if (path.find('\0') != std::string::npos) return Failure{"path must not contain a NUL byte"};
  // One byte stays free for the terminating NUL: with a 108-byte sun_path, 107 bytes is the
  // longest path accepted.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Failure{"path must be shorter than SUN_LEN"};
  return stream_protocol::endpoint(path);
}

Outcome<sockets::UniqueFd> new_socket() {
  // Setting the flags at creation leaves no moment in which another thread could fork and exec
  // with the descriptor inherited.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failure{sockets::os_error(errno)};
  return sockets::UniqueFd(fd);
}

}  // namespace

asio::awaitable<Outcome<UnixStream>> connect_unix_stream(std::string path, std::uint64_t limit_ms) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before any other work, so creating the socket counts towards the limit.
  const auto deadline = deadline_after(limit_ms);
  auto executor = co_await asio::this_coro::executor;
  auto address = socket_address(path);
  if (!address) co_return address.failure();
  auto fd = new_socket();
  if (!fd) co_return fd.failure();
  UnixStream stream(executor);
  boost::system::error_code ec;
  stream.assign(stream_protocol(), fd->get(), ec);
  if (ec) co_return Failure{ec.message()};
  // From here the stream alone closes the descriptor; on the error return above, fd still owned
  // it.
  fd->release();

  if (!deadline) {
    auto [cec] = co_await stream.async_connect(*address, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Failure{sockets::os_error(cec.value())};
    co_return std::move(stream);
  }
  asio::steady_timer timer(executor, *deadline);
  // The first operation to finish wins and the other is cancelled. as_tuple matters here: a
  // refused connection thrown as an exception would not count as a finish, and the caller would
  // wait out the timer.
  auto which = co_await (stream.async_connect(*address, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) co_return Failure{std::string(kTimeoutText)};
  auto [cec] = std::get<0>(which);
  if (cec) co_return Failure{sockets::os_error(cec.value())};
  co_return std::move(stream);
}

Outcome<Listener> bind_unix_listener(const asio::any_io_executor& executor, const std::string& path,
                                     int backlog) {
  auto address = socket_address(path);
  if (!address) return address.failure();
  auto fd = new_socket();
  if (!fd) return fd.failure();
  // Binding creates the socket file, so it fails when something already exists at the path.
  if (::bind(fd->get(), static_cast<const sockaddr*>(address->data()),
             static_cast<socklen_t>(address->size())) != 0)
    return Failure{sockets::os_error(errno)};
  if (::listen(fd->get(), backlog) != 0) return Failure{sockets::os_error(errno)};
  Listener listener(executor);
  boost::system::error_code ec;
  listener.assign(stream_protocol(), fd->get(), ec);
  if (ec) return Failure{ec.message()};
  fd->release();
  return listener;
}

}  // namespace ipc
