/*
 * Tests the trusted-device list from the Config calls down to the sealed text in Config2 and its
 * file, under a clock the tests can move. Some tests store through set_trusted_devices, others
 * plant a sealed text directly in Config2 to see how the next read treats it. The process cache
 * sits between the two: once filled, it hides a planted text until the secret state is reset, and
 * the test clock is installed again after such a reset.
 */
#include "config/machine_seal.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "secrets_fixture.hpp"

namespace ps = password_security;
using config::TrustedDevice;
using secrets_test::SecretsTest;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

class TrustedDevicesTest : public SecretsTest {
 protected:
  // The clock is installed after the base class has reset the secret state. It reads now_ at each
  // call, so a test moves time by changing that field.
  void SetUp() override {
    SecretsTest::SetUp();
    config::testing::set_trusted_device_clock([this] { return now_; });
  }
  // The list as held in Config2, opened.
  static std::string stored_json() {
    return ps::decrypt_text(config::Config2::get().trusted_devices).text;
  }
  // Goes around set_trusted_devices, so the list is neither aged nor cached and the next uncached
  // read meets the text exactly as given.
  static void store_sealed_json(const std::string& json) {
    config::Config2 c = config::Config2::get();
    c.trusted_devices = ps::encrypt_text(json, ps::TRUSTED_DEVICES_LIMIT);
    ASSERT_TRUE(config::Config2::set(c));
  }
  std::int64_t now_ = kNow;
};

TEST_F(TrustedDevicesTest, StoredSealedAndReadBackInAFreshProcess) {
  const std::vector<TrustedDevice> list = {{{1, 2, 3}, kNow - 10, "123", "Büro \"Mac\"", "Mac OS"},
                                           {{9}, kNow, "456", "x", "Linux"}};
  config::Config::set_trusted_devices(list);
  EXPECT_EQ(config::Config::get_trusted_devices(), list);
  const std::string in_file = config::Config2::load().trusted_devices;
  EXPECT_EQ(in_file.substr(0, 2), "00");
  EXPECT_EQ(in_file.find("Mac OS"), std::string::npos);
  EXPECT_EQ(in_file, config::Config2::get().trusted_devices);  // written as held
  // Dropping the shared records and the cache forces the next read to load the file, open the text
  // and parse it, as a new process would.
  config::test_support::reset_process_state();
  config::testing::reset_secret_state();
  config::testing::set_trusted_device_clock([this] { return now_; });
  EXPECT_EQ(config::Config::get_trusted_devices(), list);
  EXPECT_EQ(config::Config::get_trusted_devices_json(), config::trusted_devices_json(list));
  // Clearing stores the sealed "[]": 62 characters.
  config::Config::set_trusted_devices({});
  // The sealed bytes are 1 version byte, a 24-byte nonce, a 16-byte tag and the 2 bytes of "[]",
  // 43 in all. Base64 turns them into 60 characters, and the two-character prefix makes 62.
  EXPECT_EQ(config::Config2::load().trusted_devices.size(), 62u);
  EXPECT_EQ(stored_json(), "[]");
}

TEST_F(TrustedDevicesTest, AgeBoundaryOnReadAndWhileCached) {
  const std::int64_t limit = config::TRUSTED_DEVICE_MAX_AGE_MS;
  // Device 1 is exactly at the age limit and stays, device 2 is one millisecond past it and goes,
  // device 3 is new.
  store_sealed_json(config::trusted_devices_json(
      {{{1}, kNow - limit, "", "", ""}, {{2}, kNow - limit - 1, "", "", ""}, {{3}, kNow, "", "", ""}}));
  const auto list = config::Config::get_trusted_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hwid, config::Bytes{1});
  EXPECT_EQ(list[1].hwid, config::Bytes{3});
  // The read dropped a device, so it also wrote the shorter list back to Config2.
  EXPECT_EQ(stored_json(), config::trusted_devices_json(list));  // stored again, aged
  now_ += 1;  // device 1 is now too old, but the cache still serves it
  EXPECT_EQ(config::Config::get_trusted_devices().size(), 2u);
  config::Config::remove_trusted_devices({{77}});  // nothing removed: stored again, aged
  EXPECT_EQ(config::Config::get_trusted_devices().size(), 1u);
  EXPECT_EQ(stored_json(), config::trusted_devices_json({{{3}, kNow, "", "", ""}}));
}

