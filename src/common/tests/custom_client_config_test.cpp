/*
 * Checks how a signed Base64 text becomes settings: it is decoded, its signature is checked
 * against the current public key, and its JSON is sorted into the option maps, the product name
 * and the presets. Documents are signed with a key pair made for each test, applied as text or
 * read from a file near a pretended executable, and judged by the error lines logged and a
 * snapshot of the stores. This state is process-wide, so the fixture resets it before and after
 * each test, and a test that applies several documents must reset it wherever leftovers would
 * count.
 */
#include "common/custom_client_config.hpp"

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sodium.h>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;

// sodium_base64_encoded_len counts the closing NUL, so the buffer starts one longer than the text:
// 32 bytes need 45, and 44 characters remain once the NUL is dropped.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Reads two digits at a time, so "72" gives the single byte 0x72; an odd last digit is dropped,
// and std::stoi throws on a pair such as "zz".
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Each object makes a new random pair, so two of them act as unrelated signers: a text signed by
// one must fail against the other's public key.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string public_b64() const { return b64(std::string(reinterpret_cast<const char*>(pk), sizeof pk)); }
  // libsodium's combined form: the 64-byte signature, then the message.
  std::string sign(const std::string& message) const {
    // crypto_sign cannot grow the buffer, so it must already have room for the signature and the
    // message; the reported length equals that size and is not needed.
    std::string sm(message.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(sm.data()), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), sk);
    return sm;
  }
};

// Everything a document can change.
struct Stores {
  std::string product;
  // Holds just the maps that are not empty, under the names given in stores(), so an expected
  // value need name only what a document should have set.
  std::map<std::string, config::StringMap> maps;
  friend bool operator==(const Stores&, const Stores&) = default;
};

// Copies all the state that is compared, so an unexpected entry in one map fails a test as surely
// as a missing one.
Stores stores() {
  Stores s{config::PRODUCT_NAME.get(), {}};
  const std::pair<const char*, const config::OptionMap*> maps[] = {
      {"DEFAULT_DISPLAY", &config::DEFAULT_DISPLAY_OPTIONS}, {"OVERRIDE_DISPLAY", &config::OVERRIDE_DISPLAY_OPTIONS},
      {"DEFAULT_LOCAL", &config::DEFAULT_LOCAL_OPTIONS},     {"OVERRIDE_LOCAL", &config::OVERRIDE_LOCAL_OPTIONS},
      {"DEFAULT", &config::DEFAULT_OPTIONS},                 {"OVERRIDE", &config::OVERRIDE_OPTIONS},
      {"BUILTIN", &config::BUILTIN_OPTIONS},                 {"PRESET", &config::PRESET_SETTINGS}};
  for (const auto& [name, map] : maps)
    if (auto snap = map->snapshot(); !snap.empty()) s.maps[name] = snap;
  return s;
}

// googletest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& os, const Stores& s) {
  os << "product=" << s.product;
  for (const auto& [name, map] : s.maps) {
    os << " " << name << "{";
    // Sorting gives the printed text a fixed order, whatever the order of the map type.
    std::map<std::string, std::string> sorted(map.begin(), map.end());
    for (const auto& [k, v] : sorted) os << k << "=" << v << ",";
    os << "}";
  }
  return os;
}

// A host whose executable sits in a bundle folder of the test.
class BundleHost : public platform::LinuxHost {
 public:
  // Tests change this between reads to move the executable; without a value the host reports no
  // path.
  std::optional<fs::path> exe;
  std::optional<fs::path> executable_path() const override { return exe; }
};

