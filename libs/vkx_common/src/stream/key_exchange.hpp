// The client side of the signed key exchange with the rendezvous server: check the
// server's signed ephemeral key (and signed parameters), seal a fresh session key
// for it, answer, and install the key on the stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stream/transport_stream.hpp"

namespace stream {

// Protocol constant shared with the rendezvous server.
inline constexpr char kSignedKexParamsLabel[11] = {'K', 'R', 'V', 'N', '-', 'K', 'E', 'X', '-', 'P', '1'};

struct SignedKexParams {
  std::string public_key;
  std::uint32_t param = 0;
};

// Content of the opened signed parameters (nothing when the signature failed).
std::optional<SignedKexParams> parse_signed_kex_params(std::optional<Bytes> content);

// A fresh session key sealed for the server's ephemeral X25519 key: a new key pair,
// authenticated public-key encryption under a zero nonce (tag, then ciphertext).
// The new secret key is wiped before this returns; nothing when the key is refused.
struct SealedSessionKey {
  Bytes client_public_key;  // 32 bytes
  std::string sealed;       // 48 bytes
  tcp::SecretKey key;
};
std::optional<SealedSessionKey> seal_session_key(std::span<const std::uint8_t> server_ephemeral_key);

struct KexLimits {
  std::uint64_t recv_ms = kStepLimitMs;
  std::uint64_t send_ms = kStepLimitMs;
};

// `server_public_key` is the server's long-term Ed25519 key in standard Base64.
Task<net::Status<net::Error>> run_key_exchange(TransportStream& s, std::string_view server_public_key,
                                               KexLimits limits = {});

}  // namespace stream
