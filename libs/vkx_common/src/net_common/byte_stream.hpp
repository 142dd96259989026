// The byte-stream interface under a framed connection. Waiting consumes nothing
// and reading/writing never blocks, so an operation abandoned at its deadline
// loses no byte: whatever was read or is still to be written lives in the
// caller's buffers, not in the abandoned wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "net_common/asio.hpp"

namespace net {

// Asio's error codes as std::error_code, with "would block" made uniform.
inline std::error_code to_std(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return std::make_error_code(std::errc::operation_would_block);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return {ec.value(), std::system_category()};
  return {ec.value(), std::system_category()};
}
inline bool would_block(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Completes when a read (resp. write) would make progress or fail.
  virtual Task<std::error_code> wait_readable() = 0;
  virtual Task<std::error_code> wait_writable() = 0;
  // Non-blocking. 0 bytes read with no error means end of stream; a read or write
  // that would block sets `would_block`.
  virtual std::size_t read_some(std::span<std::uint8_t> into, std::error_code& ec) = 0;
  virtual std::size_t write_some(std::span<const std::uint8_t> from, std::error_code& ec) = 0;
  virtual void close() = 0;
};

// Any Asio stream socket (TCP, Unix domain) as a ByteStream.
template <class Socket>
class SocketByteStream final : public ByteStream {
 public:
  explicit SocketByteStream(Socket socket) : socket_(std::move(socket)) {
    socket_.non_blocking(true);
  }
  Socket& socket() { return socket_; }

  Task<std::error_code> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    co_return to_std(ec);
  }
  Task<std::error_code> wait_writable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
    co_return to_std(ec);
  }
  std::size_t read_some(std::span<std::uint8_t> into, std::error_code& ec) override {
    boost::system::error_code bec;
    std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), bec);
    if (bec == asio::error::eof) bec.clear();
    ec = to_std(bec);
    return n;
  }
  std::size_t write_some(std::span<const std::uint8_t> from, std::error_code& ec) override {
    boost::system::error_code bec;
    std::size_t n = socket_.write_some(asio::buffer(from.data(), from.size()), bec);
    ec = to_std(bec);
    return n;
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

}  // namespace net
