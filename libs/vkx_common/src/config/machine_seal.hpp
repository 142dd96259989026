// The stored-secret texts of the records: "00" (or "01" for the hashed password
// storage) + Base64 of a secretbox value sealed under the machine key.
#pragma once

#include "password_security/password_security.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace password_security {

// Seals (encrypt true) or opens (encrypt false) under the key derived from
// config::machine_uid(); opening also tries the device's public key as a second key.
// Sealing fails only when there is no key material at all (logged once per process).
std::optional<Bytes> secretbox_crypt(std::span<const std::uint8_t> bytes, bool encrypt);

// The empty text stays empty; a text over `limit` characters gives "". None when there is
// no key to seal with.
std::optional<std::string> seal_text(std::string_view text, std::size_t limit);
// seal_text, with "" when there is no key.
std::string encrypt_text(std::string_view text, std::size_t limit);
Opened decrypt_text(std::string_view text);
// Keeps `stored` byte for byte when it opens to exactly `plain`, and when `plain` cannot be
// sealed for want of a key.
std::string encrypt_text_if_changed(std::string_view plain, std::string_view stored);
// decrypt_text for the "01" prefix of the hashed password storage; a text it cannot open
// always comes back with should_store true.
Opened decrypt_hashed_text(std::string_view text);

}  // namespace password_security
