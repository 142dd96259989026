// Fixture for the secret-bearing parts of the store: a fresh home and root prefix, a
// fresh process state, and a readable machine identifier unless a test removes it.
#pragma once

#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "config/trusted_devices.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace secrets_test {

inline constexpr const char* kUuid = "8E3A1F52-7C44-4B9D-A0E6-93D2C71B5F08";

class SecretsTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    korvane::testing::write_file(config::hardware_uuid_path(), kUuid);
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
  }
  void TearDown() override {
    config::testing::wait_for_key_pair_stores();
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
  }
  static std::filesystem::path file(std::string_view suffix) {
    return config::config_file_path(suffix);
  }
  static std::string text(std::string_view suffix) {
    return korvane::testing::read_file(file(suffix));
  }
  static void write(std::string_view suffix, std::string_view toml) {
    korvane::testing::write_file(file(suffix), toml);
  }
  static std::uint64_t stores() { return config::test_support::stores_written(); }
};

// Python prelude: opens a stored-secret text ("00"/"01" + Base64) under the test key.
inline std::string py_open_prelude() {
  return std::string("import base64, sys, nacl.secret\n"
                     "key = b'") + kUuid + "'[:32].ljust(32, b'\\0')\n"
         "def open_text(t):\n"
         "    raw = base64.b64decode(t[2:], validate=True)\n"
         "    assert raw[0] == 1\n"
         "    return nacl.secret.SecretBox(key).decrypt(raw[25:], raw[1:25]).decode()\n";
}

}  // namespace secrets_test
