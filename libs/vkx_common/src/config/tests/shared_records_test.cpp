// The process-wide records: first load, get, set, store and its failure line.
#include "config/machine_seal.hpp"
#include "config_fixture.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"

#include <thread>

namespace config_tests {
namespace {

using config::Config;
using config::Config2;

class SharedRecordsTest : public ConfigTest {};

// The first get loads serial 4 into the shared record. The file's later change to 5 is seen by
// load alone, so an outside edit does not reach a running process through get.
TEST_F(SharedRecordsTest, FirstUseLoadsTheFileOnceAndNeverRereadsIt) {
  write("2", "serial = 4\n");
  EXPECT_EQ(Config2::get().serial, 4);
  write("2", "serial = 5\n");
  EXPECT_EQ(Config2::get().serial, 4);
  EXPECT_EQ(Config2::load().serial, 5);  // load reads afresh and leaves the shared record
  EXPECT_EQ(Config2::get().serial, 4);
}

TEST_F(SharedRecordsTest, ConcurrentFirstUsersShareOneLoad) {
  write("2", "serial = \n");  // every load of this file logs one line
  klog::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { EXPECT_EQ(Config::get_option("x"), ""); });
  for (auto& th : threads) th.join();
  // Eight threads race for the first use, and a load of the malformed file logs a line. Exactly
  // one line therefore means one thread loaded and the other seven used its result.
  EXPECT_EQ(capture.matching("Failed to load config").size(), 1u);
}

TEST_F(SharedRecordsTest, SetOfAnEqualRecordWritesNothing) {
  Config2 r;
  r.options = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  r.socks = config::Socks5Server{"p", "u", "w"};
  ASSERT_TRUE(Config2::set(r));
  ASSERT_TRUE(fs::exists(file("2")));
  // With the file gone, even a rewrite of identical content would show, because it would bring the
  // file back. The store counter, read next, is a second witness.
  fs::remove(file("2"));
  const auto stores = config::test_support::stores_written();

  Config2 same;  // built in another order: maps compare as sets
  same.socks = config::Socks5Server{"p", "u", "w"};
  same.options = {{"c", "3"}, {"a", "1"}, {"b", "2"}};
  EXPECT_FALSE(Config2::set(same));
  EXPECT_FALSE(fs::exists(file("2")));
  EXPECT_EQ(config::test_support::stores_written(), stores);

  // A change deep inside the optional proxy record is enough to make the records unequal, so this
  // set has to store.
  same.socks->password = "w2";
  EXPECT_TRUE(Config2::set(same));
  Config2 on_disk = Config2::load();  // the proxy password is sealed in the file
  EXPECT_EQ(password_security::decrypt_text(on_disk.socks->password).text, "w2");
  // Puts the plain password back into the loaded copy, so that the remaining fields can be
  // compared with memory in one step.
  on_disk.socks->password = "w2";
  EXPECT_EQ(on_disk, same);
  EXPECT_EQ(Config2::get(), same);
}

TEST_F(SharedRecordsTest, SetOfADifferentConfigStoresItWithoutTheId) {
  Config c;
  c.id = "123456789";
  c.salt = "s";
  c.key_pair = {config::Bytes(64, 7), config::Bytes(32, 9)};
  c.keys_confirmed = {{"rs", true}};
  EXPECT_TRUE(Config::set(c));
  // The second set finds an equal record and returns false, so the result tells whether the record
  // changed.
  EXPECT_FALSE(Config::set(c));
  EXPECT_EQ(Config::get(), c);
  Config on_disk = c;
  // Builds the record expected from the file: no plain ID, and the sealed form taken from the
  // loaded record once opening it has given the right ID. The other fields must match c unchanged.
  on_disk.id.clear();
  const Config loaded = Config::load();  // the ID is written only sealed, as enc_id
  EXPECT_EQ(password_security::decrypt_text(loaded.enc_id).text, "123456789");
  on_disk.enc_id = loaded.enc_id;
  EXPECT_EQ(loaded, on_disk);
  // Any field counts, the in-memory id too.
  c.id = "987654321";
  EXPECT_TRUE(Config::set(c));
}

TEST_F(SharedRecordsTest, GetHandsOutACopy) {
  Config2 copy = Config2::get();
  copy.options["x"] = "y";
  // The option went into the copy, so a caller has to pass its edited record to set before others
  // can see it.
  EXPECT_TRUE(Config2::get().options.empty());
}

// Each record's failure is logged once while its store stays pending (the first
// load's store of a generated ID fails first, Config::set again).
TEST_F(SharedRecordsTest, AFailedStoreIsLoggedOnceAndTheRecordKeepsTheNewValue) {
  // A plain file stands where a folder is needed, so creating the config directory fails for each
  // of the three records.
  korvane::testing::write_file(home() / "Library", "not a folder");
  klog::ScopedCapture capture;
  (void)Config::get();
  Config c;
  c.salt = "s";
  // Returns true although the store fails: the result reports a changed record, not a successful
  // write.
  EXPECT_TRUE(Config::set(c));
  Config2 c2;
  c2.serial = 3;
  EXPECT_TRUE(Config2::set(c2));
  config::LocalConfig::store(config::LocalConfig{});
  std::vector<std::string> got;
  for (const auto& line : capture.matching("Failed to store")) {
    EXPECT_EQ(line.level, klog::Level::Error);
    EXPECT_EQ(line.target, "vkx_common::config");
    got.push_back(line.message);
  }
  // The main record has an empty suffix, which leaves two spaces in its message. It fails twice,
  // in get and in set, yet has one line here.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Failed to store  config: Failed to create directory",
                     "Failed to store 2 config: Failed to create directory",
                     "Failed to store _local config: Failed to create directory",
                 }));
  EXPECT_EQ(Config::get().salt, "s");
  EXPECT_EQ(Config2::get().serial, 3);
  // One pending store for each of the main, 2 and _local records; the repeated failure of the main
  // record does not add a fourth.
  EXPECT_EQ(config::test_support::pending_stores(), 3u);
}

