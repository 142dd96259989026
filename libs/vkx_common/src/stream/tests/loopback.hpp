// Test helpers: run a coroutine to completion, and a raw loopback peer that the
// test thread drives with plain socket calls.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "stream/transport_stream.hpp"

namespace testing_net {

namespace asio = net::asio;
using net::Bytes;

// Drives the context on the calling thread until it has no work left, then hands back the task's
// result. The local variables captured by reference stay alive because run() does not return
// before that.
template <class T>
T run(asio::io_context& io, net::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); },
                 [](std::exception_ptr e) {
                   // Rethrowing here carries the task's exception out of io.run() to the test, so
                   // the empty result is not read.
                   if (e) std::rethrow_exception(e);
                 });
  // A context that ran out of work stays stopped, and without this a second run() on it would
  // return at once.
  io.restart();
  io.run();
  return std::move(*out);
}

// Spaces and line breaks are skipped, so "0a 1B" gives the bytes 10 and 27. An odd last digit is
// dropped.
inline Bytes unhex(std::string_view s) {
  Bytes out;
  std::string d;
  for (char c : s)
    if (c != ' ' && c != '\n') d += c;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// A listening socket on 127.0.0.1; accept() hands out the peer end as a plain fd.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  std::uint16_t port_;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// exception instead of a signal that would end the test process.
inline void write_all(int fd, const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    off += static_cast<std::size_t>(n);
  }
}
// Blocks until n bytes have arrived; a peer that closes early makes recv return 0, which throws.
inline Bytes read_exactly(int fd, std::size_t n) {
  Bytes b(n);
  std::size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, b.data() + off, n - off, 0);
    if (r <= 0) throw std::runtime_error("recv");
    off += static_cast<std::size_t>(r);
  }
  return b;
}

// A connected client stream and the raw peer fd.
struct Pair {
  stream::TransportStream client;
  int peer;
  ~Pair() { ::close(peer); }
};

inline std::unique_ptr<Pair> connect_pair(asio::io_context& io, Listener& l) {
  auto s = run(io, stream::FramedTcpStream::connect(l.address(), std::nullopt, 2000));
  if (!s.ok()) throw std::runtime_error(s.error().text());
  // Connecting first works on one thread because the kernel completes the connection into the
  // listen backlog before accept is called.
  int fd = l.accept();
  return std::unique_ptr<Pair>(new Pair{stream::TransportStream(std::move(s.value())), fd});
}

}  // namespace testing_net