TEST_F(TrustedDevicesTest, RemoveByHardwareId) {
  config::Config::set_trusted_devices({{{1, 2}, kNow, "a", "", ""},
                                       {{1}, kNow, "b", "", ""},
                                       {{1, 2, 3}, kNow, "c", "", ""},
                                       {{1, 2}, kNow, "d", "", ""}});
  // Hwids match as a whole: both devices with {1, 2} go, while {1} and {1, 2, 3} stay although
  // they share a prefix with it. The unmatched {5} does no harm.
  config::Config::remove_trusted_devices({{1, 2}, {5}});
  const auto list = config::Config::get_trusted_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
}

TEST_F(TrustedDevicesTest, UnreadableStoredTexts) {
  // Plain JSON is never read, and nothing is cached: every call opens the text again.
  config::Config2 c = config::Config2::get();
  // The text is valid JSON but was never sealed, so decryption does not accept it and the parser
  // is not reached.
  c.trusted_devices = config::trusted_devices_json({{{1}, kNow, "", "", ""}});
  ASSERT_TRUE(config::Config2::set(c));
  EXPECT_TRUE(config::Config::get_trusted_devices().empty());
  EXPECT_EQ(config::Config::get_trusted_devices_json(), "[]");
  // Sealed but not a list: empty, cached, the stored text untouched.
  store_sealed_json(R"([{"hwid":[1],"time":1.5,"id":"","name":"","platform":""}])");
  const std::string held = config::Config2::get().trusted_devices;
  EXPECT_TRUE(config::Config::get_trusted_devices().empty());
  // The time 1.5 is not an integer, so parsing fails and the caller gets an empty list. The stored
  // text is left as it was, not replaced by "[]".
  EXPECT_EQ(config::Config2::get().trusted_devices, held);
  // A hwid given as a string reads as its bytes and is written back as numbers.
  config::test_support::reset_process_state();
  // The failed parse above left a valid, empty cache, which would hide the text stored next.
  config::testing::reset_secret_state();
  config::testing::set_trusted_device_clock([this] { return now_; });
  store_sealed_json(R"([{"hwid":"AB","time":1800000000000,"id":"i","name":"n","platform":"p"}])");
  EXPECT_EQ(config::Config::get_trusted_devices_json(),
            R"([{"hwid":[65,66],"time":1800000000000,"id":"i","name":"n","platform":"p"}])");
}

TEST_F(TrustedDevicesTest, SizeLimitIsOneMebibyteOfJson) {
  const std::size_t base = config::trusted_devices_json({{{}, kNow, "", "", ""}}).size();
  auto of_size = [&](std::size_t total) {
    // The base size is that of a device with an empty name, and each 'n' adds one byte, so the
    // name length sets the JSON size exactly.
    return std::vector<TrustedDevice>{{{}, kNow, "", std::string(total - base, 'n'), ""}};
  };
  const auto fits = of_size(config::TRUSTED_DEVICES_MAX_JSON);
  ASSERT_EQ(config::trusted_devices_json(fits).size(), 1'048'576u);
  config::Config::set_trusted_devices(fits);
  EXPECT_EQ(config::Config::get_trusted_devices(), fits);
  const std::string held = config::Config2::load().trusted_devices;
  EXPECT_EQ(stored_json().size(), 1'048'576u);

  klog::ScopedCapture cap;
  // One byte over the limit is refused before the record or the cache is touched, so both the file
  // and the getter still give the earlier list.
  config::Config::set_trusted_devices(of_size(config::TRUSTED_DEVICES_MAX_JSON + 1));
  const auto lines = cap.matching("Trusted devices too large: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Trusted devices too large: 1048577");
  EXPECT_EQ(lines[0].level, klog::Level::Error);
  EXPECT_EQ(config::Config2::load().trusted_devices, held);
  EXPECT_EQ(config::Config::get_trusted_devices(), fits);
}

}  // namespace
