// A custom client configuration signed on the fly with a fixed test key: whatever the
// message, the document is applied whole or, when it is not one JSON object, not at all.
#include "common/custom_client_config.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Signs each input so that it gets past signature checking and its bytes reach the JSON handling.
// The Signer, built once per process, derives the key pair from a constant seed and registers the
// public half. Each run resets the configuration, applies the signed message and holds the result
// against nlohmann's verdict on the same bytes. An object must leave the log silent, anything else
// exactly one error line and untouched() settings.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    common::set_custom_client_public_key(b64(pk, sizeof pk));
  }
  static std::string b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL: 32 key bytes need 45 characters, of which 44 are
    // text.
    out.pop_back();
    return out;
  }
};

bool untouched() {
  if (config::PRODUCT_NAME.get() != "Korvane") return false;
  for (const auto* m : {&config::DEFAULT_DISPLAY_OPTIONS, &config::OVERRIDE_DISPLAY_OPTIONS, &config::DEFAULT_LOCAL_OPTIONS,
                        &config::OVERRIDE_LOCAL_OPTIONS, &config::DEFAULT_OPTIONS, &config::OVERRIDE_OPTIONS,
                        &config::BUILTIN_OPTIONS, &config::PRESET_SETTINGS})
    if (!m->snapshot().empty()) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Signer signer;
  // Settings left by an earlier accepted input would make untouched() fail for a refused one.
  config::test_support::reset_process_state();
  std::string sm(size + crypto_sign_BYTES, '\0');
  unsigned long long len = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(sm.data()), &len, data, size, signer.sk);
  klog::ScopedCapture log;
  common::apply_custom_client_config(Signer::b64(reinterpret_cast<const unsigned char*>(sm.data()), sm.size()));

  // nlohmann skips a leading BOM, so without this test a BOM followed by {} would count as an
  // object.
  bool bom = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  bool is_object = !bom && !doc.is_discarded() && doc.is_object();
  auto lines = log.lines();
  if (is_object) {
    if (!lines.empty()) std::abort();
  } else {
    if (lines.size() != 1 || lines[0].message != "Failed to parse custom client config" || !untouched()) std::abort();
  }
  return 0;
}
