// Permanent-password storage forms: the hashed storage ("01" + Base64 of the sealed
// "00" + Base64 of SHA-256(password ‖ salt)), legacy passwords, and the preset forms.
#pragma once

#include "config/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace permanent_password {

inline constexpr std::string_view HASHED_STORAGE_VERSION = "01";
inline constexpr std::size_t HASHED_STORAGE_LENGTH = 118;
inline constexpr std::size_t SALT_LENGTH = 32;

using Hash = std::array<std::uint8_t, 32>;

Hash hash(std::string_view password, std::string_view salt);
// A fresh hashed storage of `password` under `salt` (a new nonce each time).
// "" when there is no key to seal it with.
std::string hashed_storage(std::string_view password, std::string_view salt);
std::optional<Hash> decode_hash(std::string_view storage);

// A text of exactly the hashed form ("01" + Base64 of 87 bytes) that does not open under
// any key of this machine: it holds no usable password, and it is kept as it is rather
// than taken for a legacy plain password.
bool is_unusable_hashed(std::string_view storage);

// Success (none) or the error's message; may replace the storage by its opened text.
std::optional<std::string> validate(config::Config& record);
bool check_storage(std::string_view storage, std::size_t salt_length);

// Whether the storage counts as hashed for a salt change.
bool counts_as_hashed(std::string_view storage);

// Preset forms: without a preset salt the preset password is plain; with one it is
// "00" + Base64 of SHA-256(password ‖ preset salt), unsealed.
bool preset_usable(std::string_view preset_password, std::string_view preset_salt);
bool preset_matches(std::string_view preset_password, std::string_view preset_salt,
                    std::string_view password);

}  // namespace permanent_password
