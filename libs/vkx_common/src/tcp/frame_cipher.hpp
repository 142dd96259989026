// Per-stream frame encryption: libsodium secret boxes with counter nonces (the
// counter little-endian in the first 8 bytes, then zeros; each direction counts
// from 1), and directional keys derived from the session key and the key-exchange
// transcript with keyed BLAKE2b.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net_common/byte_buffer.hpp"
#include "net_common/error.hpp"
#include "tcp/secret_key.hpp"

namespace tcp {

using net::Bytes;

// Protocol constants shared with the rendezvous server.
inline constexpr char kKeyDerivationLabel[8] = {'K', 'R', 'V', 'N', '-', 'K', 'D', 'F'};

struct KexTranscript {
  Bytes first_public_key;   // client's ephemeral Curve25519 public key
  Bytes second_public_key;  // server's ephemeral key, exactly as received
  std::uint32_t param = 0;
  std::uint32_t version = 0;
};

// Nonce for counter value c.
std::array<std::uint8_t, 24> frame_nonce(std::uint64_t counter);

class FrameCipher {
 public:
  // One key for both directions (key exchange version 0).
  explicit FrameCipher(SecretKey key) : send_key_(std::move(key)) {}
  FrameCipher(SecretKey send, SecretKey receive)
      : send_key_(std::move(send)), recv_key_(std::move(receive)) {}
  FrameCipher(FrameCipher&&) noexcept = default;
  FrameCipher& operator=(FrameCipher&&) noexcept = default;

  Bytes seal(std::span<const std::uint8_t> plain);
  // Seals into `out`, which holds plain.size() + 16 bytes.
  void seal_into(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // Opens in place; frames shorter than 2 bytes pass unchanged without moving the
  // counter. A failed open still counts the frame as received.
  net::IoStatus open(Bytes& frame);
  // As open(), from a frame that stays where it was received (the read buffer):
  // the plain bytes are written once, straight into the returned buffer.
  net::IoResult<Bytes> open_copy(std::span<const std::uint8_t> frame);

  static net::Result<SecretKey, net::Error> derive_key(const SecretKey& session,
                                                       std::uint8_t direction,
                                                       const KexTranscript& transcript);
  // Consumes and wipes the session key on every outcome.
  static net::Result<FrameCipher, net::Error> from_exchange(SecretKey session, bool initiator,
                                                            const KexTranscript& transcript);

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t recv_counter() const { return recv_counter_; }
  bool has_separate_receive_key() const { return recv_key_.has_value(); }
  const SecretKey& send_key() const { return send_key_; }
  const SecretKey& receive_key() const { return recv_key_ ? *recv_key_ : send_key_; }

 private:
  SecretKey send_key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  std::optional<SecretKey> recv_key_;
};

}  // namespace tcp
