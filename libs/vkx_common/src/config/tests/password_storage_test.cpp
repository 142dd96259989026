/*
 * Checks how permanent password storage is built, opened and judged, with Python as an independent
 * reference for hash and encryption. The fixture fixes the hardware UUID from which the sealing
 * key is taken, so the expected key is known to both sides. Storage is "01" plus the Base64 of a
 * sealed text, and that inner text is "00" plus the Base64 of a SHA-256 hash. One test rebuilds
 * these layers, one covers preset passwords, and a table runs validate, check_storage and the form
 * checks over the same storage texts.
 */
#include "config/identity.hpp"
#include "config/machine_seal.hpp"
#include "config/permanent_password.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pp = permanent_password;
namespace ps = password_security;
using korvane::testing::run_python;

namespace {

// It has 36 characters, of which the first 32 bytes serve as the key, as the Python code below
// spells out.
constexpr const char* kUuid = "4C4C4544-0042-3510-8052-B3C04F4E3632";

class PasswordStorageTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    // The file has to exist before the reset, so that the machine id read afterwards comes from
    // it.
    korvane::testing::write_file(config::hardware_uuid_path(), kUuid);
    config::testing::reset_machine_uid();
  }
  // Keeps the fixed id of this fixture from reaching later tests in the same process.
  void TearDown() override { config::testing::reset_machine_uid(); }
};

// Seals a text of the caller's choice under the fixture's key. This gives storage that opens
// correctly but holds something hashed_storage would not produce, such as a hash of 31 bytes.
std::string sealed_with(std::string_view prefix, std::string_view inner) {
  auto s = ps::secretbox_crypt(
      std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), true);
  return std::string(prefix) + ps::base64_encode(*s);
}

TEST_F(PasswordStorageTest, HashedStorageMatchesPythonHashlibAndPyNaCl) {
  const std::string storage = pp::hashed_storage("pässword 1", "k3m9pqxyz");
  // The inner text has 2 + 44 = 46 characters. Sealed, it takes 1 leading byte, 24 of nonce, 16 of
  // authentication tag and 46 of content, 87 in all. Base64 makes 116 characters of that, and the
  // prefix brings it to 118.
  ASSERT_EQ(storage.size(), 118u);
  EXPECT_EQ(storage.substr(0, 2), "01");
  EXPECT_NE(pp::hashed_storage("pässword 1", "k3m9pqxyz"), storage);  // fresh nonce
  // The storage goes in on standard input. The script skips the two prefix characters and the
  // leading byte, takes the next 24 bytes as nonce and decrypts the rest, then hashes password
  // followed by salt on its own.
  const std::string out = run_python(
      "import base64, hashlib, sys, nacl.secret\n"
      "key = b'" + std::string(kUuid) + "'[:32].ljust(32, b'\\0')\n"
      "raw = base64.b64decode(sys.stdin.read()[2:], validate=True)\n"
      "inner = nacl.secret.SecretBox(key).decrypt(raw[25:], raw[1:25]).decode()\n"
      "want = '00' + base64.b64encode(hashlib.sha256('pässword 1k3m9pqxyz'.encode()).digest()).decode()\n"
      "print(len(raw), len(inner), inner == want)\n",
      storage);
  EXPECT_EQ(out, "87 46 True\n");
  auto h = pp::decode_hash(storage);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, pp::hash("pässword 1", "k3m9pqxyz"));
}

TEST_F(PasswordStorageTest, PresetFormsAgainstHashlib) {
  const std::string preset = run_python(
      "import base64, hashlib\n"
      "print('00' + base64.b64encode(hashlib.sha256(b'letmein' + b'presetsalt').digest()).decode(), end='')\n");
  // A preset with a salt is the unsealed "00" form, so it can be made on any machine without the
  // key.
  EXPECT_TRUE(pp::preset_usable(preset, "presetsalt"));
  EXPECT_TRUE(pp::preset_matches(preset, "presetsalt", "letmein"));
  EXPECT_FALSE(pp::preset_matches(preset, "presetsalt", "letmein2"));
  EXPECT_FALSE(pp::preset_matches(preset, "othersalt", "letmein"));
  // With a salt the preset must be "00" + Base64 of exactly 32 bytes.
  for (std::string bad : {std::string("letmein"), std::string("0"), preset.substr(0, 40) + "==",
                          "00" + ps::base64_encode(ps::Bytes(31, 1))}) {
    // The shortened preset keeps 38 Base64 characters plus padding, which can carry 28 bytes at
    // most, and the last form decodes to 31. None reaches 32, and a refused preset must not fall
    // back to a plain comparison: "letmein" fails here even against itself.
    EXPECT_FALSE(pp::preset_usable(bad, "presetsalt")) << bad;
    EXPECT_FALSE(pp::preset_matches(bad, "presetsalt", "letmein")) << bad;
  }
  // Without a salt the preset is plain text and compared exactly, so a trailing space fails. An
  // empty preset counts as none.
  EXPECT_TRUE(pp::preset_usable("letmein", ""));
  EXPECT_TRUE(pp::preset_matches("letmein", "", "letmein"));
  EXPECT_FALSE(pp::preset_matches("letmein", "", "letmein "));
  EXPECT_FALSE(pp::preset_usable("", ""));
}

