/*
 * Runs the client's half of a signed key exchange over an open TransportStream and leaves that
 * stream with a session key installed. Control goes through run_key_exchange, which decodes the
 * server's long-term key, opens the server's signed entries with it through sign_open, and hands
 * the ephemeral key to seal_session_key. Nothing is sent until the signature and parameter checks
 * have passed. The answer must go out before the key is installed, because the server needs it to
 * learn that key. A failed step returns an error and leaves the key uninstalled.
 */
#include "stream/key_exchange.hpp"

#include <sodium.h>

#include <cstring>

namespace stream {

namespace {

net::Error err(const char* text) { return net::Error(text); }

// The input is the signature followed by the message. The buffer is sized for the whole input,
// then cut to the n message bytes libsodium reports. Input shorter than a signature, including an
// empty string, gives nothing.
std::optional<Bytes> sign_open(const std::string& signed_msg, const std::uint8_t* pk) {
  if (signed_msg.size() < crypto_sign_BYTES) return std::nullopt;
  Bytes out(signed_msg.size());
  unsigned long long n = 0;
  if (crypto_sign_open(out.data(), &n, reinterpret_cast<const unsigned char*>(signed_msg.data()),
                       signed_msg.size(), pk) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

std::optional<SealedSessionKey> seal_session_key(std::span<const std::uint8_t> server_ephemeral_key) {
  // sodium_init may be called repeatedly; it returns 1 when already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0 || server_ephemeral_key.size() != crypto_box_PUBLICKEYBYTES) return std::nullopt;
  // The sealed buffer holds a 16-byte tag plus the 32-byte key, 48 bytes in all.
  SealedSessionKey out{Bytes(crypto_box_PUBLICKEYBYTES), std::string(crypto_box_MACBYTES + tcp::SecretKey::kSize, '\0'),
                       tcp::SecretKey::random()};
  std::uint8_t our_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(out.client_public_key.data(), our_sk);
  // A fixed nonce is acceptable only because the key pair is new on each call, so the same key and
  // nonce never meet twice. Reusing the pair would break this.
  const std::uint8_t zero_nonce[crypto_box_NONCEBYTES] = {};
  int boxed = crypto_box_easy(reinterpret_cast<unsigned char*>(out.sealed.data()), out.key.data(),
                              tcp::SecretKey::kSize, zero_nonce, server_ephemeral_key.data(), our_sk);
  // Wiped before the result is checked, so the refused-key path clears it too.
  sodium_memzero(our_sk, sizeof our_sk);
  if (boxed != 0) return std::nullopt;
  return out;
}

std::optional<SignedKexParams> parse_signed_kex_params(std::optional<Bytes> content) {
  std::optional<Bytes> owned = std::move(content);
  // The label array has no terminating null, so sizeof is exactly its 11 characters. Checking the
  // length first keeps memcmp and subspan inside the content.
  if (!owned || owned->size() < sizeof kSignedKexParamsLabel) return std::nullopt;
  if (std::memcmp(owned->data(), kSignedKexParamsLabel, sizeof kSignedKexParamsLabel) != 0)
    return std::nullopt;
  rendezvous::SignedKexParamsBody body;
  if (!body.parse(std::span<const std::uint8_t>(*owned).subspan(sizeof kSignedKexParamsLabel)))
    return std::nullopt;
  return SignedKexParams{body.public_key(), body.param()};
}

Task<net::Status<net::Error>> run_key_exchange(TransportStream& s, std::string_view server_public_key,
                                               KexLimits limits) {
  using St = net::Status<net::Error>;
  if (sodium_init() < 0) co_return net::fail(err("key derivation failed"));
  // 1. The server's long-term key: strict Base64, exactly 32 bytes.
  std::uint8_t server_pk[crypto_sign_PUBLICKEYBYTES + 1];
  std::size_t pk_len = 0;
  const char* b64_end = nullptr;
  // With an end pointer supplied, libsodium does not report trailing characters as an error, so
  // the end must be compared by hand. The length check then rejects a valid encoding of a shorter
  // or longer key.
  if (sodium_base642bin(server_pk, sizeof server_pk, server_public_key.data(), server_public_key.size(),
                        nullptr, &pk_len, &b64_end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      b64_end != server_public_key.data() + server_public_key.size() || pk_len != crypto_sign_PUBLICKEYBYTES)
    co_return net::fail(err("Handshake failed: invalid public key from rendezvous server"));

  // 2. The first frame must carry the server's KexMessage.
  auto got = co_await recv_with_deadline(s, net::deadline_after(limits.recv_ms));
  // The result has three layers: no result at all means the deadline passed, then a stream error,
  // then an empty value for a peer that closed.
  if (!got) co_return net::fail(net::Error::timed_out());
  if (!got->ok()) co_return net::fail(net::Error(got->error()));
  if (!got->value())
    co_return net::fail(err("Handshake failed: connection closed before the key exchange"));
  auto envelope = rendezvous::RendezvousEnvelope::parse(*got->value());
  if (!envelope.ok() || !envelope->kex_message())
    co_return net::fail(err("Handshake failed: expected a key exchange message from rendezvous server"));
  const rendezvous::KexMessage& theirs = *envelope->kex_message();

  // 3.-4. Exactly one signed entry holding the 32-byte ephemeral key.
  if (theirs.keys().size() != 1) co_return net::fail(err("Handshake failed: invalid key exchange message"));
  // From here on only the opened bytes are used as the server's key, never the raw entry.
  auto their_pk = sign_open(theirs.keys()[0], server_pk);
  if (!their_pk) co_return net::fail(err("Signature mismatch in key exchange"));
  if (their_pk->size() != crypto_box_PUBLICKEYBYTES)
    co_return net::fail(err("Wrong their public length in key exchange"));

  // 5. Signed parameters: required when the key's top bit is set, checked when sent.
  bool required = ((*their_pk)[31] & 0x80) != 0;
  if (required || !theirs.signed_params().empty()) {
    // A required but empty field is shorter than a signature, so sign_open gives nothing and the
    // same error covers missing and invalid parameters.
    auto params = parse_signed_kex_params(sign_open(theirs.signed_params(), server_pk));
    if (!params) co_return net::fail(err("Missing or invalid signed key exchange parameters"));
    // The signed copy must repeat this very ephemeral key, which stops parameters signed for
    // another exchange from being accepted. It also vouches for the param field, which the message
    // itself carries unsigned.
    if (params->public_key.size() != their_pk->size() ||
        std::memcmp(params->public_key.data(), their_pk->data(), their_pk->size()) != 0 ||
        params->param != theirs.param())
      co_return net::fail(err("Key exchange version or public key does not match its signature"));
  }

  // 6. Seal a fresh session key for the server's ephemeral key.
  auto sealed = seal_session_key(*their_pk);
  if (!sealed)
    co_return net::fail(err("Handshake failed: the rendezvous server's ephemeral key was refused"));

  // 7.-8. Answer with our public key and the sealed key, unsealed.
  std::uint32_t version = theirs.param() != 0 ? 1 : 0;
  rendezvous::KexMessage ours;
  ours.mutable_keys() = {std::string(sealed->client_public_key.begin(), sealed->client_public_key.end()),
                         sealed->sealed};
  ours.set_param(version);
  auto sent = co_await send_within(s, rendezvous::RendezvousEnvelope::with(std::move(ours)), limits.send_ms);
  if (!sent) co_return sent;

  // 9.-10. Install; the session key is wiped on every path.
  tcp::KexTranscript transcript{sealed->client_public_key, *their_pk, theirs.param(), version};
  auto installed = s.install_key(std::move(sealed->key), true, transcript);
  if (!installed) co_return installed;
  co_return St{};
}

}  // namespace stream
