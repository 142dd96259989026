/*
 * Checks the virtual clock and the Linux host object. The clock test installs its clock
 * process-wide, lets one sleep advance the time by itself, then blocks a second thread in a sleep
 * and releases it with advance(), and finally puts the old clock back. The host test compares
 * answers with the running process and the password database.
 */
#include "platform/clock.hpp"
#include "platform/virtual_clock.hpp"
#include "platform/host.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepsAdvanceAtOnceOrWaitForAdvance) {
  auto c = std::make_shared<platform::VirtualClock>();
  auto old = platform::set_clock(c);
  auto t0 = platform::clock().now();
  auto m0 = platform::clock().monotonic();
  platform::clock().sleep_for(30min);
  EXPECT_EQ(platform::clock().now() - t0, 30min);
  EXPECT_EQ(platform::clock().monotonic() - m0, 30min);

  c->block_sleeps(true);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    c->sleep_for(10s);
    woke = true;
  });
  // The count includes the 30-minute sleep, so 2 means that the thread has begun its own.
  // Advancing earlier would put its wake-up time past the 10 s given below, and join() would hang.
  ASSERT_TRUE(c->wait_for_sleepers(2, 5s));
  c->advance(9s);
  EXPECT_FALSE(woke);
  c->advance(1s);
  // Joining first guarantees that the store to woke has happened before it is checked.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(c->sleeps(), (std::vector<std::chrono::milliseconds>{30min, 10s}));
  EXPECT_EQ(platform::clock().now() - t0, 30min + 10s);
  platform::set_clock(old);
}

TEST(LinuxHost, AnswersFromTheSystem) {
  platform::LinuxHost h;
  // The password database, checked against Python's pwd module.
  std::string expected = korvane::testing::run_python(
      "import os, pwd, sys\nsys.stdout.write(pwd.getpwuid(os.geteuid()).pw_name)\n");
  EXPECT_EQ(h.effective_uid(), geteuid());
  EXPECT_EQ(h.account_name(geteuid()), expected);
  EXPECT_EQ(h.account_name(3999999999u), std::nullopt);

  auto exe = h.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_tests");
  auto args = h.command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_tests"), std::string::npos);

  EXPECT_EQ(h.main_bundle_identifier(), std::nullopt);
  h.set_main_bundle_identifier("com.example.x");
  EXPECT_EQ(h.main_bundle_identifier(), "com.example.x");
  h.terminate_application();
  // The request is only counted, so the test process lives on to check it.
  EXPECT_EQ(h.terminate_requests(), 1);
}

}  // namespace