struct StorageCase {
  const char* name;
  std::string storage;
  std::string salt;
  std::optional<std::string> validate_error;  // none: success
  std::string after_validate;                 // storage after validate
  bool check;                                 // check_storage with the salt's length
  const char* check_log;                      // error logged by check_storage, or ""
  // Expected from counts_as_hashed, which goes by form and not by whether the text can be decoded:
  // "01234567" counts, "00pass" does not.
  bool hashed_for_salt;
};

TEST_F(PasswordStorageTest, ValidateCheckStorageAndSaltRuleTable) {
  const std::string hashed = pp::hashed_storage("pw", "salt");
  // validate replaces this sealed plain password by its opened text in the record, which is why
  // its row expects "legacy pw" afterwards.
  const std::string legacy = ps::encrypt_text("legacy pw", 128);
  const std::string looks_sealed = "00" + ps::base64_encode(ps::Bytes(40, 9));
  const std::string sealed_not_hash = sealed_with("01", "not a hash");
  const std::string sealed_bad_inner = sealed_with("01", "00" + ps::base64_encode(ps::Bytes(31, 2)));
  // Has the 87 bytes of real hashed storage but does not open with this key. validate leaves it
  // alone without an error, while check_storage refuses it without logging.
  const std::string foreign_hashed = "01" + ps::base64_encode(ps::Bytes(87, 5));
  const char* invalid = "Invalid permanent password encrypted hash storage";
  const char* looks_current = "Permanent password storage looks current but cannot be decoded as a hash";
  const char* looks_enc = "Permanent password storage looks encrypted but cannot be decrypted";
  const std::vector<StorageCase> cases = {
      {"empty", "", "", {}, "", false, "", false},
      {"one char", "x", "", {}, "x", true, "", false},
      {"plain", "hunter2", "", {}, "hunter2", true, "", false},
      {"hashed", hashed, "salt", {}, hashed, true, "", true},
      {"hashed no salt", hashed, "", "Permanent password hash storage requires a non-empty salt",
       hashed, false, "", true},
      {"sealed legacy", legacy, "", {}, "legacy pw", true, "", false},
      {"00 plain", "00pass", "", {}, "00pass", true, "", false},
      {"00 sealed shape", looks_sealed, "s", invalid, looks_sealed, false, looks_enc, true},
      {"01 short plain", "01234567", "s", {}, "01234567", true, "", true},
      {"01 opens, no hash", sealed_not_hash, "s", invalid, sealed_not_hash, false, looks_current, true},
      {"01 opens, 31 bytes", sealed_bad_inner, "s", invalid, sealed_bad_inner, false, looks_current,
       true},
      {"hashed form, other key", foreign_hashed, "s", {}, foreign_hashed, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config r;
    r.password = c.storage;
    r.salt = c.salt;
    EXPECT_EQ(pp::validate(r), c.validate_error);
    EXPECT_EQ(r.password, c.after_validate);
    // The capture starts after validate, so only lines logged from check_storage onwards are
    // counted.
    klog::ScopedCapture cap;
    EXPECT_EQ(pp::check_storage(c.storage, c.salt.size()), c.check);
    std::vector<klog::ScopedCapture::Line> lines;
    for (auto& l : cap.lines())
      if (l.level <= klog::Level::Warn) lines.push_back(l);
    if (*c.check_log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.check_log);
      EXPECT_EQ(lines[0].target, "vkx_common::config::permanent_password");
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0].message;
    }
    EXPECT_EQ(pp::counts_as_hashed(c.storage), c.hashed_for_salt);
    // Of all rows only the one with the full hashed form and a foreign key is unusable in this
    // sense. Storage that opens but holds no hash is treated as invalid instead.
    EXPECT_EQ(pp::is_unusable_hashed(c.storage), c.storage == foreign_hashed);
  }
}

}  // namespace
