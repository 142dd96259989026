/*
 * Carries Data messages as frames over a Unix-domain stream. Sending encodes a message to JSON
 * text and writes that as one frame; both receiving calls wait for a frame and hand the outcome to
 * decoded(), which parses it and frees its buffer space. The connect functions resolve a path,
 * open the stream and wrap it in a Connection.
 */
#include "ipc/connection.hpp"

#include "config/config.hpp"
#include "ipc/de/decode.hpp"

#include <memory>

namespace ipc {

namespace asio = boost::asio;

// The descriptor is read back through framed_ because stream has already been moved from, so
// framed_ must stay declared before fd_.
Connection::Connection(UnixStream stream)
    : framed_(std::make_unique<net::SocketByteStream<UnixStream>>(std::move(stream))),
      fd_(static_cast<net::SocketByteStream<UnixStream>&>(framed_.io()).socket().native_handle()) {}

asio::awaitable<Outcome<void>> Connection::send(const Data& data) {
  const std::string text = encode_data(data);
  // The span only borrows text, which therefore has to stay a named local until the write ends.
  auto st = co_await framed_.send(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!st) co_return Failure{st.error().text};
  co_return Outcome<void>{};
}

// The message is decoded where the frame lies in the read buffer, then the frame
// is dropped: no copy of the payload.
Outcome<std::optional<Data>> Connection::decoded(bytes_codec::Framed::Ready&& ready) {
  if (!ready) return Failure{ready.error().text};
  if (!ready.value()) return Failure{std::string(kResetByPeer)};
  const std::size_t n = *ready.value();
  const auto bytes = framed_.frame(n);
  auto message = de::decode_data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Must follow decoding, since bytes points into the buffer that this call releases.
  framed_.consume(n);
  return message;
}

asio::awaitable<Outcome<std::optional<Data>>> Connection::next() {
  co_return decoded(co_await framed_.ready());
}

asio::awaitable<Outcome<std::optional<Data>>> Connection::next_timeout(std::uint64_t limit_ms) {
  auto ready = co_await framed_.ready_until(net::deadline_after(limit_ms));
  if (!ready) co_return Failure{std::string(net::kDeadlineElapsed)};
  co_return decoded(std::move(*ready));
}

asio::awaitable<Outcome<Connection>> connect_path(std::string path, std::uint64_t limit_ms) {
  auto stream = co_await connect_unix_stream(std::move(path), limit_ms);
  if (!stream) co_return stream.failure();
  co_return Connection(std::move(stream.value()));
}

asio::awaitable<Outcome<Connection>> connect(std::uint64_t limit_ms, std::string postfix) {
  std::string path = config::ipc_path(postfix);  // named: no class temporary in a co_await operand
  co_return co_await connect_path(std::move(path), limit_ms);
}

}  // namespace ipc
