/*
 * Implements sealing, strict Base64 and random texts on top of libsodium. Sealing writes a version
 * byte, a fresh nonce and the authenticated box; opening tries that layout first and then the
 * older one without a header. Functions that call libsodium directly first make sure it is
 * initialised, or are reached through one that has.
 */
#include "password_security/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace password_security {
namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads; a failed result is kept, so later
  // calls throw as well. A positive result means already initialised and is fine.
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// A 32-byte key from key material; wiped when it goes out of scope.
struct Key {
  // Zeroed before the copy, so 5 bytes of material leave 27 zero bytes behind them.
  std::array<std::uint8_t, KEY_BYTES> bytes{};
  explicit Key(std::span<const std::uint8_t> material) {
    // Empty material has no data pointer to copy from: the key stays zero.
    if (!material.empty()) std::memcpy(bytes.data(), material.data(), std::min(material.size(), KEY_BYTES));
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  // Not copyable, so no second copy of the key is made that way.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

std::optional<Bytes> open_box(std::span<const std::uint8_t> box, const std::uint8_t* nonce,
                              const Key& key) {
  // Without this check the subtraction below would wrap around to a huge size.
  if (box.size() < TAG_BYTES) return std::nullopt;
  Bytes plain(box.size() - TAG_BYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce,
                                 key.bytes.data()) != 0)
    return std::nullopt;
  return plain;
}

// Versioned form first, then the old form: the whole input under the all-zero nonce.
std::optional<Bytes> open_key(std::span<const std::uint8_t> sealed, const Key& key) {
  // An old-form value may begin with the version byte by chance, so a failure here must fall
  // through to the second attempt instead of ending the search.
  if (sealed.size() >= SEALED_OVERHEAD && sealed[0] == SEALED_VERSION) {
    if (auto plain = open_box(sealed.subspan(1 + NONCE_BYTES), sealed.data() + 1, key))
      return plain;
  }
  static constexpr std::array<std::uint8_t, NONCE_BYTES> zero_nonce{};
  return open_box(sealed, zero_nonce.data(), key);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::size_t len =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length from libsodium includes the terminating NUL, which the encoder writes and the
  // resize then removes.
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  // libsodium maps some bytes outside the alphabet (0x80 and up) onto it; check first.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // Three bytes for each full group of four characters plus three spare, so a partial group fits
  // too: "Zg==" gets 6 bytes and uses 1.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // With an end pointer given, libsodium reports success and stops at the first character it
  // cannot use; this rejects leftovers such as the A in "Zg==A".
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(out_len);
  return out;
}

Bytes seal_with(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> material) {
  ensure_sodium();
  Key key(material);
  // For example, 7 plain bytes give 48: 1 version, 24 nonce, 16 tag, 7 ciphertext.
  Bytes out(SEALED_OVERHEAD + plain.size());
  out[0] = SEALED_VERSION;
  randombytes_buf(out.data() + 1, NONCE_BYTES);
  crypto_secretbox_easy(out.data() + 1 + NONCE_BYTES, plain.data(), plain.size(),
                        out.data() + 1, key.bytes.data());
  return out;
}

std::optional<Bytes> open_with(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t> material) {
  ensure_sodium();
  Key key(material);
  return open_key(sealed, key);
}

std::optional<Bytes> decode_prefixed(std::string_view text, std::string_view prefix) {
  if (text.size() < 3 || !text.starts_with(prefix)) return std::nullopt;
  return base64_decode(text.substr(prefix.size()));
}

bool looks_sealed(std::string_view text) {
  auto decoded = decode_prefixed(text, STORED_TEXT_VERSION);
  // Checks only the shape, without a key: 16 bytes need 24 Base64 characters after the prefix.
  return decoded && decoded->size() >= TAG_BYTES;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "grüße" has 7 bytes and gives 5.
  // The encoding is not validated.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string random_text(std::size_t length, std::string_view charset) {
  ensure_sodium();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    // The set must not be empty, as its size is the divisor. 2^64 is a multiple of 32, so 32
    // characters are equally likely; with 10, the bias is negligible.
    out.push_back(charset[v % charset.size()]);
  }
  return out;
}

}  // namespace password_security
