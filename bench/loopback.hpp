// What the stream benchmarks share: a task run to its end on a context of its own, the
// frame key, and the two ends of a loopback TCP connection, as raw sockets or as framed
// streams.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "stream/transport_stream.hpp"

namespace korvane::bench {

namespace asio = net::asio;

template <class T>
net::Task<void> into(std::optional<T>& out, net::Task<T> task) {
  T v = co_await std::move(task);
  out.emplace(std::move(v));
}

// Runs `task` on `io` until it ends (the context is run for it alone).
template <class T>
T run(asio::io_context& io, net::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

inline tcp::SecretKey bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  return tcp::SecretKey(std::span<const std::uint8_t, 32>(k));
}

// A connected pair of blocking sockets over `acc`: the accepted end first (the reader),
// then the connecting end (the writer). The caller closes both.
inline std::pair<int, int> loopback_pair(asio::io_context& io, asio::ip::tcp::acceptor& acc) {
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  return {server.release(), client.release()};
}

// All `n` bytes, or false when the socket fails or ends first.
inline bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  for (std::size_t off = 0; off < n;) {
    ssize_t w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

inline bool recv_all(int fd, std::uint8_t* data, std::size_t n) {
  for (std::size_t off = 0; off < n;) {
    ssize_t r = ::recv(fd, data + off, n - off, 0);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// The writing end: a framed stream to `port` on 127.0.0.1, run on the writer's context.
inline net::Result<stream::FramedTcpStream, net::Error> connect_framed(asio::io_context& io, std::uint16_t port) {
  return run(io, stream::FramedTcpStream::connect("127.0.0.1:" + std::to_string(port), std::nullopt, 2000));
}

// The reading end: the next connection `acc` accepts, as a framed stream.
inline stream::TransportStream accept_framed(asio::ip::tcp::acceptor& acc) {
  asio::ip::tcp::socket sock = acc.accept();
  auto local = sock.local_endpoint();
  return stream::TransportStream(stream::FramedTcpStream(
      std::make_unique<net::SocketByteStream<asio::ip::tcp::socket>>(std::move(sock)), local));
}

}  // namespace korvane::bench
