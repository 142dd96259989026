// The websocket client under the websocket carrier (RFC 6455, client side) over any
// ByteStream, plain or TLS. Its own reader enforces the limits of the carrier (a
// message of at most 64 MiB in frames of at most 16 MiB each); the reader's state
// lives in the connection, so a read abandoned at a deadline loses nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net_common/byte_buffer.hpp"
#include "net_common/byte_stream.hpp"
#include "net_common/error.hpp"

namespace websocket {

using net::Bytes;

inline constexpr std::size_t kMaxMessageSize = 64u << 20;
inline constexpr std::size_t kMaxFrameSize = 16u << 20;
inline constexpr std::size_t kReadBufferSize = 128u << 10;
inline constexpr std::size_t kWriteBufferSize = 128u << 10;
// While this much waits to be written, no more is read: answers to what the peer
// sends cannot pile up behind a peer that does not read.
inline constexpr std::size_t kWriteBufferLimit = 1u << 20;

// A failure of the client: the text is its message ("IO error: ...", "HTTP error:
// 301 Moved Permanently", "Reserved bits are non-zero"); the debug form names the
// kind as well.
struct ClientError {
  enum class Kind { Url, Io, Tls, Http, Protocol, Capacity, Closed, Utf8 } kind = Kind::Io;
  std::string text;
  std::optional<std::uint16_t> http_status;  // the server's answer to the upgrade

  std::string debug() const;
  static ClientError io(const std::error_code& ec);
  static ClientError protocol(std::string_view what);
  static ClientError closed();
};

// The parts of a ws:// or wss:// URL that the opening handshake needs.
struct Target {
  bool secure = false;
  std::string host;       // as written in the URL (IPv6 in brackets)
  std::uint16_t port = 0;
  std::string authority;  // the Host header: host, and ":port" when the URL gives one
  std::string resource;   // path and query
};
// Fails (kind Url) when the URL does not form a request: not a URL, no host.
// A scheme other than ws and wss gives `scheme_ok` false.
net::Result<Target, ClientError> parse_target(std::string_view url, bool* scheme_ok);

struct Message {
  enum class Kind { Binary, Text, Close } kind;
  Bytes payload;
};

class Connection {
 public:
  // Runs the opening handshake over `io`: GET with a fresh key, then the server's
  // 101 answer with the matching accept value.
  static net::Task<net::Result<Connection, ClientError>> open(std::unique_ptr<net::ByteStream> io,
                                                              const Target& target);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // The next binary, text or close message; pings are answered and pongs dropped on
  // the way (only the newest unanswered ping gets its pong). A close frame with a code
  // that may not be sent, or a reason that is not UTF-8, is a protocol error answered
  // by a close of our own (1002 or 1007). After a close message or any error: kind
  // Closed.
  net::Task<net::Result<Message, ClientError>> read();
  // Sends one binary message as one masked frame and flushes it.
  net::Task<net::Status<ClientError>> write_binary(std::span<const std::uint8_t> payload);

  // After an abandoned write a frame may be half on the wire: nothing may follow it.
  void poison() { state_ = State::Closed; }
  bool closed() const { return state_ == State::Closed; }

  // Bytes held for this connection: buffer capacities, the unfinished message and the
  // pending pong.
  std::size_t held_bytes() const {
    return read_.capacity() + write_.capacity() + message_.capacity() + (pending_pong_ ? pending_pong_->capacity() : 0);
  }

 private:
  enum class State { Open, CloseReceived, Closed };
  explicit Connection(std::unique_ptr<net::ByteStream> io) : io_(std::move(io)) {}

  // One frame from the read buffer, if whole; errors for frames that break the rules.
  struct Frame {
    bool fin;
    std::uint8_t opcode;
    std::size_t header;
    std::size_t length;
  };
  net::Result<std::optional<Frame>, ClientError> peek_frame();
  void queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  std::error_code try_flush();  // writes what it can without waiting
  // Gives grown buffers back once a large message has gone through.
  void shrink_buffers();
  net::Task<net::Status<ClientError>> flush();
  ClientError fail(ClientError e) {
    state_ = State::Closed;
    return e;
  }

  std::unique_ptr<net::ByteStream> io_;
  net::ByteBuffer read_;
  net::ByteBuffer write_;
  Bytes message_;                  // fragments of the message being received
  std::optional<std::uint8_t> message_opcode_;
  std::optional<Bytes> pending_pong_;  // the answer to the newest ping, not yet queued
  State state_ = State::Open;
};

}  // namespace websocket