class CustomClientConfig : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    // sodium_init returns 1 when the library is already set up, as it is from the second test on,
    // so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    common::set_custom_client_public_key(keys_.public_b64());
    host_ = std::make_shared<BundleHost>();
    host_->exe = home_.path() / "Korvane.app/Contents/MacOS/service";
    // Only the folder is created, not the executable: its parent must exist for the file system to
    // resolve ".." through it.
    fs::create_directories(host_->exe->parent_path());
    // set_host returns the host it replaces; TearDown puts that one back so later tests do not see
    // this bundle.
    old_host_ = platform::set_host(host_);
  }
  void TearDown() override {
    config::test_support::reset_process_state();
    platform::set_host(old_host_);
    common::set_custom_client_public_key("");
  }

  fs::path custom_txt() const { return home_.path() / "Korvane.app/Contents/Resources/custom.txt"; }

  // The error lines logged while applying `text`.
  std::vector<std::string> errors_applying(std::string_view text) {
    klog::ScopedCapture log;
    common::apply_custom_client_config(text);
    return messages(log);
  }
  std::vector<std::string> errors_reading() {
    klog::ScopedCapture log;
    common::read_custom_client_config();
    return messages(log);
  }
  // Checks the level and target of each line while collecting it, so a stray warning or a line
  // from another target fails the test too.
  static std::vector<std::string> messages(const klog::ScopedCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      EXPECT_EQ(l.level, klog::Level::Error);
      EXPECT_EQ(l.target, "zidizezaro::common");
      out.push_back(l.message);
    }
    return out;
  }

  KeyPair keys_;
  std::shared_ptr<BundleHost> host_;
  std::shared_ptr<platform::Host> old_host_;
};

using Lines = std::vector<std::string>;
// The texts are compared whole and tell the stages apart: kDecode is the Base64 step, kDec the
// signature check, kParse the JSON, and kKey a public key that cannot be used.
const std::string kDecode = "Failed to decode custom client config";
const std::string kDec = "Failed to dec custom client config";
const std::string kParse = "Failed to parse custom client config";
const std::string kKey = "Failed to parse public key of custom client";

TEST_F(CustomClientConfig, EachStageRefusesWhatItCannotTake) {
  KeyPair other;
  const std::string doc = R"({"app-name":"X","default-settings":{"view-only":"Y"},"password":"p"})";
  std::string good = keys_.sign(doc);
  std::string flipped = good;
  // Byte 5 lies in the 64-byte signature, so the message stays intact and the signature alone is
  // wrong.
  flipped[5] = static_cast<char>(flipped[5] ^ 1);
  std::string wrapped = b64(good);
  wrapped.insert(20, "\n");
  // The error shows how far each text came. "QR==" is one byte, 0x41, with 0001 left in the unused
  // bits, which a strict decoder refuses; 63 bytes are too few to hold a signature; the array is
  // well signed, but its top level is no object.
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"line break inside", wrapped, kDecode},
      {"not Base64", "not base64!", kDecode},
      {"missing padding", b64(good).substr(0, b64(good).size() - 1), kDecode},
      {"non-zero trailing bits", "QR==", kDecode},
      {"URL-safe alphabet", "-_-_", kDecode},
      {"empty", "", kDec},
      {"63 bytes", b64(good.substr(0, 63)), kDec},
      {"64 bytes of signature only", b64(good.substr(0, 64)), kDec},
      {"another key", b64(other.sign(doc)), kDec},
      {"flipped signature bit", b64(flipped), kDec},
      {"array", b64(keys_.sign("[" + doc + "]")), kParse},
      {"string", b64(keys_.sign("\"text\"")), kParse},
      {"trailing characters", b64(keys_.sign(doc + " x")), kParse},
      {"two objects", b64(keys_.sign(doc + "{}")), kParse},
      {"trailing comma", b64(keys_.sign(R"({"a":"b",})")), kParse},
      {"byte order mark", b64(keys_.sign("\xEF\xBB\xBF" + doc)), kParse},
      {"non-UTF-8 string", b64(keys_.sign("{\"a\":\"\xFF\"}")), kParse},
      {"empty message", b64(keys_.sign("")), kParse},
  };
  // A settled state first, so "nothing changed" is seen against more than defaults.
  common::apply_custom_client_config(b64(keys_.sign(R"({"app-name":"First","default-settings":{"lang":"de"}})")));
  const Stores before = stores();
  // If the first document had failed to apply, the stores would hold defaults and the comparisons
  // below would prove less.
  ASSERT_EQ(before.product, "First");
  for (const auto& c : cases) {
    // Comparing with a list of one also shows that a refused text logs a single line.
    EXPECT_EQ(errors_applying(c.text), Lines{c.error}) << c.what;
    EXPECT_EQ(stores(), before) << c.what;
  }
}

