/*
 * Tests where an ID or a machine identifier comes from: link records, real network links, the host
 * name and the hardware UUID file. Tests that change namespaces, host name or user do so in a
 * forked child, because the test process could not simply undo that; they need root and are
 * skipped without it. The child returns text, which the parent compares with the expected lines.
 * Log capture shows how often a probe ran.
 */
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

// Runs `body` in a forked child and returns what it wrote; the child's exit code must be 0.
std::string in_child(const std::function<std::string()>& body) {
  auto child = korvane::testing::run_in_child(body);
  // This expectation does not end the test, so the caller still compares the text and shows which
  // setup step failed.
  EXPECT_EQ(child.status, 0);
  return child.text;
}

std::vector<std::uint8_t> mac(std::initializer_list<int> b) {
  std::vector<std::uint8_t> v;
  for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
  return v;
}

// The ID is the low 29 bits of the last four of the first six address bytes. For 3C:22:FB:12:34:56
// these are 0xFB123456, masked to 0x1B123456, which is 454177878. A record counts only when name
// length plus address length is below 12: "en123" gives 5 + 6 = 11 and fits, "enp0s3" gives 12 and
// is passed over.
TEST(IdentityMac, FormulaAndBoundsRuleOverPlatformShapedRecords) {
  using config::make_link_record;
  const auto example = mac({0x3C, 0x22, 0xFB, 0x12, 0x34, 0x56});
  struct Case {
    const char* what;
    std::vector<config::LinkRecord> records;
    std::optional<std::string> want;
  };
  config::LinkRecord short_record = make_link_record("en0", example);
  // The contents stay usable, so only the stated length, one below the minimum of 20, can cause
  // the refusal.
  short_record.len = 19;
  config::LinkRecord no_address = make_link_record("en0", {});
  const std::vector<Case> cases = {
      {"all-zero first, example second",
       {make_link_record("lo0", mac({0, 0, 0, 0, 0, 0})), make_link_record("en0", example)},
       "454177878"},
      {"name of 5 fits", {make_link_record("en123", example)}, "454177878"},
      {"name of 6 runs past the data area",
       {make_link_record("enp0s3", example), make_link_record("en1", mac({0, 0, 0, 0, 0, 7}))},
       "7"},
      {"long name grows the record but is passed over", {make_link_record("enp0s31f6", example)},
       std::nullopt},
      {"record under 20 bytes", {short_record}, std::nullopt},
      {"no address", {no_address}, std::nullopt},
      {"8-byte address, name 3: first six bytes",
       {make_link_record("fw0", mac({1, 2, 3, 4, 5, 6, 7, 8}))}, "50595078"},
      {"8-byte address, name 4: 12 is not below 12",
       {make_link_record("fw00", mac({1, 2, 3, 4, 5, 6, 7, 8}))}, std::nullopt},
      {"only the low bits count, zero is an ID",
       {make_link_record("en0", mac({0xFF, 0xFF, 0xE0, 0, 0, 0}))}, "0"},
      {"largest", {make_link_record("en0", mac({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}))}, "536870911"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier lines out, so exactly one "Generated id" line can
    // be required.
    klog::ScopedCapture cap;
    EXPECT_EQ(config::id_from_link_records(c.records), c.want) << c.what;
    if (c.want) {
      ASSERT_EQ(cap.matching("Generated id ").size(), 1u) << c.what;
      EXPECT_EQ(cap.matching("Generated id ")[0].message, "Generated id " + *c.want);
      EXPECT_EQ(cap.matching("Generated id ")[0].target, "vkx_common::config");
    }
  }
}

bool is_root() { return geteuid() == 0; }

TEST(IdentityMac, VethLinksInANetworkNamespace) {
  if (!is_root()) GTEST_SKIP() << "network namespaces need root";
  const std::string out = in_child([] {
    // The new namespace starts with nothing but a loopback link, whose address is all zero, so the
    // first answer is "none".
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
    std::string r = "only lo: " + config::id_from_mac().value_or("none") + "\n";
    // lo (all zero) comes first; the long-named end is passed over by the bounds rule.
    if (std::system("ip link add vethlongname0 type veth peer name en1 && "
                    "ip link set en1 address 3c:22:fb:12:34:56") != 0)
      return std::string("ip failed");
    r += "veth: " + config::id_from_mac().value_or("none") + "\n";
    return r;
  });
  EXPECT_EQ(out, "only lo: none\nveth: 454177878\n");
}

TEST(IdentityHost, HostNameInAUtsNamespace) {
  if (!is_root()) GTEST_SKIP() << "UTS namespaces need root";
  const std::string out = in_child([] {
    if (unshare(CLONE_NEWUTS) != 0) return std::string("unshare failed");
    std::string r;
    // A space and a two-byte UTF-8 character come back unchanged, while the byte 0xFF can never
    // occur in valid UTF-8 and gives the error.
    for (std::string name : {std::string("my host"), std::string("caf\xC3\xA9 box"),
                             std::string("bad\xFF")}) {
      if (sethostname(name.data(), name.size()) != 0) return std::string("sethostname failed");
      auto h = config::host_name();
      r += (h.name ? "name:" + *h.name : "error:" + h.error) + "\n";
    }
    return r;
  });
  EXPECT_EQ(out, "name:my host\nname:café box\nerror:Hostname not valid UTF-8\n");
}

// Puts a recognisable public key into the key-pair cache, so a test can tell the fallback from a
// real hardware identifier. The machine identifier is forgotten before and after, since it is kept
// for the life of the process.
class IdentityUidTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    config::testing::reset_machine_uid();
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    pk_ = config::KeyBytes(32, 0x5A);
    config::KEY_PAIR_CACHE.pair = config::KeyPair(config::KeyBytes(64, 1), pk_);
  }
  void TearDown() override {
    config::testing::reset_machine_uid();
    std::lock_guard lock(config::KEY_PAIR_CACHE.mutex);
    config::KEY_PAIR_CACHE.pair.reset();
  }
  config::KeyBytes pk_;
};

