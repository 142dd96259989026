/*
 * Tests the sealed text format for secrets in both directions against PyNaCl: what this code seals
 * must open there, and the reverse. Each test starts with a known hardware UUID as key material
 * and an empty key-pair cache, so a test that needs the fallback key puts it there itself. The
 * results state three things: the text, whether it was opened, and whether the caller should store
 * it again. Other cases cover damaged text, length limits, invalid UTF-8 and having no key at all.
 */
#include "config/identity.hpp"
#include "config/machine_seal.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace ps = password_security;
using korvane::testing::run_python;
using korvane::testing::write_file;

namespace {

constexpr const char* kUuid = "564D8C2A-1B2C-4D5E-8F90-A1B2C3D4E5F6";  // 36 bytes: cut to 32

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}
// Lets text be shown byte by byte, which also carries zero bytes and invalid UTF-8 through a pipe
// unharmed.
std::string hex(std::string_view s) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
ps::Bytes bytes(std::string_view s) { return ps::Bytes(s.begin(), s.end()); }

// Python prelude: the derived key as the store forms it, PyNaCl's SecretBox on it.
std::string py(const std::string& body, const std::string& material = kUuid) {
  // Material longer than 32 bytes is cut and shorter material is filled with zero bytes, as
  // SecretBox takes a key of exactly 32.
  return "import base64, sys, nacl.secret, nacl.utils\n"
         "key = bytes.fromhex('" + hex(material) + "')[:32].ljust(32, b'\\0')\n"
         "box = nacl.secret.SecretBox(key)\n" + body;
}

class SecretTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    write_file(config::hardware_uuid_path(), std::string(kUuid) + "\n");
    config::testing::reset_machine_uid();
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    // An earlier test may have left a pair here, and its public key would serve as a second key
    // for opening.
    config::KEY_PAIR_CACHE.pair.reset();
  }
  void TearDown() override { config::testing::reset_machine_uid(); }
};

TEST_F(SecretTest, SealedLayoutOpensInPyNaCl) {
  const std::string a = ps::encrypt_text("0123456789", ps::SECRET_LIMIT);
  const std::string b = ps::encrypt_text("0123456789", ps::SECRET_LIMIT);
  // Ten characters give 1 version byte + 24 nonce bytes + 16 tag bytes + 10 = 51 bytes, which is
  // 68 Base64 characters, and 70 with the prefix.
  EXPECT_EQ(a.size(), 70u);
  EXPECT_EQ(a.substr(0, 2), "00");
  // The nonce is random, so the same secret never has to seal to the same text.
  EXPECT_NE(a, b);
  // 2 + 4 * ceil((n + 41) / 3) characters.
  for (std::size_t n : {1u, 2u, 3u, 4u, 50u})
    EXPECT_EQ(ps::encrypt_text(std::string(n, 'x'), 128).size(), 2 + 4 * ((n + 41 + 2) / 3));
  // Byte 0 is the version, bytes 1 to 24 are the nonce, and the tag with the ciphertext starts at
  // byte 25.
  const std::string out = run_python(py(
      "for line in sys.stdin.read().split():\n"
      "    raw = base64.b64decode(line[2:], validate=True)\n"
      "    assert raw[0] == 1 and len(raw) == 51, raw\n"
      "    print(box.decrypt(raw[25:], raw[1:25]).decode())\n"),
      a + "\n" + b + "\n");
  EXPECT_EQ(out, "0123456789\n0123456789\n");
}

TEST_F(SecretTest, OpensWhatPyNaClSealsInBothForms) {
  // Current form, old zero-nonce form, and an old-form box that begins with 0x01 and is
  // long enough that the versioned attempt runs first and fails.
  const std::string out = run_python(py(
      "z = bytes(24)\n"
      "new = b'\\x01' + box.encrypt('grüße'.encode(), nacl.utils.random(24))\n"
      "old = box.encrypt(b'old secret', z).ciphertext\n"
      "i = 0\n"
      "while True:\n"
      "    p = ('tricky-%04d-padding-to-41b' % i).encode()\n"
      "    c = box.encrypt(p, z).ciphertext\n"
      "    if c[0] == 1: break\n"
      "    i += 1\n"
      "for v in (new, old, c): print('00' + base64.b64encode(v).decode())\n"
      "print(p.decode())\n"));
  std::istringstream lines(out);
  std::string n, o, t, tp;
  // Reading by whitespace works because none of the four lines contains a space.
  lines >> n >> o >> t >> tp;
  EXPECT_EQ(ps::decrypt_text(n), (ps::Opened{"grüße", true, false}));
  EXPECT_EQ(ps::decrypt_text(o), (ps::Opened{"old secret", true, false}));
  // 41 bytes are the least a versioned box can have: 1 + 24 + 16. The plain text here has 26
  // characters, so its old-form box has 42 and could be taken for a versioned one.
  ASSERT_GE(tp.size() + 16, 41u);
  EXPECT_EQ(ps::decrypt_text(t), (ps::Opened{tp, true, false}));
}