TEST_F(CustomClientConfig, RoutesGroupsByTheKeyTablesAndKeepsTheRestAsPresets) {
  using M = config::StringMap;
  // "view-only" is found as a display key and stored as view_only in one map. "view_only" is not
  // found, so it goes under both spellings into four maps. With both present, '-' (0x2D) sorts
  // before '_' (0x5F), so "early" is written first and "late" then replaces it in the display map.
  // BUILTIN is shared by both groups, and there the override's "Y" replaces the default's "N".
  struct Case {
    const char* what;
    std::string json;
    Stores expected;
  } cases[] = {
      {"hyphen form of a display key", R"({"default-settings":{"view-only":"Y"}})",
       {"Korvane", {{"DEFAULT_DISPLAY", M{{"view_only", "Y"}}}}}},
      {"table spelling is in no lookup: both forms in all four maps", R"({"default-settings":{"view_only":"Y"}})",
       {"Korvane",
        {{"DEFAULT_DISPLAY", M{{"view_only", "Y"}, {"view-only", "Y"}}},
         {"DEFAULT_LOCAL", M{{"view_only", "Y"}, {"view-only", "Y"}}},
         {"DEFAULT", M{{"view_only", "Y"}, {"view-only", "Y"}}},
         {"BUILTIN", M{{"view_only", "Y"}, {"view-only", "Y"}}}}}},
      {"view_only sorts after view-only and wins in the display map",
       R"({"override-settings":{"view_only":"late","view-only":"early"}})",
       {"Korvane",
        {{"OVERRIDE_DISPLAY", M{{"view_only", "late"}, {"view-only", "late"}}},
         {"OVERRIDE_LOCAL", M{{"view_only", "late"}, {"view-only", "late"}}},
         {"OVERRIDE", M{{"view_only", "late"}, {"view-only", "late"}}},
         {"BUILTIN", M{{"view_only", "late"}, {"view-only", "late"}}}}}},
      {"touch-mode is a display key first", R"({"default-settings":{"touch-mode":"Y"}})",
       {"Korvane", {{"DEFAULT_DISPLAY", M{{"touch-mode", "Y"}}}}}},
      {"local, general and built-in keys of both groups; the override wins a built-in key",
       R"({"default-settings":{"lang":"fr","enable-keyboard":"N","allow-hostname-as-id":"N"},
           "override-settings":{"allow-hostname-as-id":"Y","theme":"dark","api-server":"https://a"}})",
       {"Korvane",
        {{"DEFAULT_LOCAL", M{{"lang", "fr"}}},
         {"DEFAULT", M{{"enable-keyboard", "N"}}},
         {"OVERRIDE_LOCAL", M{{"theme", "dark"}}},
         {"OVERRIDE", M{{"api-server", "https://a"}}},
         {"BUILTIN", M{{"allow-hostname-as-id", "Y"}}}}}},
      {"values that are not texts are ignored everywhere",
       R"({"app-name":7,"default-settings":{"view-only":true,"lang":1,"theme":null,"x":{}},"password":["p"],"salt":false})",
       {"Korvane", {}}},
      {"a group that is not an object changes nothing", R"({"default-settings":"view-only","override-settings":[1]})",
       {"Korvane", {}}},
      {"app-name and presets; the groups and the name are no presets; a repeated member keeps its last value",
       R"({"app-name":"Acme Desk","password":"one","password":"two","salt":"s","default-settings":{}})",
       {"Acme Desk", {{"PRESET", M{{"password", "two"}, {"salt", "s"}}}}}},
      {"the empty app-name is a name", R"({"app-name":""})", {"", {}}},
  };
  for (const auto& c : cases) {
    // Applied values stay in the maps, so without a reset one case would show up in the next. The
    // key set in SetUp has to survive it, or the signature check would fail.
    config::test_support::reset_process_state();
    // No case may log anything, not even those whose values or groups have the wrong type: such
    // parts are passed over in silence.
    EXPECT_EQ(errors_applying(b64(keys_.sign(c.json))), Lines{}) << c.what;
    EXPECT_EQ(stores(), c.expected) << c.what;
  }
}

