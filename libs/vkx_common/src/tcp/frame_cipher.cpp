/*
 * Seals and opens frames with libsodium secret boxes and derives the two directional keys. The
 * counter is not sent with a frame: each side counts for itself and builds the nonce from its
 * count, so frames have to be opened in the order they were sealed. A lost or repeated frame puts
 * the two ends out of step, and later frames then fail to open. from_exchange calls derive_key
 * once per direction and assigns the results by role.
 */
#include "tcp/frame_cipher.hpp"

#include <sodium.h>

namespace tcp {

namespace {
struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. The global object below runs this during static initialization.
    if (sodium_init() < 0) std::abort();
  }
};
const SodiumInit sodium_ready;
}  // namespace

std::array<std::uint8_t, 24> frame_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 24> n{};
  // Lowest byte first: counter 258 gives 2, 1 and then zeros.
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

Bytes FrameCipher::seal(std::span<const std::uint8_t> plain) {
  Bytes out(plain.size() + crypto_secretbox_MACBYTES);
  seal_into(plain, out);
  return out;
}

void FrameCipher::seal_into(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  // Counted before use, so the first frame is sealed with counter 1, as the opening side expects.
  ++send_counter_;
  auto nonce = frame_nonce(send_counter_);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), send_key_.data());
}

namespace {
const net::IoError kDecryptionError{net::IoKind::Other, "decryption error"};
}

net::IoStatus FrameCipher::open(Bytes& frame) {
  // Such a frame is not counted, so the sender must not have counted it either.
  if (frame.size() < 2) return {};
  ++recv_counter_;
  auto nonce = frame_nonce(recv_counter_);
  // Frames of 2 to 15 bytes cannot hold the tag. They fail here after being counted, with the same
  // error as a forged or damaged frame.
  if (frame.size() < crypto_secretbox_MACBYTES ||
      crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                 receive_key().data()) != 0)
    return net::fail(kDecryptionError);
  frame.resize(frame.size() - crypto_secretbox_MACBYTES);
  return {};
}

net::IoResult<Bytes> FrameCipher::open_copy(std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) return Bytes(frame.begin(), frame.end());
  ++recv_counter_;
  if (frame.size() < crypto_secretbox_MACBYTES) return net::fail(kDecryptionError);
  auto nonce = frame_nonce(recv_counter_);
  // A frame of exactly 16 bytes is only a tag and opens to an empty buffer.
  Bytes plain(frame.size() - crypto_secretbox_MACBYTES);
  std::uint8_t none = 0;  // an empty plain text still needs a valid pointer
  if (crypto_secretbox_open_easy(plain.empty() ? &none : plain.data(), frame.data(), frame.size(),
                                 nonce.data(), receive_key().data()) != 0)
    return net::fail(kDecryptionError);
  return plain;
}

net::Result<SecretKey, net::Error> FrameCipher::derive_key(const SecretKey& session,
                                                           std::uint8_t direction,
                                                           const KexTranscript& t) {
  // Both lengths must be exact: the loops below copy whole keys into a fixed buffer, which a
  // longer key would overrun.
  if (t.first_public_key.size() != 32 || t.second_public_key.size() != 32)
    return net::fail(net::Error("key exchange transcript has a public key of the wrong length"));
  // 8 label bytes, 1 for the direction, 4 for param, 4 for version and two keys of 32 make 81. The
  // direction sits at offset 8 and the first public key starts at 17.
  std::uint8_t msg[81];
  std::size_t p = 0;
  for (char c : kKeyDerivationLabel) msg[p++] = static_cast<std::uint8_t>(c);
  msg[p++] = direction;
  for (int i = 0; i < 4; ++i) msg[p++] = static_cast<std::uint8_t>(t.param >> (8 * i));
  for (int i = 0; i < 4; ++i) msg[p++] = static_cast<std::uint8_t>(t.version >> (8 * i));
  for (auto b : t.first_public_key) msg[p++] = b;
  for (auto b : t.second_public_key) msg[p++] = b;
  SecretKey out;
  // The session key is the hash key and the message is public data, so both ends get the same
  // result only if they agree on every field.
  if (crypto_generichash(out.data(), SecretKey::kSize, msg, sizeof msg, session.data(),
                         SecretKey::kSize) != 0)
    return net::fail(net::Error("key derivation failed"));
  return out;
}

net::Result<FrameCipher, net::Error> FrameCipher::from_exchange(SecretKey session, bool initiator,
                                                                const KexTranscript& t) {
  auto k1 = derive_key(session, 1, t);
  if (!k1) return net::fail(k1.take_error());
  auto k2 = derive_key(session, 2, t);
  // Wiped only now because both derivations need it. On the earlier return its destructor does the
  // wiping.
  session.wipe();
  if (!k2) return net::fail(k2.take_error());  // k1 is wiped by its destructor
  // The initiator sends with key 1 and receives with key 2. The other side takes them swapped, so
  // each sending key matches the peer's receiving key.
  if (initiator) return FrameCipher(std::move(*k1), std::move(*k2));
  return FrameCipher(std::move(*k2), std::move(*k1));
}

}  // namespace tcp
