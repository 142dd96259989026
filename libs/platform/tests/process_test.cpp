#include "platform/process.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using korvane::testing::write_file;

// Puts a folder of fake tools first on PATH for the test's duration.
class ProcessTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    bin_ = home_.path() / "bin";
    std::filesystem::create_directories(bin_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    auto p = bin_ / name;
    write_file(p, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
  }

  std::filesystem::path bin_;
  std::string old_path_;
};

TEST_F(ProcessTest, ToolsAreFoundOnPathAndGetTheirArgumentsVerbatim) {
  // The fake prints each argument on a line of its own, bracketed.
  tool("launchctl", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho err >&2\nexit 3\n");
  auto r = platform::run({"launchctl", "bootout", "a b", "$(touch x); rm -rf /", "'\"", ""});
  ASSERT_TRUE(r.ran()) << r.error;
  EXPECT_EQ(r.out, "[bootout]\n[a b]\n[$(touch x); rm -rf /]\n['\"]\n[]\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.status.text(), "exit status: 3");
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(ProcessTest, InputAndLargeOutputOnBothStreamsDoNotStall) {
  // 1 MiB through stdin, echoed to stdout and to stderr at once: a runner that reads
  // one pipe after the other, or writes all input before reading, deadlocks here.
  tool("echo2", "tee /dev/stderr\n");
  std::string input(1 << 20, 'k');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  auto r = platform::run({"echo2"}, {.input = input});
  ASSERT_TRUE(r.ran());
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, input);
}

TEST_F(ProcessTest, EnvironmentWorkingFolderAndSignals) {
  tool("show", "echo \"$FOO|$(pwd)\"\nkill -TERM $$\n");
  auto dir = home_.path() / "work dir";
  std::filesystem::create_directories(dir);
  auto r = platform::run({"show"}, {.environment = std::vector<std::string>{"FOO=bar baz"},
                                    .working_directory = dir.string()});
  ASSERT_TRUE(r.ran());
  EXPECT_EQ(r.out, "bar baz|" + dir.string() + "\n");
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_EQ(r.status.text(), "signal: 15");
}

TEST_F(ProcessTest, ChildrenDoNotInheritIgnoredSigpipe) {
  // The daemon ignores SIGPIPE; its children must not, or `yes | head` style pipelines
  // in tools and scripts run forever.
  auto old = signal(SIGPIPE, SIG_IGN);
  tool("pipeline", "yes | head -n 1\n");
  auto r = platform::run({"pipeline"});
  signal(SIGPIPE, old);
  ASSERT_TRUE(r.ran());
  EXPECT_EQ(r.out, "y\n");
}

TEST_F(ProcessTest, AChildThatIgnoresItsInputDoesNotEndTheCaller) {
  tool("deaf", "exec 0<&-\necho done\n");
  auto r = platform::run({"deaf"}, {.input = std::string(4 << 20, 'x')});
  ASSERT_TRUE(r.ran());
  EXPECT_EQ(r.out, "done\n");
  EXPECT_TRUE(r.status.success());
}

TEST_F(ProcessTest, MissingToolAndEmptyArgumentListAreErrors) {
  auto r = platform::run({"no-such-tool-korvane"});
  EXPECT_FALSE(r.ran());
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
  EXPECT_FALSE(platform::run({}).ran());
  std::string error;
  EXPECT_FALSE(platform::Child::spawn({"no-such-tool-korvane"}, {}, &error));
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, SpawnedChildInItsOwnGroupCanBePolledAndKilled) {
  tool("sleeper", "exec sleep 30\n");
  auto child = platform::Child::spawn({"sleeper"}, {.null_stdio = true, .new_process_group = true});
  ASSERT_TRUE(child);
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  EXPECT_FALSE(child->kill(SIGKILL));  // reaped: the pid may belong to someone else now
}

}  // namespace
