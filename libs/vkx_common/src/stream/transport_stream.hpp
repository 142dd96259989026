// The connected, message-oriented stream to the rendezvous server, and its framed
// TCP carrier. A stream has one owner task; no operation takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes_codec/framed.hpp"
#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "rendezvous/envelope.hpp"
#include "tcp/frame_cipher.hpp"

namespace stream {

using net::Bytes;
using net::Task;
using bytes_codec::RecvResult;
using Endpoint = net::asio::ip::tcp::endpoint;

// Resolves an address text to socket addresses (injectable for tests).
using Resolver = std::function<Task<net::Result<std::vector<Endpoint>, net::Error>>(std::string)>;

class FramedTcpStream {
 public:
  FramedTcpStream(std::unique_ptr<net::ByteStream> io, Endpoint local)
      : framed_(std::move(io)), local_(local) {}

  Task<RecvResult> recv();
  Task<std::optional<RecvResult>> recv_until(net::Deadline deadline);
  Task<net::Status<net::Error>> send_bytes(Bytes payload);
  Task<net::Status<net::Error>> send_frame(Bytes payload);
  // As above, for bytes the caller keeps: the frame (sealed or not) is written
  // straight from them into the write buffer. They must live until completion.
  Task<net::Status<net::Error>> send_bytes(std::span<const std::uint8_t> payload);
  Task<net::Status<net::Error>> send_frame(std::span<const std::uint8_t> payload);

  const Endpoint& local_addr() const { return local_; }
  bytes_codec::Framed& framed() { return framed_; }

  // Resolves `remote` and connects to its addresses in turn, each within `limit_ms`.
  static Task<net::Result<FramedTcpStream, net::Error>> connect(
      std::string remote, std::optional<Endpoint> local, std::uint64_t limit_ms);
  static Task<net::Result<FramedTcpStream, net::Error>> connect(
      std::string remote, std::optional<Endpoint> local, std::uint64_t limit_ms,
      const Resolver& resolve);

  std::optional<tcp::FrameCipher> cipher;
  std::uint64_t send_timeout_ms = 0;

 private:
  // The frame at the front of the read buffer, opened when a key is installed,
  // and dropped from the buffer.
  RecvResult take(bytes_codec::Framed::Ready ready);

  bytes_codec::Framed framed_;
  Endpoint local_;
};

// The system's resolver: a socket-address text gives itself; a name is looked up
// off the runtime thread.
Task<net::Result<std::vector<Endpoint>, net::Error>> resolve_address(std::string remote);

// A carrier built above the network layer (the websocket and the WebRTC data
// channel). Dropping it closes it: a websocket wipes its keys, a data channel closes
// its peer connection in the background.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual Task<RecvResult> recv() = 0;
  // Nothing when the deadline passes first; nothing on its way is lost.
  virtual Task<std::optional<RecvResult>> recv_until(net::Deadline deadline) = 0;
  virtual Task<net::Status<net::Error>> send_bytes(Bytes payload) = 0;
  virtual net::Status<net::Error> install_key(tcp::SecretKey session, bool initiator,
                                              const tcp::KexTranscript& transcript) = 0;
  virtual Endpoint local_addr() const = 0;
};

// The cipher of an exchange version (0: the key for both directions; 1: directional
// keys). The key is wiped on every outcome.
net::Result<tcp::FrameCipher, net::Error> cipher_for(tcp::SecretKey session, bool initiator,
                                                     const tcp::KexTranscript& transcript);

class TransportStream {
 public:
  explicit TransportStream(FramedTcpStream tcp) : carrier_(std::move(tcp)) {}
  explicit TransportStream(std::unique_ptr<Carrier> carrier) : carrier_(std::move(carrier)) {}

  Task<net::Status<net::Error>> send_envelope(rendezvous::RendezvousEnvelope envelope);
  Task<RecvResult> recv();
  // A time-out yields nothing, like the end of the stream.
  Task<RecvResult> recv_timeout(std::uint64_t limit_ms);
  Task<std::optional<RecvResult>> recv_until(net::Deadline deadline);

  // Installs a session key by the exchange version (0: the key for both
  // directions; 1: directional keys). The key is wiped on every outcome.
  net::Status<net::Error> install_key(tcp::SecretKey session, bool initiator,
                                      const tcp::KexTranscript& transcript);

  Endpoint local_addr() const;
  FramedTcpStream* tcp() { return std::get_if<FramedTcpStream>(&carrier_); }
  // The websocket or WebRTC carrier; null for TCP.
  Carrier* carrier() {
    auto* c = std::get_if<std::unique_ptr<Carrier>>(&carrier_);
    return c ? c->get() : nullptr;
  }

 private:
  std::variant<FramedTcpStream, std::unique_ptr<Carrier>> carrier_;
};

inline constexpr std::uint64_t kStepLimitMs = 18000;

// recv bounded by the caller's deadline: no value on time-out.
Task<std::optional<RecvResult>> recv_with_deadline(TransportStream& s, net::Deadline deadline);
// send_envelope bounded by 18 seconds ("deadline has elapsed").
Task<net::Status<net::Error>> send_with_deadline(TransportStream& s,
                                                 rendezvous::RendezvousEnvelope envelope);
Task<net::Status<net::Error>> send_within(TransportStream& s, rendezvous::RendezvousEnvelope envelope,
                                          std::uint64_t limit_ms);

}  // namespace stream
