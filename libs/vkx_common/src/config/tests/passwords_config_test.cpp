/*
 * Exercises the password, salt, trusted device and unlock PIN setters, and the temporary password,
 * against real record files. Most tests change a record through a setter, then compare the copy in
 * memory from get() with the file read anew by load(). The two may differ on purpose: storage that
 * cannot be used stays in memory, while the file receives empty texts. Store counts show which
 * calls write nothing, and captured log lines show which refusals are reported.
 */
#include "config/machine_seal.hpp"
#include "config/permanent_password.hpp"
#include "config/temporary_password.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "secrets_fixture.hpp"

namespace ps = password_security;
namespace pp = permanent_password;
using secrets_test::SecretsTest;

namespace {

// Gives the sealed text as the record holds it, so a test can tell a sealed empty list from an
// empty field.
std::string trusted_text() { return config::Config2::get().trusted_devices; }

TEST_F(SecretsTest, SetPermanentPasswordHashesStoresAndClearsTrustedDevices) {
  // Seeds one device, because clearing an empty list would prove nothing.
  config::Config::set_trusted_devices({{{1}, config::system_now_ms(), "a", "b", "c"}});
  ASSERT_EQ(config::Config::get_trusted_devices().size(), 1u);
  ASSERT_TRUE(config::Config::set_permanent_password("s3cret"));
  const auto [first, salt] = config::Config::get_password_storage();
  EXPECT_EQ(first.size(), 118u);
  EXPECT_EQ(first.substr(0, 2), "01");
  // No salt was set before, so the call makes one itself, 32 characters from the password
  // character set.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(ps::PASSWORD_CHARSET), std::string::npos);
  EXPECT_EQ(*pp::decode_hash(first), pp::hash("s3cret", salt));
  EXPECT_TRUE(config::Config::get_trusted_devices().empty());
  // An empty list is sealed like any other text: "[]" takes 1 + 24 + 16 + 2 = 43 bytes, which is
  // 60 characters of Base64, plus the 2 of the prefix.
  EXPECT_EQ(trusted_text().size(), 62u);
  EXPECT_EQ(ps::decrypt_text(trusted_text()).text, "[]");
  EXPECT_EQ(config::Config::load().password, first);

  // Same password again: a new nonce, stored again, trusted devices cleared again.
  config::Config::set_trusted_devices({{{2}, config::system_now_ms(), "", "", ""}});
  ASSERT_TRUE(config::Config::set_permanent_password("s3cret"));
  EXPECT_NE(config::Config::get_password_storage().first, first);
  // The salt is reused, so the hash inside is the same and only the sealing around it differs.
  EXPECT_EQ(config::Config::get_password_storage().second, salt);
  EXPECT_TRUE(config::Config::get_trusted_devices().empty());

  // Empty removes the storage, the salt stays; empty again stores nothing.
  ASSERT_TRUE(config::Config::set_permanent_password(""));
  EXPECT_EQ(config::Config::get_password_storage(), std::pair(std::string(), salt));
  // Counted after the first removal, so only the second, which finds nothing to remove, is
  // measured.
  const auto before = stores();
  ASSERT_TRUE(config::Config::set_permanent_password(""));
  EXPECT_EQ(stores(), before);
}

TEST_F(SecretsTest, BuiltInLockRefusesEveryChange) {
  config::BUILTIN_OPTIONS.insert("disable-change-permanent-password", "Y");
  const auto before = stores();
  EXPECT_FALSE(config::Config::set_permanent_password("x"));
  // Removing the password is a change too, so the lock refuses the empty text as well and nothing
  // is written.
  EXPECT_FALSE(config::Config::set_permanent_password(""));
  EXPECT_EQ(stores(), before);
}

TEST_F(SecretsTest, PlainPresetPassword) {
  config::PRESET_SETTINGS.insert("password", "preset-pw");
  // The preset counts as a permanent password although the record's own storage is empty.
  EXPECT_TRUE(config::Config::has_permanent_password());
  EXPECT_TRUE(config::Config::uses_preset_password());
  const auto before = stores();
  // Setting the very text of the preset succeeds without a store, since the preset already
  // applies. The own storage stays empty.
  EXPECT_TRUE(config::Config::set_permanent_password("preset-pw"));
  EXPECT_EQ(stores(), before);
  EXPECT_TRUE(config::Config::get_password_storage().first.empty());
  // With an own storage the same call hashes it as the own password.
  ASSERT_TRUE(config::Config::set_permanent_password("own"));
  ASSERT_TRUE(config::Config::set_permanent_password("preset-pw"));
  EXPECT_EQ(*pp::decode_hash(config::Config::get_password_storage().first),
            pp::hash("preset-pw", config::Config::get_salt()));
  // Own storage takes precedence, even when it hashes the same text as the preset.
  EXPECT_FALSE(config::Config::uses_preset_password());
}

TEST_F(SecretsTest, SaltRulesOverHashedStorage) {
  ASSERT_TRUE(config::Config::set_permanent_password("pw"));
  // Kept for comparison: a hash is only valid with the salt it was made with, so a refused
  // set_salt must leave exactly this one.
  const std::string salt = config::Config::get_salt();
  {
    klog::ScopedCapture cap;
    config::Config::set_salt("other");
    EXPECT_EQ(config::Config::get_salt(), salt);
    EXPECT_EQ(cap.matching("Refusing to set salt because permanent password is hashed").size(), 1u);
  }
  // Hashed storage with an empty salt: no usable password; the salt may be set after a
  // warning; until then a store writes empty texts for both.
  config::Config c = config::Config::get();
  c.salt.clear();
  // Replacing the whole record gets round the refusal in set_salt and is the way to reach a hash
  // without a salt.
  ASSERT_TRUE(config::Config::set(c));
  EXPECT_FALSE(config::Config::has_permanent_password());
  const config::Config file = config::Config::load();
  EXPECT_EQ(file.password, "");
  EXPECT_EQ(file.salt, "");
  EXPECT_EQ(config::Config::get().password, c.password);  // memory keeps it
  klog::ScopedCapture cap;
  config::Config::set_salt("fresh");
  EXPECT_EQ(cap.matching("Salt is empty but permanent password is hashed and salt is empty").size(), 1u);
  EXPECT_EQ(config::Config::get_salt(), "fresh");
  // A one-character legacy password: usable, and the salt can change.
  c = config::Config::get();
  // This text does not have the hashed form, so no hash depends on the salt and set_salt needs
  // neither refusal nor warning.
  c.password = "x";
  ASSERT_TRUE(config::Config::set(c));
  EXPECT_TRUE(config::Config::has_permanent_password());
  config::Config::set_salt("again");
  EXPECT_EQ(config::Config::get_salt(), "again");
}

TEST_F(SecretsTest, ClearingInvalidStorageBeforeStore) {
  // Written to the file directly, before the record is first used, because the setter would hash
  // whatever it is given. The text looks sealed but cannot be opened.
  write("", "password = \"" + ("00" + ps::base64_encode(ps::Bytes(40, 1))) + "\"\nsalt = \"s\"\n");
  klog::ScopedCapture cap;
  EXPECT_FALSE(config::Config::has_permanent_password());
  EXPECT_EQ(cap.matching("Failed to validate or decrypt permanent password storage: "
                         "Invalid permanent password encrypted hash storage").size(), 1u);
  // Any store of the record triggers the clearing. This setter has nothing to do with the password
  // and merely causes one.
  config::Config::set_key_confirmed(true);
  // A lower bound, because the message belongs to the store and may be logged more than once.
  EXPECT_GE(cap.matching("Clearing invalid permanent password storage before storing config: "
                         "Invalid permanent password encrypted hash storage").size(), 1u);
  EXPECT_NE(config::Config::get().password, "");  // memory keeps it
  EXPECT_EQ(config::Config::load().password, "");
  // The salt is emptied together with the password, so the file does not keep one without the
  // other.
  EXPECT_EQ(config::Config::load().salt, "");
}

TEST_F(SecretsTest, TemporaryPasswordLengthsAndCharacterSets) {
  // Each pair is an option value and the length expected from it. Only the exact texts "8" and
  // "10" change the length; everything else, " 8" with its space included, gives 6.
  const std::pair<const char*, std::size_t> lengths[] = {
      {"6", 6}, {"12", 6}, {" 8", 6}, {"", 6}, {"8", 8}, {"10", 10}, {"absent", 6}};
  for (auto [value, n] : lengths) {
    config::test_support::reset_process_state();
    // Without this the options of the previous round would be loaded from the file again after the
    // reset.
    std::filesystem::remove(file("2"));
    // "absent" is a marker for this loop and is not stored; that round runs with the option
    // missing.
    if (std::string(value) != "absent") config::Config::set_options({{"temporary-password-length", value}});
    EXPECT_EQ(ps::generate_temporary_password().size(), n) << '"' << value << '"';
  }
  config::Config::set_option("allow-numeric-one-time-password", "Y");
  bool seen_letter = false;
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ps::generate_temporary_password().find_first_not_of(ps::DIGIT_CHARSET), std::string::npos);
  // Only "Y" restricts the password to digits, so "y" goes back to the full character set.
  config::Config::set_option("allow-numeric-one-time-password", "y");
  for (int i = 0; i < 50; ++i) {
    const std::string t = ps::generate_temporary_password();
    EXPECT_EQ(t.find_first_not_of(ps::PASSWORD_CHARSET), std::string::npos);
    // A single password may consist of digits by chance, so one letter anywhere in 50 passwords is
    // enough.
    seen_letter = seen_letter || t.find_first_not_of(ps::DIGIT_CHARSET) != std::string::npos;
  }
  EXPECT_TRUE(seen_letter);
  // Repeated reads return the same password. Only an update generates another, and that is when
  // the new length of 10 is applied.
  const std::string t = ps::temporary_password();
  EXPECT_EQ(ps::temporary_password(), t);
  config::Config::set_option("temporary-password-length", "10");
  ps::update_temporary_password();
  EXPECT_EQ(ps::temporary_password().size(), 10u);
}