TEST_F(CustomClientConfig, TheVerificationKeyMustBeThirtyTwoBytes) {
  // The document is valid and signed by keys_, so the key is the one thing that can be refused.
  std::string doc = b64(keys_.sign("{}"));
  // Keys of 31 and 33 bytes are good Base64 of the wrong length; the last is the right key with a
  // line break after it, which shows that the key text is not trimmed.
  for (std::string key : {b64(std::string(31, 'k')), b64(std::string(33, 'k')), std::string("not a key"),
                          keys_.public_b64() + "\n"}) {
    common::set_custom_client_public_key(key);
    EXPECT_EQ(errors_applying(doc), Lines{kKey}) << key;
  }
  // The build's key is in force by default, and it did not sign this document.
  common::set_custom_client_public_key("");
  EXPECT_NE(common::custom_client_public_key(), keys_.public_b64());
  // 32 bytes fill eleven groups of three, the last one padded, which makes 11 * 4 = 44 characters.
  EXPECT_EQ(common::custom_client_public_key().size(), 44u);
  EXPECT_EQ(errors_applying(doc), Lines{kDec});
}

TEST_F(CustomClientConfig, Rfc8032VectorsPassTheSignatureAndFailAsJson) {
  // RFC 8032 section 7.1, TEST 1 (empty message) and TEST 2 (the single byte 0x72).
  struct Vector {
    const char* pk;
    const char* sig;
    const char* msg;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
       ""},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
       "72"},
  };
  for (const auto& v : vectors) {
    common::set_custom_client_public_key(b64(unhex(v.pk)));
    std::string sm = unhex(v.sig) + unhex(v.msg);
    // Neither message is a JSON object, so kParse proves that the signature was accepted, and kDec
    // after the flipped bit proves that it is really checked.
    EXPECT_EQ(errors_applying(b64(sm)), Lines{kParse}) << v.msg;
    sm[0] = static_cast<char>(sm[0] ^ 0x80);
    EXPECT_EQ(errors_applying(b64(sm)), Lines{kDec}) << v.msg;
  }
}