TEST_F(SharedRecordsTest, TraceFormOfConfigNamesEveryFieldAndHidesSecrets) {
  write("", "enc_id = \"00E\"\npassword = \"hunter2secret\"\nsalt = \"saltysalt\"\n"
            "key_pair = [[11, 12], [13]]\nkey_confirmed = true\n[keys_confirmed]\nrs = true\n");
  klog::ScopedCapture capture;
  Config::load();
  auto lines = capture.matching("Config {");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& m = lines[0].message;
  EXPECT_EQ(lines[0].level, klog::Level::Trace);
  // The sealed enc_id and the flags appear with their values, while the password, salt and key
  // pair are checked by name only.
  for (const char* field : {"id:", "enc_id: \"00E\"", "password:", "salt:", "key_pair:",
                            "key_confirmed: true", "keys_confirmed: {\"rs\": true}"})
    EXPECT_NE(m.find(field), std::string::npos) << field << " in " << m;
  // The numbers are the key bytes from the file. No other value in it contains these digit pairs,
  // so a match would mean that key material was printed.
  for (const char* secret : {"hunter2", "saltysalt", "11", "12", "13"})
    EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in " << m;
}

TEST_F(SharedRecordsTest, ConcurrentSettersAndGettersKeepEveryChange) {
  constexpr int kThreads = 6, kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        // Thread and counter make the key unique, for example k2_17, so no other thread can change
        // the value between the set and the get.
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        Config::set_option(key, "v");
        EXPECT_EQ(Config::get_option(key), "v");
        config::LocalConfig::set_option(key, "w");
      }
    });
  for (auto& th : threads) th.join();
  // Reads the files afresh: 6 threads with 40 keys make 240 options in each. A smaller number
  // would mean that one setter had overwritten another's change.
  EXPECT_EQ(Config2::load().options.size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(config::LocalConfig::load().options.size(), static_cast<std::size_t>(kThreads * kKeys));
  // An exact list of the folder also shows that the many stores left no extra files behind.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"Korvane2.toml", "Korvane_local.toml"}));
}

}  // namespace
}  // namespace config_tests
