// Sealing of the secrets the configuration store keeps in its files: the stored-secret
// text ("00" + Base64 of a secretbox value under the machine key), strict Base64, the
// random texts of the password code, and the temporary password.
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

// Seals (encrypt true; never fails) or opens (encrypt false) under the key derived from
// config::machine_uid(); opening also tries the device's public key as a second key.
std::optional<Bytes> secretbox_crypt(std::span<const std::uint8_t> bytes, bool encrypt);

// The same with explicit key material (first 32 bytes, zero-padded).
Bytes seal_with(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key_material);
std::optional<Bytes> open_with(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t> key_material);

struct Opened {
  std::string text;
  bool decrypted = false;
  bool should_store = false;
  friend bool operator==(const Opened&, const Opened&) = default;
};

// "Empty" for the empty text; "" for a text over `limit` characters.
std::string encrypt_text(std::string_view text, std::size_t limit);
Opened decrypt_text(std::string_view text);
// Keeps `stored` byte for byte when it opens to exactly `plain`.
std::string encrypt_text_if_changed(std::string_view plain, std::string_view stored);
// decrypt_text for the "01" prefix of the hashed password storage; a text it cannot open
// always comes back with should_store true.
Opened decrypt_hashed_text(std::string_view text);

// True when `text` has the sealed shape ("00" + Base64 of at least 16 bytes), opened or not.
bool looks_sealed(std::string_view text);

// Number of Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view text);

// `length` characters of `charset`, each picked by a 64-bit CSPRNG draw modulo its size.
std::string random_text(std::size_t length, std::string_view charset);

}  // namespace password_security

namespace password_security {

// The temporary password: length from "temporary-password-length" ("10" or "8", else 6),
// digits only when "allow-numeric-one-time-password" is exactly "Y".
std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();  // created on first use
// "approve-mode" "password", "verification-method" "use-permanent-password" and
// "allow-hide-cm" "Y", all exactly.
bool hide_connection_window();

}  // namespace password_security