TEST_F(CustomClientConfig, DocumentSignedByOpensslIsAccepted) {
  // OpenSSL's Ed25519, independent of libsodium: signature, then message.
  auto dir = home_.path() / "openssl";
  fs::create_directories(dir);
  auto key = (dir / "key.pem").string(), msg = (dir / "msg").string(), sig = (dir / "sig").string();
  std::string message = R"({"app-name":"Acme","default-settings":{"view-only":"Y"}})";
  write_file(msg, message);
  // Needs an openssl program that supports Ed25519 and -rawin; without one the test fails rather
  // than being skipped.
  ASSERT_TRUE(platform::run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", key}).status.success());
  ASSERT_TRUE(platform::run({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", msg, "-out", sig})
                  .status.success());
  auto der = platform::run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"});
  ASSERT_TRUE(der.status.success());
  // A shorter output would make the subtraction below wrap round, and substr would then throw.
  ASSERT_GE(der.out.size(), 32u);
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so the header before
  // them is cut off.
  common::set_custom_client_public_key(b64(der.out.substr(der.out.size() - 32)));
  std::string sm = read_file(sig) + message;
  // Confirms that the signature file holds the raw 64 bytes; a text or wrapped form would shift
  // the message.
  ASSERT_EQ(sm.size(), 64 + message.size());
  EXPECT_EQ(errors_applying(b64(sm)), Lines{});
  EXPECT_EQ(config::PRODUCT_NAME.get(), "Acme");
  EXPECT_EQ(config::DEFAULT_DISPLAY_OPTIONS.get("view_only"), "Y");
  // Otherwise "Acme" would remain, and the last check could not tell that the altered document set
  // nothing.
  config::test_support::reset_process_state();
  sm.back() = ' ';  // the message no longer matches its signature
  EXPECT_EQ(errors_applying(b64(sm)), Lines{kDec});
  EXPECT_EQ(stores(), (Stores{"Korvane", {}}));
}

TEST_F(CustomClientConfig, TheFileIsFoundBesideTheExecutableAndReadOnlyWhenRegular) {
  // Missing file, then a folder of that name: silence.
  EXPECT_EQ(errors_reading(), Lines{});
  fs::create_directories(custom_txt());
  EXPECT_EQ(errors_reading(), Lines{});
  fs::remove(custom_txt());

  // Base64 surrounded by spaces and line breaks.
  write_file(custom_txt(), " \r\n " + b64(keys_.sign(R"({"app-name":"Read"})")) + "\n\n ");
  EXPECT_EQ(errors_reading(), Lines{});
  EXPECT_EQ(config::PRODUCT_NAME.get(), "Read");
  // A lone 0xA0 is not valid UTF-8, so the file is refused as text before its Base64 matters; in
  // the next file 0xC2 0xA0 is U+00A0 and 0xE3 0x80 0x80 is U+3000.
  write_file(custom_txt(), "\xA0" + b64(keys_.sign("[]")));
  EXPECT_EQ(errors_reading(), Lines{"Failed to read custom client config"});
  write_file(custom_txt(), "\xC2\xA0" + b64(keys_.sign("[]")) + "\xE3\x80\x80");  // Unicode spaces trim too
  // A signed "[]" changes no setting but logs kParse, which makes it a marker that the file was
  // found, read and verified.
  EXPECT_EQ(errors_reading(), Lines{kParse});

  // A symbolic link is followed to a regular file, never to a folder.
  auto elsewhere = home_.path() / "elsewhere.txt";
  write_file(elsewhere, b64(keys_.sign("[]")));
  // create_symlink fails when the name is taken, so the old file goes first.
  fs::remove(custom_txt());
  fs::create_symlink(elsewhere, custom_txt());
  EXPECT_EQ(errors_reading(), Lines{kParse});
  fs::remove(custom_txt());
  fs::create_directory_symlink(home_.path(), custom_txt());
  EXPECT_EQ(errors_reading(), Lines{});
  fs::remove(custom_txt());

  // ".." is left to the file system: through a linked MacOS folder it leads to the
  // link target's parent, not to the bundle.
  write_file(custom_txt(), b64(keys_.sign("[]")));
  auto real_bin = home_.path() / "opt/bin";
  fs::create_directories(real_bin);
  fs::create_directory_symlink(real_bin, home_.path() / "Korvane.app/Contents/Linked");
  host_->exe = home_.path() / "Korvane.app/Contents/Linked/service";
  // The lookup ends at opt/Resources/custom.txt, which does not exist yet. Had "Linked/.." been
  // shortened as text, the bundle's signed "[]" would have been read and kParse logged.
  EXPECT_EQ(errors_reading(), Lines{});
  // "!" is not Base64, so kDecode points to this file and kParse would point to the bundle's.
  write_file(home_.path() / "opt/Resources/custom.txt", "!");
  EXPECT_EQ(errors_reading(), Lines{kDecode});

  // No executable path, or one without a parent: silence.
  host_->exe = std::nullopt;
  EXPECT_EQ(errors_reading(), Lines{});
  // A bare file name has an empty parent path, so there is no folder to start from, although both
  // files written above still exist.
  host_->exe = fs::path("service");
  EXPECT_EQ(errors_reading(), Lines{});
}

}  // namespace
