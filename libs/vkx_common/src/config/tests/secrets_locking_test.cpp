/*
 * Checks the lock order behind the shared configuration records in two ways. The first test drives
 * the rank checker by hand, with a handler that collects the messages, to show which sequences it
 * accepts and which it reports. The second runs five threads that mix setters and getters over
 * passwords, trusted devices, proxy and key pair, then compares the files with memory after the
 * threads have joined and the key-pair stores are done.
 */
#include "config/lock_rank.hpp"
#include "config/machine_seal.hpp"
#include "config/proxy.hpp"
#include "config/temporary_password.hpp"
#include "config/testing.hpp"
#include "secrets_fixture.hpp"

#include <thread>

namespace rank = config::lock_rank;
using secrets_test::SecretsTest;

namespace {

TEST(LockRank, OrderIsConfigThenConfig2ThenTrustedCacheThenKeyPairCache) {
  std::vector<std::string> faults;
  rank::set_violation_handler([&](const std::string& what) { faults.push_back(what); });
  rank::acquire(rank::Rank::Config);
  rank::acquire(rank::Rank::Config2);
  rank::acquire(rank::Rank::TrustedDevices);
  rank::acquire(rank::Rank::KeyPairCache);
  EXPECT_TRUE(faults.empty());
  // Config stays held here, so the next acquire goes straight from rank Config to KeyPairCache:
  // ranks may be skipped as long as they rise.
  for (auto r : {rank::Rank::KeyPairCache, rank::Rank::TrustedDevices, rank::Rank::Config2})
    rank::release(r);
  rank::acquire(rank::Rank::KeyPairCache);  // record, then key-pair cache
  rank::release(rank::Rank::KeyPairCache);
  rank::release(rank::Rank::Config);
  EXPECT_TRUE(faults.empty());

  rank::acquire(rank::Rank::Config2);
  rank::acquire(rank::Rank::Config);  // the wrong way round
  rank::release(rank::Rank::Config);
  // An equal rank counts as a fault as well as a lower one. The reported acquire is still paired
  // with a release, hence the two releases below.
  rank::acquire(rank::Rank::Config2);  // the same record twice
  rank::release(rank::Rank::Config2);
  rank::release(rank::Rank::Config2);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0], "lock order violated: rank 1 taken while rank 2 is held");
  rank::set_violation_handler({});
}

// Every setter of the secret-bearing fields at once; in debug builds the rank checks
// abort on any out-of-order lock, and a ThreadSanitizer build checks the data.
TEST_F(SecretsTest, ConcurrentSettersKeepTheLockOrder) {
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) config::Config::set_permanent_password("pw" + std::to_string(i % 3));
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      // The device carries the current time, so ageing does not drop it before the removal below
      // looks for its one-byte hwid.
      config::Config::set_trusted_devices(
          {{{static_cast<std::uint8_t>(i)}, config::system_now_ms(), "id", "n", "p"}});
      config::Config::remove_trusted_devices({{static_cast<std::uint8_t>(i)}});
      (void)config::Config::get_trusted_devices_json();
    }
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      config::Config::set_unlock_pin(std::to_string(1000 + i));
      config::Config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1", "u", std::to_string(i)});
      (void)config::Config::get_socks();
      (void)config::Config::may_use_udp();
    }
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      (void)config::Config::get_key_pair();
      config::Config c = config::Config::get();
      c.key_confirmed = i % 2;
      // Happens once, at i = 7 of 15, so the key pair is replaced while other threads are in the
      // middle of their rounds.
      if (i == kRounds / 2) c.key_pair = config::KeyPair(config::Bytes(64, 7), config::Bytes(32, 7));
      config::Config::set(c);
      (void)config::Config::get_salt();
      (void)config::Config::has_permanent_password();
      (void)config::Config::get_id();
    }
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      (void)password_security::decrypt_text(password_security::encrypt_text("x", 128));
      password_security::update_temporary_password();
      (void)password_security::temporary_password();
    }
  });
  for (auto& t : threads) t.join();
  config::testing::wait_for_key_pair_stores();
  // The file holds what memory holds (sealed where it must be).
  const config::Config2 file = config::Config2::load();
  // Which setter finishes last is not fixed, so the checks compare file with memory instead of
  // expecting set values. The PIN is sealed only in the file and must be opened first; the device
  // list is held sealed in both places and compares as it is.
  EXPECT_EQ(password_security::decrypt_text(file.unlock_pin).text, config::Config2::get().unlock_pin);
  EXPECT_EQ(file.trusted_devices, config::Config2::get().trusted_devices);
  EXPECT_EQ(config::Config::load().password, config::Config::get().password);
}

}  // namespace
