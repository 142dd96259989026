/*
 * Turns secret texts into their stored form and back. seal_text checks the text, encrypts it
 * through secretbox_crypt and adds the version prefix and Base64; decrypt_prefixed goes the other
 * way for both prefixes. A text that cannot be opened comes back unchanged with flags that tell
 * the caller whether to store it again.
 */
#include "config/machine_seal.hpp"

#include "config/identity.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <sodium.h>

namespace password_security {
namespace {

constexpr const char* kTarget = "vkx_common::password_security";

Opened decrypt_prefixed(std::string_view text, std::string_view prefix) {
  std::optional<Bytes> decoded = decode_prefixed(text, prefix);
  if (decoded) {
    if (auto plain = secretbox_crypt(*decoded, false)) {
      Opened o{text::utf8::lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
               true, false};
      sodium_memzero(plain->data(), plain->size());
      return o;
    }
  }
  if (text.empty()) return Opened{};
  // A text with the prefix and at least TAG_BYTES of decoded data is taken for a sealed value that
  // these keys do not open, and should_store stays false. Anything else counts as plain text still
  // to be sealed, so should_store is true.
  const bool sealed_shape = decoded && decoded->size() >= TAG_BYTES;
  return Opened{std::string(text), false, !sealed_shape};
}

}  // namespace

std::optional<Bytes> secretbox_crypt(std::span<const std::uint8_t> bytes, bool encrypt) {
  Bytes material = config::machine_uid();
  if (encrypt) {
    if (material.empty()) {
      // A key made from nothing would seal what a later start, with the key, cannot open.
      if (config::first_sealing_without_key())
        KLOG_WARN(kTarget, "No key material to seal secrets with; stored secrets keep their previous sealed form");
      return std::nullopt;
    }
    Bytes sealed = seal_with(bytes, material);
    sodium_memzero(material.data(), material.size());
    return sealed;
  }
  auto plain = open_with(bytes, material);
  if (!plain) {
    // Second key: the device's public key, unless that is the material just tried.
    if (auto pk = config::fallback_public_key(); pk && *pk != material)
      plain = open_with(bytes, *pk);
  }
  sodium_memzero(material.data(), material.size());
  return plain;
}

std::optional<std::string> seal_text(std::string_view text, std::size_t limit) {
  if (text.empty()) return std::string();
  // Tested before the limit, because a sealed text is longer than its plain text and might be
  // dropped as too long.
  if (looks_sealed(text)) {
    KLOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (char_count(text) > limit) return std::string();
  auto sealed = secretbox_crypt(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  // No key gives nullopt, unlike the "" for a text over the limit, so callers can keep what they
  // had.
  if (!sealed) return std::nullopt;
  return std::string(STORED_TEXT_VERSION) + base64_encode(*sealed);
}

std::string encrypt_text(std::string_view text, std::size_t limit) { return seal_text(text, limit).value_or(""); }

Opened decrypt_text(std::string_view text) { return decrypt_prefixed(text, STORED_TEXT_VERSION); }

Opened decrypt_hashed_text(std::string_view text) {
  Opened o = decrypt_prefixed(text, "01");
  if (!o.decrypted) o.should_store = true;
  return o;
}

// A stored text that opens only with the second key is also kept as it is. A `plain` over
// SECRET_LIMIT gives "", not `stored`, since seal_text then returns a value.
std::string encrypt_text_if_changed(std::string_view plain, std::string_view stored) {
  Opened o = decrypt_text(stored);
  if (o.decrypted && o.text == plain) return std::string(stored);
  return seal_text(plain, SECRET_LIMIT).value_or(std::string(stored));
}

}  // namespace password_security
