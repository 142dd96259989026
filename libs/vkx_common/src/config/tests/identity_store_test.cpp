/*
 * Checks how the key pair, the confirmation flags and the ID move between memory, the record file
 * and a later load. Tests write a TOML record or call the Config setters, then compare Config::get
 * for memory with Config::load for the file, and count stores to see whether anything was written.
 * A key pair made on demand reaches the file in the background, so a test waits for that store
 * before it reads the file. Python with PyNaCl serves as the independent check.
 */
#include "config/machine_seal.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "secrets_fixture.hpp"
#include "support/child_process.hpp"

#include <sched.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

using korvane::testing::run_python;
using secrets_test::SecretsTest;

namespace {

// Reads two digits at a time; a last odd digit would be dropped, and a pair that does not start
// with a hex digit makes std::stoi throw.
config::Bytes unhex(std::string_view h) {
  config::Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string hex(const config::Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
// The comma after the last number is allowed in a TOML array, so no special case is needed.
std::string toml_bytes(const config::Bytes& b) {
  std::string s = "[";
  for (auto c : b) s += std::to_string(c) + ",";
  return s + "]";
}

// Text that cannot be opened comes back as it was stored, so a failed opening shows up as a
// mismatch in the comparison.
std::string ps_open(const std::string& t) { return password_security::decrypt_text(t).text; }

// RFC 8032 section 7.1, test 1.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST_F(SecretsTest, KeyPairFromTheFileIsUsedAsStored) {
  // The 64-byte secret key is the 32-byte seed followed by the 32-byte public key, the layout
  // libsodium signs with.
  const config::Bytes secret = unhex(std::string(kSeed) + kPublic), pub = unhex(kPublic);
  write("", "key_pair = [" + toml_bytes(secret) + "," + toml_bytes(pub) + "]\n");
  klog::ScopedCapture cap;
  const auto pair = config::Config::get_key_pair();
  EXPECT_EQ(pair.first, secret);
  EXPECT_EQ(pair.second, pub);
  EXPECT_TRUE(cap.matching("Generated new keypair").empty());
  unsigned char sig[crypto_sign_BYTES];
  // Ed25519 signatures are deterministic, so signing the empty message must give exactly the
  // published bytes; a key stored in another order would not.
  ASSERT_EQ(crypto_sign_detached(sig, nullptr, nullptr, 0, pair.first.data()), 0);
  EXPECT_EQ(hex(config::Bytes(sig, sig + sizeof sig)), kSignature);
}

TEST_F(SecretsTest, KeyPairIsGeneratedOnceAndStoredInTheBackground) {
  klog::ScopedCapture cap;
  std::vector<std::pair<config::Bytes, config::Bytes>> seen(8);
  std::vector<std::thread> threads;
  // Eight threads ask at once. All must get the same pair, and the single log line below shows
  // that only one of them generated it.
  for (auto& s : seen) threads.emplace_back([&s] { s = config::Config::get_key_pair(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // No ID is known here: the line names none rather than an empty one.
  EXPECT_EQ(cap.matching("Generated new keypair").size(), 1u);
  EXPECT_TRUE(cap.matching("Generated new keypair for id:").empty());
  const auto& [secret, pub] = seen[0];
  ASSERT_EQ(secret.size(), 64u);
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), secret.begin() + 32));  // seed ‖ public key
  // PyNaCl derives the public key from the first 32 bytes on its own, which proves that the two
  // halves belong together.
  EXPECT_EQ(run_python("import nacl.signing, sys\n"
                       "seed = bytes.fromhex(sys.stdin.read())\n"
                       "print(nacl.signing.SigningKey(seed).verify_key.encode().hex(), end='')\n",
                       hex(config::Bytes(secret.begin(), secret.begin() + 32))),
            hex(pub));
  // The callers got their pair without waiting for the file, so loading before this point could
  // still find the record without it.
  config::testing::wait_for_key_pair_stores();
  EXPECT_EQ(config::Config::load().key_pair, seen[0]);
  EXPECT_EQ(config::Config::get().key_pair, seen[0]);
}

TEST_F(SecretsTest, BackgroundStoreNeverReplacesAKeyPairThatArrivedMeanwhile) {
  const config::Bytes secret = unhex(std::string(kSeed) + kPublic), pub = unhex(kPublic);
  config::Config synced = config::Config::get();
  synced.key_pair = {secret, pub};
  ASSERT_TRUE(config::Config::set(synced));
  // Plays the late background store: its pair of filler bytes arrives after a real pair was set,
  // and must be dropped in both memory and file.
  config::store_new_key_pair(config::Bytes(64, 7), config::Bytes(32, 7));
  EXPECT_EQ(config::Config::get().key_pair.first, secret);
  EXPECT_EQ(config::Config::load().key_pair.second, pub);
}

TEST_F(SecretsTest, ValueSealedUnderThePublicKeyOpensThroughTheStoredKeyPair) {
  const config::Bytes secret = unhex(std::string(kSeed) + kPublic), pub = unhex(kPublic);
  // The public key itself is used as the SecretBox key. The box carries the version byte 1 and
  // then PyNaCl's nonce and ciphertext, behind the "00" prefix.
  const std::string sealed = run_python(
      "import base64, nacl.secret, nacl.utils\n"
      "box = nacl.secret.SecretBox(bytes.fromhex('" + std::string(kPublic) + "'))\n"
      "print('00' + base64.b64encode(b'\\x01' + box.encrypt(b'under pk', nacl.utils.random(24))).decode(), end='')\n");
  EXPECT_FALSE(password_security::decrypt_text(sealed).decrypted);  // no key pair anywhere
  // The key pair appears only after a failed attempt, so that failure must not be remembered.
  write("", "key_pair = [" + toml_bytes(secret) + "," + toml_bytes(pub) + "]\n");
  EXPECT_EQ(ps_open(sealed), "under pk");
  std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
  ASSERT_TRUE(config::KEY_PAIR_CACHE.pair);  // filled from the file
  EXPECT_EQ(config::KEY_PAIR_CACHE.pair->second, pub);
}

TEST_F(SecretsTest, KeyConfirmedFlags) {
  write("", "key_confirmed = false\n[keys_confirmed]\n\"rs:21116\" = true\n");
  config::Config::get();  // first load (which may store a generated ID)
  // Counted after the first load, because that load may itself write the record and would blur the
  // comparison.
  const auto before = stores();
  config::Config::set_key_confirmed(false);  // unchanged: keys_confirmed kept, no store
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(config::Config::get().keys_confirmed.size(), 1u);
  config::Config::set_key_confirmed(true);
  EXPECT_TRUE(config::Config::get_key_confirmed());
  EXPECT_EQ(config::Config::get().keys_confirmed.size(), 1u);
  const auto mid = stores();
  // Going from true to false is a real change: it writes once and also empties the list of
  // confirmed servers.
  config::Config::set_key_confirmed(false);
  EXPECT_EQ(stores(), mid + 1);
  EXPECT_TRUE(config::Config::load().keys_confirmed.empty());
  EXPECT_FALSE(config::Config::get_key_confirmed());
}

TEST_F(SecretsTest, SetIdStoresOnlyChangesAndRefusesOverLongIds) {
  config::Config::set_id("555");
  EXPECT_EQ(ps_open(config::Config::load().enc_id), "555");
  // Setting the same ID again must leave this count alone.
  const auto after = stores();
  config::Config::set_id("555");
  EXPECT_EQ(stores(), after);
  EXPECT_EQ(config::Config::get_id(), "555");
  klog::ScopedCapture cap;
  // One character over the longest ID that is accepted; the old ID stays in use.
  config::Config::set_id(std::string(129, '7'));
  EXPECT_EQ(config::Config::get_id(), "555");
  EXPECT_EQ(cap.matching("ID too long: 129 characters").size(), 1u);
}

// Config::set refuses an over-long ID as set_id does: the sealed ID in the file stays
// byte for byte (memory holds what was set).
TEST_F(SecretsTest, OverLongIdThroughSetKeepsTheStoredId) {
  config::Config::set_id("555");
  // Follows what the file should hold from case to case: "555" through both refusals, then the
  // accepted ID.
  std::string expected_file_id = "555";
  struct Case {
    std::string id;
    bool stored;
  };
  std::string e_acute_129, e_acute_128;
  // Each of these characters takes two bytes, so 128 of them are 256 bytes and still accepted: the
  // limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) e_acute_128 += "\xC3\xA9";
  e_acute_129 = e_acute_128 + "\xC3\xA9";
  const std::vector<Case> cases = {
      {std::string(129, '7'), false},
      {e_acute_129, false},
      {e_acute_128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = config::Config::load().enc_id;
    config::Config r = config::Config::get();
    r.id = c.id;
    klog::ScopedCapture cap;
    // The call succeeds even when the ID is refused, so the refusal can be seen only in the log
    // and in the file.
    ASSERT_TRUE(config::Config::set(r));
    const auto refused = cap.matching("ID too long to store: 129 characters");
    if (c.stored) {
      EXPECT_TRUE(refused.empty());
      expected_file_id = c.id;
      EXPECT_EQ(ps_open(config::Config::load().enc_id), c.id);
    } else {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].level, klog::Level::Error);
      // Sealing the same ID again would give different text because of the random nonce, so
      // equality means that the old seal was kept.
      EXPECT_EQ(config::Config::load().enc_id, before);
    }
    // Forgetting everything in memory makes get_id read the file again, as the next process would.
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
    EXPECT_EQ(config::Config::get_id(), expected_file_id);
  }
}

// get_id in fresh network and UTS namespaces: host name with spaces, and the built-in
// switch compared exactly.
TEST_F(SecretsTest, GeneratedIdFromHostNameOrHardwareAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs namespaces";
  for (const char* sw : {"Y", "y", "", "absent"}) {
    // The child shares this HOME and may store its ID; without the removal the next switch value
    // could find that one instead of generating its own.
    std::filesystem::remove(file(""));
    const auto child = korvane::testing::run_in_child([&] {
      std::string r = "setup failed";
      // The namespaces come first, so that the host name and links below change only for the child
      // and not for the machine.
      if (unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0 && sethostname("my host", 7) == 0 &&
          std::system("ip link add vethlongname0 type veth peer name en1 && "
                      "ip link set en1 address 3c:22:fb:12:34:56") == 0) {
        if (std::string(sw) != "absent") config::BUILTIN_OPTIONS.insert("allow-hostname-as-id", sw);
        r = config::Config::get_id();
      }
      return r;
    });
    // Only an exact "Y" takes the host name, with its space turned into a hyphen. Lower case,
    // empty and absent all fall to the hardware address.
    EXPECT_EQ(child.text, std::string(sw) == "Y" ? "my-host" : "454177878")
        << "switch " << sw;
  }
}

}  // namespace