// The first row has all three values right and each later row breaks one of them. An empty
// verification method does not count as the permanent password, and a lower-case "y" does not
// count as "Y".
TEST_F(SecretsTest, HideConnectionWindowNeedsAllThreeExactly) {
  struct Case {
    const char *approve, *method, *hide;
    bool want;
  } cases[] = {{"password", "use-permanent-password", "Y", true},
               {"password", "use-permanent-password", "y", false},
               {"password", "", "Y", false},
               {"password", "use-temporary-password", "Y", false},
               {"click", "use-permanent-password", "Y", false}};
  for (const auto& c : cases) {
    config::Config::set_options({{"approve-mode", c.approve}, {"verification-method", c.method},
                                 {"allow-hide-cm", c.hide}});
    EXPECT_EQ(ps::hide_connection_window(), c.want) << c.approve << "/" << c.method << "/" << c.hide;
  }
}

TEST_F(SecretsTest, UnlockPin) {
  config::Config::set_unlock_pin("1234");
  EXPECT_EQ(config::Config::get_unlock_pin(), "1234");
  klog::ScopedCapture cap;
  config::Config::set_unlock_pin(std::string(129, '9'));  // would be dropped when sealed
  EXPECT_EQ(config::Config::get_unlock_pin(), "1234");
  EXPECT_EQ(cap.matching("Unlock PIN too long: 129 characters").size(), 1u);
  config::BUILTIN_OPTIONS.insert("disable-unlock-pin", "Y");
  // The built-in switch hides the PIN from the getter but does not delete it, which is why the
  // next check reads the record itself.
  EXPECT_EQ(config::Config::get_unlock_pin(), "");
  config::Config::set_unlock_pin("9999");
  EXPECT_EQ(config::Config2::get().unlock_pin, "1234");
  // A whole record replaced with an over-long PIN (as from another process): the file
  // keeps the sealed PIN it had instead of an empty one.
  const std::string sealed = config::Config2::load().unlock_pin;
  // Changing a copy and setting it whole skips the length check in set_unlock_pin, so the one made
  // while storing has to catch the value.
  config::Config2 c = config::Config2::get();
  c.unlock_pin = std::string(129, '8');
  // The call still reports success: the over-long PIN is left out of the file, but the rest of the
  // record is stored.
  ASSERT_TRUE(config::Config2::set(c));
  EXPECT_EQ(config::Config2::load().unlock_pin, sealed);
  EXPECT_EQ(cap.matching("Unlock PIN too long to store: 129 characters").size(), 1u);
}

}  // namespace
