/*
 * Checks atomic file replacement on real files in a per-test home folder, reading the content back
 * after each write. Two tests fork a child, so that a file-size limit or SIGKILL strikes the
 * writer and not the test runner, and the parent reaps the child before it looks at the folder.
 * They rely on the temporary file being named after the target plus ".tmp." and the writer's pid.
 */
#include "platform/atomic_file.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;

class AtomicFile : public korvane::testing::HomeTest {};

TEST_F(AtomicFile, AtomicWriteOfLargeAndEmptyContent) {
  auto p = home_.path() / "big";
  std::string big(3 << 20, 'x');
  ASSERT_FALSE(platform::write_file_atomically(p, big, 0644));
  EXPECT_EQ(read_file(p), big);
  ASSERT_FALSE(platform::write_file_atomically(p, "", 0644));
  EXPECT_EQ(read_file(p), "");
}

// In a child process: a file-size limit makes the write itself fail part-way.
TEST_F(AtomicFile, AWriteFailingPartWayLeavesTheOldFileAndNoTemporaryFile) {
  auto p = home_.path() / "target.plist";
  write_file(p, "old");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process; with it ignored, a write past the limit
    // fails with EFBIG, which the child can then check.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = platform::write_file_atomically(p, std::string(100000, 'n'), 0644);
    bool tmp_left = fs::exists(p.string() + ".tmp." + std::to_string(getpid()));
    // The verdict travels as the exit status, since a failed expectation in the child would not be
    // counted in the parent. _exit skips the exit handlers and stdio buffers inherited through
    // fork.
    _exit(failed && failed->error == EFBIG && !tmp_left ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 3);  // home, root, target
}

// A writer killed at any moment leaves either the old or the new file, never a mix;
// only its own temporary file can remain.
TEST_F(AtomicFile, AWriterKilledAtAnyMomentLeavesOldOrNew) {
  auto p = home_.path() / "target.plist";
  const std::string old_text(1 << 20, 'o'), new_text(1 << 20, 'n');
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    write_file(p, old_text);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)platform::write_file_atomically(p, new_text, 0644);
    }
    // A delay of 0 to 3000 microseconds spreads the kills over different points of the child's
    // endless write loop.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string now = read_file(p);
    EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
    for (const auto& e : fs::directory_iterator(home_.path())) {
      auto name = e.path().filename().string();
      EXPECT_TRUE(name == "home" || name == "root" || name == "target.plist" ||
                  name == "target.plist.tmp." + std::to_string(pid))
          << name;
    }
    // The next round's child has another pid, so a leftover from this one would fail that round's
    // name check.
    fs::remove(p.string() + ".tmp." + std::to_string(pid));
  }
}

}  // namespace