TEST_F(IdentityUidTest, ReadOnceThenFixedForTheProcess) {
  korvane::testing::write_file(config::hardware_uuid_path(), "  ABCD-1234\n second line\n");
  klog::ScopedCapture cap;
  const auto first = config::machine_uid();
  EXPECT_EQ(std::string(first.begin(), first.end()), "ABCD-1234");
  // With the file gone, an equal answer can only come from the value kept by the first call.
  std::filesystem::remove(config::hardware_uuid_path());
  EXPECT_EQ(config::machine_uid(), first);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(IdentityUidTest, RootProbeRetriesSixteenTimesAndTheFallbackIsNotCached) {
  if (!is_root()) GTEST_SKIP() << "the probe count depends on running as root";
  klog::ScopedCapture cap;
  // No UUID file has been written in this test, so the probe fails and the cached public key is
  // returned instead.
  EXPECT_EQ(config::machine_uid(), pk_);
  const auto retries = cap.matching("Failed to get machine uid in macOS retry #");
  ASSERT_EQ(retries.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(retries[i].message.starts_with(fmt::format("Failed to get machine uid in macOS retry #{}: ", i)))
        << retries[i].message;
    EXPECT_EQ(retries[i].target, "vkx_common");
    EXPECT_EQ(retries[i].level, klog::Level::Error);
  }
  // With the call above, this makes 41 fallbacks but only 30 logged lines: the message stops after
  // 30, while the answer stays the same.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(config::machine_uid(), pk_);
  EXPECT_EQ(cap.matching("Failed to get machine uid: ").size(), 30u);
  EXPECT_EQ(cap.matching("retry #").size(), 16u);  // the probe ran once
  // The hardware UUID becomes readable: the next call uses and keeps it.
  korvane::testing::write_file(config::hardware_uuid_path(), "LATE-UUID");
  const auto late = config::machine_uid();
  EXPECT_EQ(std::string(late.begin(), late.end()), "LATE-UUID");
}

TEST_F(IdentityUidTest, OtherUsersProbeEightTimes) {
  if (!is_root()) GTEST_SKIP() << "switching users needs root";
  const std::string out = in_child([] {
    // Groups must be given up before the user ID, because a process that is no longer root may not
    // change them.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      return std::string("setresuid failed");
    klog::ScopedCapture cap;
    // Only the number of retries matters here, so the returned value is dropped.
    config::machine_uid();
    return std::to_string(cap.matching("retry #").size());
  });
  EXPECT_EQ(out, "8");
}

}  // namespace
