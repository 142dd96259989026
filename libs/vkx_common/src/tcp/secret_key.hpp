// A 32-byte secret that is wiped with libsodium's routine whenever it is
// replaced, moved from or destroyed. Never copied implicitly.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace tcp {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  // A new key is all zeros, which is_zero() reports as true, just as after a wipe.
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const std::uint8_t, kSize> src) {
    std::copy(src.begin(), src.end(), bytes_.begin());
  }
  ~SecretKey() { wipe(); }
  // Moving an array copies its bytes, so the source has to be wiped explicitly.
  SecretKey(SecretKey&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  SecretKey& operator=(SecretKey&& o) noexcept {
    // Without this check, assigning a key to itself would wipe it.
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  // The one way to duplicate a key, which keeps each copy visible in the code.
  SecretKey clone() const { return SecretKey(std::span<const std::uint8_t, kSize>(bytes_)); }

  static SecretKey random() {
    SecretKey k;
    randombytes_buf(k.bytes_.data(), kSize);
    return k;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kSize> span() const { return bytes_; }
  // sodium_memzero is used because a plain memset before destruction may be optimized away.
  void wipe() { sodium_memzero(bytes_.data(), kSize); }
  bool is_zero() const { return sodium_is_zero(bytes_.data(), kSize) == 1; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace tcp
