/*
 * Checks what loading and storing do to the ID, passwords and PIN in the config files: plain
 * values are sealed at once, and sealed values that do not open are kept or, for an ID from
 * another machine, replaced. A test usually writes a file by hand, triggers the load through a
 * Config getter, then reads the stored record back with load. Some results are opened by a Python
 * script, so the sealed format is checked apart from the C++ code. Configuration, key state and
 * the hardware UUID file are shared by the process, so resets and file changes must come before
 * the call that loads.
 */
#include "config/machine_seal.hpp"
#include "config/permanent_password.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "secrets_fixture.hpp"
#include "support/child_process.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ps = password_security;
using korvane::testing::run_python;
using secrets_test::SecretsTest;

namespace {

// The ID expected when allow-hostname-as-id is on: "my host" becomes "my-host". Only 255 of the
// 256 zeroed bytes are offered, so the text stays terminated even when a long name is cut.
std::string hostname_id() {
  char buf[256] = {};
  gethostname(buf, 255);
  std::string s(buf);
  for (char& c : s)
    if (c == ' ') c = '-';
  return s;
}

// Two lowercase digits per byte, high half first, so 10 gives "0a"; Python's bytes.fromhex reads
// this form.
std::string hex_of(const config::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST_F(SecretsTest, NoFileGeneratesAndStoresTheIdSealed) {
  config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
  klog::ScopedCapture cap;
  EXPECT_EQ(config::Config::get_id(), hostname_id());
  EXPECT_EQ(cap.matching("ID is invalid, generating new one").size(), 1u);
  const config::Config stored = config::Config::load();
  EXPECT_TRUE(stored.id.empty());
  EXPECT_EQ(run_python(secrets_test::py_open_prelude() + "print(open_text(sys.stdin.read()), end='')",
                       stored.enc_id),
            hostname_id());
  // The leading newline matters: a search for "id =" alone would also match inside "enc_id =".
  EXPECT_EQ(text("").find("\nid ="), std::string::npos);
}

// Without the hardware UUID the ID is sealed under the device's public key; the file gets
// the pair in the same write, so a start that follows at once opens the same ID.
TEST_F(SecretsTest, WithoutTheHardwareUuidTheNextStartOpensTheSameId) {
  // Taken away before the first get_id, so that the ID is sealed without the machine's own
  // identifier.
  std::filesystem::remove(config::hardware_uuid_path());
  config::testing::reset_machine_uid();
  config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
  EXPECT_EQ(config::Config::get_id(), hostname_id());
  const config::Config stored = config::Config::load();
  ASSERT_FALSE(stored.enc_id.empty());
  ASSERT_EQ(stored.key_pair.second.size(), 32u);
  // The script rebuilds the key from the first 32 bytes of the public key. It drops the two
  // leading characters of the text and decodes the rest: byte 0 is skipped, bytes 1 to 24 are the
  // nonce and the remainder is the ciphertext. Neither hex nor base64 contains a space, so one
  // space can separate the two inputs.
  EXPECT_EQ(run_python("import base64, sys, nacl.secret\n"
                       "pk, text = sys.stdin.read().split()\n"
                       "box = nacl.secret.SecretBox(bytes.fromhex(pk)[:32].ljust(32, b'\\0'))\n"
                       "raw = base64.b64decode(text[2:])\n"
                       "print(box.decrypt(raw[25:], raw[1:25]).decode(), end='')\n",
                       hex_of(stored.key_pair.second) + " " + stored.enc_id),
            hostname_id());
  // The next start: nothing of this process is left.
  config::testing::wait_for_key_pair_stores();
  config::test_support::reset_process_state();
  config::testing::reset_secret_state();
  std::filesystem::remove(config::hardware_uuid_path());
  EXPECT_EQ(config::Config::get_id(), hostname_id());
}

TEST_F(SecretsTest, PlainIdIsRewrittenAsEncIdAtOnce) {
  write("", "id = \"123456789\"\nkey_confirmed = true\n");
  // Reading is enough to trigger the rewrite; no setter has been called yet.
  EXPECT_EQ(config::Config::get().id, "123456789");
  const std::string after = text("");
  EXPECT_EQ(after.find("id = \"123456789\""), std::string::npos) << after;
  const config::Config stored = config::Config::load();
  // The rewrite has to carry the other fields of the file along, not just the ID.
  EXPECT_TRUE(stored.key_confirmed);
  EXPECT_EQ(ps::decrypt_text(stored.enc_id).text, "123456789");
  // A later store must seal the ID again or keep its sealed form, never write it out empty.
  config::Config::set_key_confirmed(false);
  EXPECT_EQ(ps::decrypt_text(config::Config::load().enc_id).text, "123456789");
}

TEST_F(SecretsTest, EncIdFromAnotherMachineIsReplaced) {
  // Well formed, with the same prefix, leading byte and nonce layout as a local value, but sealed
  // under a different 32-byte key. It therefore fails at authentication and not at parsing.
  const std::string foreign = run_python(
      "import base64, nacl.secret, nacl.utils\n"
      "box = nacl.secret.SecretBox(b'another machine uuid text 000000')\n"
      "print('00' + base64.b64encode(b'\\x01' + box.encrypt(b'111222333', nacl.utils.random(24))).decode(), end='')\n");
  write("", "enc_id = \"" + foreign + "\"\n");
  config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
  klog::ScopedCapture cap;
  EXPECT_EQ(config::Config::get_id(), hostname_id());
  EXPECT_EQ(cap.matching("ID is invalid, generating new one").size(), 1u);
  const config::Config stored = config::Config::load();
  EXPECT_NE(stored.enc_id, foreign);
  EXPECT_EQ(ps::decrypt_text(stored.enc_id).text, hostname_id());
}

// A new network namespace has no interface except loopback, so there is no hardware address to
// build an ID from, and the hostname option is left off. Creating the namespace needs root.
TEST_F(SecretsTest, NoIdSourceLogsThreeFailuresAndStoresNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  // Runs in a child so that the test process keeps its own network. The child returns its findings
  // as one string: ID, number of failures and whether a file exists. If unshare fails, the word
  // "unshare" comes back and the comparison fails.
  const std::string out = korvane::testing::run_in_child([] {
                            std::string r = "unshare";
                            if (unshare(CLONE_NEWNET) == 0) {
                              klog::ScopedCapture cap;
                              const std::string id = config::Config::get_id();
                              r = id + "|" + std::to_string(cap.matching("Failed to generate new id").size()) + "|" +
                                  (std::filesystem::exists(config::config_file_path("")) ? "file" : "nofile");
                            }
                            return r;
                          }).text;
  EXPECT_EQ(out, "|3|nofile");
}

TEST_F(SecretsTest, PlainPinAndProxyPasswordAreSealedAtOnceAndKeptByteForByte) {
  write("2",
        "unlock_pin = \"pin-7391\"\n"
        "[socks]\nproxy = \"socks5://127.0.0.1:1080\"\nusername = \"u\"\npassword = \"proxy-secret-55\"\n");
  klog::ScopedCapture cap;
  EXPECT_EQ(config::Config::get_unlock_pin(), "pin-7391");
  EXPECT_EQ(config::Config::get_socks()->password, "proxy-secret-55");
  const std::string first = text("2");
  EXPECT_EQ(first.find("pin-7391"), std::string::npos);
  EXPECT_EQ(first.find("proxy-secret-55"), std::string::npos);
  // load gives the values as they stand in the file, still sealed, whereas the getters above
  // returned them opened.
  const config::Config2 sealed = config::Config2::load();
  EXPECT_EQ(run_python(secrets_test::py_open_prelude() +
                           "a, b = sys.stdin.read().split()\nprint(open_text(a), open_text(b))",
                       sealed.unlock_pin + " " + sealed.socks->password),
            "pin-7391 proxy-secret-55\n");
  config::Config::set_option("some-option", "x");  // another store of Config2
  const config::Config2 again = config::Config2::load();
  // Sealing again with a new nonce would give a different text, so equality shows that an
  // unrelated store reuses the sealed text already held.
  EXPECT_EQ(again.unlock_pin, sealed.unlock_pin);
  EXPECT_EQ(again.socks->password, sealed.socks->password);
  EXPECT_EQ(again.options.at("some-option"), "x");
  for (const auto& l : cap.lines()) {
    EXPECT_EQ(l.message.find("pin-7391"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("proxy-secret-55"), std::string::npos) << l.message;
  }
}

TEST_F(SecretsTest, SealedValueThatDoesNotOpenStaysIntact) {
  // Has the prefix of a sealed value, but its 60 equal bytes do not open under the machine key.
  const std::string foreign = "00" + ps::base64_encode(ps::Bytes(60, 4));
  write("2", "unlock_pin = \"" + foreign + "\"\n");
  EXPECT_EQ(config::Config2::get().unlock_pin, foreign);
  // The hand-written file has no nat_type, so finding one would mean that the load alone had
  // stored the record.
  EXPECT_FALSE(std::filesystem::exists(file("2")) && text("2").find("nat_type") != std::string::npos);
  klog::ScopedCapture cap;
  config::Config::set_option("k", "v");
  EXPECT_EQ(config::Config2::load().unlock_pin, foreign);
  // The store meets a value that already looks sealed, logs this once and writes it unchanged
  // instead of sealing it a second time.
  EXPECT_EQ(cap.matching("Duplicate encryption!").size(), 1u);
}

TEST_F(SecretsTest, LegacyPasswordStaysLegacySealedAndNoSecretReachesFilesOrLogs) {
  klog::ScopedCapture cap;
  // A plain password with an empty salt is the legacy form. It is sealed reversibly, so
  // decrypt_text can give it back below.
  write("", "password = \"perm-secret-88\"\nsalt = \"\"\n");
  EXPECT_TRUE(config::Config::has_permanent_password());
  config::Config::set_key_confirmed(true);  // stores Config
  const config::Config stored = config::Config::load();
  EXPECT_EQ(ps::decrypt_text(stored.password).text, "perm-secret-88");
  EXPECT_EQ(config::Config::get().password, "perm-secret-88");  // in memory stays plain
  config::Config::set_unlock_pin("pin-4242");
  config::Config::set_socks(config::Socks5Server{"http://127.0.0.1:3128", "me", "proxy-pw-9"});
  ASSERT_TRUE(config::Config::set_permanent_password("new-perm-77"));
  // Checked after all the setters have run, against both files and the whole captured log, so a
  // leak at any earlier step that is still present shows up here.
  for (const auto* secret : {"perm-secret-88", "pin-4242", "proxy-pw-9", "new-perm-77"}) {
    for (std::string_view s : {"", "2"}) EXPECT_EQ(text(s).find(secret), std::string::npos) << secret;
    for (const auto& l : cap.lines()) EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
  }
  // Setting a new password moves storage from the reversible seal to a hash.
  EXPECT_TRUE(permanent_password::decode_hash(config::Config::load().password));
}

// A value that fails to open while the machine key is unreadable may still be good, so it is kept.
// This differs from an ID sealed on another machine, which is replaced.
TEST_F(SecretsTest, FallbackKeyKeepsIdAndHashedStorage) {
  // Sealed under the machine key, then opened in a process that cannot read it.
  const std::string enc_id = ps::encrypt_text("987654321", 128);
  const std::string hashed = permanent_password::hashed_storage("pw", "saltsaltsalt");
  write("", "enc_id = \"" + enc_id + "\"\npassword = \"" + hashed + "\"\nsalt = \"saltsaltsalt\"\n");
  std::filesystem::remove(config::hardware_uuid_path());
  config::testing::reset_machine_uid();
  config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
  klog::ScopedCapture cap;
  // Empty, although the hostname option would allow a new ID: generating one here would overwrite
  // an ID that can still be recovered.
  EXPECT_EQ(config::Config::get_id(), "");
  EXPECT_TRUE(cap.matching("generating new one").empty());
  EXPECT_FALSE(config::Config::has_permanent_password());
  config::Config::set_key_confirmed(true);  // a store during the fallback
  config::testing::wait_for_key_pair_stores();
  const config::Config during = config::Config::load();
  // The store had only an unopened ID and password in hand, and must write both sealed texts back
  // exactly as they were.
  EXPECT_EQ(during.enc_id, enc_id);
  EXPECT_EQ(during.password, hashed);
  EXPECT_EQ(during.salt, "saltsaltsalt");
  // The machine identifier comes back: the ID opens again, nothing was lost.
  korvane::testing::write_file(config::hardware_uuid_path(), secrets_test::kUuid);
  // No reset comes before this call, so the same process has to try the sealed ID again once the
  // identifier is readable.
  EXPECT_EQ(config::Config::get_id(), "987654321");
  EXPECT_TRUE(config::Config::has_permanent_password());
}

// A sealed ID that memory holds unopened (the machine key was unreadable at the first
// load, or a record from a process that could not open it arrived) stays in the file
// through every store, and the next process uses it.
TEST_F(SecretsTest, AnUnopenedSealedIdIsNeverStoredAsEmpty) {
  // Each run must leave an unopened ID in memory and then cause a store that sets key_confirmed,
  // which the checks after it rely on.
  struct Case {
    const char* name;
    std::function<void(const std::string& enc_id)> run;
  };
  const std::vector<Case> cases = {
      {"machine uid readable only after the first load",
       [](const std::string&) {
         std::filesystem::remove(config::hardware_uuid_path());
         config::testing::reset_machine_uid();
         EXPECT_EQ(config::Config::get().id, "");
         // Memory is deliberately not reset here: the key becomes readable while the loaded record
         // still has an empty ID, and the next store has to cope with that.
         korvane::testing::write_file(config::hardware_uuid_path(), secrets_test::kUuid);
         config::Config::set_key_confirmed(true);
       }},
      {"a record with the ID unopened through set",
       [](const std::string& enc_id) {
         config::Config synced = config::Config::get();
         EXPECT_EQ(synced.id, "987654321");
         // An empty id beside a filled enc_id is what a process that could not open the value
         // would hand over.
         synced.id.clear();
         synced.enc_id = enc_id;
         synced.key_confirmed = true;
         EXPECT_TRUE(config::Config::set(synced));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a loaded record and changed key state behind; both must go before
    // the next ID is sealed.
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
    const std::string enc_id = ps::encrypt_text("987654321", 128);
    write("", "enc_id = \"" + enc_id + "\"\n");
    config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
    c.run(enc_id);
    config::testing::wait_for_key_pair_stores();
    const config::Config stored = config::Config::load();
    EXPECT_TRUE(stored.key_confirmed);  // the store took place
    EXPECT_EQ(run_python(secrets_test::py_open_prelude() +
                             "print(open_text(sys.stdin.read()), end='')",
                         stored.enc_id),
              "987654321");
    // The next process.
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
    config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", "Y");
    klog::ScopedCapture cap;
    EXPECT_EQ(config::Config::get_id(), "987654321");
    EXPECT_TRUE(cap.matching("generating new one").empty());
  }
}

TEST_F(SecretsTest, ReplacingConfigInvalidatesTheKeyPairCacheOnlyOnChange) {
  const auto pair = config::Config::get_key_pair();
  // Waits for the pair to be stored, so that the record copied below already holds it and set sees
  // no change of keys.
  config::testing::wait_for_key_pair_stores();
  klog::ScopedCapture cap;
  config::Config same = config::Config::get();
  same.key_confirmed = !same.key_confirmed;
  ASSERT_TRUE(config::Config::set(same));
  EXPECT_TRUE(cap.matching("key pair cache invalidated").empty());
  {
    // The block ends the lock before the next Config::set, which clears this same cache and would
    // otherwise wait on a mutex held by its own thread.
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    EXPECT_TRUE(config::KEY_PAIR_CACHE.pair);
  }
  config::Config other = config::Config::get();
  // Flipping one bit of the public key is enough to make the pair differ from the cached one.
  other.key_pair.second[0] ^= 1;
  ASSERT_TRUE(config::Config::set(other));
  EXPECT_EQ(cap.matching("key pair cache invalidated").size(), 1u);
  std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
  EXPECT_FALSE(config::KEY_PAIR_CACHE.pair);
}

}  // namespace