TEST_F(SecretTest, OtherMachineOrBadTagStaysAsStoredText) {
  const std::string other = run_python(
      py("print('00' + base64.b64encode(b'\\x01' + box.encrypt(b'pin', bytes(24))).decode())",
         "another machine's uuid"));
  // Drops the line end that Python's print added, which would otherwise make the text invalid
  // Base64 and change the result.
  const std::string text = other.substr(0, other.size() - 1);
  // The text has the shape of a sealed value, so it is not offered for storing again: sealing it
  // once more would bury a secret that another key can still open.
  EXPECT_EQ(ps::decrypt_text(text), (ps::Opened{text, false, false}));
  auto raw = *ps::base64_decode(ps::encrypt_text("secret", 128).substr(2));
  // The tag covers bytes 25 to 40, so one flipped bit here must make the opening fail.
  raw[30] ^= 1;  // inside the tag
  const std::string tampered = "00" + ps::base64_encode(raw);
  EXPECT_EQ(ps::decrypt_text(tampered), (ps::Opened{tampered, false, false}));
}

// Text that cannot be a sealed value counts as plain and asks to be stored, so that it gets
// sealed. Text of the right shape that does not open keeps its form and does not ask.
TEST_F(SecretTest, DecryptTextFlagsByShape) {
  // One byte less than the 16-byte tag cannot be a box, while 16 bytes can be an old-form box with
  // empty content. The two values sit on either side of that border.
  const std::string b15 = "00" + ps::base64_encode(ps::Bytes(15, 7));
  const std::string b16 = "00" + ps::base64_encode(ps::Bytes(16, 7));
  std::string wrapped = ps::encrypt_text("wrapped value", 128);
  // A line break inside the Base64 makes the strict decoder refuse it, so the whole text counts as
  // plain.
  wrapped.insert(20, "\n");
  std::string unpadded = ps::encrypt_text("x", 128);  // 42 bytes: no padding
  unpadded = ps::encrypt_text("xy", 128);            // 43 bytes: one "="
  // With its padding incomplete, the text is no longer valid Base64 and also counts as plain.
  unpadded.pop_back();
  const struct {
    std::string text;
    bool should_store;
  } cases[] = {{"a", true},      {"ab", true},       {"00", true},   {"000", true},
               {"00abc", true},  {"01" + b16.substr(2), true},      {b15, true},
               {b16, false},     {wrapped, true},    {unpadded, true}, {"plain pin", true}};
  for (const auto& c : cases)
    EXPECT_EQ(ps::decrypt_text(c.text), (ps::Opened{c.text, false, c.should_store})) << c.text;
  EXPECT_EQ(ps::decrypt_text(""), (ps::Opened{"", false, false}));
}

