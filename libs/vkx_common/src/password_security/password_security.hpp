// Sealing primitives under explicit key material: secretbox values in the stored layout,
// strict Base64, and the random texts of the password code. The configuration store
// seals its secrets with these under the machine key (config/machine_seal.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace password_security {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view STORED_TEXT_VERSION = "00";
inline constexpr std::uint8_t SEALED_VERSION = 0x01;
inline constexpr std::size_t NONCE_BYTES = 24;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t SEALED_OVERHEAD = 1 + NONCE_BYTES + TAG_BYTES;  // 41
inline constexpr std::size_t KEY_BYTES = 32;

// Limits (in characters) the callers pass to encrypt_text.
inline constexpr std::size_t SECRET_LIMIT = 128;
inline constexpr std::size_t TRUSTED_DEVICES_LIMIT = 1'048'576;

inline constexpr std::string_view PASSWORD_CHARSET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view DIGIT_CHARSET = "0123456789";

// Standard alphabet with "=" padding. Decoding accepts only that exact form: no white
// space, no missing or extra padding, no characters after it, no stray trailing bits.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// Seals in the versioned form (fresh random nonce) or opens either form (versioned,
// then the whole input under the all-zero nonce), with the key formed from the first
// 32 bytes of `key_material`, zero-padded.
Bytes seal_with(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key_material);
std::optional<Bytes> open_with(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t> key_material);

struct Opened {
  std::string text;
  bool decrypted = false;
  bool should_store = false;
  friend bool operator==(const Opened&, const Opened&) = default;
};

// The Base64 after `prefix`, decoded, when `text` is at least 3 bytes long and begins
// with `prefix`; none otherwise or when the rest is not strict Base64.
std::optional<Bytes> decode_prefixed(std::string_view text, std::string_view prefix);

// True when `text` has the sealed shape ("00" + Base64 of at least 16 bytes), opened or not.
bool looks_sealed(std::string_view text);

// Number of Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view text);

// `length` characters of `charset`, each picked by a 64-bit CSPRNG draw modulo its size.
std::string random_text(std::size_t length, std::string_view charset);

}  // namespace password_security
