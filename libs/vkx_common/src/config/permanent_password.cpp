/*
 * Turns a permanent password and its salt into a sealed hash text, and judges stored and preset
 * texts by their prefix and by whether they open. hashed_storage hashes, puts the digest into the
 * "00" text and seals that; decode_hash takes the same steps backwards. validate may change the
 * record it is given, while check_storage and counts_as_hashed only inspect a text. A preset skips
 * the sealing, so its functions go straight to inner_hash.
 */
#include "config/permanent_password.hpp"

#include "config/machine_seal.hpp"
#include "log/log.hpp"

#include <sodium.h>

namespace permanent_password {
namespace ps = password_security;
namespace {

constexpr const char* kTarget = "vkx_common::config::permanent_password";
// 46 is "00" plus the 44 Base64 characters of 32 bytes. Base64 makes 116 characters of the 87
// sealed bytes, and "01" in front gives the 118 of HASHED_STORAGE_LENGTH.
constexpr std::size_t kSealedHashBytes = ps::SEALED_OVERHEAD + 46;  // 87

// "00" + Base64 of exactly 32 bytes.
std::optional<Hash> inner_hash(std::string_view inner) {
  if (inner.size() <= 1 || !inner.starts_with("00")) return std::nullopt;
  auto raw = ps::base64_decode(inner.substr(2));
  // The copy below fills a fixed array of 32 bytes, so a longer decoded text would run past its
  // end.
  if (!raw || raw->size() != 32) return std::nullopt;
  Hash h;
  std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}

std::string inner_text(const Hash& h) { return "00" + ps::base64_encode(h); }

}  // namespace

Hash hash(std::string_view password, std::string_view salt) {
  std::string joined;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // password in freed memory that sodium_memzero does not reach.
  joined.reserve(password.size() + salt.size());
  joined.append(password).append(salt);
  Hash h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  sodium_memzero(joined.data(), joined.size());
  return h;
}

std::string hashed_storage(std::string_view password, std::string_view salt) {
  const std::string inner = inner_text(hash(password, salt));
  auto sealed = ps::secretbox_crypt(
      std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), true);
  if (!sealed) return {};
  return std::string(HASHED_STORAGE_VERSION) + ps::base64_encode(*sealed);
}

std::optional<Hash> decode_hash(std::string_view storage) {
  if (storage.size() <= 1 || !storage.starts_with(HASHED_STORAGE_VERSION)) return std::nullopt;
  ps::Opened o = ps::decrypt_hashed_text(storage);
  if (!o.decrypted) return std::nullopt;
  return inner_hash(o.text);
}

bool is_unusable_hashed(std::string_view storage) {
  if (storage.size() != HASHED_STORAGE_LENGTH || !storage.starts_with(HASHED_STORAGE_VERSION))
    return false;
  auto raw = ps::base64_decode(storage.substr(2));
  return raw && raw->size() == kSealedHashBytes && !ps::decrypt_hashed_text(storage).decrypted;
}

std::optional<std::string> validate(config::Config& record) {
  const std::string& s = record.password;
  if (s.size() <= 1) return std::nullopt;
  if (s.starts_with("00")) {
    ps::Opened o = ps::decrypt_text(s);
    if (o.decrypted) {
      // `s` refers to this same string, so it must not be used as the old storage after this
      // assignment.
      record.password = std::move(o.text);
      return std::nullopt;
    }
    if (o.should_store) return std::nullopt;
    return "Invalid permanent password encrypted hash storage";
  }
  ps::Opened o = ps::decrypt_hashed_text(s);
  if (!o.decrypted) return std::nullopt;  // legacy plain, or unusable hashed storage
  // Without the salt the hash could not be computed again from an entered password.
  if (record.salt.empty()) return "Permanent password hash storage requires a non-empty salt";
  if (inner_hash(o.text)) return std::nullopt;
  return "Invalid permanent password encrypted hash storage";
}

bool check_storage(std::string_view storage, std::size_t salt_length) {
  if (storage.empty()) return false;
  if (decode_hash(storage)) return salt_length != 0;
  if (storage.size() >= 2 && storage.starts_with(HASHED_STORAGE_VERSION)) {
    // decode_hash has already failed, so a text that opens here holds something other than a hash.
    if (ps::decrypt_hashed_text(storage).decrypted) {
      KLOG_ERROR(kTarget, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
    if (is_unusable_hashed(storage)) return false;
  }
  if (storage.size() == 1) return true;
  if (storage.starts_with("00")) {
    ps::Opened o = ps::decrypt_text(storage);
    // A "00" text that does not open is still accepted when decrypt_text sets should_store.
    if (!o.decrypted && !o.should_store) {
      KLOG_ERROR(kTarget, "Permanent password storage looks encrypted but cannot be decrypted");
      return false;
    }
  }
  return true;
}

bool counts_as_hashed(std::string_view storage) {
  if (decode_hash(storage)) return true;
  if (storage.size() >= 2 && storage.starts_with(HASHED_STORAGE_VERSION)) return true;
  if (storage.starts_with("00")) {
    ps::Opened o = ps::decrypt_text(storage);
    return !o.decrypted && !o.should_store;
  }
  return false;
}

bool preset_usable(std::string_view preset_password, std::string_view preset_salt) {
  if (preset_password.empty()) return false;
  if (preset_salt.empty()) return true;
  return inner_hash(preset_password).has_value();
}

bool preset_matches(std::string_view preset_password, std::string_view preset_salt,
                    std::string_view password) {
  if (preset_salt.empty()) return preset_password == password;
  if (preset_password.size() < 2) return false;
  auto expected = inner_hash(preset_password);
  if (!expected) return false;
  const Hash h = hash(password, preset_salt);
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of the hash matched.
  return sodium_memcmp(expected->data(), h.data(), h.size()) == 0;
}

}  // namespace permanent_password