TEST_F(SecretTest, EncryptTextEmptyDuplicateAndCharacterLimits) {
  EXPECT_EQ(ps::encrypt_text("", 128), "");
  const std::string sealed = ps::encrypt_text("abc", 128);
  {
    klog::ScopedCapture cap;
    // Text that is already sealed comes back unchanged and is logged as an error, so sealing twice
    // cannot wrap it in a second layer.
    EXPECT_EQ(ps::encrypt_text(sealed, 128), sealed);
    auto lines = cap.matching("Duplicate encryption!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "vkx_common::password_security");
    EXPECT_EQ(lines[0].level, klog::Level::Error);
  }
  // "00" + Base64 of 15 bytes is plain: sealed like any other text.
  const std::string short_b64 = "00" + ps::base64_encode(ps::Bytes(15, 1));
  EXPECT_EQ(ps::decrypt_text(ps::encrypt_text(short_b64, 128)).text, short_b64);

  std::string two_byte;
  // 128 characters of two bytes each are 256 bytes and still pass, so the limit counts characters.
  // A text of 129 gives an empty result.
  for (int i = 0; i < 128; ++i) two_byte += "é";
  const std::string s = ps::encrypt_text(two_byte, 128);
  EXPECT_EQ(ps::decrypt_text(s), (ps::Opened{two_byte, true, false}));
  EXPECT_EQ(ps::encrypt_text(std::string(129, 'a'), 128), "");
  EXPECT_NE(ps::encrypt_text(std::string(128, 'a'), 128), "");
}

TEST_F(SecretTest, InvalidUtf8OpensWithReplacementCharacters) {
  const std::vector<std::string> inputs = {
      "a\xff" "b",        "\xe2\x82",          "\xe2\x82\xac", "\xed\xa0\x80", "\xf0\x9f\x98",
      "\xc0\xaf",         "\xf4\x90\x80\x80",  "\xe0\x80\xaf", "ok\xc3",       "\x80\x80x",
      "\xf0\x9f\x98\x80", "\xf1\x80\x80\xe1\x80\xc2"};
  std::string in, expect_in;
  for (const auto& s : inputs) in += hex(s) + "\n";
  // Python's "replace" decoding is the reference for how many replacement characters each broken
  // sequence becomes. Both sides exchange hex, one line per input.
  const std::string expected = run_python(
      "import sys\n"
      "for l in sys.stdin.read().split():\n"
      "    print(bytes.fromhex(l).decode('utf-8', 'replace').encode().hex())\n",
      in);
  std::string ours;
  for (const auto& s : inputs)
    ours += hex(text::utf8::lossy(s)) + "\n";
  EXPECT_EQ(ours, expected);
  const std::string out = run_python(
      py("print('00' + base64.b64encode(b'\\x01' + box.encrypt(b'a\\xffb\\xe2\\x82',"
         " nacl.utils.random(24))).decode())"));
  // The lone 0xFF and the cut-off sequence E2 82 each become one replacement character, and the
  // valid letters between them stay.
  EXPECT_EQ(ps::decrypt_text(out.substr(0, out.size() - 1)).text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(SecretTest, EncryptIfChangedKeepsTheStoredTextOfAnUnchangedSecret) {
  const std::string stored = ps::encrypt_text("proxy pass", 128);
  // The stored text opens to the same secret, so it is returned as it is; a new seal would differ
  // each time and make an unchanged record look changed.
  EXPECT_EQ(ps::encrypt_text_if_changed("proxy pass", stored), stored);
  const std::string changed = ps::encrypt_text_if_changed("new pass", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(ps::decrypt_text(changed).text, "new pass");
  EXPECT_EQ(ps::encrypt_text_if_changed("", stored), "");
  EXPECT_EQ(ps::decrypt_text(ps::encrypt_text_if_changed("plain", "plain")).text, "plain");
}

TEST_F(SecretTest, FallbackKeyIsThePublicKeyInTheCache) {
  config::KeyBytes pk(32);
  for (int i = 0; i < 32; ++i) pk[i] = static_cast<std::uint8_t>(0xA0 + i);
  // These are exactly 32 bytes, so the key is the public key itself, neither cut nor filled.
  const std::string material(pk.begin(), pk.end());
  const std::string out = run_python(py(
      "print('00' + base64.b64encode(b'\\x01' + box.encrypt(b'under pk', nacl.utils.random(24)))"
      ".decode())", material));
  const std::string text = out.substr(0, out.size() - 1);
  // The hardware UUID is readable here and gives a key, but the wrong one for this box.
  EXPECT_FALSE(ps::decrypt_text(text).decrypted);  // no key pair anywhere
  {
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    config::KEY_PAIR_CACHE.pair = config::KeyPair(config::KeyBytes(64, 1), pk);
  }
  // The UUID has not changed, so the box opens because the cached public key is tried as well.
  EXPECT_EQ(ps::decrypt_text(text), (ps::Opened{"under pk", true, false}));
}

TEST_F(SecretTest, HashedTextUsesItsOwnPrefixAndAlwaysAsksToStore) {
  const auto sealed = *ps::secretbox_crypt(bytes("inner"), true);
  const std::string hashed = "01" + ps::base64_encode(sealed);
  EXPECT_EQ(ps::decrypt_hashed_text(hashed), (ps::Opened{"inner", true, false}));
  // The two prefixes are kept apart: even a box that would open is not accepted under "01" by the
  // ordinary function.
  EXPECT_FALSE(ps::decrypt_text(hashed).decrypted);
  const std::string other = "01" + ps::base64_encode(ps::Bytes(87, 3));
  // Text with this prefix that does not open asks to be stored, whereas ordinary box-shaped text
  // does not.
  EXPECT_EQ(ps::decrypt_hashed_text(other), (ps::Opened{other, false, true}));
  EXPECT_EQ(ps::decrypt_hashed_text("01234567"), (ps::Opened{"01234567", false, true}));
}

// Without the hardware UUID and with a key pair whose public half is missing there is no
// key material: nothing is sealed, the stored sealed form stays, and that is said once.
TEST_F(SecretTest, WithoutKeyMaterialNothingIsSealedAndTheStoredFormStays) {
  // Sealed while the UUID is still readable, since nothing can be sealed after the next steps.
  const std::string stored = ps::encrypt_text("old secret", 128);
  ASSERT_FALSE(stored.empty());
  std::filesystem::remove(config::hardware_uuid_path());
  // Without this the identifier read earlier would still be used, although its file is gone.
  config::testing::reset_machine_uid();
  {
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    config::KEY_PAIR_CACHE.pair = config::KeyPair(config::KeyBytes(64, 1), config::KeyBytes());
  }
  klog::ScopedCapture cap;
  EXPECT_EQ(ps::seal_text("new secret", 128), std::nullopt);
  EXPECT_EQ(ps::encrypt_text("new secret", 128), "");
  // Losing the key must not cost the old secret: the stored form stays even though the new value
  // could not be sealed.
  EXPECT_EQ(ps::encrypt_text_if_changed("new secret", stored), stored);
  // Empty text needs no key, so it gives an empty string. No value at all means that sealing was
  // impossible, and callers can tell the two apart.
  EXPECT_EQ(ps::seal_text("", 128), std::string());
  EXPECT_EQ(cap.matching("No key material to seal secrets with").size(), 1u);
  {
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    // TearDown does not touch this cache, so the unusable pair is taken out here.
    config::KEY_PAIR_CACHE.pair.reset();
  }
}

}  // namespace
