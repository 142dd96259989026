/*
 * Checks the sealing code against PyNaCl as an independent implementation, and Base64 and random
 * texts against fixed expectations. Sealed bytes travel to and from a Python process as
 * hexadecimal text, so run_python needs an interpreter with PyNaCl installed.
 */
#include "password_security/password_security.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace ps = password_security;
using korvane::testing::run_python;

namespace {

ps::Bytes bytes(std::string_view s) { return ps::Bytes(s.begin(), s.end()); }

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

ps::Bytes from_hex(const std::string& h) {
  ps::Bytes b;
  // Reads two digits at a time; a single leftover digit would be ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Key material longer than the key is cut, shorter is padded with zero bytes: PyNaCl,
// keyed the same way, opens what seal_with seals and seals in both forms what open_with
// opens.
TEST(SealWith, AgreesWithPyNaClOnKeyFormingAndBothForms) {
  // 36, 32 and 5 bytes: four bytes cut off, an exact fit, and 27 zero bytes of padding.
  const std::string materials[] = {"564D8C2A-1B2C-4D5E-8F90-A1B2C3D4E5F6",
                                   std::string(32, '\xA7'), "short"};
  for (const auto& m : materials) {
    const ps::Bytes material = bytes(m);
    const ps::Bytes sealed = ps::seal_with(bytes("grüße"), material);
    ASSERT_EQ(sealed.size(), bytes("grüße").size() + ps::SEALED_OVERHEAD);
    EXPECT_EQ(sealed[0], ps::SEALED_VERSION);
    // The script takes the nonce from bytes 1 to 24 and the box from byte 25. Its encrypt result
    // starts with the nonce, so putting 0x01 in front gives the versioned form, while the bare
    // ciphertext gives the old one.
    const std::string out = run_python(
        "import sys, nacl.secret, nacl.utils\n"
        "key = bytes.fromhex('" + hex(material) + "')[:32].ljust(32, b'\\0')\n"
        "box = nacl.secret.SecretBox(key)\n"
        "raw = bytes.fromhex(sys.stdin.read().strip())\n"
        "print(box.decrypt(raw[25:], raw[1:25]).hex())\n"
        "print((b'\\x01' + box.encrypt(b'new form', nacl.utils.random(24))).hex())\n"
        "print(box.encrypt(b'old form', bytes(24)).ciphertext.hex())\n",
        hex(sealed) + "\n");
    std::istringstream lines(out);
    std::string opened, fresh, old;
    lines >> opened >> fresh >> old;
    EXPECT_EQ(opened, hex(bytes("grüße"))) << m;
    EXPECT_EQ(ps::open_with(from_hex(fresh), material), bytes("new form")) << m;
    // This value has 24 bytes, fewer than the 41 of the versioned form, so open_with goes straight
    // to the old form.
    EXPECT_EQ(ps::open_with(from_hex(old), material), bytes("old form")) << m;
    // Starts with the version byte, so both forms are tried under the wrong key and both must
    // fail.
    EXPECT_FALSE(ps::open_with(sealed, bytes("another machine's key"))) << m;
  }
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(ps::base64_encode(bytes(plain)), text);
    EXPECT_EQ(ps::base64_decode(text), bytes(plain)) << text;
  }
  // In "Zh==" the last character carries bits beyond the one decoded byte. The literal holding
  // \xfe is split because the following A would otherwise be read as part of the escape.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Zm9vYg", "Zg==A", "Zg===", "Zm8==", "Zm9v\n",
                          " Zm9v", "Zm9v ", "Zm 9v", "Zm9\nv", "Zh==", "Zm9=", "Z", "Zm9vY",
                          "-_8=", "Zm9v=", "====", "Zg=\n=", "Ke\xfe" "A", "Zm9\x80", "Zm9\xff"})
    EXPECT_FALSE(ps::base64_decode(bad)) << '"' << bad << '"';
  // Covers both symbols of the standard alphabet: the bits of fb ff split into 62, 63 and 60,
  // written "+", "/" and "8".
  EXPECT_EQ(ps::base64_decode("+/8="), (ps::Bytes{0xfb, 0xff}));
}

TEST(RandomText, LengthAndCharacterSet) {
  for (auto set : {ps::PASSWORD_CHARSET, ps::DIGIT_CHARSET}) {
    const std::string t = ps::random_text(4000, set);
    ASSERT_EQ(t.size(), 4000u);
    EXPECT_EQ(t.find_first_not_of(set), std::string::npos);
    // With 4000 draws from at most 32 characters, about 125 or more of each are expected, so a
    // missing one points to a fault rather than chance.
    for (char c : set) EXPECT_NE(t.find(c), std::string::npos) << c;  // every one reachable
  }
  EXPECT_EQ(ps::PASSWORD_CHARSET.size(), 32u);
  EXPECT_EQ(ps::random_text(0, ps::DIGIT_CHARSET), "");
}

}  // namespace
