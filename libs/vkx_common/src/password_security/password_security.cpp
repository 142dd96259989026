#include "password_security/password_security.hpp"
#include "text/utf8.hpp"

#include "config/identity.hpp"
#include "log/log.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace password_security {
namespace {

constexpr const char* kTarget = "vkx_common::password_security";

void ensure_sodium() {
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// A 32-byte key from key material; wiped when it goes out of scope.
struct Key {
  std::array<std::uint8_t, KEY_BYTES> bytes{};
  explicit Key(std::span<const std::uint8_t> material) {
    std::memcpy(bytes.data(), material.data(), std::min(material.size(), KEY_BYTES));
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

std::optional<Bytes> open_box(std::span<const std::uint8_t> box, const std::uint8_t* nonce,
                              const Key& key) {
  if (box.size() < TAG_BYTES) return std::nullopt;
  Bytes plain(box.size() - TAG_BYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce,
                                 key.bytes.data()) != 0)
    return std::nullopt;
  return plain;
}

// Versioned form first, then the old form: the whole input under the all-zero nonce.
std::optional<Bytes> open_key(std::span<const std::uint8_t> sealed, const Key& key) {
  if (sealed.size() >= SEALED_OVERHEAD && sealed[0] == SEALED_VERSION) {
    if (auto plain = open_box(sealed.subspan(1 + NONCE_BYTES), sealed.data() + 1, key))
      return plain;
  }
  static constexpr std::array<std::uint8_t, NONCE_BYTES> zero_nonce{};
  return open_box(sealed, zero_nonce.data(), key);
}

struct Shape {
  bool prefixed = false;            // at least 3 bytes and the prefix
  std::optional<Bytes> decoded;     // the Base64 after the prefix, when valid
};

Shape shape_of(std::string_view text, std::string_view prefix) {
  Shape s;
  if (text.size() < 3 || !text.starts_with(prefix)) return s;
  s.prefixed = true;
  s.decoded = base64_decode(text.substr(prefix.size()));
  return s;
}

Opened decrypt_prefixed(std::string_view text, std::string_view prefix) {
  Shape s = shape_of(text, prefix);
  if (s.decoded) {
    if (auto plain = secretbox_crypt(*s.decoded, false)) {
      Opened o{text::utf8::lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
               true, false};
      sodium_memzero(plain->data(), plain->size());
      return o;
    }
  }
  if (text.empty()) return Opened{};
  const bool sealed_shape = s.decoded && s.decoded->size() >= TAG_BYTES;
  return Opened{std::string(text), false, !sealed_shape};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::size_t len =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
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
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(out_len);
  return out;
}

Bytes seal_with(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> material) {
  ensure_sodium();
  Key key(material);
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

std::optional<Bytes> secretbox_crypt(std::span<const std::uint8_t> bytes, bool encrypt) {
  Bytes material = config::machine_uid();
  if (encrypt) {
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

bool looks_sealed(std::string_view text) {
  Shape s = shape_of(text, STORED_TEXT_VERSION);
  return s.decoded && s.decoded->size() >= TAG_BYTES;
}

std::string encrypt_text(std::string_view text, std::size_t limit) {
  if (text.empty()) return {};
  if (looks_sealed(text)) {
    KLOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (char_count(text) > limit) return {};
  auto sealed = secretbox_crypt(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  return std::string(STORED_TEXT_VERSION) + base64_encode(*sealed);
}

Opened decrypt_text(std::string_view text) { return decrypt_prefixed(text, STORED_TEXT_VERSION); }

Opened decrypt_hashed_text(std::string_view text) {
  Opened o = decrypt_prefixed(text, "01");
  if (!o.decrypted) o.should_store = true;
  return o;
}

std::string encrypt_text_if_changed(std::string_view plain, std::string_view stored) {
  Opened o = decrypt_text(stored);
  if (o.decrypted && o.text == plain) return std::string(stored);
  return encrypt_text(plain, SECRET_LIMIT);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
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
    out.push_back(charset[v % charset.size()]);
  }
  return out;
}

}  // namespace password_security
