/*
 * Checks the clock, the host queries and the UTF-8 helpers of the platform layer. The clock test
 * installs a virtual clock as the process-wide one and moves time by hand, so it must put the old
 * clock back at its end. The host test and the UTF-8 decoding test take Python's answers as the
 * reference, which means a Python interpreter has to be present when they run.
 */
#include "platform/clock.hpp"
#include "platform/virtual_clock.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"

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

  // From here a sleep no longer moves the clock itself but holds its thread until advance has
  // covered the time, hence the second thread.
  c->block_sleeps(true);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    c->sleep_for(10s);
    woke = true;
  });
  // Two sleeps have begun by then, the 30min one above and the thread's 10s; waiting for the
  // second makes the 9s and 1s below count towards it.
  ASSERT_TRUE(c->wait_for_sleepers(2, 5s));
  c->advance(9s);
  EXPECT_FALSE(woke);
  c->advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  // The record holds both kinds of sleep in call order, while a blocked sleep adds no time of its
  // own: the extra 10s below come from the advances of 9s and 1s.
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
  // Fits an unsigned 32-bit uid and is taken to have no account on the test machine.
  EXPECT_EQ(h.account_name(3999999999u), std::nullopt);

  auto exe = h.executable_path();
  ASSERT_TRUE(exe);
  // Tied to the name of the test binary, so renaming that target breaks this check and the one on
  // args[0].
  EXPECT_EQ(exe->filename(), "platform_tests");
  auto args = h.command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_tests"), std::string::npos);

  EXPECT_EQ(h.main_bundle_identifier(), std::nullopt);
  h.set_main_bundle_identifier("com.example.x");
  EXPECT_EQ(h.main_bundle_identifier(), "com.example.x");
  h.terminate_application();
  // The request is counted and the process lives on, or this line would not be reached.
  EXPECT_EQ(h.terminate_requests(), 1);
}

TEST(Utf8, ValidityAndLossyDecodingAgreeWithPython) {
  const std::vector<std::string> cases = {
      "", "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xF0\x9F\x98", "a\xFF" "b", "\xE2\x82", "\xE2\x82\xAC\x80", "\xC2", "\xF8\x88\x80\x80\x80"};
  std::string input, script =
      "import sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "    b = bytes.fromhex(line.decode())\n"
      "    try:\n"
      "        b.decode('utf-8'); ok = '1'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = '0'\n"
      "    print(ok + b.decode('utf-8', 'replace').encode().hex())\n";
  for (const auto& c : cases) {
    static const char* hex = "0123456789abcdef";
    // The unsigned char matters: a negative char shifted right would index before the digits. Hex
    // keeps each case on one line, so "plain" is sent as 706c61696e and the empty case as an empty
    // line.
    for (unsigned char ch : c) input += hex[ch >> 4], input += hex[ch & 15];
    input += '\n';
  }
  std::string out = korvane::testing::run_python(script, input);
  std::size_t pos = 0;
  for (const auto& c : cases) {
    // Answers come back in the order of the cases, one line each: a validity digit, then the hex
    // of the lossy text. For a, FF, b that is 0 followed by 61efbfbd62.
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::string lossy_hex;
    for (unsigned char ch : platform::utf8_lossy(c)) {
      static const char* hex = "0123456789abcdef";
      lossy_hex += hex[ch >> 4], lossy_hex += hex[ch & 15];
    }
    EXPECT_EQ(platform::is_valid_utf8(c) ? '1' : '0', line[0]) << line;
    EXPECT_EQ(lossy_hex, line.substr(1)) << line;
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(platform::trim_unicode_space(" \t\r\n abc \n"), "abc");
  // The literal is split because a hex escape would take the following a as another digit.
  EXPECT_EQ(platform::trim_unicode_space("\xC2\xA0" "a b\xE3\x80\x80"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(platform::trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width: not space
  EXPECT_EQ(platform::trim_unicode_space("   "), "");
  EXPECT_EQ(platform::trim_unicode_space("a\xC3\xA9"), "a\xC3\xA9");
}

}  // namespace
