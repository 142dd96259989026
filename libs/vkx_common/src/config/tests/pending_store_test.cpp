// Stores that fail because the disk is full: memory keeps the new values, the store
// stays pending and lands once there is room again (on the timer, or before the next
// store of any record), and a restart then reads what memory held. The preferences
// folder is a small tmpfs in a mount namespace of the test's own child.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "config_fixture.hpp"
#include "log/capture.hpp"
#include "support/child_process.hpp"

namespace config_tests {
namespace {

using namespace std::chrono_literals;

class PendingStore : public ConfigTest {
 protected:
  // Mounts a 64 KiB tmpfs on the preferences folder, private to this process; "" or
  // what failed.
  std::string mount_small_disk() const {
    fs::create_directories(prefs());
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "private /: " + std::string(std::strerror(errno));
    if (::mount("tmpfs", prefs().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      return "tmpfs: " + std::string(std::strerror(errno));
    return "";
  }
  // Fills the disk up to its last byte.
  void fill() const {
    std::ofstream out(prefs() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000 && out.write(block.data(), block.size()) && out.flush(); ++i) {
    }
  }
  void free_disk() const { fs::remove(prefs() / "filler"); }
  // The record file read afresh, as the next start would.
  static config::StringMap options_in_file() { return config::Config2::load().options; }
  // Waits (bounded) until no store is pending.
  static bool wait_landed() {
    for (int i = 0; i < 2000 && config::test_support::pending_stores() > 0; ++i) std::this_thread::sleep_for(5ms);
    return config::test_support::pending_stores() == 0;
  }
};

std::string lines_of(const klog::ScopedCapture& capture) {
  std::string out;
  for (const auto& l : capture.lines())
    if (l.target == config::LOG_TARGET && l.level != klog::Level::Debug && l.level != klog::Level::Trace) out += l.message + "\n";
  return out;
}

std::string show(const config::StringMap& m) {
  std::map<std::string, std::string> sorted(m.begin(), m.end());
  std::string out;
  for (const auto& [k, v] : sorted) out += k + "=" + v + " ";
  return out;
}

TEST_F(PendingStore, AFullDiskKeepsTheStorePendingUntilItLandsOnTheTimer) {
  auto child = korvane::testing::run_in_child([&]() -> std::string {
    if (auto failed = mount_small_disk(); !failed.empty()) return "mount failed: " + failed;
    std::ostringstream out;
    config::Config::set_option("a", "1");
    out << "stored: " << show(options_in_file()) << "\n";
    fill();
    klog::ScopedCapture capture;
    config::Config::set_option("a", "2");
    config::Config::set_option("b", "3");
    out << "memory: a=" << config::Config::get_option("a") << " b=" << config::Config::get_option("b") << "\n";
    out << "file while full: " << show(options_in_file()) << "\n";
    out << "pending: " << config::test_support::pending_stores() << "\n";
    out << "log:\n" << lines_of(capture);
    capture.clear();
    free_disk();
    config::test_support::set_store_retry_interval(10ms);
    out << "landed: " << wait_landed() << "\n";
    out << "file: " << show(options_in_file()) << "\n";
    out << "log:\n" << lines_of(capture);
    // A restart reads what memory held.
    config::test_support::reset_process_state();
    out << "after restart: a=" << config::Config::get_option("a") << " b=" << config::Config::get_option("b");
    return out.str();
  });
  ASSERT_EQ(child.status, 0) << child.text;
  const std::string want_start =
      "stored: a=1 \n"
      "memory: a=2 b=3\n"
      "file while full: a=1 \n"
      "pending: 1\n"
      "log:\n"
      "Failed to store 2 config: Failed to write configuration file\n"
      "The 2 config stays pending and is stored again until it lands\n"
      "landed: 1\n"
      "file: a=2 b=3 \n"
      "log:\n"
      "Stored 2 config after ";
  EXPECT_EQ(child.text.substr(0, want_start.size()), want_start) << child.text;
  EXPECT_NE(child.text.find(" failed tries\nafter restart: a=2 b=3"), std::string::npos) << child.text;
}

// With the timer far off, the next store of another record writes the pending one
// first; stores of the same record replace its pending text with the newest.
TEST_F(PendingStore, TheNextStoreOfAnyRecordWritesThePendingOneFirst) {
  auto child = korvane::testing::run_in_child([&]() -> std::string {
    if (auto failed = mount_small_disk(); !failed.empty()) return "mount failed: " + failed;
    config::test_support::set_store_retry_interval(1h);
    std::ostringstream out;
    fill();
    klog::ScopedCapture capture;
    config::Config::set_option("a", "1");
    config::LocalConfig::set_option("l", "x");
    out << "pending: " << config::test_support::pending_stores() << "\n";
    free_disk();
    config::LocalConfig::set_option("l", "y");
    out << "pending: " << config::test_support::pending_stores() << "\n";
    out << "file: " << show(options_in_file()) << " local: " << show(config::LocalConfig::load().options) << "\n";
    out << "log:\n" << lines_of(capture);
    return out.str();
  });
  ASSERT_EQ(child.status, 0) << child.text;
  EXPECT_EQ(child.text,
            "pending: 2\n"
            "pending: 0\n"
            "file: a=1  local: l=y \n"
            "log:\n"
            "Failed to store 2 config: Failed to write configuration file\n"
            "The 2 config stays pending and is stored again until it lands\n"
            "Failed to store _local config: Failed to write configuration file\n"
            "The _local config stays pending and is stored again until it lands\n"
            // Its own store and the try before the first local store failed.
            "Stored 2 config after 2 failed tries\n"
            "Stored _local config after 1 failed try\n");
}

}  // namespace
}  // namespace config_tests
