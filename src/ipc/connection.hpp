// One connected Unix-domain stream of an IPC channel carrying frames, each one
// Data message as JSON text. Used by both ends: the server wraps accepted
// streams, clients connect by postfix or by path within a time limit.
#pragma once

#include "bytes_codec/framed.hpp"
#include "ipc/data.hpp"
#include "ipc/outcome.hpp"
#include "ipc/unix_stream.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ipc {

// The error of next() once the peer has closed the stream at a frame boundary.
inline constexpr std::string_view kResetByPeer = "reset by the peer";

class Connection {
 public:
  explicit Connection(UnixStream stream);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Writes `data` as one frame; success only when all of it reached the socket.
  boost::asio::awaitable<Outcome<void>> send(const Data& data);
  // The next message; none when the frame does not decode (the connection stays usable).
  boost::asio::awaitable<Outcome<std::optional<Data>>> next();
  // As next(), or the time-out error after `limit_ms`; a partly received frame
  // stays buffered for the next call.
  boost::asio::awaitable<Outcome<std::optional<Data>>> next_timeout(std::uint64_t limit_ms);

  // The socket, for peer credentials.
  int native_handle() const { return fd_; }

 private:
  Outcome<std::optional<Data>> decoded(bytes_codec::Framed::Ready&& ready);

  bytes_codec::Framed framed_;
  int fd_;
};

// A connection to the channel `postfix` of the effective user (config::ipc_path).
boost::asio::awaitable<Outcome<Connection>> connect(std::uint64_t limit_ms, std::string postfix);
// A connection to the socket at `path`.
boost::asio::awaitable<Outcome<Connection>> connect_path(std::string path, std::uint64_t limit_ms);

}  // namespace ipc
